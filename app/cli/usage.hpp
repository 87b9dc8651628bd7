#pragma once

// What the sub-commands answer with, and how a wrong command line is told: a sentence that
// says what to do, never a usage dump.

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>

namespace tolvane::cli {

// Exit statuses of the sub-commands.
inline constexpr int GOOD = 0;           // a good reply; a run whose expectations all held
inline constexpr int FAILED = 1;         // a run with an expectation that did not hold
inline constexpr int BAD_USAGE = 2;      // a wrong command line, or a faulty plan
inline constexpr int NO_REPLY = 3;       // no reply within the time-out (retries included)
inline constexpr int EXCEPTION = 4;      // an exception reply
inline constexpr int GARBLED = 5;        // a CRC or frame error
inline constexpr int LINE_CLOSED = 6;    // the line cannot be opened

// A command line that cannot be carried out, with the sentence to print.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError when `command` was given arguments it does not take: "'--slvae' is not an
// option of 'tolvane read' - did you mean '--slave'? See 'tolvane read --help'." (the
// suggestion only when one of its options is close to what was typed).
void refuse_extras(const CLI::App& command);

// The sentence for a parse error of `command`, ending with where to look for help.
std::string parse_error_text(const CLI::App& command, const CLI::ParseError& error);

// The sentence for a word the program itself does not take ("tolvane raed"): it is not a
// command or an option, with the closest sub-command or option when one is near.
std::string unknown_word_text(const CLI::App& program, const std::string& typed);

// "See 'tolvane read --help'."
std::string see_help(const CLI::App& command);

}  // namespace tolvane::cli
