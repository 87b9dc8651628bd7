// The traffic log as the user exports it, byte for byte against files written by hand.

#include "api/log_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tolvane {
namespace {

std::string golden(const std::string& name) {
  std::ifstream file(std::string(TOLVANE_SOURCE_DIR) + "/tests/golden/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Local time is what the files show; the golden files are written for UTC.
class InUtc : public ::testing::Test {
 protected:
  InUtc() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~InUtc() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

LogEntry entry(double t, std::string kind, std::string text, std::string hex, LogExtras extras) {
  LogEntry e;
  e.t = t;
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.hex = std::move(hex);
  e.extras = std::move(extras);
  return e;
}

std::vector<LogEntry> sample() {
  return {
      entry(1714571112.3456, "tx", "Read Holding Registers \u00b7 address 0 (0x0000) \u00b7 1 register",
            "01 03 00 00 00 01 84 0A", {1, 3, std::nullopt, std::nullopt}),
      entry(1714571112.4, "rx", "1 register: 10", "01 03 02 00 0A 38 43", {1, 3, 12.34, std::nullopt}),
      entry(1714571113.0, "info", "Discarded 2 bytes, \"stray\" ones", "55 55", {}),
      entry(1714571114.9999, "error", "No reply\nfrom slave 7", "", {7, std::nullopt, std::nullopt, "timeout"}),
  };
}

TEST_F(InUtc, ExportsMatchTheFilesByteForByte) {
  EXPECT_EQ(api::_log_text(sample(), true), golden("log_export.csv"));
  EXPECT_EQ(api::_log_text(sample(), false), golden("log_export.txt"));
}

TEST_F(InUtc, AnEmptyLogExportsItsBareForm) {
  EXPECT_EQ(api::_log_text({}, true), "time,direction,slave,function,bytes,description,response_ms\r\n");
  EXPECT_EQ(api::_log_text({}, false), "\r\n");
  const TrafficLog empty;
  EXPECT_EQ(api::log_file_text(empty, true), api::_log_text({}, true));
  EXPECT_EQ(api::log_file_text(empty, false), api::_log_text({}, false));
}

// A log read page by page gives the file of all its entries at once: across page boundaries,
// after its oldest entries have gone, and after a clear.
TEST_F(InUtc, ALogReadPageByPageGivesTheSameFile) {
  for (const std::size_t added : {1U, 999U, 1000U, 1001U, 4321U}) {
    SCOPED_TRACE(added);
    TrafficLog log(3000);
    for (std::size_t i = 0; i < added; ++i) {
      const Bytes data{static_cast<std::uint8_t>(i), 0x03};
      log.add(i % 2 == 0 ? "tx" : "rx", "entry " + std::to_string(i), data, {1, 3, 1.25, std::nullopt});
    }
    for (const bool csv : {true, false}) EXPECT_EQ(api::log_file_text(log, csv), api::_log_text(log.all(), csv));
    log.clear();
    log.add("info", "after the clear");
    EXPECT_EQ(api::log_file_text(log, false), api::_log_text(log.all(), false));
  }
}

void add_entries(TrafficLog& log, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    const Bytes data{static_cast<std::uint8_t>(i), 0x03};
    log.add(i % 2 == 0 ? "tx" : "rx", "entry " + std::to_string(i) + " " + std::string(200, 'x'), data,
            {1, 3, 1.25, std::nullopt});
  }
}

// Made a piece at a time, the file is the same: joined, the pieces are the file of all the
// log's entries, across page boundaries, and each piece ends a line and stays near its size.
// Entries added once the file has begun are not part of it.
TEST_F(InUtc, ThePiecesJoinedAreTheFile) {
  constexpr std::size_t LONGEST_LINE = 400;
  for (const std::size_t added : {std::size_t{0}, std::size_t{1}, api::LOG_FILE_PAGE - 1, api::LOG_FILE_PAGE,
                                  api::LOG_FILE_PAGE + 1, std::size_t{3000}}) {
    for (const bool csv : {true, false}) {
      SCOPED_TRACE(std::to_string(added) + (csv ? " csv" : " text"));
      TrafficLog log(5000);
      add_entries(log, 0, added);
      const std::string expected = api::_log_text(log.all(), csv);
      api::LogFilePieces pieces(log, csv);
      add_entries(log, added, 10);
      std::string joined;
      for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
        EXPECT_TRUE(piece.ends_with("\r\n"));
        EXPECT_LE(piece.size(), api::LOG_FILE_PIECE_BYTES + LONGEST_LINE);
        joined += piece;
      }
      EXPECT_TRUE(pieces.next().empty()) << "and stays complete";
      EXPECT_EQ(joined, expected);
      if (added == 3000) {
        EXPECT_GT(expected.size(), 8 * api::LOG_FILE_PIECE_BYTES) << "many pieces";
      }
    }
  }
}

// Entries the log drops while the file is made are missing from it; the rest follow in order,
// up to the newest entry when the file began.
TEST_F(InUtc, EntriesDroppedWhileTheFileIsMadeAreLeftOut) {
  TrafficLog log(2000);
  add_entries(log, 0, 2000);
  api::LogFilePieces pieces(log, false);
  std::string joined = pieces.next();
  add_entries(log, 2000, 1500);  // the oldest 1500 go, some of them not yet in the file
  for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) joined += piece;

  std::vector<int> numbers;
  for (std::size_t at = joined.find("entry "); at != std::string::npos; at = joined.find("entry ", at + 1)) {
    numbers.push_back(std::stoi(joined.substr(at + 6)));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "no entry twice";
  EXPECT_EQ(numbers.back(), 1999) << "the newest entry when the file began, none added since";
  EXPECT_TRUE(std::find(numbers.begin(), numbers.end(), 1500) != numbers.end()) << "the oldest still held";
  EXPECT_LT(numbers.size(), 2000U);
}

}  // namespace
}  // namespace tolvane
