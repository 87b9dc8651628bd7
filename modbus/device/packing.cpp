/*
 * Turns numbers and text into 16-bit register words. Each numeric packer first makes the value's
 * big-endian byte image with big_endian(), then pack_words() splits it into words and applies the
 * byte swap and word reversal that the order names. Integer packers go through truncated(), so NaN
 * and out-of-range doubles give defined results. Text goes through ascii_bytes().
 */
#include "device/packing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tolvane {

namespace {

// Most significant byte first, whatever the host's byte order: 0x12345678 gives 12 34 56 78.
template <typename Unsigned>
Bytes big_endian(Unsigned value) {
  Bytes image(sizeof(Unsigned));
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    image[sizeof(Unsigned) - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return image;
}

// Truncation toward zero that stays defined for values beyond the 64-bit range.
std::int64_t truncated(double value) {
  // NaN has no integer to convert to, so it gives 0.
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  // Doubles at or beyond the 64-bit limits saturate, so the cast below never sees a value it
  // cannot hold.
  if (whole >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (whole <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

}  // namespace

Words pack_words(ByteView data, std::string_view order) {
  // For the bytes 12 34 56 78, CDAB gives 5678 1234, BADC gives 3412 7856, and DCBA gives 7856
  // 3412.
  const bool reverse_words = order == "CDAB" || order == "DCBA";
  const bool swap_bytes = order == "BADC" || order == "DCBA";
  Words words;
  words.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const std::uint8_t high = swap_bytes ? data[i + 1] : data[i];
    const std::uint8_t low = swap_bytes ? data[i] : data[i + 1];
    words.push_back(static_cast<std::uint16_t>((high << 8) | low));
  }
  if (reverse_words) std::reverse(words.begin(), words.end());
  return words;
}

Words f32(double value, std::string_view order) {
  return pack_words(big_endian(std::bit_cast<std::uint32_t>(static_cast<float>(value))), order);
}

Words f64(double value, std::string_view order) { return pack_words(big_endian(std::bit_cast<std::uint64_t>(value)), order); }

Words u32(double value, std::string_view order) {
  // -1 truncates to -1, whose 64-bit two's complement masked to 32 bits is 0xFFFFFFFF.
  return pack_words(big_endian(static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncated(value)) & 0xFFFFFFFFU)),
                    order);
}

Words i64(double value) { return pack_words(big_endian(static_cast<std::uint64_t>(truncated(value)))); }

std::uint16_t s16(double value) {
  // -50.4 rounds to -50, which masks to 65486.
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(truncated(std::nearbyint(value))) & 0xFFFFU);
}

int signed_word(std::uint16_t word) { return word & 0x8000 ? word - 65536 : word; }

Bytes ascii_bytes(std::string_view text) {
  Bytes bytes;
  bytes.reserve(text.size());
  // Walk UTF-8 characters, so that one non-ASCII character becomes one "?".
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c < 0x80) {
      bytes.push_back(c);
      continue;
    }
    // The continuation bytes (10xxxxxx) that follow are skipped, so a whole multi-byte character
    // yields one '?'.
    bytes.push_back('?');
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return bytes;
}

Words text_regs(std::string_view text, std::size_t count) {
  Bytes bytes = ascii_bytes(text);
  // Pads with NUL or cuts to 2 * count bytes: "AB C" with count 3 gives 4142 2043 0000.
  bytes.resize(2 * count, 0);
  return pack_words(bytes);
}

}  // namespace tolvane
