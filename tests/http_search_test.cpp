// The search, traffic-log and counter routes against the real engine on a loopback port,
// with the process-wide session on the demo line.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "session.hpp"
#include "simulator.hpp"
#include "support/free_port.hpp"
#include "support/eventually.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class SearchRoutes : public ::testing::Test {
 protected:
  SearchRoutes() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<testing::LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    session().disconnect();
    session().scanner().join();
    session().log().set_paused(false);
  }
  ~SearchRoutes() override {
    session().disconnect();
    session().scanner().join();
    session().log().set_paused(false);
  }

  std::pair<int, Json> post(const std::string& path, const Json& body = Json::object()) {
    const auto result = client_->Post(("/api/modbus" + path).c_str(), body.dump(), "application/json");
    return result ? std::pair{result->status, Json::parse(result->body)} : std::pair{0, Json()};
  }
  Json state(const std::string& query = "") {
    const auto result = client_->Get(("/api/modbus/state" + query).c_str());
    return result ? Json::parse(result->body) : Json();
  }
  // The search once it has ended, as /state shows it.
  Json finished_scan() {
    for (int i = 0; i < 3000; ++i) {
      const Json scan = state()["scan"];
      if (!scan.is_null() && !scan["running"].get<bool>()) return scan;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the search did not end";
    return Json();
  }

  testing::TempDir web_;
  std::unique_ptr<testing::LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SearchRoutes, StartStopAndClearASearch) {
  for (const char* kind : {"devices", "walk"}) {
    const auto [status, body] = post("/scan", {{"kind", kind}});
    EXPECT_EQ(status, 409) << kind;
    EXPECT_EQ(body["error"], "Not connected.") << kind;
  }
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  const auto [walk_status, walk] = post("/scan", {{"kind", "walk"}});
  EXPECT_EQ(walk_status, 400);
  EXPECT_EQ(walk["error"], "Unknown search 'walk'.");
  EXPECT_TRUE(state()["scan"].is_null());

  const auto [status, started] = post("/scan", {{"kind", "devices"}, {"first", 1}, {"last", 3}, {"identify", false}});
  ASSERT_EQ(status, 200) << started.dump();
  EXPECT_TRUE(started["ok"].get<bool>());
  EXPECT_EQ(started["scan"]["kind"], "devices");
  EXPECT_EQ(started["scan"]["params"], Json({{"kind", "devices"},
                                             {"first", 1},
                                             {"last", 3},
                                             {"function", 3},
                                             {"address", 0},
                                             {"timeoutMs", 200},
                                             {"identify", false}}))
      << "the parameters as the search reads them";
  EXPECT_EQ(started["scan"]["total"], 3);
  EXPECT_TRUE(started["scan"]["running"].get<bool>());
  const auto [again_status, again] = post("/scan", {{"kind", "registers"}});
  EXPECT_EQ(again_status, 400);
  EXPECT_EQ(again["error"], "A search is already running - stop it first.");
  EXPECT_EQ(post("/scan/clear").first, 200);
  const Json done = finished_scan();
  ASSERT_EQ(done["found"].size(), 3U) << "the clear during the search changed nothing";
  EXPECT_EQ(post("/scan/clear").second, Json({{"ok", true}}));
  EXPECT_TRUE(state()["scan"].is_null());

  ASSERT_EQ(post("/scan", {{"kind", "devices"}, {"identify", false}}).first, 200);
  EXPECT_EQ(post("/scan/stop").second, Json({{"ok", true}}));
  const Json stopped = finished_scan();
  EXPECT_TRUE(stopped["stopped"].get<bool>());
  EXPECT_LT(stopped["done"].get<int>(), 247);
}

// Polling waits while a search has the line; what the user switches meanwhile is what holds
// when the search ends, not what ran before it.
TEST_F(SearchRoutes, PollingAsTheUserLeftItDuringASearch) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}, {"timeoutMs", 200}}).first, 200);
  const Json meter = {{"id", "meter"}, {"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}, {"intervalMs", 50}};
  ASSERT_EQ(client_->Put("/api/modbus/blocks", Json({{"blocks", {meter}}}).dump(), "application/json")->status, 200);
  const auto polls = [&] { return state()["blocks"]["meter"]["polls"].get<std::int64_t>(); };
  const auto probes_done = [&](int count) {
    return eventually([&] { return state()["scan"]["done"].get<int>() >= count; }, 30s);
  };
  struct Case {
    std::string_view name;
    bool before;  // polling when the search starts
    bool during;  // what the user switches to during the search
  };
  const Case cases[] = {
      {"switched off during the search", true, false},
      {"switched on during the search", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(post("/polling", {{"running", c.before}}).second["polling"], c.before);
    // Slave 200 is nobody: 24 combinations of 100 ms each. Between two of them the line is
    // free for a moment, where a poller that is not held off would read at a setting on trial.
    ASSERT_EQ(post("/scan", {{"kind", "settings"}, {"first", 200}, {"timeoutMs", 100}}).first, 200);
    // A poll under way when the search began has been counted once two probes have had the line.
    ASSERT_TRUE(probes_done(2));
    EXPECT_EQ(post("/polling", {{"running", c.during}}).second, Json({{"ok", true}, {"polling", c.during}}));
    const std::int64_t paused_at = polls();
    ASSERT_TRUE(probes_done(5));
    EXPECT_EQ(polls(), paused_at) << "nothing polled while the search has the line";
    EXPECT_EQ(post("/scan/stop").first, 200);
    session().scanner().join();  // the search's thread is done with the poller
    EXPECT_EQ(state()["polling"], c.during);
    if (c.during) {
      EXPECT_TRUE(eventually([&] { return polls() > paused_at; })) << "reading once the search let go of the line";
    } else {
      std::this_thread::sleep_for(300ms);  // an observation window: nothing is read
      EXPECT_EQ(polls(), paused_at);
    }
  }
}

// While a search tries line settings, requests on the line wait through each reopening and get
// the line's own answer: never a lost connection, an unknown block or a line closed under them.
TEST_F(SearchRoutes, RequestsDuringASettingsSearchNeverFindTheLineGone) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}, {"timeoutMs", 50}}).first, 200);
  const Json meter = {{"id", "meter"}, {"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}};
  ASSERT_EQ(client_->Put("/api/modbus/blocks", Json({{"blocks", {meter}}}).dump(), "application/json")->status, 200);

  // Three readers, already reading when the search starts and until it has ended.
  std::atomic<bool> searching{true};
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 3; ++reader) {
    readers.emplace_back([&] {
      const auto client = app_->client();
      const Json read = {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}};
      for (int i = 0; searching; ++i) {
        const char* path = i % 2 == 0 ? "/api/modbus/read" : "/api/modbus/blocks/meter/read";
        const auto reply = client->Post(path, i % 2 == 0 ? read.dump() : "", "application/json");
        ++requests;
        const Json body = reply ? Json::parse(reply->body, nullptr, false) : Json();
        // A read at a combination the instruments do not answer at times out: the line's own
        // answer. A failure of the line itself or of the request is not.
        const bool line_answer = reply && reply->status == 200 && body.value("kind", "") != "transport";
        if (!line_answer) {
          std::lock_guard guard(mutex);
          failures.push_back(std::string(path) + " " + (reply ? std::to_string(reply->status) + " " + reply->body : "no reply"));
        }
      }
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return requests >= 3; }));
  // Slave 200 is nobody: all 24 combinations are tried, each after a reopening of the line.
  ASSERT_EQ(post("/scan", {{"kind", "settings"}, {"first", 200}, {"timeoutMs", 20}}).first, 200);
  const int before_search = requests;
  const Json done = finished_scan();
  const int during_search = requests - before_search;
  searching = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(done["done"], 24) << done.dump();
  // The readers wait for each reopening to finish rather than failing, so reads go on through the
  // search; how many get in between the reopenings depends on how the machine schedules them.
  EXPECT_GE(during_search, 1) << "the reads went on through the search";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << requests << ", first: " << failures.front();
  EXPECT_EQ(state()["connection"]["status"], "connected");
  EXPECT_EQ(post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}}).second["ok"], true)
      << "the line is back at 9600 8N1";
}

// The connections search over HTTP against the simulator serving two connections at once: the
// session's line is the first it drops for a newcomer, then each newcomer costs the search one.
TEST_F(SearchRoutes, ConnectionsSearchAgainstTheSimulator) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  // Nothing polls the line between the searches: the device's choice of whom to drop stays
  // the search's doing.
  ASSERT_EQ(client_->Put("/api/modbus/blocks", Json({{"blocks", Json::array()}}).dump(), "application/json")->status, 200);
  post("/polling", {{"running", false}});
  const auto [demo_status, demo] = post("/scan", {{"kind", "connections"}});
  EXPECT_EQ(demo_status, 400);
  EXPECT_EQ(demo["error"], "The connections search needs a Modbus TCP line: open one first.");

  const int port = testing::free_port();
  simulator().stop();
  simulator().start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port}, {"unit", 1}, {"size", 10}});
  simulator().set_line(Json::object(), false, SimConnections{2});
  ASSERT_EQ(post("/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", port}, {"timeoutMs", 3000}}).first, 200);
  struct Bound {
    Json asked;
    int max;
  };
  const Bound bounds[] = {{0, 1}, {5000, 1000}, {"many", 100}, {Json(), 100}};
  for (const auto& b : bounds) {
    const auto [status, started] = post("/scan", {{"kind", "connections"}, {"max", b.asked}, {"host", "elsewhere"}});
    ASSERT_EQ(status, 200) << started.dump();
    EXPECT_EQ(started["scan"]["params"], Json({{"kind", "connections"}, {"max", b.max}, {"slave", 1}})) << b.asked;
    EXPECT_EQ(started["scan"]["total"], b.max);
    post("/scan/stop");
    finished_scan();
  }

  const std::int64_t seen = state()["logSeq"];
  ASSERT_EQ(post("/scan", {{"kind", "connections"}, {"max", 6}, {"slave", 1}}).first, 200);
  const Json done = finished_scan();
  // Connections tried: the drop of an older one may come to light with the one after, and
  // then the older ones asked again are one more.
  const int tried = done["done"];
  EXPECT_GE(tried, 3);
  EXPECT_LE(tried, 4);
  const std::string summary = "Accepted 2 connections; the 3rd was answered, but an older one stopped working. 1 of "
                              "the first " + std::to_string(tried - 1) + " still work.";
  EXPECT_EQ(done["found"], Json({{"accepted", 2}, {"beyond", "evicted"}, {"oldStillWork", false}, {"summary", summary}}));
  EXPECT_EQ(done["error"], "");
  std::vector<std::string> notes;
  const Json since = state("?log=" + std::to_string(seen));
  for (const auto& entry : since["log"]) notes.push_back(entry["text"]);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Opening up to 6 connections to 127.0.0.1:" + std::to_string(port) +
                           ", each reading holding register 0 of slave 1",
                       "Search finished: " + summary}));
  simulator().stop();
  simulator().set_line(Json::object(), false, SimConnections{});
}

TEST_F(SearchRoutes, PauseKeepsNotesAndErrorsOnly) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}, {"timeoutMs", 100}}).first, 200);
  EXPECT_EQ(post("/log/pause", {{"paused", true}}).second, Json({{"ok", true}, {"paused", true}}));
  const std::int64_t before = state()["logSeq"];
  post("/write", {{"slave", 0}, {"function", 6}, {"address", 1}, {"values", {5}}});   // a broadcast: its note
  post("/read", {{"slave", 99}, {"function", 3}, {"address", 0}, {"quantity", 1}});  // nobody: its error
  post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}});   // a good read
  const Json paused = state("?log=" + std::to_string(before));
  std::vector<std::string> kinds;
  for (const auto& entry : paused["log"]) kinds.push_back(entry["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"info", "error"}));

  EXPECT_EQ(post("/log/pause").second, Json({{"ok", true}, {"paused", false}})) << "an empty body switches it off";
  post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}});
  const Json after = state("?log=" + std::to_string(before));
  ASSERT_GE(after["log"].size(), 4U);
  EXPECT_EQ(after["log"][2]["kind"], "tx");
  EXPECT_EQ(after["log"][3]["kind"], "rx");
}

TEST_F(SearchRoutes, ClearAndExportTheLog) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}});
  const auto csv = client_->Get("/api/modbus/log/export?format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(csv->body.starts_with("time,direction,slave,function,bytes,description,response_ms\r\n"));
  EXPECT_NE(csv->body.find(",RX,1,4,"), std::string::npos) << csv->body;
  const auto text = client_->Get("/api/modbus/log/export?format=CSV");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->get_header_value("Content-Type"), "text/plain; charset=utf-8") << "only lower-case csv is CSV";
  EXPECT_NE(text->body.find("  RX    "), std::string::npos) << text->body;

  const std::int64_t newest = state()["logSeq"];
  EXPECT_EQ(post("/log/clear").second, Json({{"ok", true}}));
  EXPECT_TRUE(state()["log"].empty());
  EXPECT_EQ(state()["logSeq"], newest) << "numbering goes on";
  EXPECT_EQ(client_->Get("/api/modbus/log/export?format=csv")->body,
            "time,direction,slave,function,bytes,description,response_ms\r\n");
  EXPECT_EQ(client_->Get("/api/modbus/log/export")->body, "\r\n");
  post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}});
  EXPECT_EQ(state("?log=" + std::to_string(newest))["log"][0]["seq"], newest + 1);
}

TEST_F(SearchRoutes, ResetZeroesTheCounters) {
  ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
  post("/read", {{"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}});
  ASSERT_GT(state()["stats"]["requests"].get<int>(), 0);
  EXPECT_EQ(post("/stats/reset").second, Json({{"ok", true}}));
  const Json stats = state()["stats"];
  EXPECT_EQ(stats["requests"], 0);
  EXPECT_EQ(stats["replies"], 0);
  EXPECT_TRUE(stats["lastMs"].is_null());
}

}  // namespace
}  // namespace tolvane
