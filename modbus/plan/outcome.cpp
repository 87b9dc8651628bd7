/*
 * Turns run results into their report forms: verdict words, and the JSON objects of one step and
 * of a whole run. A run's passed and failed counts are tallied from its steps each time they are
 * asked for, so they match the steps run so far.
 */
#include "plan/outcome.hpp"

namespace tolvane::plan {

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass: return "pass";
    case Verdict::fail: return "fail";
    case Verdict::error: return "error";
    case Verdict::stopped: return "stopped";
    case Verdict::skipped: return "skipped";
  }
  // Reached only for a value outside the enumerators, which is reported as an error.
  return "error";
}

Json StepOutcome::as_json() const {
  Json checks_json = Json::array();
  for (const Check& check : checks) {
    checks_json.push_back(
        {{"what", check.what}, {"expected", check.expected}, {"observed", check.observed}, {"held", check.held}});
  }
  Json frames_json = Json::array();
  for (const FrameLine& frame : frames) frames_json.push_back({{"kind", frame.kind}, {"hex", frame.hex}, {"text", frame.text}});
  return {{"index", index},
          {"name", name},
          {"kind", kind_name(kind)},
          {"line", where.line},
          {"verdict", verdict_name(verdict)},
          {"message", message},
          {"checks", std::move(checks_json)},
          {"frames", std::move(frames_json)},
          {"observed", observed},
          {"started", started},
          {"ms", ms}};
}

// Only pass verdicts count here; stopped and skipped steps count in neither passed nor failed.
std::int64_t RunOutcome::passed() const {
  std::int64_t count = 0;
  for (const StepOutcome& step : steps) count += step.verdict == Verdict::pass ? 1 : 0;
  return count;
}

// An error verdict counts as a failure, alongside fail.
std::int64_t RunOutcome::failed() const {
  std::int64_t count = 0;
  for (const StepOutcome& step : steps) count += step.verdict == Verdict::fail || step.verdict == Verdict::error ? 1 : 0;
  return count;
}

Json RunOutcome::as_json() const {
  Json steps_json = Json::array();
  for (const StepOutcome& step : steps) steps_json.push_back(step.as_json());
  return {{"plan", plan},
          {"file", file},
          {"verdict", verdict_name(verdict)},
          {"error", error},
          {"hint", hint},
          {"line", line},
          {"started", started},
          {"ms", ms},
          {"stepCount", step_count},
          {"passed", passed()},
          {"failed", failed()},
          {"steps", std::move(steps_json)}};
}

}  // namespace tolvane::plan
