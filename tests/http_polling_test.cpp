// The polling and recording routes end to end: the real engine on a loopback port with the
// process-wide session on the demo line, recordings read back from the data folder, and the
// desktop window's save dialog played by a test double.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "api/conventions.hpp"
#include "session.hpp"
#include "store.hpp"
#include "support/eventually.hpp"
#include "support/dialogs.hpp"
#include "support/loopback_app.hpp"
#include "support/small_mount.hpp"
#include "support/temp_dir.hpp"
#include "util/csv.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackApp;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::eventually;

// Reads the whole file in binary mode, so the CR LF pairs of a recording arrive as written. A file
// that cannot be opened yields an empty string.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a recording after the byte-order mark, without their CR LF.
std::vector<std::string> csv_lines(const fs::path& file) {
  // Only text that ends in CR LF counts as a line. For "A\r\nB\r\nC" the result is {"A", "B"}, and
  // an unfinished last row is left out.
  std::string text = contents(file);
  // This is a non-fatal check, so a missing byte-order mark is reported and the lines are still
  // returned.
  EXPECT_TRUE(text.starts_with(UTF8_BOM));
  text.erase(0, UTF8_BOM.size());
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Each test gets its own web folder and loopback engine. The session, poller and recorder are
// process-wide and outlive every test, so they are reset both before and after each test.
class PollingRoutes : public ::testing::Test {
 protected:
  // index.html is written before the engine is built on that folder. The reset comes last so that
  // anything an earlier test left running is stopped before this test's first request.
  PollingRoutes() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    reset();
  }
  ~PollingRoutes() override { reset(); }

  // Restores the process-wide state in four steps: no hooks (which removes a dialog double), no
  // connection, no active recording and an empty block list. It is static because it touches
  // nothing in the fixture.
  static void reset() {
    api::set_hooks({});
    session().disconnect();
    session().recorder().stop();
    session().poller().set_blocks({});
  }

  // Any method other than "PUT" goes out as POST. A transport failure gives status 0 with a null
  // Json. The reply body is parsed without exceptions, so a reply that is not JSON does not abort
  // the test.
  std::pair<int, Json> send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const std::string url = "/api/modbus" + path;
    const auto result = method == "PUT" ? client_->Put(url.c_str(), body.dump(), "application/json")
                                        : client_->Post(url.c_str(), body.dump(), "application/json");
    if (!result) return {0, Json()};
    return {result->status, Json::parse(result->body, nullptr, false)};
  }
  std::pair<int, Json> post(const std::string& path, const Json& body = Json::object()) { return send("POST", path, body); }

  // The query is appended as written, for example "?v=12". Unlike send, this parse throws on a
  // body that is not JSON.
  Json state(const std::string& query = "") {
    const auto result = client_->Get(("/api/modbus/state" + query).c_str());
    return result ? Json::parse(result->body) : Json();
  }

  // A fatal failure inside this void helper returns from the helper only. The calling test carries
  // on after it.
  void connect_demo() { ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200); }

  // Asks for state without a version, so "blocks" is always present. get throws if the id has no
  // entry.
  std::int64_t polls(const std::string& id) { return state()["blocks"][id]["polls"].get<std::int64_t>(); }

  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PollingRoutes, BlocksAreConvertedAndBadElementsDroppedSilently) {
  const Json list = Json::parse(R"([
    {"id": "good", "slave": "3", "function": 3.9, "address": " 10 ", "quantity": 2, "intervalMs": 250},
    {"id": "no quantity", "slave": 1, "function": 3, "address": 0},
    "not an object",
    {"id": "null interval", "slave": 1, "function": 3, "address": 0, "quantity": 1, "intervalMs": null},
    {"id": "bad number", "slave": "one", "function": 3, "address": 0, "quantity": 1},
    {"id": "fastest", "slave": 1, "function": 3, "address": 0, "quantity": 1, "intervalMs": 1},
    {"id": "default", "slave": 1, "function": 3, "address": 0, "quantity": 1, "enabled": 0},
    {"id": 7, "slave": 300, "function": 9, "address": -1, "quantity": 0, "enabled": "yes"},
    {"slave": 1, "function": 3, "address": 0, "quantity": 1}
  ])");
  // No revision is sent, yet the list is still counted, so the reply carries the current revision
  // plus one.
  const Json accepted = {{"ok", true}, {"revision", session().poller().blocks_revision() + 1}};
  EXPECT_EQ(send("PUT", "/blocks", {{"blocks", list}}), std::make_pair(200, accepted));
  const std::vector<Block> blocks = session().poller().blocks();
  struct Case {
    std::string_view name;
    Block expected;
  };
  // Each case traces a conversion. For "good", the slave "3" becomes 3, the function 3.9 is cut to
  // 3, the address " 10 " becomes 10 and intervalMs 250 becomes 0.25 s. "fastest" asks for 1 ms
  // and is raised to 0.01 s. A numeric id 7 becomes "7". Out-of-range slave, function and address
  // values pass through unchanged. Dropped, in order: no quantity, not an object, a null interval,
  // slave "one", and no id.
  const Case cases[] = {
      {"converted", {"good", 3, 3, 10, 2, 0.25, true}},
      {"never below 10 ms", {"fastest", 1, 3, 0, 1, 0.01, true}},
      {"1 s by default, a flag of 0 disables", {"default", 1, 3, 0, 1, 1.0, false}},
      {"no ranges checked here", {"7", 300, 9, -1, 0, 1.0, true}},
  };
  // Four of the nine elements survive, and they keep their order in the list.
  ASSERT_EQ(blocks.size(), std::size(cases));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& got = blocks[i];
    const Block& want = cases[i].expected;
    EXPECT_EQ(std::tie(got.id, got.slave, got.function, got.address, got.quantity, got.interval, got.enabled),
              std::tie(want.id, want.slave, want.function, want.address, want.quantity, want.interval, want.enabled))
        << cases[i].name;
  }
  EXPECT_EQ(state()["blocks"].size(), 4U);
  // "blocks" here is an object rather than a list. It is taken as an empty list and the reply is
  // still 200.
  EXPECT_EQ(send("PUT", "/blocks", {{"blocks", {{"id", {{"slave", 1}}}}}}).first, 200);
  EXPECT_TRUE(session().poller().blocks().empty()) << "blocks as an object: no blocks";
  // A body with no "blocks" key also clears the list.
  EXPECT_EQ(send("PUT", "/blocks", Json::object()).first, 200);
  EXPECT_TRUE(state()["blocks"].empty());
}

TEST_F(PollingRoutes, PollingNeedsAConnectionAndDisconnectStopsIt) {
  // Starting is refused with 409 while disconnected, but stopping is accepted and reports polling
  // false.
  const auto [refused, body] = post("/polling", {{"running", true}});
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(body["error"], "Not connected.");
  EXPECT_EQ(post("/polling", {{"running", false}}), std::make_pair(200, Json({{"ok", true}, {"polling", false}})));

  connect_demo();
  send("PUT", "/blocks", {{"blocks", {{{"id", "meter"}, {"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 6}, {"intervalMs", 100}}}}});
  // The string "yes" counts as running true.
  EXPECT_EQ(post("/polling", {{"running", "yes"}}), std::make_pair(200, Json({{"ok", true}, {"polling", true}})));
  // Three reads at the block's 100 ms interval show that scheduled polling has run.
  ASSERT_TRUE(eventually([&] { return polls("meter") >= 3; }));
  const Json running = state();
  EXPECT_EQ(running["polling"], true);
  const Json& meter = running["blocks"]["meter"];
  EXPECT_EQ(meter["values"].size(), 6U);
  EXPECT_GT(meter["valuesAt"].get<double>(), 1.7e9);
  // Function 4 is named "Read Input Registers", and the address is shown in both decimal and
  // four-digit hex.
  EXPECT_EQ(meter["last"]["request"], "Read Input Registers \u00b7 address 0 (0x0000) \u00b7 6 registers");

  ASSERT_EQ(post("/disconnect").first, 200);
  EXPECT_EQ(state()["polling"], false) << "disconnect stops polling";
  const auto after = polls("meter");
  // The 300 ms window is three polling intervals, so a poller that was still running would be
  // caught.
  std::this_thread::sleep_for(300ms);  // an observation window: nothing more is read
  EXPECT_EQ(polls("meter"), after);
}

TEST_F(PollingRoutes, StateSendsBlocksOnlyWhenTheVersionMoved) {
  send("PUT", "/blocks", {{"blocks", {{{"id", "a"}, {"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}}}}});
  const Json first = state();
  // This state had no v, so it carries blocks. Its version is the base for the conditional
  // requests below.
  const auto version = first["version"].get<std::int64_t>();
  EXPECT_TRUE(first.contains("blocks"));
  // A block that has never been read has a null "last".
  EXPECT_EQ(first["blocks"]["a"]["last"], nullptr);
  // Blocks are left out only when v equals the current version. One below the current version, or
  // an unparsable v, which counts as -1, brings them back.
  EXPECT_FALSE(state("?v=" + std::to_string(version)).contains("blocks"));
  EXPECT_TRUE(state("?v=" + std::to_string(version - 1)).contains("blocks"));
  EXPECT_TRUE(state("?v=abc").contains("blocks")) << "not a whole number counts as -1";
  for (const char* key : {"polling", "version", "record"}) EXPECT_TRUE(first.contains(key)) << key;
  EXPECT_EQ(first["record"]["active"], false);

  // Every poll moves the version, so a page that asks with the version it saw gets each new
  // read: a read on request, then every scheduled one.
  connect_demo();
  // A read on request counts as a poll and moves the version, even though polling is off.
  ASSERT_EQ(post("/blocks/a/read").first, 200);
  Json moved = state("?v=" + std::to_string(version));
  ASSERT_TRUE(moved.contains("blocks")) << "a read on request";
  EXPECT_EQ(moved["blocks"]["a"]["polls"], 1);
  send("PUT", "/blocks",
       {{"blocks", {{{"id", "a"}, {"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}, {"intervalMs", 50}}}}});
  ASSERT_EQ(post("/polling", {{"running", true}}).first, 200);
  std::int64_t seen = state()["version"];
  std::int64_t polled = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("scheduled poll " + std::to_string(round));
    // Each round waits until the version moves past the one last seen, then checks that the poll
    // count grew and takes the new version as the next base.
    ASSERT_TRUE(eventually([&] {
      moved = state("?v=" + std::to_string(seen));
      return moved.contains("blocks");
    }));
    EXPECT_GT(moved["blocks"]["a"]["polls"].get<std::int64_t>(), polled);
    polled = moved["blocks"]["a"]["polls"].get<std::int64_t>();
    seen = moved["version"].get<std::int64_t>();
  }
}

TEST_F(PollingRoutes, ReadingOneBlockAtOnce) {
  // "Not connected" is checked before the block is looked up, so an unknown id still gets 409
  // here.
  const auto [closed, not_connected] = post("/blocks/a/read");
  EXPECT_EQ(closed, 409);
  EXPECT_EQ(not_connected["error"], "Not connected.");
  connect_demo();
  // Once connected, an id that is not in the list gets 404. The JSON reply carries an empty hint.
  const auto [missing, unknown] = post("/blocks/never%20sent/read");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(unknown, Json({{"ok", false}, {"error", "That block is not set up yet - try again in a moment."}, {"hint", ""}}));

  // "too many" asks for 126 registers and is still accepted into the list, because no ranges are
  // checked when the list is set.
  send("PUT", "/blocks", {{"blocks",
                           {{{"id", "setpoint"}, {"slave", 2}, {"function", 3}, {"address", 1}, {"quantity", 1}, {"enabled", false}},
                            {{"id", "missing unit"}, {"slave", 9}, {"function", 3}, {"address", 0}, {"quantity", 1}},
                            {{"id", "too many"}, {"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 126}}}}});
  const auto [status, read] = post("/blocks/setpoint/read");
  EXPECT_EQ(status, 200);
  // 650 is the demo value held by slave 2 at address 1.
  EXPECT_EQ(read["values"], Json::array({650})) << "a disabled block is read on request";
  EXPECT_EQ(polls("setpoint"), 1);
  // Slave 9 does not answer on the demo line. The reply is 200 with ok false and kind "timeout",
  // and it is not treated as an HTTP error.
  const auto [silent_status, silent] = post("/blocks/missing%20unit/read");
  EXPECT_EQ(silent_status, 200) << "a failed read is still a reply";
  EXPECT_EQ(silent["ok"], false);
  EXPECT_EQ(silent["kind"], "timeout");
  // The limit of 125 is the Modbus limit on registers per read request, so 126 gets 400.
  const auto [bad, too_many] = post("/blocks/too%20many/read");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(too_many["error"], "The quantity must be between 1 and 125 in one request.");
}

// A block's id is any text: the page sends it percent-encoded (encodeURIComponent), and what
// reaches the route is the decoded id, slashes, dots, a NUL and all.
TEST_F(PollingRoutes, AnyBlockIdIsReadPercentEncoded) {
  connect_demo();
  const std::string nul_id("nul\0id", 6);
  Json list = Json::array();
  for (const std::string& id : {std::string("a/b"), std::string("a b"), std::string("\u00fc"), std::string(".."),
                                std::string("."), std::string("a+b"), std::string("100%"), std::string("x/read"),
                                std::string(""), nul_id}) {
    // A 60 s interval keeps scheduled polls out of the counts while polling is off. Only the reads
    // below change polls.
    list.push_back({{"id", id}, {"slave", 2}, {"function", 3}, {"address", 1}, {"quantity", 1}, {"intervalMs", 60000}});
  }
  send("PUT", "/blocks", {{"blocks", list}});
  // Without this, httplib would encode the % signs again and the route would see "%25" instead of
  // the intended sequences.
  client_->set_url_encode(false);  // the paths below go out byte for byte as written
  struct Case {
    std::string_view name;
    std::string sent;  // the id as it stands in the path
    std::optional<std::string> id;  // the block read, or none: the not-set-up answer
  };
  // An unencoded slash is matched as well, so the id runs up to the final "/read". "x%2Fread"
  // reaches the route as /blocks/x%2Fread/read, and the empty id as /blocks//read. "%00" and "%2F"
  // decode to a lone NUL and a lone "/", which are not in the list.
  const Case cases[] = {
      {"a slash, encoded", "a%2Fb", "a/b"},
      {"a slash, encoded in lower case", "a%2fb", "a/b"},
      {"a slash as it is", "a/b", "a/b"},
      {"a space", "a%20b", "a b"},
      {"a letter beyond ASCII", "%C3%BC", "\u00fc"},
      {"two dots", "..", ".."},
      {"two dots, encoded", "%2E%2E", ".."},
      {"one dot", ".", "."},
      {"a plus, which is no space in a path", "a+b", "a+b"},
      {"a percent sign", "100%25", "100%"},
      {"an id ending in /read", "x%2Fread", "x/read"},
      {"an empty id", "", ""},
      {"a NUL", "nul%00id", nul_id},
      {"an id never sent", "never%2Fsent", std::nullopt},
      {"a NUL alone", "%00", std::nullopt},
      {"an encoded slash alone", "%2F", std::nullopt},
  };
  for (const auto& c : cases) {
    // polls is only called for ids in the list, because looking up a missing id would throw.
    const std::int64_t before = c.id ? polls(*c.id) : 0;
    const auto [status, body] = post("/blocks/" + c.sent + "/read");
    if (c.id) {
      EXPECT_EQ(status, 200) << c.name;
      EXPECT_TRUE(body.is_object() && body.value("ok", false)) << c.name << ": " << body.dump();
      EXPECT_EQ(polls(*c.id), before + 1) << c.name;
    } else {
      EXPECT_EQ(status, 404) << c.name;
      EXPECT_EQ(body, Json({{"ok", false}, {"error", "That block is not set up yet - try again in a moment."}, {"hint", ""}}))
          << c.name;
    }
  }
}

TEST_F(PollingRoutes, WritesBringTheBlocksThatShowThemForward) {
  connect_demo();
  // The 60 s intervals mean each block is read once when polling starts. Any later read must come
  // from a write.
  send("PUT", "/blocks",
       {{"blocks",
         {{{"id", "meter settings"}, {"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 4}, {"intervalMs", 60000}},
          {{"id", "controller settings"}, {"slave", 2}, {"function", 3}, {"address", 0}, {"quantity", 2}, {"intervalMs", 60000}},
          {{"id", "pipe size"}, {"slave", 3}, {"function", 3}, {"address", 9}, {"quantity", 1}, {"intervalMs", 60000}},
          {{"id", "controller coils"}, {"slave", 2}, {"function", 1}, {"address", 0}, {"quantity", 8}, {"intervalMs", 60000}}}}});
  ASSERT_EQ(post("/polling", {{"running", true}}).first, 200);
  const std::vector<std::string> ids = {"meter settings", "controller settings", "pipe size", "controller coils"};
  // The wait is for exactly one poll each, so the counts after the writes are two for a refreshed
  // block and one for an untouched one.
  ASSERT_TRUE(eventually([&] {
    const Json blocks = state()["blocks"];
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return blocks[id]["polls"] == 1; });
  }));

  // A broadcast reaches every unit: both blocks holding register 1 are read again at once.
  const auto [status, written] = post("/write", {{"slave", 0}, {"function", 6}, {"address", 1}, {"values", {7}}});
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(written["ok"].get<bool>()) << written.dump();
  ASSERT_TRUE(eventually([&] { return polls("meter settings") == 2 && polls("controller settings") == 2; }));
  Json blocks = state()["blocks"];
  EXPECT_EQ(blocks["meter settings"]["values"][1], 7);
  EXPECT_EQ(blocks["controller settings"]["values"][1], 7);

  // A coil write refreshes coil blocks only.
  ASSERT_TRUE(post("/write", {{"slave", 2}, {"function", 5}, {"address", 3}, {"values", {1}}}).second["ok"].get<bool>());
  ASSERT_TRUE(eventually([&] { return polls("controller coils") == 2; }));
  blocks = state()["blocks"];
  EXPECT_EQ(blocks["controller coils"]["values"][3], 1);
  EXPECT_EQ(blocks["meter settings"]["polls"], 2);
  EXPECT_EQ(blocks["controller settings"]["polls"], 2);
  // "pipe size" starts at address 9, outside both writes, so it keeps its first poll.
  EXPECT_EQ(blocks["pipe size"]["polls"], 1) << "register 9 was never written";
}

TEST_F(PollingRoutes, RecordStartRefusesWhatCannotBeRecorded) {
  struct Case {
    std::string_view name;
    Json body;
    std::string error;
  };
  // These checks run with no connection, so body validation comes first. A "columns" value that is
  // not a list gives one error, and an empty list or a list with only unusable entries gives
  // another. The unusable entries here are a string, a column with no blockId and a column with an
  // empty blockId. A name with a folder, ".", or ".." is refused with the same message.
  const Case cases[] = {
      {"no columns", Json::object(), "Nothing to record."},
      {"columns not a list", {{"columns", {{"blockId", "a"}}}}, "Nothing to record."},
      {"an empty list", {{"columns", Json::array()}}, "There is nothing to record - add a block to read first."},
      {"only unusable columns", {{"columns", {"text", {{"label", "no block"}}, {{"blockId", ""}}}}},
       "There is nothing to record - add a block to read first."},
      {"an index that is no number", {{"columns", {{{"blockId", "a"}, {"index", "abc"}}}}}, "index must be a whole number."},
      {"a scale that is no number", {{"columns", {{{"blockId", "a"}, {"scale", "x"}}}}}, "scale must be a number."},
      {"a name with a folder", {{"columns", {{{"blockId", "a"}}}}, {"name", "../run.csv"}},
       "A recording's name is a file name, without folders."},
      {"the name of this folder", {{"columns", {{{"blockId", "a"}}}}, {"name", "."}},
       "A recording's name is a file name, without folders."},
      {"the name of the folder above", {{"columns", {{{"blockId", "a"}}}}, {"name", ".."}},
       "A recording's name is a file name, without folders."},
  };
  for (const auto& c : cases) {
    const auto [status, body] = post("/record/start", c.body);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(body["error"], c.error) << c.name;
  }
  // None of the refusals left a recording running.
  EXPECT_EQ(state()["record"]["active"], false);
}

TEST_F(PollingRoutes, RecordingWithoutAWindowGoesToTheDataFolder) {
  connect_demo();
  // The energy meter's settings: CT primary 100, CT secondary 5, PT ratio 1, demand 15. The
  // demo instruments live as long as the process: the secondary is set again in case an
  // earlier test changed it.
  ASSERT_TRUE(post("/write", {{"slave", 1}, {"function", 6}, {"address", 1}, {"values", {5}}}).second["ok"].get<bool>());
  // A 50 ms interval fills the two rows the test waits for quickly.
  send("PUT", "/blocks", {{"blocks", {{{"id", "settings"}, {"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 4}, {"intervalMs", 50}}}}});
  const std::string long_label(200, 'L');
  // The first column asks for 9 words read as u64 and gets 4. The second has a 200-character
  // label, and its empty scale and null decimals fall back to defaults, so it shows the raw 5. The
  // third scales 5 by 0.5 and shows "2" decimals as 2.50.
  const Json columns = {{{"blockId", "settings"}, {"words", 9}, {"format", "u64"}},
                        {{"blockId", "settings"}, {"index", 1}, {"label", long_label}, {"scale", ""}, {"decimals", nullptr}},
                        {{"blockId", "settings"}, {"index", 1}, {"scale", 0.5}, {"decimals", "2"}}};
  // A recording never replaces a file: one left by an earlier run in this process would make
  // this one "run (2).csv".
  const fs::path file = store::data_dir() / "recordings" / "run.csv";
  fs::remove(file);
  // A negative everyMs is stored as 0, which writes one row per poll.
  const auto [status, started] = post("/record/start", {{"columns", columns}, {"name", "run.csv"}, {"everyMs", -5}});
  ASSERT_EQ(status, 200) << started.dump();
  EXPECT_EQ(started["record"]["path"], file.string());
  EXPECT_EQ(started["record"]["every"], 0.0) << "a negative interval is per poll";
  ASSERT_EQ(post("/polling", {{"running", true}}).first, 200);
  ASSERT_TRUE(eventually([&] { return state()["record"]["rows"].get<int>() >= 2; }));
  const auto [stop_status, stopped] = post("/record/stop");
  EXPECT_EQ(stop_status, 200);
  EXPECT_EQ(stopped["record"]["active"], false);
  const auto lines = csv_lines(file);
  ASSERT_GE(lines.size(), 3U);
  // Columns without a label are named by their position, so "Column 1" and "Column 3" stay around
  // the cut label.
  EXPECT_EQ(lines[0], "Time,Column 1," + std::string(120, 'L') + ",Column 3") << "labels cut to 120 characters";
  // The four registers are joined first-register-highest: 100 is shifted by 48 bits, 5 by 32 and 1
  // by 16, and 15 fills the low word.
  const std::uint64_t all_four = (100ULL << 48) | (5ULL << 32) | (1ULL << 16) | 15;
  // substr(24) skips the time cell. The test takes it to be 23 characters, plus the comma after
  // it.
  EXPECT_EQ(lines[1].substr(24), std::to_string(all_four) + ",5,2.50") << "words 9 is taken as 4";

  // With no name, the file is named "modbus-log-" followed by 8 and 6 digits, and " (n)" is added
  // when that name is already taken.
  const auto [unnamed, record] = post("/record/start", {{"columns", columns}});
  ASSERT_EQ(unnamed, 200);
  const std::string path = record["record"]["path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex(R"(modbus-log-\d{8}-\d{6}( \(\d+\))?\.csv)"))) << path;
  EXPECT_EQ(fs::path(path).parent_path(), store::data_dir() / "recordings");
}

TEST_F(PollingRoutes, RecordingThroughTheSaveDialog) {
  TempDir dir;
  testing::DialogDouble dialog;
  // Once the double is installed, a start asks the dialog for a path. The name is only suggested
  // to it, and the dialog is offered the single type "CSV (*.csv)".
  dialog.install();
  const Json columns = {{{"blockId", "a"}}};
  // Before any answer is set, the double cancels. The reply is still 200, with ok false and
  // cancelled true, and nothing starts.
  const auto [cancel_status, cancelled] = post("/record/start", {{"columns", columns}, {"name", "mine.csv"}});
  EXPECT_EQ(cancel_status, 200);
  EXPECT_EQ(cancelled, Json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(dialog.asked_name(), "mine.csv");
  EXPECT_EQ(dialog.asked_types(), std::vector<std::string>{"CSV (*.csv)"});
  EXPECT_EQ(state()["record"]["active"], false);

  // The "chosen" folder does not exist yet, so the start creates it. The file holds only the
  // header, because no block "a" exists and the session is not connected.
  const std::string answer = (dir.path() / "chosen" / "by user.csv").string();
  dialog.answer(answer);
  const auto [status, started] = post("/record/start", {{"columns", columns}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(started["record"]["path"], answer);
  EXPECT_EQ(csv_lines(answer), std::vector<std::string>{"Time,Column 1"});

  struct Case {
    std::string_view name;
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a folder where a file is", (dir.write("file", "x") / "r.csv").string(), "Could not create the file: Not a directory"},
  };
  // A full disk takes the file but not its header. (A device such as /dev/full exists, and a
  // recording never replaces what exists.)
  testing::SmallMount disk("16k");
  if (disk.mounted()) {
    {
      // The file is written in 4 KiB chunks until a write fails. The inner scope closes the filler
      // before any recording tries the disk.
      std::ofstream filler(disk.path() / "filler", std::ios::binary);
      const std::string chunk(4096, 'x');
      while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      }
    }
    cases.push_back({"a full disk", (disk.path() / "r.csv").string(), "Could not create the file: No space left on device"});
  }
  for (const auto& c : cases) {
    dialog.answer(c.path);
    const auto [failed, body] = post("/record/start", {{"columns", columns}});
    EXPECT_EQ(failed, 400) << c.name;
    // Every failure to create the file gives 400 with the same hint, and no recording is left
    // running.
    EXPECT_EQ(body, Json({{"ok", false}, {"error", c.error}, {"hint", "Pick a folder you can write to."}})) << c.name;
    EXPECT_EQ(state()["record"]["active"], false) << c.name;
  }
}

// The block list as two pages share it: a list based on a revision that another writer has
// replaced since is refused whole, and the engine keeps polling the other writer's blocks.
TEST_F(PollingRoutes, ABlockListBasedOnAnOlderRevisionIsRefused) {
  const auto block = [](const char* id, int address) {
    return Json({{"id", id}, {"slave", 1}, {"function", 3}, {"address", address}, {"quantity", 1}});
  };
  const auto ids = [] {
    std::vector<std::string> list;
    for (const Block& b : session().poller().blocks()) list.push_back(b.id);
    return list;
  };
  // The test works relative to whatever revision earlier tests left, not from a fixed number.
  const std::int64_t first = state()["blocksRevision"].get<std::int64_t>();

  EXPECT_EQ(send("PUT", "/blocks", {{"blocks", {block("a", 0)}}, {"revision", first}}),
            std::make_pair(200, Json({{"ok", true}, {"revision", first + 1}})));
  const Json after_a = state();
  EXPECT_EQ(after_a["blocksRevision"], first + 1);
  const std::int64_t version = after_a["version"].get<std::int64_t>();

  const Json stale = {{"ok", false},
                      {"error", "Another window changed this setup - showing its version."},
                      {"hint", "Your change was not applied: make it again on top of that version."},
                      {"revision", first + 1}};
  // The stale list is refused with 409. The reply carries the current revision, so the page can
  // merge its change onto it.
  EXPECT_EQ(send("PUT", "/blocks", {{"blocks", {block("b", 5)}}, {"revision", first}}), std::make_pair(409, stale));
  EXPECT_EQ(ids(), std::vector<std::string>{"a"}) << "the other page's block stays";
  const Json after_refusal = state();
  EXPECT_EQ(after_refusal["blocksRevision"], first + 1);
  // An unchanged version shows that the refused list never reached the poller.
  EXPECT_EQ(after_refusal["version"], version) << "the poller was not touched";

  // Merged and based on the current revision, the list is taken; so is a list with no revision
  // (a script, an older page). Every accepted list counts, even one that changes nothing.
  EXPECT_EQ(send("PUT", "/blocks", {{"blocks", {block("a", 0), block("b", 5)}}, {"revision", first + 1}}).second["revision"],
            first + 2);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  // A list with no revision skips the check and still moves the revision, although its content is
  // the same.
  EXPECT_EQ(send("PUT", "/blocks", {{"blocks", {block("a", 0), block("b", 5)}}}).second["revision"], first + 3);
  // An empty body clears the list and counts as a change as well.
  EXPECT_EQ(send("PUT", "/blocks", Json::object()).second["revision"], first + 4);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(state()["blocksRevision"], first + 4);
}

// Lists racing from many pages on the same revision: one is taken, the rest are told to merge.
TEST_F(PollingRoutes, OfBlockListsRacingOnOneRevisionExactlyOneIsTaken) {
  const std::int64_t base = state()["blocksRevision"].get<std::int64_t>();
  constexpr int PAGES = 8;
  std::vector<int> statuses(PAGES);
  std::vector<std::thread> pages;
  for (int page = 0; page < PAGES; ++page) {
    // Each thread makes its own client, so the eight PUTs can be in flight at once. All of them
    // claim the same base revision.
    pages.emplace_back([&, page] {
      const auto client = app_->client();
      const Json block = {{"id", "page " + std::to_string(page)}, {"slave", 1}, {"function", 3}, {"address", page}, {"quantity", 1}};
      const Json body = {{"blocks", {block}}, {"revision", base}};
      const auto reply = client->Put("/api/modbus/blocks", body.dump(), "application/json");
      // Each thread writes only its own slot, and status 0 marks a transport failure. The slots
      // are read after every thread has joined.
      statuses[page] = reply ? reply->status : 0;
    });
  }
  for (auto& page : pages) page.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), PAGES - 1);
  EXPECT_EQ(state()["blocksRevision"], base + 1);
  // The winner's index is also its page number, so the one block left must be that page's block.
  const auto winner = std::find(statuses.begin(), statuses.end(), 200) - statuses.begin();
  const std::vector<Block> blocks = session().poller().blocks();
  ASSERT_EQ(blocks.size(), 1U);
  EXPECT_EQ(blocks[0].id, "page " + std::to_string(winner));
}

}  // namespace
}  // namespace tolvane
