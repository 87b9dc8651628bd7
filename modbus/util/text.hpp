#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace tolvane {

// Upper-case hex with at least `width` digits: hex_digits(0x13, 4) gives "0013".
inline std::string hex_digits(long long value, int width) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llX", width, value);
  return buffer;
}

// Decimal with at least `width` digits: zero_padded(3, 2) gives "03".
inline std::string zero_padded(long long value, int width) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*lld", width, value);
  return buffer;
}

// `text` without white space at either end.
inline std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// "1 register", "2 registers".
inline std::string counted(long long count, const std::string& unit) {
  return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

// How much of the user's own text a message quotes: enough to recognise it, never a whole
// pasted file in an error line.
inline constexpr std::size_t QUOTED_CHARACTERS_MAX = 200;

// The user's text in single quotes for a message, cut after QUOTED_CHARACTERS_MAX characters
// (not bytes) with an ellipsis: 'COM3', 'xxxx…'. Every message that quotes input uses it.
inline std::string quoted_input(std::string_view text) {
  std::string shown = utf8_prefix(text, QUOTED_CHARACTERS_MAX);
  if (shown.size() < text.size()) shown += "\u2026";
  return "'" + shown + "'";
}

}  // namespace tolvane
