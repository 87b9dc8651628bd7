/*
 * Turns numbers into the text and JSON that the fault rules use: decimal text, JSON values that
 * are whole or float, and English ordinals.
 */
#include "faults/rule_text.hpp"

#include <charconv>
#include <cmath>

namespace tolvane::faults::detail {

std::string number_text(double value) {
  if (value == 0) return "0";  // no "-0"
  // Fixed notation, shortest that reads back: 600000 rather than 6e+05, as people write it.
  char buffer[400];
  // Fixed format with no precision gives the shortest digits that read back. If the buffer is too
  // small, the code falls back to to_string.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

Json number_json(double value) {
  // Below 2^53 every whole double converts exactly to int64; NaN and infinities stay floats.
  if (std::trunc(value) == value && std::fabs(value) < 0x1.0p53) return static_cast<std::int64_t>(value);
  return value;
}

std::string ordinal(std::int64_t n) {
  const std::int64_t tens = n % 100;
  const char* suffix = "th";
  // Tens of 11 to 13 keep "th": 112 gives 112th, but 122 gives 122nd.
  if (tens < 11 || tens > 13) {
    switch (n % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return std::to_string(n) + suffix;
}

}  // namespace tolvane::faults::detail
