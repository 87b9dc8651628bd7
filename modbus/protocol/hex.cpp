/*
 * Converts bytes to and from hex text. hexdump renders upper-case pairs separated by blanks.
 * parse_hex splits typed text into tokens on separators, strips an optional 0x per token,
 * validates the digits and then reads them two at a time, padding a lone digit only when other
 * tokens are present.
 */
#include "protocol/hex.hpp"

#include <vector>

#include "protocol/errors.hpp"
#include "util/text.hpp"

namespace tolvane {

std::string hexdump(ByteView data) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  // Returning early keeps the reserve below from computing 0 * 3 - 1, which would wrap around.
  if (data.empty()) return out;
  out.reserve(data.size() * 3 - 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // High nibble first, then the low nibble.
    out.push_back(DIGITS[data[i] >> 4]);
    out.push_back(DIGITS[data[i] & 0x0F]);
  }
  return out;
}

namespace {

bool is_separator(char c) { return c == ' ' || c == ',' || c == ';' || c == '\n' || c == '\t'; }

std::vector<std::string_view> hex_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes parse_hex(std::string_view text) {
  const std::vector<std::string_view> tokens = hex_tokens(text);
  Bytes out;
  for (std::string_view token : tokens) {
    std::string_view digits = token;
    // A bare "0x" leaves no digits and is rejected below.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
    }
    bool valid = !digits.empty();
    for (char c : digits) valid = valid && hex_value(c) >= 0;
    if (!valid) throw BadInput(quoted_input(token) + " is not a hex byte.");

    std::string padded(digits);
    if (padded.size() % 2 == 1) {
      // "1 3" is read as 01 03, but a lone "1" or "123" is more likely a typo than a byte.
      if (tokens.size() > 1 && padded.size() == 1) {
        padded.insert(padded.begin(), '0');
      } else {
        throw BadInput(quoted_input(token) + " has an odd number of hex digits.");
      }
    }
    // Each pair becomes one byte: "0103" gives 01 03.
    for (std::size_t i = 0; i < padded.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(hex_value(padded[i]) * 16 + hex_value(padded[i + 1])));
    }
  }
  return out;
}

}  // namespace tolvane
