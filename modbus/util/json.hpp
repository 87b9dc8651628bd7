#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tolvane {

// Every JSON value the engine builds keeps its members in the order they were added:
// replies are easier to read that way, and some files depend on it.
using Json = nlohmann::ordered_json;

// What parse_within_depth makes of a number beyond a double's range (1e400): the whole text
// refused, as the JSON library does, or the number read as plus or minus infinity, as an
// arbitrary-precision reader would.
enum class HugeNumbers { Refused, AsInfinity };

// Parses `text` as JSON (util/json_reader.cpp), giving up (a discarded value) on malformed
// text, on text that is not UTF-8, and on text nested deeper than `max_depth` objects and
// lists below the outermost one: serialising such a value again, or destroying it, would
// recurse once per level. Members stay in the order the text gives them; a key given twice
// keeps its first place and takes the value given last. Time grows in proportion to the
// text's length (times the logarithm of an object's member count, for objects of many keys),
// whatever the text holds. Never throws for bad text (only std::bad_alloc).
Json parse_within_depth(std::string_view text, int max_depth, HugeNumbers huge = HugeNumbers::Refused);

// Serialises for the wire. Text from devices or files may hold invalid UTF-8, which
// would otherwise throw; it is replaced rather than failing the whole reply.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolvane
