#pragma once

// UTF-8 as the engine meets it in files and labels: strict validation (no overlong forms, no
// surrogates, nothing above U+10FFFF) and counting or cutting by characters, never by bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// The length in bytes of the well-formed UTF-8 sequence that starts at `at`, or 0 when the
// bytes there are not one (including a sequence cut short by the end of `text`).
inline std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte, narrowed to refuse overlong forms,
  unsigned char high = 0xBF; // surrogates and values past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// At most the first `characters` characters of `text`, which must be valid UTF-8.
inline std::string utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < characters && at < text.size(); ++count) {
    const std::size_t length = utf8_sequence(text, at);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

}  // namespace tolvane
