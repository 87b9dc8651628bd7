#pragma once

// Small pieces of text shared by the fault rules' reader and their log lines. Pure functions;
// any thread.

#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace tolvane::faults::detail {

// The shortest decimal text that reads back as `value`: 25, 12.5, 0.1.
std::string number_text(double value);
// A whole value as a JSON integer, anything else as a JSON float: files show 1000, not 1000.0.
Json number_json(double value);
// English ordinals: 1st 2nd 3rd 4th 11th 12th 13th 21st 22nd 101st 111th.
std::string ordinal(std::int64_t n);

}  // namespace tolvane::faults::detail
