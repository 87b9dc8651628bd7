#include "commands.hpp"

#include <cstdio>

#include "cli/run_command.hpp"
#include "cli/transaction.hpp"
#include "cli/usage.hpp"
#include "protocol/errors.hpp"

namespace tolvane::cli {

namespace {

void say_error(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Commands::Commands(CLI::App& app)
    : read_(read_command(app)), write_(write_command(app)), run_(std::make_unique<RunCommand>(app)) {}

Commands::~Commands() = default;

std::optional<int> Commands::run() {
  try {
    if (read_->command().parsed()) return read_->run();
    if (write_->command().parsed()) return write_->run();
    if (run_->command().parsed()) return run_->run();
  } catch (const UsageError& error) {
    say_error(error.what());
    return BAD_USAGE;
  } catch (const BadInput& error) {
    say_error(error.what());
    return BAD_USAGE;
  }
  return std::nullopt;
}

int Commands::parse_failed(CLI::App& app, const CLI::ParseError& error) {
  for (CLI::App* command : {&read_->command(), &write_->command(), &run_->command()}) {
    if (!command->parsed()) continue;
    // --help of a sub-command is a "failure" that succeeds.
    if (error.get_exit_code() == 0) return app.exit(error);
    say_error(parse_error_text(*command, error));
    return BAD_USAGE;
  }
  // A word the program does not know (a mistyped sub-command or option) gets a sentence with
  // the fix first, then the usage as for any other fault of the program's own options.
  const std::vector<std::string> extras = app.remaining();
  if (error.get_exit_code() != 0 && !extras.empty()) {
    say_error(unknown_word_text(app, extras.front()) + "\n\n" + app.help());
    return BAD_USAGE;
  }
  const int status = app.exit(error);
  return status == 0 ? 0 : BAD_USAGE;
}

}  // namespace tolvane::cli
