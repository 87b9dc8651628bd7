// What the searches take in and what they count as found, against the real engine on a
// loopback port (the process-wide session), with libmodbus as an independent Modbus TCP
// gateway where units behind it are missing: the parameters a search keeps, the bounds of the
// settings search's lists, and a gateway's "no device answered" exceptions.

#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>


#include "protocol/errors.hpp"
#include "scanner.hpp"
#include "session.hpp"
#include "support/eventually.hpp"
#include "support/libmodbus_server.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

class SearchLimits : public ::testing::Test {
 protected:
  SearchLimits() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<testing::LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    // A body of several megabytes is read slowly by the thread-checked build on a busy machine.
    client_->set_read_timeout(120);
    session().disconnect();
    session().scanner().join();
    session().scanner().clear();
  }
  ~SearchLimits() override {
    session().scanner().stop();
    session().scanner().join();
    session().scanner().clear();
    session().disconnect();
  }

  std::pair<int, Json> post(const std::string& path, const Json& body = Json::object()) {
    return post_text(path, body.dump());
  }
  std::pair<int, Json> post_text(const std::string& path, const std::string& body) {
    const auto result = client_->Post(("/api/modbus" + path).c_str(), body, "application/json");
    return result ? std::pair{result->status, Json::parse(result->body)} : std::pair{0, Json()};
  }
  // The whole /state reply as text.
  std::string state_text(const std::string& query = "") {
    const auto result = client_->Get(("/api/modbus/state" + query).c_str());
    return result ? result->body : std::string();
  }
  Json state(const std::string& query = "") { return Json::parse(state_text(query)); }
  // The search once it has ended, as /state shows it.
  Json finished_scan() {
    Json scan;
    const bool ended = testing::eventually(
        [&] {
          scan = state()["scan"];
          return !scan.is_null() && !scan["running"].get<bool>();
        },
        120s);
    if (!ended) ADD_FAILURE() << "the search did not end";
    return scan;
  }
  // The texts of the log lines after `seq`.
  std::vector<std::string> log_since(std::int64_t seq) {
    std::vector<std::string> texts;
    const Json reply = state("?log=" + std::to_string(seq));
    for (const auto& entry : reply["log"]) texts.push_back(entry["text"]);
    return texts;
  }

  testing::TempDir web_;
  std::unique_ptr<testing::LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

// A search keeps the parameters it runs with, as it read them, and nothing else of the body:
// a large unknown member is not carried in every /state until the search is cleared.
TEST_F(SearchLimits, ASearchKeepsOnlyTheParametersItRunsWith) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  const std::string junk(300'000, 'x');
  struct Case {
    std::string_view name;
    Json body;
    Json params;
  };
  const Case cases[] = {
      {"devices, with values out of range and in text",
       {{"kind", "devices"}, {"first", "5"}, {"last", 3}, {"function", 9}, {"timeoutMs", 5}, {"identify", 0},
        {"junk", junk}},
       {{"kind", "devices"}, {"first", 5}, {"last", 5}, {"function", 4}, {"address", 0}, {"timeoutMs", 20},
        {"identify", false}}},
      // Slave 200 is nobody on the demo line: both combinations are tried.
      {"settings, lists as numbers",
       {{"kind", "settings"}, {"bauds", {9600, "19200"}}, {"parities", {"E"}}, {"stopBits", {"2"}}, {"first", 200},
        {"timeoutMs", 20}, {"junk", {{"deep", {junk}}}}},
       {{"kind", "settings"}, {"bauds", {9600, 19200}}, {"parities", {"E"}}, {"stopBits", {2.0}}, {"first", 200},
        {"last", 200}, {"function", 3}, {"address", 0}, {"timeoutMs", 20}, {"keepGoing", false}}},
      {"registers, a step beyond one read",
       {{"kind", "registers"}, {"function", 4}, {"end", 3}, {"step", 500}, {"timeoutMs", 20000}, {"junk", {junk, 1}}},
       {{"kind", "registers"}, {"slave", 1}, {"function", 4}, {"start", 0}, {"end", 3}, {"step", 125},
        {"timeoutMs", 10000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, started] = post("/scan", c.body);
    ASSERT_EQ(status, 200) << started.dump().substr(0, 300);
    // Compared whole, shown in part: a failure would otherwise print the unknown member.
    EXPECT_TRUE(started["scan"]["params"] == c.params) << started["scan"]["params"].dump().substr(0, 300);
    const Json done = finished_scan();
    EXPECT_TRUE(done["params"] == c.params) << done["params"].dump().substr(0, 300);
    EXPECT_EQ(done["error"], "");
    EXPECT_EQ(done["done"], done["total"]) << "the search ran to its end with these parameters";
    EXPECT_LT(state_text().size(), 64U * 1024) << "the unknown member is not in the state";
    ASSERT_EQ(post("/scan/clear").first, 200);
  }
}

// No list of the settings search may make the count of its probes overflow: each list holds at
// most 64 entries, and a longer one is refused before anything is started or the line touched.
TEST_F(SearchLimits, TheSettingsListsAreBounded) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  const auto repeated = [](const Json& entry, std::size_t count) { return Json(std::vector<Json>(count, entry)); };
  struct Case {
    std::string_view name;
    Json body;
    std::string error;
  };
  const Case refused[] = {
      {"65 baud rates", {{"bauds", repeated(9600, 65)}}, "A settings search tries at most 64 baud rates; this one lists 65."},
      {"100 parities", {{"parities", repeated("N", 100)}}, "A settings search tries at most 64 parities; this one lists 100."},
      {"65 stop bits", {{"stopBits", repeated(1, 65)}}, "A settings search tries at most 64 stop-bit settings; this one lists 65."},
      {"a baud rate in words", {{"bauds", {9600, "fast"}}}, "The bauds to try must be numbers."},
      {"stop bits in words", {{"stopBits", {"one"}}}, "The stopBits to try must be numbers."},
      {"a parity the line has not", {{"parities", {"N", "X"}}}, "Parity must be N, E or O."},
      {"a parity of a million letters", {{"parities", {std::string(1'000'000, 'E')}}}, "Parity must be N, E or O."},
  };
  const std::int64_t seq = state()["logSeq"];
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Json body = c.body;
    body["kind"] = "settings";
    const auto [status, reply] = post("/scan", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_TRUE(state()["scan"].is_null()) << "nothing was started";
  }
  // A list of a hundred thousand entries, written as text as a client would send it (building
  // it as JSON here is the slow part).
  std::string bauds = "9600";
  for (int i = 1; i < 100000; ++i) bauds += ",9600";
  const auto [huge_status, huge] =
      post_text("/scan", R"({"kind": "settings", "last": 247, "bauds": [)" + bauds + "]}");
  EXPECT_EQ(huge_status, 400);
  EXPECT_EQ(huge["error"], "A settings search tries at most 64 baud rates; this one lists 100000.");
  EXPECT_TRUE(state()["scan"].is_null()) << "nothing was started";
  EXPECT_TRUE(log_since(seq).empty()) << "the line was not touched";
  EXPECT_EQ(state()["connection"]["label"], "Demo devices \u00b7 9600 8N1");

  // At the bounds: every list full, every slave ID. The first combination is where the demo
  // instruments answer, so the search ends there.
  const Json full = {{"kind", "settings"},          {"bauds", repeated(9600, 64)}, {"parities", repeated("N", 64)},
                     {"stopBits", repeated(1, 64)}, {"first", 1},                  {"last", 247}};
  const auto [status, started] = post("/scan", full);
  ASSERT_EQ(status, 200) << started.dump().substr(0, 300);
  EXPECT_EQ(started["scan"]["total"], 64 * 64 * 64 * 247);
  const Json done = finished_scan();
  EXPECT_EQ(done["total"], 64 * 64 * 64 * 247);
  EXPECT_EQ(done["done"], 1);
  EXPECT_EQ(done["error"], "");
  ASSERT_EQ(done["found"].size(), 1U);
  EXPECT_EQ(done["found"][0]["slave"], 1);
}

// A gateway answers exception 10 (no path) or 11 (the target did not respond) in place of a unit
// that is not there: the device search lists only the units that are there, including one that
// refuses the read, and the register search takes such a unit as not answering.
TEST_F(SearchLimits, AGatewaysNoAnswerIsNoDevice) {
  testing::LibmodbusServer gateway;
  gateway.answer_exceptions([](int unit) {
    if (unit == 7) return 0;                                 // there, answering from its tables
    if (unit == 9) return int{MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};  // there, refusing the read
    if (unit == 200) return int{MODBUS_EXCEPTION_GATEWAY_PATH};
    return int{MODBUS_EXCEPTION_GATEWAY_TARGET};
  });
  ASSERT_EQ(post("/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", gateway.port()}}).first, 200);
  const std::int64_t seq = state()["logSeq"];
  ASSERT_EQ(post("/scan", {{"kind", "devices"}, {"timeoutMs", 2000}, {"identify", false}}).first, 200);
  const Json devices = finished_scan();
  EXPECT_EQ(devices["error"], "");
  EXPECT_EQ(devices["done"], 247);
  ASSERT_EQ(devices["found"].size(), 2U) << devices["found"].dump();
  EXPECT_EQ(devices["found"][0]["slave"], 7);
  EXPECT_EQ(devices["found"][0]["kind"], "data");
  EXPECT_EQ(devices["found"][1]["slave"], 9);
  EXPECT_EQ(devices["found"][1]["kind"], "exception");
  EXPECT_EQ(devices["found"][1]["detail"],
            "Answered with exception 02: illegal data address - it is there, but not at that address or function.");
  const std::vector<std::string> log = log_since(seq);
  for (const std::string line : {"Slave 1 not found: the gateway answered with exception 11: gateway target device "
                                 "failed to respond.",
                                 "Slave 200 not found: the gateway answered with exception 10: gateway path unavailable.",
                                 "Slave 247 not found: the gateway answered with exception 11: gateway target device "
                                 "failed to respond.",
                                 "Search finished: 2 devices found"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
  ASSERT_EQ(post("/scan/clear").first, 200);

  struct Case {
    std::string_view name;
    int slave;
    std::string error;
  };
  const Case registers[] = {
      {"the target did not respond", 5, "Slave 5 is not answering - check it is there with Find devices first."},
      {"no path", 200, "Slave 200 is not answering - check it is there with Find devices first."},
      {"there, refusing every address", 9, ""},
  };
  for (const auto& c : registers) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(post("/scan", {{"kind", "registers"}, {"slave", c.slave}, {"end", 29}, {"timeoutMs", 2000}}).first, 200);
    const Json mapped = finished_scan();
    EXPECT_EQ(mapped["error"], c.error);
    EXPECT_TRUE(mapped["found"].empty());
    ASSERT_EQ(post("/scan/clear").first, 200);
  }
}

// The count of probes, at the smallest and largest search of each kind, as start() reports it.
TEST(SearchTotals, AtTheBoundsOfEachSearch) {
  Session own;
  own.connect({{"mode", "demo"}});
  const auto repeated = [](const Json& entry, std::size_t count) { return Json(std::vector<Json>(count, entry)); };
  const std::size_t most = Scanner::MAX_SEARCH_LIST;
  struct Case {
    std::string_view name;
    std::string kind;
    Json params;
    std::int64_t total;
  };
  const Case cases[] = {
      {"settings, one of each on one slave",
       "settings",
       {{"bauds", {9600}}, {"parities", {"N"}}, {"stopBits", {1}}, {"first", 247}},
       1},
      {"settings, the defaults", "settings", Json::object(), 24},
      {"settings, every list full on every slave",
       "settings",
       {{"bauds", repeated(9600, most)}, {"parities", repeated("E", most)}, {"stopBits", repeated(2, most)}, {"last", 247}},
       std::int64_t{64} * 64 * 64 * 247},
      {"devices, one slave", "devices", {{"first", 247}}, 1},
      {"devices, every slave", "devices", {{"first", -5}, {"last", 1000}}, 247},
      {"registers, one address", "registers", {{"start", 65535}}, 1},
      {"registers, every address", "registers", {{"start", -1}, {"end", 70000}}, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json started = own.scanner().start(c.kind, c.params);
    EXPECT_EQ(started["total"], c.total);
    own.scanner().stop();
    own.scanner().join();
    EXPECT_EQ(own.scanner().status()["total"], c.total);
  }
  try {
    own.scanner().start("settings", {{"stopBits", repeated(1, most + 1)}});
    ADD_FAILURE() << "a list past the bound was taken";
  } catch (const BadInput& e) {
    EXPECT_STREQ(e.what(), "A settings search tries at most 64 stop-bit settings; this one lists 65.");
  }
}

}  // namespace
}  // namespace tolvane
