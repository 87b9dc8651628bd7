#pragma once

// Runs a plan's steps in order on one line and one simulator, and judges each against its
// expectations. The runner holds no line of its own: it asks `line` for the master before
// every transaction, so a run from the page shares the page's connection (and its traffic log)
// and a run from the command line uses the line it opened. A step that cannot be carried out
// (the line lost, a point that fits no value) ends with an error verdict and the run goes on;
// a stop request ends the run after the current transaction, waits included.
//
// Every step runs, failed ones before it or not, so a report lists them all. A poll whose
// expectation names none of failed, timeouts, crcErrors and exceptions expects no failures, as
// a read does; a poll always makes at least one round. Reads and writes end in error
// rather than fail when the line itself failed (kind "transport"). Steps cut short by stop()
// are reported with the verdict "stopped".
//
// Used by one thread: the one that calls run(). stop() may be called from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "master/master.hpp"
#include "plan/outcome.hpp"
#include "plan/plan.hpp"

namespace tolvane {
class Simulator;
}

namespace tolvane::plan {

struct RunEnvironment {
  // The master to use for the next transaction; throws TransportError when there is none
  // (the step then ends in error with that sentence).
  std::function<std::shared_ptr<Master>()> line;
  // A label for the line, for the report ("Demo line", "TCP 127.0.0.1:502").
  std::string line_label;
  // The simulator simulator steps act on; null: a plan with simulator steps ends them in error
  // "This run has no simulator."
  Simulator* simulator = nullptr;
};

class Runner {
 public:
  Runner(Plan plan, RunEnvironment environment);

  // Runs every step, calling `on_step` (when given) once a step is judged, on this thread,
  // and returns the whole outcome. Never throws for anything a line, a device or a simulator
  // does.
  RunOutcome run(const std::function<void(const StepOutcome&)>& on_step = {});

  // Asks the run to end as soon as it can: the current transaction finishes, a wait is cut
  // short, the steps not run are not reported, and the verdict is "stopped" unless a step
  // failed already.
  void stop() { stopping_ = true; }

 private:
  // Constant after construction.
  const Plan plan_;
  const RunEnvironment environment_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tolvane::plan
