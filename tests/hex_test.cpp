/*
 * Checks the hex helpers from both sides: hexdump writes bytes as upper-case pairs joined by
 * single blanks, and parse_hex turns typed text into bytes, so parse results are compared through
 * hexdump and refusals are caught as BadInput and compared by message.
 */
#include "protocol/hex.hpp"

#include <gtest/gtest.h>

#include "protocol/errors.hpp"

namespace tolvane {
namespace {

TEST(Hex, DumpWritesUpperCasePairsWithSingleBlanks) {
  EXPECT_EQ(hexdump(Bytes{0x01, 0x03, 0xAB}), "01 03 AB");
  EXPECT_EQ(hexdump(Bytes{0x00}), "00");
  EXPECT_EQ(hexdump(Bytes{}), "");
}

TEST(Hex, ParseReadsWhatPeopleType) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view bytes;  // as hexdump
  };
  const Case cases[] = {
      {"spaced pairs", "01 03 00 00", "01 03 00 00"},
      {"0x with commas", "0x01,0x03", "01 03"},
      {"one run of digits", "010300", "01 03 00"},
      {"single digits among several tokens", "1 3", "01 03"},
      {"upper-case prefix and digits", "0X0A", "0A"},
      {"lower-case digits", "ab cd", "AB CD"},
      {"semicolons, tabs and line feeds", "01;02\t03\n04", "01 02 03 04"},
      {"repeated separators", " ,01,, 02 ", "01 02"},
      {"a token of many bytes among others", "01 0300 0A", "01 03 00 0A"},
      {"0x with a single digit among several", "0x1 0x2", "01 02"},
      {"blank text", "   ", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    // Comparing through hexdump lets each expected byte list be written as text; the case name
    // tags any failing row.
    EXPECT_EQ(hexdump(parse_hex(c.text)), c.bytes) << c.name;
  }
}

TEST(Hex, ParseRefusesWithTheTokenAsTyped) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"lone single digit", "1", "'1' has an odd number of hex digits."},
      {"three digits among several", "01 123", "'123' has an odd number of hex digits."},
      {"bare prefix", "0x", "'0x' is not a hex byte."},
      {"letters past f", "01 0G", "'0G' is not a hex byte."},
      {"carriage return is no separator", "01\r02", "'01\r02' is not a hex byte."},
      {"doubled prefix", "0x0x01", "'0x0x01' is not a hex byte."},
      {"sign", "-1 02", "'-1' is not a hex byte."},
  };
  for (const auto& c : cases) {
    try {
      parse_hex(c.text);
      // Reached only when parse_hex returns instead of throwing, which fails that row.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const BadInput& e) {
      // The message quotes the token as typed, so '01\r02' stays whole because a carriage return
      // does not split tokens.
      EXPECT_EQ(std::string_view(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvane
