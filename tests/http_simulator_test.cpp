// The simulator's routes against the real engine on a loopback port.

#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "simulator.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"
#include "support/loopback_app.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Each test gets its own app on a loopback port. The process-wide simulator is stopped and its
// tables cleared before the test and stopped after it.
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
    // No answer gives status 0 and a null Json.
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

  // Unit 248 is outside 1 to 247 and is refused with a 400 before any port is touched.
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
  // The general /state reply carries the simulator summary under "sim".
  const Json summary = get("/state").second["sim"];
  EXPECT_EQ(summary["status"], "running");
  EXPECT_TRUE(summary["label"].get<std::string>().ends_with("on this PC only (Modbus TCP)"));
  EXPECT_TRUE(summary.contains("requests"));
  // A number beyond a double is an infinity to the settings check, not an unreadable body
  // (which would restart the simulator with its current settings).
  const std::string label = summary["label"];
  // The rejected start leaves the simulator running with the same label and its 1000-address
  // tables.
  const auto huge = client_->Post("/api/modbus/sim/start", R"({"mode": "tcp", "size": 1e400})", "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 400);
  EXPECT_EQ(Json::parse(huge->body)["error"], "The simulator settings are not numbers where they should be.");
  const Json after = get("/sim/state").second;
  EXPECT_EQ(after["status"], "running");
  EXPECT_EQ(after["label"], label);
  EXPECT_EQ(after["size"], 1000);

  // Stopping twice answers 200 both times.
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
  // A coil write stores any nonzero value as on, and -2 in a holding register reads back as 65534.
  // Writing 2 values at address 999 would pass the end of 1000. An empty list is refused before
  // the bad address is looked at. With no table given, the values are checked first.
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
  // 0, 5 and -1 were stored as 0, 1 and 1.
  EXPECT_EQ(get("/sim/data?table=coils&start=0&count=3").second["values"], Json::array({0, 1, 1}));
  // With no table given, /sim/data reads the holding registers.
  const Json holding = get("/sim/data?start=10&count=1").second;
  EXPECT_EQ(holding["values"], Json::array({65534}));
  EXPECT_EQ(holding["size"], 1000);
  // A count of 5000 is cut down to what the 1000-address table holds.
  EXPECT_EQ(get("/sim/data?count=5000").second["values"].size(), 1000U) << "at most 2000, and the table has 1000";
  // A start past the end gives an empty list, not an error.
  EXPECT_TRUE(get("/sim/data?start=5000").second["values"].empty());
  const auto [abc_status, abc] = get("/sim/data?start=abc");
  EXPECT_EQ(abc_status, 400);
  EXPECT_EQ(abc["error"], "start and count must be numbers.");
  EXPECT_EQ(get("/sim/data?table=registers").second["error"], "Unknown table 'registers'.");
  EXPECT_EQ(post("/sim/clear").first, 200);
  // /sim/clear zeroes the coils written above.
  EXPECT_EQ(get("/sim/data?table=coils&count=3").second["values"], Json::array({0, 0, 0}));
}

TEST_F(SimRoutes, FaultsAndTheLogCursor) {
  // dropPercent 150 is clamped to 100. Fields not given keep their current values, as
  // exceptionCode shows.
  const auto [status, body] = post("/sim/faults", {{"dropPercent", 150}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["faults"]["dropPercent"], 100.0);
  EXPECT_EQ(body["faults"]["exceptionCode"], simulator().faults()->exception_code);
  EXPECT_EQ(post("/sim/faults", {{"delayMs", "abc"}}).first, 400);
  // Puts the drop rate back to 0 for the rest of the test.
  post("/sim/faults", {{"dropPercent", 0}});

  simulator().log().add("info", "a line for the cursor");
  const Json state = get("/sim/state").second;
  const std::int64_t newest = state["logSeq"];
  EXPECT_FALSE(state["log"].empty());
  // A cursor past logSeq, whether it fits in 64 bits or not, returns no entries and sets logReset.
  for (const std::string& beyond : {std::to_string(newest + 10), std::string("99999999999999999999")}) {
    const Json ahead = get("/sim/state?log=" + beyond).second;
    EXPECT_TRUE(ahead["log"].empty()) << beyond;
    EXPECT_TRUE(ahead["logReset"].get<bool>()) << beyond;
  }
  // A cursor that is not a number returns the same page as no cursor.
  EXPECT_EQ(get("/sim/state?log=abc").second["log"].size(), state["log"].size());
  EXPECT_EQ(post("/sim/log/clear").first, 200);
  EXPECT_TRUE(get("/sim/state").second["log"].empty());
  // Clearing the log empties it but keeps logSeq, so clients holding a cursor see no reset.
  EXPECT_EQ(get("/sim/state").second["logSeq"], newest) << "numbering goes on";
}

// The thread-checked build has no program to start.
#ifdef TOLVANE_PACKAGED_EXE

// The installed program in a folder of its own (its data folder beside it), started on a free
// port and asked through its routes.
class Program {
 public:
  // The program is copied into bin/ of a temporary folder; its data folder is bin/data beside it.
  // A tools/ folder holds an xdg-open script that exits at once.
  Program() {
    std::filesystem::create_directories(exe().parent_path());
    std::filesystem::copy_file(TOLVANE_PACKAGED_EXE, exe());
    // A browser opener that opens nothing: in browser mode the program then waits for the end
    // as with a browser open, and goes out the same way as the window.
    const auto opener = dir_.write("tools/xdg-open", "#!/bin/sh\nexit 0\n");
    // owner_all includes execute, so the script can run.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }
  std::filesystem::path exe() const { return dir_.path() / "bin" / "tolvane"; }
  std::filesystem::path data() const { return dir_.path() / "bin" / "data"; }

  // Starts it (`mode` "--browser" or "--api-only") and waits until it answers.
  void start(const std::string& mode) {
    // A fresh free port each start. tools/ goes first on PATH so that script is found, and both
    // display variables are empty.
    port_ = testing::free_port();
    process_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{exe().string(), mode, "--port", std::to_string(port_)},
        std::map<std::string, std::string>{{"PATH", (dir_.path() / "tools").string() + ":" + std::getenv("PATH")},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}});
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30);
    // Polls for up to about 30 s (300 tries, 100 ms apart). If it never answers, later calls
    // simply get status 0.
    for (int i = 0; i < 300 && !client_->Get("/api/modbus/sim/state"); ++i) std::this_thread::sleep_for(100ms);
  }
  // Asks it to end as Ctrl+C or a closed console would; its exit status.
  std::optional<int> end() {
    // SIGTERM, then up to 30 s for the exit status.
    process_->send_signal(SIGTERM);
    return process_->wait_for_exit(30s);
  }
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const std::string url = "/api/modbus" + path;
    const auto result = method == "GET" ? client_->Get(url.c_str()) : client_->Post(url.c_str(), body.dump(), "application/json");
    // Unlike the fixtures' helpers, this parse is called with a null callback and false.
    return result ? std::pair{result->status, Json::parse(result->body, nullptr, false)} : std::pair{0, Json()};
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> process_;
  std::unique_ptr<httplib::Client> client_;
};

// What the simulator holds, set up through the routes and written by a master, is back after
// the program was closed and started again - also what changed just before the close - and the
// simulator is stopped until it is started.
TEST(SimulatorKeptByTheProgram, TablesSettingsAndFaultsSurviveARestart) {
  Program program;
  const int sim_port = testing::free_port();
  // Size 2000 makes coil 1999 the last address, and unit 9 is the ID the master must use.
  const Json settings = {{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", sim_port}, {"unit", 9}, {"size", 2000}};
  program.start("--browser");
  ASSERT_EQ(program.call("POST", "/sim/start", settings).first, 200);
  ASSERT_EQ(program.call("POST", "/sim/faults", {{"exceptionCode", 3}, {"delayMs", 2}}).first, 200);
  ASSERT_EQ(program.call("POST", "/sim/write", {{"table", "coils"}, {"address", 1999}, {"values", {1}}}).first, 200);
  // A separate Modbus master writes three holding registers at address 10 over TCP, so the saved
  // tables include a change made from outside the routes.
  modbus_t* master = modbus_new_tcp("127.0.0.1", sim_port);
  modbus_set_slave(master, 9);
  ASSERT_EQ(modbus_connect(master), 0);
  const std::uint16_t words[3] = {1, 2, 3};
  // modbus_write_registers returns the count written. On failure errno explains why.
  EXPECT_EQ(modbus_write_registers(master, 10, 3, words), 3) << modbus_strerror(errno);
  modbus_close(master);
  modbus_free(master);
  // Ended at once: the master's write is saved on the way out, not by the saver's pause.
  EXPECT_EQ(program.end(), 0);
  // Ending right after the write must still leave plant.json in the data folder.
  EXPECT_TRUE(std::filesystem::exists(program.data() / "plant.json"));

  // Started again in the other mode: the saved settings, faults and tables load, but the simulator
  // stays stopped.
  program.start("--api-only");
  const Json state = program.call("GET", "/sim/state").second;
  EXPECT_EQ(state["status"], "stopped");
  // Each saved setting is compared key by key with what was sent.
  for (const char* key : {"mode", "listen", "tcpPort", "unit", "size"}) EXPECT_EQ(state["settings"][key], settings[key]) << key;
  EXPECT_EQ(state["faults"]["exceptionCode"], 3);
  EXPECT_EQ(state["faults"]["delayMs"], 2);
  EXPECT_EQ(state["size"], 2000);
  // The master's registers and the last coil both came back.
  EXPECT_EQ(program.call("GET", "/sim/data?table=holding&start=10&count=3").second["values"], Json::array({1, 2, 3}));
  EXPECT_EQ(program.call("GET", "/sim/data?table=coils&start=1999&count=1").second["values"], Json::array({1}));
  EXPECT_EQ(program.call("GET", "/state").second["sim"]["status"], "stopped");
  program.end();
}

#endif  // TOLVANE_PACKAGED_EXE

}  // namespace
}  // namespace tolvane
