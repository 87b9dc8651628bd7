// The session on its own: settings checks, states and their log lines, timing on a live line.

#include "session.hpp"

#include <gtest/gtest.h>

#include "protocol/errors.hpp"
#include "support/temp_dir.hpp"
#include "transport/demo.hpp"

namespace tolvane {
namespace {

// Returns the BadInput text, or an empty string when normalize accepts the input. Exceptions of
// any other type propagate.
std::string normalize_error(const Json& raw) {
  try {
    normalize(raw);
  } catch (const BadInput& e) {
    return e.what();
  }
  return "";
}

// Checks run in a fixed order, and only the first failure is reported: mode before baud, and
// parity before tcpPort, whose 0 would also fail. Numbers may arrive as text, even padded with
// spaces. 9.9 is cut to 9, which is below 10. A stopBits of 1.2 passes the range check but fails
// the allowed-values check, while 3 fails the range first. Keys that are not settings are ignored.
TEST(Settings, ChecksRunInOrderWithTheirMessages) {
  struct Case {
    std::string_view name;
    Json raw;
    std::string message;
  };
  const Case cases[] = {
      {"defaults", Json::object(), ""},
      {"unknown mode", {{"mode", "modbus"}}, "Unknown connection type 'modbus'."},
      {"baud too fast", {{"baud", 5000000}}, "baud must be between 50 and 4000000."},
      {"baud not a number", {{"baud", "fast"}}, "baud must be a number."},
      {"mode before baud", {{"mode", "x"}, {"baud", "fast"}}, "Unknown connection type 'x'."},
      {"data bits", {{"dataBits", 9}}, "dataBits must be between 7 and 8."},
      {"stop bits as text", {{"stopBits", "1.5"}}, ""},
      {"stop bits 1.2", {{"stopBits", 1.2}}, "Stop bits must be 1, 1.5 or 2."},
      {"stop bits 3", {{"stopBits", 3}}, "stopBits must be between 1 and 2."},
      {"stop bits true", {{"stopBits", true}}, "stopBits must be a number."},
      {"lower-case parity", {{"parity", "e"}}, "Parity must be N, E or O."},
      {"parity before tcp port", {{"parity", "X"}, {"tcpPort", 0}}, "Parity must be N, E or O."},
      {"tcp port", {{"tcpPort", 70000}}, "tcpPort must be between 1 and 65535."},
      {"time-out cut toward zero", {{"timeoutMs", 9.9}}, "timeoutMs must be between 10 and 60000."},
      {"time-out as text", {{"timeoutMs", " 250 "}}, ""},
      {"retries", {{"retries", 11}}, "retries must be between 0 and 10."},
      {"gap", {{"gapMs", -1}}, "gapMs must be between 0 and 10000."},
      {"noise", {{"noise", 1.5}}, "noise must be between 0 and 1."},
      {"noise as text", {{"noise", "0.25"}}, ""},
      {"unknown keys ignored", {{"colour", "red"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_error(c.raw), c.message) << c.name;
}

TEST(Settings, NormalizedValues) {
  // The host is trimmed, a null port becomes empty, "1.5" becomes 1.5, 250.7 is cut to 250, "yes"
  // becomes true, and true for retries becomes 1, although stopBits refuses true.
  const ConnectionSettings s = normalize({{"mode", "tcp"},
                                          {"host", "  10.0.0.5 "},
                                          {"port", nullptr},
                                          {"stopBits", "1.5"},
                                          {"timeoutMs", 250.7},
                                          {"echo", "yes"},
                                          {"retries", true}});
  EXPECT_EQ(s.host, "10.0.0.5");
  EXPECT_EQ(s.port, "");
  EXPECT_EQ(s.stop_bits, 1.5);
  EXPECT_EQ(s.timeout_ms, 250);
  EXPECT_TRUE(s.echo);
  EXPECT_EQ(s.retries, 1);
  const Json json = normalize({{"stopBits", 2.0}}).as_json();
  EXPECT_EQ(json["stopBits"].dump(), "2") << "1 and 2 are whole numbers";
  EXPECT_EQ(normalize({{"stopBits", 1.5}}).as_json()["stopBits"].dump(), "1.5");
  // Only stopBits was given, yet the JSON has 13 keys, so defaults fill every other setting.
  EXPECT_EQ(json.size(), 13U);
}

// Flattens each log entry to "kind: text" so a whole log compares as one vector.
std::vector<std::string> log_texts(Session& session) {
  std::vector<std::string> texts;
  for (const auto& entry : session.log().all()) texts.push_back(entry.kind + ": " + entry.text);
  return texts;
}

TEST(Session, StatesAndTheirLogLines) {
  Session session;
  session.disconnect();
  EXPECT_TRUE(session.log().all().empty()) << "disconnecting a closed session logs nothing";
  try {
    session.require();
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "Not connected.");
    EXPECT_EQ(e.hint(), "Connect first, from the bar at the top.");
  }

  // Connecting to demo mode needs no port or host; its label still shows the serial framing.
  session.connect({{"mode", "demo"}});
  EXPECT_EQ(session.connection()["status"], "connected");
  EXPECT_EQ(session.connection()["label"], "Demo devices \u00b7 9600 8N1");
  EXPECT_NE(session.require(), nullptr);

  try {
    // A port of only spaces counts as no port. The failed connect drops the demo line opened
    // earlier, so the status is closed and the live master is null.
    session.connect({{"mode", "serial"}, {"port", " "}});
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "Pick a COM port first.");
    EXPECT_EQ(e.hint(), "Plug in the USB adapter if the list is empty, then refresh it.");
  }
  const Json failed = session.connection();
  EXPECT_EQ(failed["status"], "closed");
  EXPECT_EQ(failed["error"], "Pick a COM port first.");
  EXPECT_EQ(failed["label"], "");
  EXPECT_EQ(session._live_master(), nullptr);

  try {
    session.connect({{"mode", "tcp"}, {"host", ""}});
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "Enter the IP address of the device or gateway.");
    EXPECT_EQ(e.hint(), "");
  }
  session.connect({{"mode", "demo"}});
  session.disconnect();
  // Each failed connect logs one error line prefixed "Could not connect:", and a disconnect logs
  // "Disconnected".
  EXPECT_EQ(log_texts(session), (std::vector<std::string>{
                                    "info: Connected - Demo devices \u00b7 9600 8N1",
                                    "error: Could not connect: Pick a COM port first.",
                                    "error: Could not connect: Enter the IP address of the device or gateway.",
                                    "info: Connected - Demo devices \u00b7 9600 8N1",
                                    "info: Disconnected",
                                }));
}

TEST(Session, BadSettingsLeaveAnOpenLineOpen) {
  Session session;
  session.connect({{"mode", "demo"}});
  // A BadInput from the settings is raised before the open line is touched, so it stays connected.
  // A TransportError from opening, by contrast, closes it.
  EXPECT_THROW(session.connect({{"mode", "demo"}, {"baud", 10}}), BadInput);
  EXPECT_EQ(session.connection()["status"], "connected");
  EXPECT_THROW(session.apply_timing({{"retries", 11}}), BadInput);
  // The rejected timing change leaves retries at the 0 that the demo connect set.
  EXPECT_EQ(session.connection()["settings"]["retries"], 0);
}

TEST(Session, TimingChangesTheOpenLineWithoutReopening) {
  Session session;
  session.connect({{"mode", "demo"}});
  const auto master = session.require();
  // Timing keys go straight to the live master and the demo transport; baud is not a timing key
  // and is ignored.
  session.apply_timing({{"timeoutMs", 250}, {"retries", 2}, {"gapMs", 5}, {"echo", true}, {"noise", 0.5},
                        {"baud", 1200}});
  EXPECT_EQ(session.require(), master) << "same master, same line";
  // Milliseconds become seconds: 250 ms is 0.25 s, and a gap of 5 ms is 0.005 s.
  EXPECT_DOUBLE_EQ(master->timeout(), 0.25);
  EXPECT_EQ(master->retries(), 2);
  EXPECT_DOUBLE_EQ(master->gap(), 0.005);
  EXPECT_TRUE(master->echo());
  EXPECT_DOUBLE_EQ(dynamic_cast<DemoTransport&>(master->transport()).noise(), 0.5);
  EXPECT_EQ(session.connection()["settings"]["baud"], 9600) << "only timing keys are taken";
  // Only the connect line is logged, so applying timing adds nothing.
  EXPECT_EQ(session.log().all().size(), 1U) << "nothing logged";
}

TEST(Session, ResetStatsZeroesTheSharedCounters) {
  Session session;
  session.connect({{"mode", "demo"}});
  const auto master = session.require();
  master->execute(read_request(1, 4, 0, 2));
  EXPECT_EQ(session.stats().requests, 1);
  session.reset_stats();
  EXPECT_EQ(session.stats().requests, 0);
  master->execute(read_request(1, 4, 0, 2));
  // reset_stats zeroes the counters in place, so the master, which keeps the same object, counts
  // from zero afterwards.
  EXPECT_EQ(session.stats().requests, 1) << "the master counts into the same object";
}

// The poller reads through the live master and hands every poll to the recorder; resetting
// the counters zeroes the per-block counts too.
TEST(Session, PollsReachTheRecorderAndCountsResetWithTheStats) {
  testing::TempDir dir;
  Session session;
  session.poller().set_blocks({Block{"meter", 1, 4, 0, 2, 60, true}});
  // poll_now returns false while no connection gives it a master to read through.
  EXPECT_FALSE(session.poller().poll_now("meter")) << "no live master while closed";
  session.connect({{"mode", "demo"}});
  Column column;
  column.block_id = "meter";
  // The recorder has one column, fed by block "meter", so each poll of that block adds one row.
  session.recorder().start(dir.path() / "r.csv", {column}, 0);
  ASSERT_TRUE(session.poller().poll_now("meter"));
  EXPECT_EQ(session.recorder().status()["rows"], 1);
  EXPECT_EQ(session.poller().snapshot()["meter"]["polls"], 1);
  session.reset_stats();
  EXPECT_EQ(session.poller().snapshot()["meter"]["polls"], 0);
  // Resetting the stats clears the poll counts but keeps the last values read.
  EXPECT_FALSE(session.poller().snapshot()["meter"]["values"].is_null()) << "values stay";
  session.poller().start();
  session.disconnect();
  // A running poller is stopped by disconnect.
  EXPECT_FALSE(session.poller().running()) << "disconnect stops polling";
}

TEST(Session, DemoInstrumentsSurviveReconnects) {
  Session session;
  session.connect({{"mode", "demo"}});
  ASSERT_TRUE(session.require()->execute(write_register(2, 1, 555)).ok);
  session.disconnect();
  session.connect({{"mode", "demo"}});
  // The value written before disconnecting reads back after reconnecting, so the demo devices
  // outlive a single connection.
  EXPECT_EQ(session.require()->execute(read_request(2, 3, 1, 1)).values, std::vector<int>{555});
}

}  // namespace
}  // namespace tolvane
