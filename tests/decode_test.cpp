// Register value decoding against the case file that the page's tests read as well.

#include "decode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "protocol/hex.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

// The path comes from TOLVANE_SOURCE_DIR, set by the build, so the file is found whatever the
// working directory.
Json cases() {
  std::ifstream file(std::string(TOLVANE_SOURCE_DIR) + "/tests/decode_cases.json");
  return Json::parse(file);
}

std::vector<int> registers_of(const Json& c) { return c.at("registers").get<std::vector<int>>(); }

TEST(Decode, CellsMatchTheSharedCaseFile) {
  const Json all = cases();
  // A floor of 50 cases keeps an empty or truncated case file from passing with no checks.
  ASSERT_GE(all.at("cells").size(), 50U);
  for (const Json& c : all.at("cells")) {
    Column column;
    column.format = c.at("format").get<std::string>();
    // Absent keys fall back to order ABCD and no bit display; scale and decimals are set only when
    // present, leaving Column's own defaults otherwise.
    column.order = c.value("order", "ABCD");
    if (c.contains("scale")) column.scale = c.at("scale").get<double>();
    if (c.contains("decimals")) column.decimals = c.at("decimals").get<std::int64_t>();
    column.bits = c.value("bits", false);
    EXPECT_EQ(cell(registers_of(c), column), c.at("cell").get<std::string>()) << c.at("name").get<std::string>();
  }
}

TEST(Decode, ByteOrdersMatchTheSharedCaseFile) {
  const Json all = cases();
  for (const Json& c : all.at("orders")) {
    EXPECT_EQ(hexdump(ordered_bytes(registers_of(c), c.at("order").get<std::string>())), c.at("bytes").get<std::string>())
        << c.at("name").get<std::string>();
  }
}

// Every format and every byte order appears in the case file, so neither side can skip one.
TEST(Decode, CaseFileCoversEveryFormatAndOrder) {
  std::set<std::string> formats;
  std::set<std::string> orders;
  const Json all = cases();
  for (const Json& c : all.at("cells")) {
    formats.insert(c.at("format").get<std::string>());
    orders.insert(c.value("order", "ABCD"));
  }
  // Only the format names in WORDS are checked; their word counts play no part here.
  for (const auto& [format, words] : WORDS) EXPECT_TRUE(formats.contains(std::string(format))) << format;
  for (const char* order : {"ABCD", "CDAB", "BADC", "DCBA"}) EXPECT_TRUE(orders.contains(order)) << order;
}

TEST(Decode, ValuesKeepTheirKind) {
  const std::vector<int> one{0x3F80, 0x0000};
  EXPECT_EQ(std::get<double>(decode(one, "f32")), 1.0);
  EXPECT_EQ(std::get<std::int64_t>(decode(std::vector<int>{0xFFFF}, "s16")), -1);
  EXPECT_EQ(std::get<std::uint64_t>(decode(std::vector<int>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "u64")),
            18446744073709551615ULL);
  EXPECT_EQ(std::get<std::string>(decode(std::vector<int>{0x4100}, "ascii")), "A");
  // Two registers are four bytes, not the eight a u64 needs, so decode yields an empty string
  // instead of a number.
  EXPECT_EQ(std::get<std::string>(decode(one, "u64")), "") << "a byte count that does not fit";
  // The float nearest 0.1 differs from the double 0.1, so exact equality holds only because decode
  // rounds its result.
  EXPECT_EQ(std::get<double>(decode(std::vector<int>{0x3DCC, 0xCCCD}, "f32")), 0.1) << "seven significant digits";
}

}  // namespace
}  // namespace tolvane
