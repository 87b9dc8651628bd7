/*
 * Turns wrong command lines into one sentence that ends with where to find help. refuse_extras
 * throws UsageError for the first leftover argument, unknown_word_text describes a word the
 * program itself does not take, and parse_error_text finishes the parser's own message.
 * Suggestions come from plan::closest over long option names, collected recursively through
 * nameless option groups, plus sub-command names at program level.
 */
#include "usage.hpp"

#include <vector>

#include "plan/plan_reader.hpp"

namespace tolvane::cli {

namespace {

// A command with a parent is shown as "tolvane <name>"; the program itself is shown by its own
// name.
std::string full_name(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  return parent == nullptr ? command.get_name() : "tolvane " + command.get_name();
}

// Every long name the command takes, with its dashes, those of its option groups (nameless
// commands inside it) included.
void add_long_names(const CLI::App& command, std::vector<std::string>& names) {
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  // Nameless sub-commands are option groups, so their options are collected as the command's own.
  const auto groups = command.get_subcommands([](const CLI::App* inner) { return inner->get_name().empty(); });
  for (const CLI::App* group : groups) add_long_names(*group, names);
}

std::vector<std::string> long_names(const CLI::App& command) {
  std::vector<std::string> names;
  add_long_names(command, names);
  return names;
}

}  // namespace

std::string see_help(const CLI::App& command) { return "See '" + full_name(command) + " --help'."; }

void refuse_extras(const CLI::App& command) {
  const std::vector<std::string> extras = command.remaining();
  if (extras.empty()) return;
  const std::string& typed = extras.front();
  std::string text = "'" + typed + "' is not ";
  if (typed.starts_with("-")) {
    // "--slvae=1" is the option "--slvae" with a value.
    const std::string name = typed.substr(0, typed.find('='));
    text = "'" + name + "' is not an option of '" + full_name(command) + "'";
    if (const std::string close = plan::closest(name, long_names(command)); !close.empty()) {
      text += " - did you mean '" + close + "'?";
    } else {
      text += ".";
    }
  } else {
    // A leftover without a dash is a stray value, such as one typed before its option.
    text += "taken by '" + full_name(command) + "': every value follows the option it belongs to.";
  }
  throw UsageError(text + " " + see_help(command));
}

std::string unknown_word_text(const CLI::App& program, const std::string& typed) {
  const std::string name = typed.substr(0, typed.find('='));
  std::vector<std::string> known = long_names(program);
  // Nameless groups are skipped here because they are not words a user can type.
  for (const CLI::App* command : program.get_subcommands({})) {
    if (!command->get_name().empty()) known.push_back(command->get_name());
  }
  std::string text = "'" + name + "' is not a command or an option of 'tolvane'";
  if (const std::string close = plan::closest(name, known); !close.empty()) {
    text += " - did you mean '" + close + "'?";
  } else {
    text += ".";
  }
  return text + " See 'tolvane --help'.";
}

std::string parse_error_text(const CLI::App& command, const CLI::ParseError& error) {
  std::string text = error.what();
  // The period is added only when missing, so the help sentence always starts a new sentence.
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " " + see_help(command);
}

}  // namespace tolvane::cli
