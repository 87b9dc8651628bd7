/*
 * Checks the register packing helpers by the 16-bit words they produce, printed as four-digit hex
 * words joined by spaces so that a mismatch shows every word. Each number encoder is checked in
 * its word order, and an order it does not know falls back to ABCD. The text packer puts two
 * characters in each register, pads with zeros and cuts to the register count. The signed 16-bit
 * pair converts between signed values and raw words in both directions.
 */
#include "device/packing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

std::string hex_words(const Words& words) {
  std::string text;
  for (std::uint16_t w : words) {
    char buffer[8];
    // Formats each word as four hex digits with a space before every word but the first. For
    // example, {0x3F80, 0x0000} becomes "3F80 0000".
    std::snprintf(buffer, sizeof buffer, "%s%04X", text.empty() ? "" : " ", w);
    text += buffer;
  }
  return text;
}

TEST(Packing, ValuesInEveryOrder) {
  struct Case {
    std::string_view name;
    Words words;
    std::string_view expected;
  };
  const Case cases[] = {
      {"f32 ABCD", f32(1.0), "3F80 0000"},
      {"f32 CDAB", f32(1.0, "CDAB"), "0000 3F80"},
      {"f32 BADC", f32(1.0, "BADC"), "803F 0000"},
      {"f32 DCBA", f32(1.0, "DCBA"), "0000 803F"},
      {"unknown order reads as ABCD", f32(1.0, "XYZW"), "3F80 0000"},
      {"f64 ABCD", f64(1.0), "3FF0 0000 0000 0000"},
      {"f64 CDAB reverses all four words", f64(1.0, "CDAB"), "0000 0000 0000 3FF0"},
      {"u32", u32(70000.9), "0001 1170"},
      {"u32 negative wraps", u32(-1), "FFFF FFFF"},
      {"u32 CDAB", u32(0x12345678, "CDAB"), "5678 1234"},
      {"i64", i64(912455000.7), "0000 0000 3662 F558"},
      {"i64 negative", i64(-2), "FFFF FFFF FFFF FFFE"},
      {"pack_words", pack_words(Bytes{1, 2, 3, 4}, "BADC"), "0201 0403"},
      {"text", text_regs("TC-DEMO-01", 8), "5443 2D44 454D 4F2D 3031 0000 0000 0000"},
      {"text cut", text_regs("ABCDE", 2), "4142 4344"},
      {"text with non-ASCII", text_regs("\u00b0C", 1), "3F43"},
  };
  // Each case's name goes into the failure message, so a failing order or format is named.
  for (const auto& c : cases) EXPECT_EQ(hex_words(c.words), c.expected) << c.name;
}

TEST(Packing, SignedSixteenBits) {
  // 65536 - 50 = 65486 is the two's-complement word of -50.
  EXPECT_EQ(s16(-50), 65486);
  EXPECT_EQ(signed_word(65486), -50);
  EXPECT_EQ(s16(2.5), 2);  // ties to even
  EXPECT_EQ(s16(3.5), 4);
  // Only the low 16 bits are kept: 70000 & 0xFFFF = 4464.
  EXPECT_EQ(s16(70000), 70000 & 0xFFFF);
  EXPECT_EQ(signed_word(32767), 32767);
  // 32768 is 0x8000, whose sign bit makes it -32768.
  EXPECT_EQ(signed_word(32768), -32768);
}

}  // namespace
}  // namespace tolvane
