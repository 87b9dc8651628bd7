#pragma once

// The program's sub-commands (read, write, run), added to its command line, and the running
// of the one given. Without a sub-command the program opens its window as before.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>

namespace tolvane::cli {

class TransactionCommand;
class RunCommand;

class Commands {
 public:
  // Adds the sub-commands to `app`.
  explicit Commands(CLI::App& app);
  ~Commands();

  // The sub-command given on the parsed command line, run, as its exit status; nothing when
  // none was given. Usage errors are printed here (status 2).
  std::optional<int> run();

  // The exit status for a parse error of the command line, after printing it: a sub-command's
  // errors as one sentence with where to look for help, the program's own as its usage.
  int parse_failed(CLI::App& app, const CLI::ParseError& error);

 private:
  std::unique_ptr<TransactionCommand> read_;
  std::unique_ptr<TransactionCommand> write_;
  std::unique_ptr<RunCommand> run_;
};

}  // namespace tolvane::cli
