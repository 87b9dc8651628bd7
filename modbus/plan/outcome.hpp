#pragma once

// What a run found: one StepOutcome per step as the runner counts them (each repetition of a
// repeated step is a step of its own), and the run's verdict. Reports (report.hpp), the
// command line and the API all read these.
//
// Plain data: any thread, no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plan/plan.hpp"
#include "util/json.hpp"

namespace tolvane::plan {

// One expectation put beside what was seen: ("between", "207 .. 253", "231.4", true).
struct Check {
  std::string what;      // the expectation's key: "equals", "between", "maxMs", "timeouts" ...
  std::string expected;  // as a user reads it
  std::string observed;
  bool held = false;
};

// A frame of the transaction a failure came from, as the traffic log holds it.
struct FrameLine {
  std::string kind;  // "tx", "rx" or "error"
  std::string hex;
  std::string text;
};

enum class Verdict { pass, fail, error, stopped, skipped };
// "pass", "fail", "error", "stopped", "skipped".
std::string_view verdict_name(Verdict verdict);

struct StepOutcome {
  std::int64_t index = 0;        // 1-based, in the order run
  std::string name;              // a repetition's name ends in " (2 of 3)"
  Step::Kind kind = Step::Kind::read;
  Where where;
  Verdict verdict = Verdict::pass;
  // One sentence: "231.4 V is between 207 and 253", "expected equals 700, observed 650",
  // "the setpoint reached 65 within 30 s", or the error that ended the step.
  std::string message;
  std::vector<Check> checks;
  std::vector<FrameLine> frames;  // the failing transaction's frames; empty on a pass
  Json observed;                  // values seen (null when none): numbers, texts or lists
  double started = 0;             // wall clock, Unix seconds
  double ms = 0;                  // how long the step took

  // {"index", "name", "kind", "line", "verdict", "message", "checks": [{"what", "expected",
  // "observed", "held"}], "frames": [{"kind", "hex", "text"}], "observed", "started", "ms"}.
  Json as_json() const;
};

struct RunOutcome {
  std::string plan;               // the plan's name
  std::string file;
  Verdict verdict = Verdict::pass;  // pass: every step passed; fail: a step failed or ended in
                                    // error; stopped: stopped by the user with none failed;
                                    // error: the run could not start (its line could not be opened)
  std::string error;              // the sentence for an error verdict
  std::string hint;
  std::string line;               // the line's label, as the connection shows it
  double started = 0;             // wall clock, Unix seconds
  double ms = 0;
  std::int64_t step_count = 0;    // steps the plan holds
  std::vector<StepOutcome> steps; // those run so far

  std::int64_t passed() const;
  std::int64_t failed() const;    // fail and error verdicts
  // {"plan", "file", "verdict", "error", "hint", "line", "started", "ms", "stepCount",
  // "passed", "failed", "steps": [...]}.
  Json as_json() const;
};

}  // namespace tolvane::plan
