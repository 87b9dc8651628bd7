/*
 * Gives the words reports print for step kinds, and decides whether a plan's steps need the line,
 * looking inside repeat bodies recursively.
 */
#include "plan/plan.hpp"

#include <algorithm>

namespace tolvane::plan {

std::string_view kind_name(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::read: return "read";
    case Step::Kind::write: return "write";
    case Step::Kind::wait: return "wait";
    case Step::Kind::until: return "until";
    case Step::Kind::poll: return "poll";
    case Step::Kind::simulator: return "simulator";
    case Step::Kind::repeat: return "repeat";
  }
  return "step";
}

bool uses_line(const Steps& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const Step& step) {
    switch (step.kind) {
      case Step::Kind::read:
      case Step::Kind::write:
      case Step::Kind::until:
      case Step::Kind::poll: return true;
      // A repeat with no body uses no line.
      case Step::Kind::repeat: return step.repeat.steps && uses_line(*step.repeat.steps);
      case Step::Kind::wait:
      case Step::Kind::simulator: return false;
    }
    return false;
  });
}

}  // namespace tolvane::plan
