// The simulator's routes against the real engine on a loopback port.

#include <gtest/gtest.h>
#include <httplib.h>

#include "simulator.hpp"
#include "support/line_peers.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

class SimRoutes : public ::testing::Test {
 protected:
  SimRoutes() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<testing::LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    simulator().stop();
    simulator().clear();
  }
  ~SimRoutes() override { simulator().stop(); }

  std::pair<int, Json> post(const std::string& path, const Json& body = Json::object()) {
    const auto result = client_->Post(("/api/modbus" + path).c_str(), body.dump(), "application/json");
    return result ? std::pair{result->status, Json::parse(result->body)} : std::pair{0, Json()};
  }
  std::pair<int, Json> get(const std::string& path) {
    const auto result = client_->Get(("/api/modbus" + path).c_str());
    return result ? std::pair{result->status, Json::parse(result->body)} : std::pair{0, Json()};
  }

  testing::TempDir web_;
  std::unique_ptr<testing::LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SimRoutes, StartStopAndTheStateSummary) {
  testing::LoopbackPeer free_port_finder([](int) {});
  const int port = free_port_finder.port();
  // The peer holds that port: the start must fail and say so.
  const auto [busy_status, busy] = post("/sim/start", {{"mode", "tcp"}, {"tcpPort", port}, {"listen", "127.0.0.1"}});
  EXPECT_EQ(busy_status, 409);
  EXPECT_EQ(busy["error"], "Port " + std::to_string(port) + " is already in use on this PC.");
  EXPECT_EQ(busy["hint"], "Another program is listening there. Pick another port.");
  EXPECT_EQ(get("/sim/state").second["status"], "stopped");

  const auto [bad_status, bad] = post("/sim/start", {{"unit", 248}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"], "The slave ID must be between 1 and 247.");

  const auto [status, started] = post("/sim/start", {{"mode", "rtu-tcp"}, {"tcpPort", 0}, {"listen", "127.0.0.1"}});
  EXPECT_EQ(status, 400) << "port 0 is refused before binding";
  EXPECT_EQ(started["error"], "The TCP port must be between 1 and 65535.");

  int free_port = 0;
  {
    testing::LoopbackPeer probe([](int) {});
    free_port = probe.port();
  }
  ASSERT_EQ(post("/sim/start", {{"mode", "tcp"}, {"tcpPort", free_port}, {"listen", "127.0.0.1"}}).first, 200);
  const Json summary = get("/state").second["sim"];
  EXPECT_EQ(summary["status"], "running");
  EXPECT_TRUE(summary["label"].get<std::string>().ends_with("on this PC only (Modbus TCP)"));
  EXPECT_TRUE(summary.contains("requests"));
  // A number beyond a double is an infinity to the settings check, not an unreadable body
  // (which would restart the simulator with its current settings).
  const std::string label = summary["label"];
  const auto huge = client_->Post("/api/modbus/sim/start", R"({"mode": "tcp", "size": 1e400})", "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 400);
  EXPECT_EQ(Json::parse(huge->body)["error"], "The simulator settings are not numbers where they should be.");
  const Json after = get("/sim/state").second;
  EXPECT_EQ(after["status"], "running");
  EXPECT_EQ(after["label"], label);
  EXPECT_EQ(after["size"], 1000);

  EXPECT_EQ(post("/sim/stop").second, Json({{"ok", true}}));
  EXPECT_EQ(post("/sim/stop").first, 200);
  EXPECT_EQ(get("/sim/state").second["status"], "stopped");
}

TEST_F(SimRoutes, TablesThroughTheRoutes) {
  struct Case {
    std::string_view name;
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"coils", {{"table", "coils"}, {"address", 0}, {"values", {0, 5, -1}}}, 200, ""},
      {"negative register", {{"table", "holding"}, {"address", 10}, {"values", {-2}}}, 200, ""},
      {"past the end", {{"table", "holding"}, {"address", 999}, {"values", {1, 2}}}, 400,
       "That is past the end of the table (1000 addresses)."},
      {"nothing, before the address", {{"table", "holding"}, {"address", "x"}, {"values", Json::array()}}, 400,
       "Nothing to write."},
      {"not numbers", {{"address", 0}, {"values", {"x"}}}, 400, "Values must be whole numbers."},
      {"unknown table", {{"table", "registers"}, {"address", 0}, {"values", {1}}}, 400, "Unknown table 'registers'."},
  };
  for (const auto& c : cases) {
    const auto [status, body] = post("/sim/write", c.body);
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(body["error"], c.error) << c.name;
    }
  }
  EXPECT_EQ(get("/sim/data?table=coils&start=0&count=3").second["values"], Json::array({0, 1, 1}));
  const Json holding = get("/sim/data?start=10&count=1").second;
  EXPECT_EQ(holding["values"], Json::array({65534}));
  EXPECT_EQ(holding["size"], 1000);
  EXPECT_EQ(get("/sim/data?count=5000").second["values"].size(), 1000U) << "at most 2000, and the table has 1000";
  EXPECT_TRUE(get("/sim/data?start=5000").second["values"].empty());
  const auto [abc_status, abc] = get("/sim/data?start=abc");
  EXPECT_EQ(abc_status, 400);
  EXPECT_EQ(abc["error"], "start and count must be numbers.");
  EXPECT_EQ(get("/sim/data?table=registers").second["error"], "Unknown table 'registers'.");
  EXPECT_EQ(post("/sim/clear").first, 200);
  EXPECT_EQ(get("/sim/data?table=coils&count=3").second["values"], Json::array({0, 0, 0}));
}

TEST_F(SimRoutes, FaultsAndTheLogCursor) {
  const auto [status, body] = post("/sim/faults", {{"dropPercent", 150}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["faults"]["dropPercent"], 100.0);
  EXPECT_EQ(body["faults"]["exceptionCode"], simulator().faults()->exception_code);
  EXPECT_EQ(post("/sim/faults", {{"delayMs", "abc"}}).first, 400);
  post("/sim/faults", {{"dropPercent", 0}});

  simulator().log().add("info", "a line for the cursor");
  const Json state = get("/sim/state").second;
  const std::int64_t newest = state["logSeq"];
  EXPECT_FALSE(state["log"].empty());
  for (const std::string& beyond : {std::to_string(newest + 10), std::string("99999999999999999999")}) {
    const Json ahead = get("/sim/state?log=" + beyond).second;
    EXPECT_TRUE(ahead["log"].empty()) << beyond;
    EXPECT_TRUE(ahead["logReset"].get<bool>()) << beyond;
  }
  EXPECT_EQ(get("/sim/state?log=abc").second["log"].size(), state["log"].size());
  EXPECT_EQ(post("/sim/log/clear").first, 200);
  EXPECT_TRUE(get("/sim/state").second["log"].empty());
  EXPECT_EQ(get("/sim/state").second["logSeq"], newest) << "numbering goes on";
}

}  // namespace
}  // namespace tolvane
