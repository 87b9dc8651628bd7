#pragma once

// `tolvane read` and `tolvane write`: one transaction (or one every --poll MS) on a line named
// by options, on a table and address or on a point of a map, its values decoded by the rules
// of decode.hpp and the maps (point_value, encode_point). The work is the engine's: the session
// opens the line and its master runs the transaction; this file parses, asks and prints.

#include <CLI/CLI.hpp>
#include <memory>

namespace tolvane::cli {

class TransactionCommand {
 public:
  virtual ~TransactionCommand() = default;
  // The sub-command, added to `parent` at construction.
  CLI::App& command() { return *command_; }
  // Runs it once the command line was parsed; the exit status (usage.hpp).
  virtual int run() = 0;

 protected:
  CLI::App* command_ = nullptr;
};

// `tolvane read`, and `tolvane write`, added to `parent`.
std::unique_ptr<TransactionCommand> read_command(CLI::App& parent);
std::unique_ptr<TransactionCommand> write_command(CLI::App& parent);

}  // namespace tolvane::cli
