#pragma once

// A point's value out of a block's latest registers or bits: the decoded, scaled number (or
// text), the enumeration's name or the names of the bits that are set, and whether it lies
// outside its limits. Decoding follows decode.hpp, so a point shows what a recorded column of
// the same format and scale holds.
//
// Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>

#include "maps/point.hpp"
#include "util/json.hpp"

namespace tolvane::maps {

// {"value": number or text, "text": the value as a recording's cell writes it, then, when
// they apply, "name": the enumeration's name of the raw value, "bitsSet": [names of the set
// bits], "outside": "low" or "high" with "limit": the limit passed}. `values` are the block's
// values from its first address `block_address`; a point outside them gives null.
Json point_value(const Point& point, std::span<const int> values, std::int64_t block_address);

// The raw registers (or the one bit as 0 or 1) that hold `scaled` for `point`: the value
// divided by the scale, rounded to the format's integer, encoded in its format and order. An
// enumeration's name stands for its number. Throws BadInput when the value does not fit the
// format or the point cannot take one (ascii, hex or bin formats take a number as u16 does).
std::vector<int> encode_point(const Point& point, const Json& scaled);

}  // namespace tolvane::maps
