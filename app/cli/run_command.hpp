#pragma once

// `tolvane run PLAN`: reads a plan, opens its line (or the line given by options, which wins),
// runs it headless in this process - no window, no HTTP server - with a simulator of its own
// that keeps nothing, prints each step's progress as it is judged and the summary at the end,
// and writes the JUnit file, the report and the traffic log asked for (also when the line
// cannot be opened: then they tell that error). Exit status: 0 every
// expectation held, 1 one did not (or the run was stopped), 2 the plan is faulty or the command
// line wrong (every fault printed, "plan.yaml:14:7: ..."), 6 the line cannot be opened.

#include <CLI/CLI.hpp>
#include <map>
#include <string>

#include "cli/line_options.hpp"
#include "plan/outcome.hpp"

namespace tolvane::cli {

class RunCommand {
 public:
  // Adds the sub-command to `parent`.
  explicit RunCommand(CLI::App& parent);
  CLI::App& command() { return *command_; }
  int run();

 private:
  // The JUnit file, the report and the traffic log that were asked for.
  void write_outputs(const plan::RunOutcome& outcome) const;

  CLI::App* command_ = nullptr;
  std::string plan_file_;
  std::string junit_file_;
  std::string report_file_;
  std::string log_file_;
  std::vector<std::string> vars_;
  LineOptions line_;
};

}  // namespace tolvane::cli
