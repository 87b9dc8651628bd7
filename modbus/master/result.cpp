/*
 * Turns a Result into JSON: the fields every outcome has, values and data only when present, and
 * the error fields only for a failed transaction.
 */
#include "master/result.hpp"

#include "master/traffic_log.hpp"

namespace tolvane {

Json Result::as_dict() const {
  Json out = {{"ok", ok},
              {"ms", ms ? Json(round_ms(*ms)) : Json()},
              {"tx", tx},
              {"rx", rx},
              {"attempts", attempts},
              {"request", request.describe()}};
  if (values) out["values"] = *values;
  if (!data.empty()) out["data"] = data;
  if (!ok) {
    out["error"] = error;
    out["kind"] = kind;
    out["hint"] = hint;
    out["code"] = code ? Json(*code) : Json();
  }
  return out;
}

}  // namespace tolvane
