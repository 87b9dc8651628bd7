/*
 * Checks the bounded traffic log together with the response-time statistics and the Result
 * serialization that share its JSON conventions. Sequence numbers start at 1 and keep rising
 * across clear(); since() returns held entries numbered after a value, and before() pages
 * backwards from one. Capacity keeps only the newest entries. Pausing discards tx and rx without
 * numbering them, while info and error are still kept. The JSON tests pin down which keys appear,
 * their order, and how milliseconds are rounded to one decimal.
 */
#include "master/traffic_log.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "master/result.hpp"
#include "master/stats.hpp"

namespace tolvane {
namespace {

// Reduces entries to their sequence numbers so that whole pages can be compared in one check.
std::vector<std::int64_t> numbers(const std::vector<LogEntry>& entries) {
  std::vector<std::int64_t> seqs;
  for (const auto& entry : entries) seqs.push_back(entry.seq);
  return seqs;
}

TEST(TrafficLog, KeepsTheNewestEntriesAndAnswersSince) {
  TrafficLog log(3);
  for (int i = 0; i < 5; ++i) log.add("info", "entry " + std::to_string(i + 1));
  struct Case {
    std::int64_t after;
    std::vector<std::int64_t> entries;
  };
  const Case cases[] = {{0, {3, 4, 5}}, {3, {4, 5}}, {4, {5}}, {5, {}}, {9, {}}};
  for (const auto& c : cases) {
    const auto [entries, newest] = log.since(c.after);
    EXPECT_EQ(numbers(entries), c.entries) << "since " << c.after;
    // The newest number stays 5 even when nothing is returned, so a caller can resume from it.
    EXPECT_EQ(newest, 5);
  }
  EXPECT_EQ(numbers(log.all()), (std::vector<std::int64_t>{3, 4, 5}));
}

TEST(TrafficLog, NumberingContinuesAfterClear) {
  TrafficLog log;
  log.add("info", "a");
  log.add("info", "b");
  log.clear();
  EXPECT_TRUE(log.since(2).first.empty());
  EXPECT_TRUE(log.since(0).first.empty());
  log.add("info", "c");
  // Numbering resumes after the cleared entries 1 and 2, so the next entry is 3.
  EXPECT_EQ(numbers(log.since(0).first), std::vector<std::int64_t>{3});
}

TEST(TrafficLog, PauseDropsOnlyTraffic) {
  TrafficLog log;
  log.set_paused(true);
  log.add("tx", "sent");
  log.add("rx", "came");
  EXPECT_EQ(log.since(0).second, 0);
  log.add("info", "note");
  log.add("error", "trouble");
  EXPECT_EQ(numbers(log.all()), (std::vector<std::int64_t>{1, 2}));
  log.set_paused(false);
  log.add("tx", "sent");
  EXPECT_EQ(log.since(0).second, 3);
}

TEST(TrafficLog, SinceReturnsOnlyTheNewestThousand) {
  TrafficLog log;
  for (int i = 0; i < 1500; ++i) log.add("info", "x");
  const auto [entries, newest] = log.since(0);
  ASSERT_EQ(entries.size(), 1000U);
  EXPECT_EQ(entries.front().seq, 501);
  EXPECT_EQ(entries.back().seq, 1500);
  EXPECT_EQ(newest, 1500);
  // The second argument lowers the cap, but after 1400 only 100 entries exist.
  EXPECT_EQ(log.since(1400, 500).first.size(), 100U);
}

TEST(TrafficLog, BeforeGoesBackAPageAtATime) {
  TrafficLog log(5);
  for (int i = 0; i < 8; ++i) log.add("info", "entry " + std::to_string(i + 1));  // holds 4 to 8
  struct Case {
    std::string_view name;
    std::int64_t before;
    std::size_t limit;
    std::vector<std::int64_t> entries;
    bool more;
  };
  // before() returns up to limit of the newest held entries numbered below `before`, in ascending
  // order, and `more` says whether older held entries remain: before 6 with limit 2 gives 4 and 5,
  // and nothing older is held. With a limit of 0 the page is empty but `more` stays true.
  const Case cases[] = {
      {"the newest page", 9, 2, {7, 8}, true},
      {"beyond the newest", INT64_MAX, 2, {7, 8}, true},
      {"a page in the middle", 7, 2, {5, 6}, true},
      {"the last page", 6, 2, {4, 5}, false},
      {"a short last page", 5, 2, {4}, false},
      {"everything at once", 9, 10, {4, 5, 6, 7, 8}, false},
      {"exactly everything", 9, 5, {4, 5, 6, 7, 8}, false},
      {"below the oldest held", 4, 2, {}, false},
      {"far below", INT64_MIN, 2, {}, false},
      {"no entries asked for", 9, 0, {}, true},
  };
  for (const auto& c : cases) {
    const auto page = log.before(c.before, c.limit);
    EXPECT_EQ(numbers(page.entries), c.entries) << c.name;
    EXPECT_EQ(page.more, c.more) << c.name;
  }
  log.clear();
  EXPECT_TRUE(log.before(9, 2).entries.empty());
  EXPECT_FALSE(log.before(9, 2).more);
  log.add("info", "after the clear");
  // The first entry after the clear is numbered 9, continuing from 8.
  EXPECT_EQ(numbers(log.before(100, 2).entries), std::vector<std::int64_t>{9});
}

TEST(TrafficLog, EntryKeysAppearOnlyWithValues) {
  TrafficLog log;
  log.add("info", "plain");
  // Keys appear only for the fields that were given: no bytes means no hex key, and a nullopt
  // field leaves out its key.
  log.add("rx", "Reply", Bytes{0x01, 0x03}, {1, 3, 12.345, std::nullopt});
  log.add("error", "No reply", {}, {7, std::nullopt, std::nullopt, "timeout"});
  const auto entries = log.all();
  struct Case {
    std::size_t index;
    std::string keys;
  };
  const Case cases[] = {
      {0, "seq,t,kind,text"},
      {1, "seq,t,kind,text,hex,slave,fc,ms"},
      {2, "seq,t,kind,text,slave,err"},
  };
  for (const auto& c : cases) {
    const Json entry = entries[c.index].as_json();
    std::string keys;
    // The expected strings follow insertion order, not alphabetical order.
    for (const auto& [key, value] : entry.items()) keys += (keys.empty() ? "" : ",") + key;
    EXPECT_EQ(keys, c.keys) << "entry " << c.index;
  }
  const Json rx = entries[1].as_json();
  EXPECT_EQ(rx["hex"], "01 03");
  EXPECT_EQ(rx["ms"], 12.3);
  // t is an absolute wall-clock time in seconds, not a time relative to the log.
  EXPECT_GT(rx["t"].get<double>(), 1.7e9);
}

TEST(Stats, CountsAndTimes) {
  Stats stats;
  const Json empty = stats.as_dict();
  // Before any reply, the four times are null rather than 0.
  for (const char* key : {"lastMs", "averageMs", "fastestMs", "slowestMs"}) EXPECT_TRUE(empty[key].is_null()) << key;
  stats.reply(10);
  stats.reply(20);
  // reply() counts replies only, so requests is raised by hand; two replies of 10 and 20 give an
  // average of 15 and a last time of 20.
  ++stats.requests;
  const Json after = stats.as_dict();
  EXPECT_EQ(after.dump(),
            R"({"requests":1,"replies":2,"timeouts":0,"crcErrors":0,"exceptions":0,"frameErrors":0,)"
            R"("lastMs":20.0,"averageMs":15.0,"fastestMs":10.0,"slowestMs":20.0})");
  stats.reset();
  EXPECT_EQ(stats.as_dict().dump(), empty.dump());
}

TEST(Result, MapKeysFollowTheOutcome) {
  Result good;
  good.ok = true;
  good.request = read_request(1, 3, 0, 2);
  good.ms = 12.345;
  good.values = std::vector<int>{1, 2};
  good.tx = "01 03";
  // The 12.345 ms shows as 12.3, an empty rx is still present, attempts defaults to 1, and error
  // and code are absent on success.
  EXPECT_EQ(good.as_dict().dump(),
            R"({"ok":true,"ms":12.3,"tx":"01 03","rx":"","attempts":1,)"
            R"("request":"Read Holding Registers · address 0 (0x0000) · 2 registers","values":[1,2]})");

  Result timeout;
  timeout.request = read_request(1, 3, 0, 2);
  timeout.kind = "timeout";
  timeout.error = "No reply";
  timeout.attempts = 3;
  const Json failed = timeout.as_dict();
  // On failure ms and code are present as null, while values and data stay absent until they are
  // set.
  EXPECT_TRUE(failed["ms"].is_null());
  EXPECT_TRUE(failed["code"].is_null());
  EXPECT_EQ(failed["kind"], "timeout");
  EXPECT_EQ(failed["attempts"], 3);
  EXPECT_FALSE(failed.contains("values"));
  EXPECT_FALSE(failed.contains("data"));

  Result exception = timeout;
  exception.kind = "exception";
  exception.code = 2;
  exception.values = std::vector<int>{};
  exception.data = Json{{"echo", true}};
  const Json with_code = exception.as_dict();
  EXPECT_EQ(with_code["code"], 2);
  // An empty values vector is still emitted, as [], because the key follows whether values was
  // set, not whether it has elements.
  EXPECT_EQ(with_code["values"], Json::array());
  EXPECT_EQ(with_code["data"], Json({{"echo", true}}));
  EXPECT_FALSE(good.as_dict().contains("error"));
  EXPECT_FALSE(good.as_dict().contains("code"));
}

TEST(Result, MillisecondsRoundHalfToEven) {
  struct Case {
    double ms;
    double shown;
  };
  // 0.25 and 0.75 are exact halves in binary, so they show ties going to the even digit (0.2 and
  // 0.8); 99.96 shows a carry up to 100.0.
  const Case cases[] = {{12.345, 12.3}, {0.25, 0.2}, {0.75, 0.8}, {0.15, 0.1}, {7.0, 7.0}, {99.96, 100.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_ms(c.ms), c.shown) << c.ms;
}

}  // namespace
}  // namespace tolvane
