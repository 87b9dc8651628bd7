#include "plan/outcome.hpp"

#include <algorithm>

namespace tolvane::plan {

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass: return "pass";
    case Verdict::fail: return "fail";
    case Verdict::error: return "error";
    case Verdict::stopped: return "stopped";
    case Verdict::skipped: return "skipped";
  }
  return "error";
}

Json StepOutcome::as_json() const {
  Json check_list = Json::array();
  for (const Check& check : checks) {
    check_list.push_back(
        {{"what", check.what}, {"expected", check.expected}, {"observed", check.observed}, {"held", check.held}});
  }
  Json frame_list = Json::array();
  for (const FrameLine& frame : frames) {
    frame_list.push_back({{"kind", frame.kind}, {"hex", frame.hex}, {"text", frame.text}});
  }
  return {{"index", index},
          {"name", name},
          {"kind", kind_name(kind)},
          {"line", where.line},
          {"verdict", verdict_name(verdict)},
          {"message", message},
          {"checks", std::move(check_list)},
          {"frames", std::move(frame_list)},
          {"observed", observed},
          {"started", started},
          {"ms", ms}};
}

std::int64_t RunOutcome::passed() const {
  return std::count_if(steps.begin(), steps.end(), [](const StepOutcome& step) { return step.verdict == Verdict::pass; });
}

std::int64_t RunOutcome::failed() const {
  return std::count_if(steps.begin(), steps.end(), [](const StepOutcome& step) {
    return step.verdict == Verdict::fail || step.verdict == Verdict::error;
  });
}

Json RunOutcome::as_json() const {
  Json step_list = Json::array();
  for (const StepOutcome& step : steps) step_list.push_back(step.as_json());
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
          {"steps", std::move(step_list)}};
}

}  // namespace tolvane::plan
