// The recorder fed by hand with poll outcomes, its CSV files read back byte for byte, and a
// disk that fills up under it.

#include "recorder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "protocol/errors.hpp"
#include "support/eventually.hpp"
#include "support/small_mount.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/csv.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using testing::eventually;

// The recorder tests match results to columns by block id alone, so every other field of the block
// is left as default-constructed.
Block named(const std::string& id) {
  Block block;
  block.id = id;
  return block;
}

Result good(std::vector<int> values) {
  Result result;
  result.ok = true;
  result.values = std::move(values);
  return result;
}

// Sets only an error text and a kind; `ok` is left as the default constructor sets it, and the
// tests treat such a result as a failed poll that writes no row.
Result failed() {
  Result result;
  result.error = "No reply";
  result.kind = "timeout";
  return result;
}

// With the defaults a column takes one u16 word at index 0 with an empty label; an empty label
// makes the header show "Column N", as the per-poll test expects for its third column.
Column column(const std::string& block_id, std::int64_t index = 0, const std::string& label = "", int words = 1,
              const std::string& format = "u16") {
  Column c;
  c.block_id = block_id;
  c.index = index;
  c.label = label;
  c.words = words;
  c.format = format;
  return c;
}

std::string contents(const std::filesystem::path& file) {
  // Binary mode keeps the byte-order mark and every CR LF exactly as written, so the checks in
  // read_csv see the raw bytes.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills the disk that holds `folder` with a file of its own, to the last byte.
void fill(const std::filesystem::path& folder) {
  std::ofstream out(folder / "filler", std::ios::binary);
  const std::string chunk(4096, 'x');
  // Writing is the loop condition and the body is empty: the first failed write puts the stream in
  // a failed state and ends the filling.
  while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
  }
}

// The data rows of a recording without their time stamps, and the header, checking on the way
// that the file is UTF-8 with a byte-order mark and every line ends in CR LF.
struct Csv {
  std::string header;
  std::vector<std::string> rows;  // the cells after the time stamp
  std::vector<std::string> stamps;
};

Csv read_csv(const std::filesystem::path& file) {
  std::string text = contents(file);
  Csv csv;
  EXPECT_TRUE(text.starts_with(UTF8_BOM)) << "byte-order mark";
  text.erase(0, UTF8_BOM.size());
  EXPECT_TRUE(text.ends_with("\r\n")) << "the last line is complete";
  // A stamp is "YYYY-MM-DD hh:mm:ss.mmm" followed by a comma: 23 characters, which is why the
  // stamp is cut at 23 and the cells start at 24.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3},)");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "lines end in CR LF only";
    // Only the line at offset 0 can be the header; every later line must carry a time stamp.
    if (csv.header.empty() && start == 0) {
      csv.header = line;
      continue;
    }
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    csv.stamps.push_back(line.substr(0, 23));
    csv.rows.push_back(line.substr(24));
  }
  // `start` reaches the end of the text only if the last line ended in CR LF; any trailing bytes
  // without one leave it short.
  EXPECT_EQ(start, text.size()) << "nothing after the last CR LF";
  return csv;
}

TEST(Csv, FieldsAreQuotedOnlyWhereNeeded) {
  struct Case {
    std::string_view name;
    std::string field;
    std::string written;
  };
  // A field is quoted only for a comma, a double quote, LF or CR, and quotes inside are doubled;
  // non-ASCII text and the empty field pass unchanged.
  const Case cases[] = {
      {"plain", "Volts L1", "Volts L1"},
      {"comma", "Volts, L1", "\"Volts, L1\""},
      {"quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"non-ASCII", "Température °C", "Température °C"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.field), c.written) << c.name;
  // An empty last field still ends the record with a comma before the CR LF.
  EXPECT_EQ(csv_record({"a", "b,c", ""}), "a,\"b,c\",\r\n");
}

TEST(Csv, LocalTimeStampsCutTheMilliseconds) {
  const std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
  // Pinning TZ to UTC makes the wall times below map to fixed stamps; the caller's TZ is saved
  // first and restored at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    std::string_view name;
    double wall;
    std::string stamp;
  };
  // The milliseconds are truncated, never rounded: .3459 gives 345 and .9999 gives 999.
  // 1714571112.346 may be stored as a double just below .346 and must still print 346.
  const Case cases[] = {
      {"cut, not rounded", 1714571112.3459, "2024-05-01 13:45:12.345"},
      {"just below the next second", 1714571112.9999, "2024-05-01 13:45:12.999"},
      {"a whole second", 1714571112.0, "2024-05-01 13:45:12.000"},
      {"stored just below a millisecond", 1714571112.346, "2024-05-01 13:45:12.346"},
      {"the epoch", 0.0, "1970-01-01 00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_time_stamp(c.wall), c.stamp) << c.name;
  // "CET-1" is a POSIX zone one hour east of UTC, so the same instant reads 14:45 instead of
  // 13:45.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(local_time_stamp(1714571112.3459), "2024-05-01 14:45:12.345") << "local time, no zone marker";
  old.empty() ? unsetenv("TZ") : setenv("TZ", old.c_str(), 1);
  tzset();
}

TEST(Recorder, PerPollRowsHoldTheLatestValueOfEveryColumn) {
  TempDir dir;
  // The folder does not exist yet and its name holds a space; start is expected to create it.
  const auto file = dir.path() / "new folder" / "run.csv";
  Recorder recorder;
  // The fourth column reads the same word as the first, so every row repeats A's first value at
  // its end.
  recorder.start(file, {column("A", 0, "Volts, L1"), column("A", 1, "say \"hi\""), column("B"), column("A", 0, "Température")}, 0);
  const Block a = named("A");
  const Block b = named("B");
  // Nine results give six rows: the unknown block C and the two failures write none. For example,
  // the first A result gives "1,2,,1", with B still blank; after A fails, B's {9} gives ",,9,"
  // with A's cells blank.
  recorder.on_result(a, good({1, 2}));
  recorder.on_result(b, good({7}));
  recorder.on_result(named("C"), good({99}));  // not recorded
  recorder.on_result(a, good({3, 4}));
  recorder.on_result(b, failed());             // no row, and B's cells go blank
  recorder.on_result(a, good({5, 6}));
  recorder.on_result(b, good({8}));            // back
  recorder.on_result(a, failed());
  recorder.on_result(b, good({9}));            // A's cells blank now
  const Csv csv = read_csv(file);
  EXPECT_EQ(csv.header, "Time,\"Volts, L1\",\"say \"\"hi\"\"\",Column 3,Température");
  EXPECT_EQ(csv.rows, (std::vector<std::string>{"1,2,,1", "1,2,7,1", "3,4,7,3", "5,6,,5", "5,6,8,5", ",,9,"}));
  const Json status = recorder.status();
  EXPECT_EQ(status["rows"], 6);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["path"], file.string());
  EXPECT_EQ(status["every"], 0.0);
  EXPECT_EQ(status["error"], "");
  recorder.stop();
  recorder.on_result(a, good({9, 9}));
  EXPECT_EQ(read_csv(file).rows.size(), 6U) << "nothing after stop";
  const Json stopped = recorder.status();
  EXPECT_EQ(stopped["active"], false);
  EXPECT_EQ(stopped["rows"], 6) << "the status still describes the latest recording";
  EXPECT_EQ(stopped["started"], status["started"]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : stopped.items()) keys.push_back(key);
  // The status keys must come in this fixed order, not sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "path", "rows", "started", "every", "error"}));
}

TEST(Recorder, ColumnsTakeExactlyTheirWordsFromTheirIndex) {
  TempDir dir;
  Recorder recorder;
  Column coil = column("coils", 2);
  coil.bits = true;
  Column scaled = column("regs", 0, "tenths");
  scaled.scale = 0.1;
  // The register values are traced like this: 0x3F80 followed by 0 is the IEEE single 1.0, printed
  // "1". Index 8 with two words needs index 9, which is past the nine values, so that cell is
  // blank. Indices 7 and 8 hold 1 and 2, so the u32 is 1*65536+2 = 65538. An f32 of one word is
  // blank. 0x3F80 is 16256, and scaled by 0.1 it gives 1625.6. The coil at index 2 is 1.
  recorder.start(dir.path() / "r.csv",
                 {column("regs", 0, "f32", 2, "f32"), column("regs", 8, "past the end", 2, "u32"),
                  column("regs", 7, "last two", 2, "u32"), column("regs", 0, "f32 of one word", 1, "f32"), scaled, coil},
                 0);
  recorder.on_result(named("coils"), good({0, 0, 1}));
  recorder.on_result(named("regs"), good({0x3F80, 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(read_csv(dir.path() / "r.csv").rows.back(), "1,,65538,,1625.6,1");
}

// The rows of the recording so far.
std::size_t rows_of(const Recorder& recorder) { return recorder.status()["rows"].get<std::size_t>(); }

TEST(Recorder, IntervalRowsComeOnTheGridOnlyWhenFreshValuesCame) {
  TempDir dir;
  Recorder recorder;
  const double started = monotonic_seconds();
  // With an interval of 0.1 s, rows come only at grid points, and only if a result arrived since
  // the last row.
  recorder.start(dir.path() / "grid.csv", {column("A")}, 0.1);
  std::this_thread::sleep_for(350ms);  // an observation window over three grid points
  EXPECT_EQ(rows_of(recorder), 0U) << "no values yet: no rows";

  recorder.on_result(named("A"), good({1}));
  recorder.on_result(named("A"), good({2}));
  // Both values arrive before the first grid point, so one row is written, holding the newer value
  // 2 (checked below).
  ASSERT_TRUE(eventually([&] { return rows_of(recorder) == 1; }));
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(rows_of(recorder), 1U) << "one row per batch of fresh values, no copies";
  recorder.on_result(named("A"), failed());
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(rows_of(recorder), 1U) << "a failure brings nothing fresh";

  // Fresh values every 10 ms: still one row per grid point, not one per value, and no more
  // rows than grid points however late the thread wakes.
  const double began = monotonic_seconds();
  int fed = 0;
  while (monotonic_seconds() - began < 1.2) {
    recorder.on_result(named("A"), good({3}));
    ++fed;
    std::this_thread::sleep_for(10ms);
  }
  recorder.stop();
  // Counting grid points from before start gives an upper bound on the rows, however late the
  // recording's thread wakes.
  const double grid_points = (monotonic_seconds() - started) / 0.1;
  const Csv csv = read_csv(dir.path() / "grid.csv");
  EXPECT_EQ(csv.rows.front(), "2") << "the newest value at the grid point";
  EXPECT_EQ(csv.rows.size(), rows_of(recorder));
  EXPECT_LE(static_cast<double>(csv.rows.size()), grid_points);
  EXPECT_GE(csv.rows.size(), 8U) << "a row for most of the twelve grid points of the last 1.2 s";
  // About 120 values fed over 1.2 s against about 12 grid points: far fewer rows than values shows
  // there is one row per grid point.
  EXPECT_LT(static_cast<int>(csv.rows.size()), fed / 4);
}

TEST(Recorder, ANewRecordingClosesTheOldFileFirst) {
  TempDir dir;
  Recorder recorder;
  const auto first = dir.path() / "first.csv";
  const auto second = dir.path() / "second.csv";
  recorder.start(first, {column("A")}, 0.05);
  recorder.on_result(named("A"), good({1}));
  ASSERT_TRUE(eventually([&] { return rows_of(recorder) == 1; }));
  // The second start comes while the 0.05 s grid of the first recording is still running.
  recorder.start(second, {column("A", 0, "again")}, 0);
  // The first file is complete and no longer open anywhere in this process.
  EXPECT_EQ(read_csv(first).rows, std::vector<std::string>{"1"});
  // Every descriptor of this process is resolved through /proc; none may still point at the first
  // file.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ignored), first);
  }
  recorder.on_result(named("A"), good({2}));
  recorder.on_result(named("A"), good({3}));
  std::this_thread::sleep_for(150ms);  // the old grid would have passed three points
  EXPECT_EQ(read_csv(first).rows, std::vector<std::string>{"1"}) << "the old recording's thread wrote nothing more";
  EXPECT_EQ(read_csv(second).rows, (std::vector<std::string>{"2", "3"}));
}

TEST(Recorder, StartRefusesNothingAndFilesItCannotMake) {
  TempDir dir;
  Recorder recorder;
  recorder.start(dir.path() / "open.csv", {column("A")}, 0);
  try {
    // An empty column list is refused with BadInput before anything else happens, so the recording
    // already open stays active.
    recorder.start(dir.path() / "x.csv", {}, 0);
    ADD_FAILURE() << "no columns accepted";
  } catch (const BadInput& error) {
    EXPECT_STREQ(error.what(), "There is nothing to record - add a block to read first.");
  }
  EXPECT_TRUE(recorder.status()["active"].get<bool>()) << "a refused start changes nothing";

  const auto file = dir.write("plain file", "x");
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    std::errc error;
  };
  // A path that runs through a regular file fails with ENOTDIR.
  std::vector<Case> cases = {{"a folder where a file is", file / "sub" / "r.csv", std::errc::not_a_directory}};
  // A full disk takes the file but not its header. (A device such as /dev/full exists, and a
  // recording never replaces what exists.)
  testing::SmallMount disk("16k");
  if (disk.mounted()) {
    fill(disk.path());
    cases.push_back({"a full disk", disk.path() / "r.csv", std::errc::no_space_on_device});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first opens a working recording, so the failed start can be seen to close it.
    recorder.start(dir.path() / "open.csv", {column("A")}, 0);
    try {
      recorder.start(c.path, {column("A")}, 0);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::make_error_code(c.error)) << error.what();
    }
    EXPECT_FALSE(recorder.status()["active"].get<bool>()) << "the previous recording is closed all the same";
  }
}

TEST(Recorder, AFullDiskStopsTheRecordingAndKeepsTheRowsWritten) {
  testing::SmallMount disk("16k");
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a small tmpfs (root)";
  Recorder recorder;
  const auto file = disk.path() / "full.csv";
  recorder.start(file, {column("A", 0, "first"), column("A", 1, "second")}, 0);
  // The 10000 bound keeps the loop finite; it stops as soon as the recording turns inactive.
  for (int i = 0; i < 10000 && recorder.status()["active"].get<bool>(); ++i) recorder.on_result(named("A"), good({i, 2 * i}));
  const Json status = recorder.status();
  ASSERT_FALSE(status["active"].get<bool>()) << "16 KiB never filled";
  EXPECT_EQ(status["error"], "Recording stopped: No space left on device");
  const Csv csv = read_csv(file);
  ASSERT_EQ(csv.rows.size(), status["rows"].get<std::size_t>());
  // A tiny row such as "5,10" takes only a few bytes, so 16 KiB must hold well over 200 rows
  // before the disk fills.
  EXPECT_GT(csv.rows.size(), 200U);
  for (std::size_t i = 0; i < csv.rows.size(); ++i) {
    // Every row must be whole and in order; a half-written row at the point where the disk filled
    // would fail here.
    ASSERT_EQ(csv.rows[i], std::to_string(i) + "," + std::to_string(2 * i)) << "row " << i;
  }
  recorder.on_result(named("A"), good({1, 1}));
  EXPECT_EQ(recorder.status()["rows"], status["rows"]) << "a stopped recording takes no more rows";
}

}  // namespace
}  // namespace tolvane
