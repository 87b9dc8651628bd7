/*
 * Checks the Modbus CRC-16 helpers: crc16 against fixed vectors and a bitwise reference, the byte
 * order with_crc appends in, and which frames crc_ok accepts.
 */
#include "protocol/crc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/hex.hpp"
#include "support/reference_crc.hpp"

namespace tolvane {
namespace {

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }


TEST(Crc, MatchesKnownVectors) {
  struct Case {
    std::string_view name;
    Bytes data;
    std::uint16_t crc;
  };
  const Case cases[] = {
      {"check string 123456789", ascii("123456789"), 0x4B37},
      {"empty", {}, 0xFFFF},
      {"read holding registers", parse_hex("01 03 00 00 00 0A"), 0xCDC5},
      {"slave 0x11 read", parse_hex("11 03 00 6B 00 03"), 0x8776},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc16(c.data), c.crc) << c.name;
  }
}

TEST(Crc, TableAgreesWithBitwiseDefinitionForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    // Every byte value 0-255 is tried first, followed by 0x5A and 255-b; ASSERT stops at the first
    // mismatch, so one bad value yields one message.
    const Bytes one{static_cast<std::uint8_t>(b), 0x5A, static_cast<std::uint8_t>(255 - b)};
    ASSERT_EQ(crc16(one), testing::bitwise_crc(one)) << "byte " << b;
  }
}

TEST(Crc, WithCrcAppendsLowByteFirst) {
  // The read request's CRC 0xCDC5 is appended as C5 then CD; empty input gets FF FF, its CRC from
  // the vectors above.
  EXPECT_EQ(hexdump(with_crc(parse_hex("01 03 00 00 00 0A"))), "01 03 00 00 00 0A C5 CD");
  EXPECT_EQ(hexdump(with_crc(Bytes{})), "FF FF");
}

// Besides a matching CRC, crc_ok needs at least four bytes: three bytes built by with_crc carry a
// correct CRC yet are refused.
TEST(Crc, CrcOkAcceptsOnlyWholeFramesWithTheirCrc) {
  struct Case {
    std::string_view name;
    std::string hex;
    bool ok;
  };
  const Case cases[] = {
      {"good frame", "01 03 00 00 00 0A C5 CD", true},
      {"last byte changed", "01 03 00 00 00 0A C5 CE", false},
      {"CRC bytes swapped", "01 03 00 00 00 0A CD C5", false},
      {"shortest possible good frame", hexdump(with_crc(parse_hex("01 07"))), true},
      {"three bytes whose tail happens to match", hexdump(with_crc(parse_hex("01"))), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc_ok(parse_hex(c.hex)), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
