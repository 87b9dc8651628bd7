#pragma once

// The JSON library's own DOM parser with a callback that limits depth: slow on large texts
// (the reason the engine reads bodies with a reader of its own), and the reference for what a
// text means, in the tests, the body fuzz target and the benchmarks.

#include <string>

#include "util/json.hpp"

namespace tolvane::testing {

// `text` as the library reads it, or a discarded value when it is not JSON or nests deeper
// than `max_depth` objects and lists.
inline Json library_parse(const std::string& text, int max_depth) {
  bool too_deep = false;
  Json::parser_callback_t limit = [&too_deep, max_depth](int depth, Json::parse_event_t event, Json&) {
    if (depth > max_depth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
    }
    return !too_deep;
  };
  Json value = Json::parse(text, limit, false);
  return too_deep ? Json(Json::value_t::discarded) : value;
}

}  // namespace tolvane::testing
