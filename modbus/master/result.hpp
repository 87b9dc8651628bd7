#pragma once

// The outcome of one transaction. Built by the thread that ran it and handed to its caller;
// not shared.

#include <optional>
#include <string>
#include <vector>

#include "protocol/request.hpp"
#include "util/json.hpp"

namespace tolvane {

struct Result {
  bool ok = false;
  Request request;
  std::optional<double> ms;  // from the end of the write to the complete reply
  std::optional<std::vector<int>> values;
  Json data = Json::object();  // what else the reply carried
  std::string error;
  std::string kind;  // "timeout", "crc", "exception", "frame" or "transport"; empty when ok
  std::string hint;
  std::optional<int> code;  // the exception code, for kind "exception" only
  std::string tx;
  std::string rx;
  int attempts = 1;

  // "ok", "ms" (one decimal), "tx", "rx", "attempts", "request" (described), "values" when
  // present, "data" when not empty, and when not ok "error", "kind", "hint", "code".
  Json as_dict() const;
};

}  // namespace tolvane
