#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tolvane {

// Every JSON value the engine builds keeps its members in the order they were added:
// replies are easier to read that way, and some files depend on it.
using Json = nlohmann::ordered_json;

// Parses `text` as JSON, giving up (a discarded value) on malformed text and on text nested
// deeper than `max_depth` objects and lists: serialising such a value again, or destroying
// it, would recurse once per level. Never throws.
inline Json parse_within_depth(const std::string& text, int max_depth) {
  bool too_deep = false;
  Json::parser_callback_t limit_depth = [&too_deep, max_depth](int depth, Json::parse_event_t event, Json&) {
    if (depth > max_depth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
    }
    return !too_deep;
  };
  Json value = Json::parse(text, limit_depth, false);
  return too_deep ? Json(Json::value_t::discarded) : value;
}

// Serialises for the wire. Text from devices or files may hold invalid UTF-8, which
// would otherwise throw; it is replaced rather than failing the whole reply.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolvane
