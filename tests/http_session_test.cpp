// The connection, state and one-shot routes end to end: the real engine on a loopback port
// with the process-wide session, on the demo line, a socat serial line and a TCP peer.

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <random>
#include <thread>

#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "session.hpp"
#include "support/line_peers.hpp"
#include "support/loopback_app.hpp"
#include "support/process_status.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackApp;
using testing::LoopbackPeer;
using testing::PtyPair;

class Routes : public ::testing::Test {
 protected:
  // Each test gets its own app on a loopback port, serving a temporary web folder that holds only
  // index.html.
  Routes() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    // The session is shared by the whole process, so a line left open by an earlier test is closed
    // before this one starts.
    session().disconnect();
  }
  // Closes whatever line the test opened, so the next test starts with no connection.
  ~Routes() override { session().disconnect(); }

  // Status and body of a POST with a JSON body.
  std::pair<int, Json> post(const std::string& path, const Json& body = Json::object()) {
    // Every route here lives under /api/modbus; the path argument is only the tail, such as
    // "/read".
    const auto result = client_->Post(("/api/modbus" + path).c_str(), body.dump(), "application/json");
    // A request that gets no answer at all yields status 0 and a null Json, so the test's
    // assertions fail instead of reading a missing result.
    if (!result) return {0, Json()};
    return {result->status, Json::parse(result->body)};
  }

  // A body sent as it is typed, for numbers that JSON allows and a double cannot hold.
  std::pair<int, Json> post_text(const std::string& path, const std::string& body) {
    // The body goes out exactly as typed. This lets a test send a literal such as 1e400, which can
    // only reach the server as text because a Json value would have to hold it as a double first.
    const auto result = client_->Post(("/api/modbus" + path).c_str(), body, "application/json");
    if (!result) return {0, Json()};
    return {result->status, Json::parse(result->body)};
  }

  // The query is appended as it stands, for example "?log=5&logLimit=10". A failed request gives a
  // null Json.
  Json state(const std::string& query = "") {
    const auto result = client_->Get(("/api/modbus/state" + query).c_str());
    return result ? Json::parse(result->body) : Json();
  }

  // Only the entries of a plain state call are searched. Without a cap that is at most the newest
  // 1000, so an older line would not be found.
  bool log_has(const std::string& text) {
    const Json now = state();
    for (const auto& entry : now["log"]) {
      if (entry["text"] == text) return true;
    }
    return false;
  }

  // Waits up to `limit` for the connection status to become `status`.
  bool wait_for_status(const std::string& status, std::chrono::milliseconds limit) {
    // Polls every 50 ms until the deadline, so a status that appears later than `limit` counts as
    // a miss.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state()["connection"]["status"] == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Members are destroyed in reverse order: client_, then app_, then web_. The folder therefore
  // outlives the app that serves it.
  testing::TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

// Two registers make one float. values[at] is the high word and values[at + 1] the low word. For
// example, 0x4366 and 0x6666 join into 0x43666666, which bit_casts to about 230.4.
float f32_of(const Json& values, std::size_t at) {
  return std::bit_cast<float>(static_cast<std::uint32_t>((values[at].get<int>() << 16) | values[at + 1].get<int>()));
}

TEST_F(Routes, DemoLineEndToEnd) {
  // The demo line needs no port, and it opens with RTU framing.
  auto [status, connected] = post("/connect", {{"mode", "demo"}});
  ASSERT_EQ(status, 200) << connected.dump();
  EXPECT_EQ(connected["connection"]["status"], "connected");
  EXPECT_EQ(connected["connection"]["framing"], "rtu");

  // Function 4 reads input registers. Six registers from address 0 hold three floats, two
  // registers each, so the phases start at indexes 0, 2 and 4.
  const auto [read_status, voltages] = post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 6}});
  ASSERT_EQ(read_status, 200);
  ASSERT_TRUE(voltages["ok"].get<bool>()) << voltages.dump();
  for (std::size_t phase = 0; phase < 3; ++phase) EXPECT_NEAR(f32_of(voltages["values"], 2 * phase), 230.4, 2.5);

  // A single-register write (function 6) to slave 2 is read back with function 3 to show the value
  // was kept.
  EXPECT_TRUE(post("/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {720}}}).second["ok"]);
  EXPECT_EQ(post("/read", {{"slave", 2}, {"function", 3}, {"address", 1}, {"quantity", 1}}).second["values"],
            Json::array({720}));

  const auto [identify_status, identity] = post("/identify", {{"slave", 5}});
  EXPECT_EQ(identify_status, 200);
  EXPECT_EQ(identity["deviceId"]["Product code"], "MCB-630 demo, trip unit 5.2 E");
  EXPECT_EQ(identity["serverId"]["text"], "Circuit breaker");
  EXPECT_TRUE(identity["deviceIdError"].is_null());

  // By default /raw appends the CRC, so "84 0A" follows the typed bytes in `sent`, and the reply
  // is decoded.
  const auto [raw_status, with_crc] = post("/raw", {{"hex", "01 03 00 00 00 01"}});
  EXPECT_EQ(raw_status, 200);
  EXPECT_EQ(with_crc["sent"], "01 03 00 00 00 01 84 0A");
  EXPECT_EQ(with_crc["decoded"]["kind"], "reply");
  // With addCrc false the frame goes out as typed and gets no answer. The error then reports the
  // requested 100 ms time-out, and no `decoded` key is present.
  const auto without_crc = post("/raw", {{"hex", "01 03 00 00 00 01"}, {"addCrc", false}, {"timeoutMs", 100}}).second;
  EXPECT_EQ(without_crc["sent"], "01 03 00 00 00 01");
  EXPECT_EQ(without_crc["error"], "No reply within 100 ms.") << "the instruments ignore a frame without CRC";
  EXPECT_FALSE(without_crc.contains("decoded"));
  // A frame shorter than a slave ID plus a function code is refused before anything is sent.
  EXPECT_EQ(post("/raw", {{"hex", "01"}}).second["error"], "Type at least a slave ID and a function code.");
}

// `?log=N` asks for the entries after sequence N. A cursor ahead of the newest entry returns
// nothing and sets logReset. A cursor that is not a number is treated like 0.
TEST_F(Routes, StateFollowsTheLogCursor) {
  post("/connect", {{"mode", "demo"}});
  post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}});
  const Json all = state();
  const auto newest = all["logSeq"].get<std::int64_t>();
  ASSERT_GE(newest, 3);
  EXPECT_FALSE(all["logReset"].get<bool>());
  EXPECT_GT(all["now"].get<double>(), 1.7e9);
  for (const char* key : {"connection", "stats", "log", "logSeq", "logReset", "now"}) EXPECT_TRUE(all.contains(key)) << key;

  // A cursor equal to logSeq returns nothing, and a cursor two below returns exactly the last two
  // entries, starting at newest - 1.
  EXPECT_TRUE(state("?log=" + std::to_string(newest))["log"].empty());
  const Json last_two = state("?log=" + std::to_string(newest - 2));
  ASSERT_EQ(last_two["log"].size(), 2U);
  EXPECT_EQ(last_two["log"][0]["seq"], newest - 1);
  const Json ahead = state("?log=" + std::to_string(newest + 100));
  EXPECT_TRUE(ahead["log"].empty());
  EXPECT_TRUE(ahead["logReset"].get<bool>());
  // "abc" is read as no cursor, so it returns the same page as ?log=0.
  EXPECT_EQ(state("?log=abc")["log"].size(), state("?log=0")["log"].size());
  // A cursor too large for 64 bits is treated like any other cursor ahead of the log: no entries,
  // and logReset is set.
  const Json beyond_64_bits = state("?log=99999999999999999999");
  EXPECT_TRUE(beyond_64_bits["log"].empty());
  EXPECT_TRUE(beyond_64_bits["logReset"].get<bool>());
}

// The sequence numbers of a log page, in its order.
std::vector<std::int64_t> seqs(const Json& log) {
  std::vector<std::int64_t> numbers;
  for (const auto& entry : log) numbers.push_back(entry["seq"].get<std::int64_t>());
  return numbers;
}

TEST_F(Routes, StateCapsItsLogOnRequest) {
  // Clearing first makes the 1500 notes the only entries, so the expected sequence numbers follow
  // from logSeq alone.
  session().log().clear();
  for (int i = 0; i < 1500; ++i) session().log().add("info", "note " + std::to_string(i));
  // A cursor of INT64_MAX is ahead of every entry, so no page comes back, but the reply still
  // reports the current logSeq.
  const auto newest = state("?log=" + std::to_string(INT64_MAX))["logSeq"].get<std::int64_t>();
  const std::string n = std::to_string(newest);
  struct Case {
    std::string_view name;
    std::string query;
    std::size_t count;  // the newest this many, up to logSeq
  };
  // logLimit is clamped to 0..1000, and anything that is not a whole number is ignored, which
  // leaves the default of 1000. The cap keeps the newest entries after the cursor. For example,
  // with cursor newest - 20 and limit 5, the page is newest - 4 through newest.
  const Case cases[] = {
      {"no cap: the newest 1000", "", 1000},
      {"a cap", "?logLimit=10", 10},
      {"no entries", "?logLimit=0", 0},
      {"negative counts as none", "?logLimit=-5", 0},
      {"above 1000 counts as 1000", "?logLimit=5000", 1000},
      {"not a number is ignored", "?logLimit=ten", 1000},
      {"a fraction is not a whole number", "?logLimit=2.5", 1000},
      {"fewer waiting than the cap", "?log=" + std::to_string(newest - 3) + "&logLimit=10", 3},
      {"the cap with a cursor", "?log=" + std::to_string(newest - 20) + "&logLimit=5", 5},
      {"nothing waiting", "?log=" + n + "&logLimit=10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = state(c.query);
    EXPECT_EQ(reply["logSeq"], newest);
    EXPECT_FALSE(reply["logReset"].get<bool>());
    const auto got = seqs(reply["log"]);
    ASSERT_EQ(got.size(), c.count);
    // Every page ends at newest. With count 3 the expected values are newest - 2, newest - 1 and
    // newest.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], newest - static_cast<std::int64_t>(c.count - 1 - i));
  }
  // A cursor ahead of the log still sets logReset when a cap is given.
  EXPECT_TRUE(state("?log=" + std::to_string(newest + 5) + "&logLimit=10")["logReset"].get<bool>());
}

TEST_F(Routes, LogGoesBackThroughWhatStateLeftOut) {
  session().log().clear();
  // 2500 notes after a clear: the first state page shows 100 of them, and /log must page back
  // through the other 2400.
  for (int i = 0; i < 2500; ++i) session().log().add("info", "note " + std::to_string(i));
  const Json first = state("?logLimit=100");
  const auto newest = first["logSeq"].get<std::int64_t>();
  ASSERT_EQ(first["log"].size(), 100U);
  auto get = [&](const std::string& query) {
    const auto result = client_->Get(("/api/modbus/log" + query).c_str());
    // No answer gives status 0, just as in the fixture's helpers.
    return result ? std::pair{result->status, Json::parse(result->body)} : std::pair{0, Json()};
  };

  // Page after page back from the first answer: every held entry once, in order, then no more.
  std::vector<std::int64_t> all = seqs(first["log"]);
  // Each request asks for the entries before the oldest one collected so far. The loop ends when a
  // page reports more as false; the size check stops it if `more` never turns false.
  for (bool more = true; more;) {
    const auto [status, page] = get("?before=" + std::to_string(all.front()) + "&limit=1000");
    ASSERT_EQ(status, 200) << page.dump();
    const auto older = seqs(page["log"]);
    ASSERT_FALSE(older.empty());
    // The newest entry of each older page must sit right below the oldest entry already held.
    EXPECT_EQ(older.back(), all.front() - 1) << "no gap, no overlap";
    all.insert(all.begin(), older.begin(), older.end());
    more = page["more"].get<bool>();
    ASSERT_LE(all.size(), 2500U);
  }
  // All 2500 notes come back, and nothing from before the clear does.
  ASSERT_EQ(all.size(), 2500U) << "entries from before the clear never come back";
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
  EXPECT_EQ(all.back(), newest);
  // The notes are numbered 0 to 2499, so the newest 100 start at note 2400.
  EXPECT_EQ(first["log"][0]["text"], "note 2400");

  struct Case {
    std::string_view name;
    std::string query;
    std::int64_t first;  // 0: no entries
    std::size_t count;
    bool more;
  };
  // The first of the 2500 entries added after the clear.
  const std::int64_t oldest = newest - 2499;
  // The default limit is 500, and limits are clamped to 0..1000. A negative limit gives an empty
  // page that still reports more. A `before` too large for 64 bits counts from the newest entry.
  // Asking for 10 before oldest + 2 gives just oldest and oldest + 1, with more false.
  const Case cases[] = {
      {"no arguments: the newest 500", "", newest - 499, 500, true},
      {"a limit above 1000 counts as 1000", "?limit=5000", newest - 999, 1000, true},
      {"a negative limit counts as none", "?limit=-1", 0, 0, true},
      {"before beyond 64 bits", "?before=99999999999999999999&limit=2", newest - 1, 2, true},
      {"the oldest few", "?before=" + std::to_string(oldest + 2) + "&limit=10", oldest, 2, false},
      {"below the oldest", "?before=" + std::to_string(oldest) + "&limit=10", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, page] = get(c.query);
    ASSERT_EQ(status, 200) << page.dump();
    const auto got = seqs(page["log"]);
    ASSERT_EQ(got.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(got.front(), c.first);
    }
    EXPECT_EQ(page["more"], c.more);
  }
  // Unlike the state cursor, /log refuses a value that is not a whole number with a 400. An empty
  // `before` is refused the same way.
  for (const char* bad : {"?before=abc", "?limit=ten", "?before=1.5&limit=3", "?before="}) {
    const auto [status, body] = get(bad);
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(body, Json({{"ok", false}, {"error", "before and limit must be whole numbers."}, {"hint", ""}})) << bad;
  }
}

TEST_F(Routes, BadSettingsAnswer400AndLeaveTheLineOpen) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  struct Case {
    std::string_view name;
    Json body;
    std::string error;
  };
  // Each bad field is refused with its own message. Parity is case-sensitive ("e" is refused),
  // stop bits 1.2 are refused, and names are limited to 253 and 4096 characters, one more being
  // refused.
  const Case cases[] = {
      {"mode", {{"mode", "modbus"}}, "Unknown connection type 'modbus'."},
      {"baud", {{"mode", "demo"}, {"baud", 5000000}}, "baud must be between 50 and 4000000."},
      {"baud text", {{"mode", "demo"}, {"baud", "fast"}}, "baud must be a number."},
      {"time-out", {{"mode", "demo"}, {"timeoutMs", 9.9}}, "timeoutMs must be between 10 and 60000."},
      {"stop bits", {{"mode", "demo"}, {"stopBits", 1.2}}, "Stop bits must be 1, 1.5 or 2."},
      {"parity", {{"mode", "demo"}, {"parity", "e"}}, "Parity must be N, E or O."},
      {"host name", {{"mode", "tcp"}, {"host", std::string(254, 'h')}},
       "The host name is too long: at most 253 characters."},
      {"port name", {{"mode", "serial"}, {"port", std::string(4097, 'p')}},
       "The port name is too long: at most 4096 characters."},
  };
  for (const auto& c : cases) {
    const auto [status, body] = post("/connect", c.body);
    EXPECT_EQ(status, 400) << c.name;
    // A settings error carries ok false, the message and an empty hint, and nothing else.
    EXPECT_EQ(body, Json({{"ok", false}, {"error", c.error}, {"hint", ""}})) << c.name;
  }
  // Numbers beyond a double are read as infinities: the field's own check answers them.
  const std::pair<std::string, std::string> huge[] = {
      {R"({"mode": "demo", "baud": 1e400})", "baud must be between 50 and 4000000."},
      {R"({"mode": "demo", "noise": -1E+400})", "noise must be between 0 and 1."},
      {R"({"mode": "demo", "timeoutMs": 123456789012345678901234567890e300})", "timeoutMs must be between 10 and 60000."},
  };
  for (const auto& [text, error] : huge) {
    const auto [status, body] = post_text("/connect", text);
    EXPECT_EQ(status, 400) << text;
    EXPECT_EQ(body["error"], error) << text;
  }
  // None of the refused connects touched the demo line opened at the start.
  EXPECT_EQ(state()["connection"]["status"], "connected");
  // /timing checks timeoutMs against the same 10 to 60000 range as /connect.
  const auto [timing_status, timing] = post("/timing", {{"timeoutMs", 5}});
  EXPECT_EQ(timing_status, 400);
  EXPECT_EQ(timing["error"], "timeoutMs must be between 10 and 60000.");
}

TEST_F(Routes, AFailedConnectClosesTheOldLine) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  const auto [status, body] = post("/connect", {{"mode", "serial"}, {"port", ""}});
  // A connect that fails answers 409, not the 400 used for bad settings, and its hint tells the
  // user what to do.
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], "Pick a COM port first.");
  EXPECT_EQ(body["hint"], "Plug in the USB adapter if the list is empty, then refresh it.");
  // The failure also closed the demo line that was open before. The message is kept as the
  // connection's error and written to the log.
  const Json connection = state()["connection"];
  EXPECT_EQ(connection["status"], "closed");
  EXPECT_EQ(connection["error"], "Pick a COM port first.");
  EXPECT_TRUE(log_has("Could not connect: Pick a COM port first."));

  // Expects nothing to be listening on loopback port 1, so the TCP connect is refused.
  const auto refused = post("/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", 1}});
  EXPECT_EQ(refused.first, 409);
  EXPECT_EQ(refused.second["error"], "Could not connect to 127.0.0.1:1 - the connection was refused.");

  // With no line open the read is refused with 409 before its body is checked, so even a text
  // slave ID gets "Not connected.".
  const auto [read_status, read] = post("/read", {{"slave", "not even checked"}});
  EXPECT_EQ(read_status, 409);
  EXPECT_EQ(read["error"], "Not connected.");
  EXPECT_EQ(read["hint"], "Connect first, from the bar at the top.");
}

TEST_F(Routes, TimingChangesTheTimeOutWithoutReopening) {
  // The instruments answer only 9600 baud: at 19200 every request times out.
  ASSERT_EQ(post("/connect", {{"mode", "demo"}, {"baud", 19200}}).first, 200);
  // The log cursor from before the /timing call, so only entries written after it are searched for
  // a reopen.
  const auto entries_before = state()["logSeq"].get<int>();
  // The body also carries baud 9600. Since the read below still times out and the settings still
  // show 19200, /timing only changed the time-out on the open line.
  ASSERT_EQ(post("/timing", {{"timeoutMs", 250}, {"baud", 9600}}).first, 200);
  const auto start = std::chrono::steady_clock::now();
  const Json read = post("/read", {{"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}}).second;
  EXPECT_EQ(read["error"], "No reply from slave 1 within 250 ms");
  // The request waited at least the new 250 ms, which shows the time-out took effect.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  const Json after = state("?log=" + std::to_string(entries_before));
  // No "Connected" entry after the call means the line was not closed and opened again.
  for (const auto& entry : after["log"]) EXPECT_FALSE(entry["text"].get<std::string>().starts_with("Connected")) << "reopened";
  EXPECT_EQ(after["connection"]["settings"]["baud"], 19200);
}

TEST_F(Routes, ReadAndWriteChecks) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  struct Case {
    std::string_view name;
    std::string path;
    Json body;
    int status;
    std::string error;  // for 400s
    std::string tx;     // for 200s: the frame sent, without its CRC
  };
  // A register accepts -32768 to 65535, and a negative value is sent as two's complement (-2
  // becomes FF FE). Anything past either end is refused, not wrapped. A value given as text ("12")
  // is parsed, here to 00 0C. In a coil write any nonzero value means on, so {1, 0, 5} packs into
  // bits 101, one data byte 05. Function 22 takes exactly two masks, each cut to 16 bits.
  const Case cases[] = {
      {"builder's register limit", "/read", {{"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 200}}, 400,
       "The quantity must be between 1 and 125 in one request.", ""},
      {"route's slave range", "/read", {{"slave", 0}, {"function", 3}, {"address", 0}, {"quantity", 1}}, 400,
       "Slave ID must be between 1 and 247.", ""},
      {"missing address", "/read", {{"slave", 1}, {"function", 3}, {"quantity", 1}}, 400, "Address is missing.", ""},
      {"negative register", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {-2}}}, 200, "",
       "02 06 00 01 FF FE"},
      {"register too large", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {70000}}}, 400,
       "A register holds 0 to 65535 (or -32768 to 32767 signed).", ""},
      {"nothing", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", Json::array()}}, 400,
       "Nothing to write.", ""},
      {"text value", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {"12"}}}, 200, "",
       "02 06 00 01 00 0C"},
      {"text that is no number", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {"x"}}}, 400,
       "Values must be whole numbers.", ""},
      {"three masks", "/write", {{"slave", 2}, {"function", 22}, {"address", 1}, {"values", {1, 2, 3}}}, 400,
       "A mask write needs an AND mask and an OR mask.", ""},
      {"masks reduced to 16 bits", "/write", {{"slave", 2}, {"function", 22}, {"address", 1}, {"values", {-1, 0}}},
       200, "", "02 16 00 01 FF FF 00 00"},
      {"not a write", "/write", {{"slave", 2}, {"function", 8}, {"address", 1}, {"values", {1}}}, 400,
       "Function 8 is not a write.", ""},
      {"coils", "/write", {{"slave", 2}, {"function", 15}, {"address", 2}, {"values", {1, 0, 5}}}, 200, "",
       "02 0F 00 02 00 03 01 05"},
      {"lowest signed register", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {-32768}}}, 200,
       "", "02 06 00 01 80 00"},
      {"below the lowest signed", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {-32769}}}, 400,
       "A register holds 0 to 65535 (or -32768 to 32767 signed).", ""},
      {"far below, not wrapped", "/write", {{"slave", 2}, {"function", 6}, {"address", 1}, {"values", {-70000}}}, 400,
       "A register holds 0 to 65535 (or -32768 to 32767 signed).", ""},
      {"minus 65536, not zero", "/write", {{"slave", 2}, {"function", 16}, {"address", 1}, {"values", {1, -65536}}},
       400, "A register holds 0 to 65535 (or -32768 to 32767 signed).", ""},
      {"raw time-out below the range", "/raw", {{"hex", "01 03 00 00 00 01"}, {"timeoutMs", -5}}, 400,
       "timeoutMs must be between 10 and 60000.", ""},
      {"raw time-out above the range", "/raw", {{"hex", "01 03 00 00 00 01"}, {"timeoutMs", 60001}}, 400,
       "timeoutMs must be between 10 and 60000.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, body] = post(c.path, c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    // A 400 is checked by its message; any other expected status is checked by the frame it sent.
    if (c.status == 400) {
      EXPECT_EQ(body["error"], c.error);
    } else {
      EXPECT_TRUE(body["ok"].get<bool>()) << body.dump();
      // `tx` includes the CRC, so only the start of the frame is compared.
      EXPECT_TRUE(body["tx"].get<std::string>().starts_with(c.tx)) << body["tx"];
    }
  }
  // Slave 0 is refused by /read, but /write takes it as a broadcast and reports it as one in
  // `data`.
  const auto [status, broadcast] = post("/write", {{"slave", 0}, {"function", 6}, {"address", 1}, {"values", {300}}});
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(broadcast["ok"].get<bool>());
  EXPECT_EQ(broadcast["data"], Json({{"broadcast", true}}));
}

TEST_F(Routes, RawFramesOnModbusTcpCountTransactionIds) {
  // The peer reads the 7-byte header, then as many bytes as the length field at offset 4 gives
  // minus the unit byte already read, and sends the whole request back. A short header means the
  // connection ended or timed out, and the peer returns.
  LoopbackPeer peer([](int fd) {
    for (;;) {
      Bytes header = testing::receive_exactly(fd, 7, 3s);
      if (header.size() < 7) return;
      const Bytes pdu = testing::receive_exactly(fd, static_cast<std::size_t>(be16(header, 4) - 1), 1s);
      header.insert(header.end(), pdu.begin(), pdu.end());
      testing::send_all(fd, header);  // an echo is answer enough here
    }
  });
  // Connecting to a TCP host switches the framing to Modbus TCP.
  ASSERT_EQ(post("/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", peer.port()}}).first, 200);
  EXPECT_EQ(state()["connection"]["framing"], "tcp");
  const Json first = post("/raw", {{"hex", "01 03 00 00 00 01"}}).second;
  const Json second = post("/raw", {{"hex", "01 03 00 00 00 01"}}).second;
  const Bytes a = parse_hex(first["sent"].get<std::string>());
  const Bytes b = parse_hex(second["sent"].get<std::string>());
  // The 6 typed bytes (unit ID plus a 5-byte PDU) gain a 6-byte header: transaction, protocol and
  // length. That makes 12 bytes.
  ASSERT_EQ(a.size(), 12U);
  // Past the transaction ID: protocol 0, length 6 (unit byte plus PDU), then the typed bytes.
  EXPECT_EQ(hexdump(ByteView(a).subspan(2)), "00 00 00 06 01 03 00 00 00 01");
  // Each raw frame takes the next transaction ID.
  EXPECT_EQ(be16(b, 0), be16(a, 0) + 1);
  EXPECT_EQ(first["decoded"]["fields"][0][0], "Transaction");
  // With addHeader false the typed bytes, which already start with a header, are sent unchanged.
  const Json bare = post("/raw", {{"hex", "00 07 00 00 00 02 01 11"}, {"addHeader", false}}).second;
  EXPECT_EQ(bare["sent"], "00 07 00 00 00 02 01 11");
  post("/disconnect");  // lets the peer see its connection end
}

// The pseudo-terminal pair stands in for a serial adapter that can be stopped and started again
// under the same name.
TEST_F(Routes, ASerialLineThatGoesAwayIsLostAndReconnected) {
  PtyPair pair;
  ASSERT_EQ(post("/connect", {{"mode", "serial"}, {"port", pair.a()}, {"timeoutMs", 100}}).first, 200);
  pair.stop();  // the adapter is pulled out
  const Json failed = post("/read", {{"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}}).second;
  // The failed read is reported as a transport error, and that error moves the connection to
  // "lost".
  EXPECT_EQ(failed["kind"], "transport");
  ASSERT_TRUE(wait_for_status("lost", 2s));
  const Json lost = state()["connection"];
  // The lost connection keeps the error of the read that found it gone.
  EXPECT_EQ(lost["error"], failed["error"]);
  EXPECT_TRUE(log_has("Connection lost - reconnecting as soon as it is back"));
  // While the line is lost, requests are refused with 409 and an empty hint.
  const auto [status, refused] = post("/read", {{"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["error"], "The connection is lost - reconnecting.");
  EXPECT_EQ(refused["hint"], "");

  pair.start();  // plugged back in, under the same name
  ASSERT_TRUE(wait_for_status("connected", 8s));
  // Only the port and the time-out were set on connect, so the log shows the default 9600 8N1
  // framing.
  EXPECT_TRUE(log_has("Reconnected - " + pair.a() + " \u00b7 9600 8N1"));
}

TEST_F(Routes, AModbusTcpPeerThatRestartsIsReconnected) {
  // The peer consumes one request and never answers it. Only its presence, and then its closing,
  // matters here.
  auto answer = [](int fd) {
    Bytes header = testing::receive_exactly(fd, 7, 3s);
    if (header.size() < 7) return;
    testing::receive_exactly(fd, static_cast<std::size_t>(be16(header, 4) - 1), 1s);
  };
  auto peer = std::make_unique<LoopbackPeer>(answer);
  const int port = peer->port();
  ASSERT_EQ(post("/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", port}, {"timeoutMs", 200}}).first,
            200);
  // Destroying the peer closes both its connection and its listener, so reconnect attempts are
  // refused until a new peer listens.
  peer.reset();  // the device restarts: its connection closes and nothing listens for a while
  const Json failed = post("/read", {{"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}}).second;
  EXPECT_EQ(failed["kind"], "transport") << failed.dump();
  ASSERT_TRUE(wait_for_status("lost", 2s));
  // Waiting 2.5 s lets at least one reconnect attempt fail. That failure replaces the stored error
  // with the refusal.
  std::this_thread::sleep_for(2500ms);  // at least one failed attempt while it is down
  EXPECT_EQ(state()["connection"]["status"], "lost");
  EXPECT_EQ(state()["connection"]["error"], "Could not connect to 127.0.0.1:" + std::to_string(port) +
                                                " - the connection was refused.");
  // The new peer listens on the same port, and the session finds it on its own.
  peer = std::make_unique<LoopbackPeer>(answer, port);
  ASSERT_TRUE(wait_for_status("connected", 8s));
  EXPECT_TRUE(log_has("Reconnected - 127.0.0.1:" + std::to_string(port)));
  post("/disconnect");
}

TEST_F(Routes, AModbusTcpPeerThatFloodsTheLine) {
  std::atomic<bool> flooding{true};
  // The peer sends 64 KiB blocks of seeded random bytes until the flag clears. MSG_NOSIGNAL makes
  // a send on a closed socket return an error rather than raise SIGPIPE in the test process.
  LoopbackPeer peer([&flooding](int fd) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> noise(64 * 1024);
    while (flooding) {
      for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
      if (send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  ASSERT_EQ(post("/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", peer.port()}, {"timeoutMs", 100}}).first,
            200);
  // Resident memory of this process, read before the flood is answered. The limit below treats it
  // as kB, so the bound is 64 MiB of growth.
  const long before = testing::process_status("VmRSS");
  long peak = before;
  const auto until = std::chrono::steady_clock::now() + 3s;
  int reads = 0;
  // Reads for 3 s against the noise; every one must fail, and the memory peak is tracked.
  while (std::chrono::steady_clock::now() < until) {
    const Json result = post("/read", {{"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}}).second;
    EXPECT_FALSE(result["ok"].get<bool>());
    ++reads;
    peak = std::max(peak, testing::process_status("VmRSS"));
  }
  EXPECT_GT(reads, 10) << "each transaction ends promptly";
  EXPECT_LT(peak - before, 64 * 1024) << "kB grown while the peer floods";
  const auto whole = client_->Get("/api/modbus/state");
  ASSERT_TRUE(whole);
  // The whole state reply, log included, stays under 1 MiB.
  EXPECT_LT(whole->body.size(), 1024U * 1024U) << "the log holds the flood's count, not the flood";
  bool counted = false;
  const Json flooded = Json::parse(whole->body);
  for (const auto& entry : flooded["log"]) {
    const std::string text = entry["text"];
    if (!text.starts_with("Discarded ")) continue;
    counted = true;
    // Each "Discarded" entry keeps at most 64 * 3 characters of hex, that is 64 bytes shown as two
    // digits and a space each.
    EXPECT_LE(entry.value("hex", std::string()).size(), 64U * 3) << text;
  }
  EXPECT_TRUE(counted);

  // Reads keep draining the bytes still buffered, up to 400 of them, until the closed connection
  // is seen and the line turns lost.
  flooding = false;  // the peer stops and closes: once its bytes are drained the line is lost
  for (int i = 0; i < 400 && state()["connection"]["status"] == "connected"; ++i) {
    post("/read", {{"slave", 1}, {"function", 3}, {"address", 0}, {"quantity", 1}});
  }
  EXPECT_TRUE(wait_for_status("lost", 3s));
  post("/disconnect");
}

TEST_F(Routes, PortsAndQuitNeverFail) {
  const auto ports = client_->Get("/api/modbus/ports");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->status, 200);
  // The port list answers 200 with an array even when no ports exist.
  EXPECT_TRUE(Json::parse(ports->body)["ports"].is_array());
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  EXPECT_EQ(post("/disconnect").second, Json({{"ok", true}}));
  // A second disconnect with no line open still answers 200.
  EXPECT_EQ(post("/disconnect").first, 200);
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  // /quit answers ok and leaves the line closed.
  EXPECT_EQ(post("/quit").second, Json({{"ok", true}}));
  EXPECT_EQ(state()["connection"]["status"], "closed");
}

}  // namespace
}  // namespace tolvane
