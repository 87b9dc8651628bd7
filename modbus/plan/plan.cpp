#include "plan/plan.hpp"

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

}  // namespace tolvane::plan
