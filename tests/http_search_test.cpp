// The search, traffic-log and counter routes against the real engine on a loopback port,
// with the process-wide session on the demo line.

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "session.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(started["scan"]["params"], Json({{"kind", "devices"}, {"first", 1}, {"last", 3}, {"identify", false}}));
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
