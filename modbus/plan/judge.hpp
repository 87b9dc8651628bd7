#pragma once

// Expectations put beside what a transaction brought back: one Check per expectation, each with
// the sentence a user reads ("231.4 V is between 207 and 253", "expected equals 700, observed
// 650"), and the step's message made of them. Numbers are compared exactly when they are whole
// and unscaled, else with a relative tolerance of 1e-6 (a float's seventh digit).
//
// Pure functions; any thread.

#include <string>
#include <vector>

#include "master/result.hpp"
#include "plan/outcome.hpp"
#include "plan/plan.hpp"
#include "plan/target_values.hpp"

namespace tolvane::plan {

struct Judgement {
  std::vector<Check> checks;
  std::vector<std::string> sentences;  // one per check, in the same order

  bool held() const;
  // The sentences of the checks that failed, or of all of them when every one held, joined
  // with "; ".
  std::string message() const;
};

// Judges `result` of reading or writing `target` against `expect`. `observed` is the decoded
// reply (null for a failed transaction or a write). A failed transaction that was not
// expected to fail gives a "reply" check observing the master's kind of error ("timeout",
// "crc", "exception", "frame", "transport"), with the master's error sentence.
Judgement judge(const Expectation& expect, const Result& result, const Observed* observed, const Target& target);

// Whether `expected` (a number, a text, a boolean or a list) equals what was observed.
bool equals(const Json& expected, const Observed& observed);

// What an until step waits for, as a user reads it: "700", "a value between 207 and 253",
// "bit 'running' set", joined with " and ".
std::string goal_text(const Expectation& expect);

// The request's failure in a few words: "no reply", "a garbled reply", "exception 2 (Illegal
// data address)", or the master's sentence.
std::string failure_text(const Result& result);

// The frames of a transaction as the traffic log holds them: "tx", then "rx" when something
// came back, then "error" with the master's sentence when it failed.
std::vector<FrameLine> frames_of(const Result& result);

}  // namespace tolvane::plan
