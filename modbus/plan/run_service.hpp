#pragma once

// The engine's one run at a time, for the API and the page: started from plan text on the
// session's open line and the engine's simulator, run on a thread of its own, followed by a
// cursor, stopped on request, its outcome kept until the next run begins.
//
// Thread-safe. mutex_ is a leaf lock guarding the run's state below; the run thread takes it
// only to record a judged step or the end of the run, never while a transaction runs.
// Threads: one "plan run" thread per run, detached, ending when its run ends; the process-wide
// service is never destroyed, so the thread never meets a dead object.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plan/outcome.hpp"
#include "plan/plan_reader.hpp"
#include "util/json.hpp"

namespace tolvane::plan {

class Runner;

class RunService {
 public:
  // Reads the plan as start() would, without running it: PlanFaults for a faulty one.
  Plan check(const std::string& text, const std::map<std::string, std::string>& vars) const;
  // Reads the plan (PlanFaults, nothing started) and starts it on the session's line: Busy
  // "A plan is running already - stop it first." while one runs. Returns the run's number.
  std::int64_t start(const std::string& text, const std::map<std::string, std::string>& vars);
  // Asks the running run to stop; false when none runs.
  bool stop();

  // {"run": number, "status": "idle" | "running" | "done", "plan", "stepCount", "index" (steps
  // judged so far), "verdict" (when done), "current": name of the step under way, "steps":
  // [the StepOutcome objects judged after the first `seen`, at most 500], "seen": the cursor to
  // send next, after the steps given}. Small: for /state and the page's follower.
  Json state(std::int64_t seen) const;
  // The last run's whole outcome; NotFound "No run has finished yet." before the first ends.
  RunOutcome outcome() const;

 private:
  // The run thread's body: runs `runner` and records each judged step and the end.
  void _run(Runner& runner, const Plan& plan);

  mutable std::mutex mutex_;
  std::int64_t run_ = 0;                 // guarded by mutex_
  bool running_ = false;                 // guarded by mutex_
  std::string current_;                  // guarded by mutex_
  std::shared_ptr<Runner> runner_;       // guarded by mutex_
  std::optional<RunOutcome> outcome_;    // guarded by mutex_: the run so far, then the whole
  std::optional<RunOutcome> finished_;   // guarded by mutex_: the last run that ended
};

// The process-wide service, made on first use and never destroyed.
RunService& run_service();

}  // namespace tolvane::plan
