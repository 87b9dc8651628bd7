#pragma once

// Numbers laid into 16-bit registers in the byte and word orders real devices use. Each
// starts from the value's big-endian byte image; the order then says how words and the
// bytes inside them are arranged:
//   "ABCD" as is, "CDAB" words reversed (last word first, also for 64-bit values),
//   "BADC" bytes swapped inside each word, "DCBA" both. Any other text reads as "ABCD".
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace tolvane {

using Words = std::vector<std::uint16_t>;

// `data` must have an even length.
Words pack_words(ByteView data, std::string_view order = "ABCD");
Words f32(double value, std::string_view order = "ABCD");
Words f64(double value, std::string_view order = "ABCD");
// Truncated toward zero, then masked to 32 bits (negatives become two's complement).
Words u32(double value, std::string_view order = "ABCD");
// Truncated toward zero; signed 64-bit two's complement, always "ABCD".
Words i64(double value);
// Rounded to the nearest integer (ties to even), then masked to 16 bits: -50 gives 65486.
std::uint16_t s16(double value);
// A register as a signed number: 65486 gives -50. (The word `signed` is taken in C++.)
int signed_word(std::uint16_t word);
// ASCII text ("?" for anything else), cut or NUL-filled to exactly `count` registers, the
// first character in the high byte.
Words text_regs(std::string_view text, std::size_t count);
// Text as ASCII bytes, each non-ASCII character (UTF-8 encoded) becoming one "?".
Bytes ascii_bytes(std::string_view text);

}  // namespace tolvane
