#pragma once

#include <nlohmann/json.hpp>

namespace tolvane {

// Every JSON value the engine builds keeps its members in the order they were added:
// replies are easier to read that way, and some files depend on it.
using Json = nlohmann::ordered_json;

// Serialises for the wire. Text from devices or files may hold invalid UTF-8, which
// would otherwise throw; it is replaced rather than failing the whole reply.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolvane
