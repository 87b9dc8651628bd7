// The plant of servers and its file: a plant comes back whole and stopped after a restart and
// through an export and import, the simulator's own file becomes the first server once, a
// damaged file is set aside, a failed save is told once, and a server whose port is taken
// fails alone while libmodbus reads from the others.

#include "plant/plant.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plant/plant_store.hpp"
#include "protocol/errors.hpp"
#include "sim_store.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::plant {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::free_port;

// A libmodbus master over Modbus TCP, closed with the object.
class Master {
 public:
  Master(int port, int slave) : context_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(context_, slave);
    modbus_set_response_timeout(context_, 2, 0);
    connected_ = modbus_connect(context_) == 0;
  }
  ~Master() {
    modbus_close(context_);
    modbus_free(context_);
  }
  bool connected() const { return connected_; }
  modbus_t* operator*() { return context_; }

  std::optional<std::vector<int>> holding(int address, int count) {
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
    if (modbus_read_registers(context_, address, count, words.data()) != count) return std::nullopt;
    return std::vector<int>(words.begin(), words.end());
  }

 private:
  modbus_t* context_;
  bool connected_ = false;
};

// A loopback TCP port held by a listening socket of the test's own.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> log_texts(Simulator& server) {
  std::vector<std::string> texts;
  const Json state = server.state(0);
  for (const auto& entry : state["log"]) texts.push_back(entry["text"]);
  return texts;
}

std::string last_logged(Simulator& server) {
  const std::vector<std::string> texts = log_texts(server);
  return texts.empty() ? "" : texts.back();
}

std::string file_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the folder's plant file holds, read straight (never set aside); nothing when there is
// none or it does not read as a plant.
std::optional<PlantConfig> kept_in(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder / PLANT_FILE)) return std::nullopt;
  const Json data = parse_within_depth(file_of(folder / PLANT_FILE), 16);
  try {
    return plant_from_json(data);
  } catch (const BadInput&) {
    return std::nullopt;
  }
}

// A device with a name, a map or none, faults, three generators (one following another) and
// values in all four tables, away from the generated registers.
Json device_doc(int unit) {
  return {{"unit", unit},
          {"name", "Meter " + std::to_string(unit)},
          {"size", 200 + unit},
          {"on", unit % 3 != 0},
          {"map", unit % 2 ? Json("meter") : Json(nullptr)},
          {"faults", {{"delayMs", unit}, {"exceptionPercent", 0.5 * unit}}},
          {"generators",
           {{{"kind", "sine"}, {"table", "inputs"}, {"address", 10}, {"format", "f32"}, {"centre", 230}, {"amplitude", 5},
             {"periodMs", 1000}},
            {{"kind", "counter"}, {"table", "holding"}, {"address", 50}, {"perRead", true}, {"start", unit}},
            {{"kind", "follow"}, {"table", "holding"}, {"address", 60}, {"format", "f32"},
             {"source", {{"table", "inputs"}, {"address", 10}}}, {"lagMs", 500}, {"seed", unit}}}},
          {"tables",
           {{"coils", {{0, {1, 0, 1}}}},
            {"discrete", {{5, {1}}}},
            {"holding", {{0, {unit, 2 * unit, 65535}}, {100, {7, 0, 0, 0, 0, 0, 0, 9}}}},
            {"inputs", {{150, {unit * 100}}}}}}};
}

// Three servers of four devices each: Modbus TCP and RTU over TCP on loopback ports, and a
// serial line on a port that is not there.
PlantConfig three_servers(int tcp_port, int rtu_port) {
  Json servers = Json::array();
  const auto devices = [](int first) {
    Json list = Json::array();
    for (int unit = first; unit < first + 4; ++unit) list.push_back(device_doc(unit));
    return list;
  };
  servers.push_back({{"id", "main"}, {"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", tcp_port}, {"gateway", true},
                     {"faults", {{"dropPercent", 0}, {"anyUnit", false}}}, {"devices", devices(1)}});
  servers.push_back({{"id", "line2"}, {"mode", "rtu-tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", rtu_port}, {"maxClients", 3},
                     {"devices", devices(10)}});
  servers.push_back({{"id", "bus3"}, {"mode", "serial"}, {"port", "/dev/tolvane-no-such-port"}, {"baud", 19200},
                     {"parity", "E"}, {"faults", {{"delayMs", 30}}}, {"devices", devices(20)}});
  return plant_from_json({{"servers", servers}});
}

std::string text_of(const PlantConfig& plant) { return dump_json(plant_json(plant)); }

TEST(PlantKept, ThreeServersComeBackWholeAndStopped) {
  testing::TempDir folder;
  const int tcp_port = free_port();
  const int rtu_port = free_port();
  Plant before(std::make_shared<Simulator>(), folder.path());
  before.replace(three_servers(tcp_port, rtu_port));
  const std::vector<ServerOutcome> started = before.start(std::nullopt);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].status, "running") << started[0].error;
  EXPECT_EQ(started[1].status, "running") << started[1].error;
  EXPECT_EQ(started[2].status, "failed") << "no such serial port";
  before.flush();
  const PlantConfig kept = before.config();

  // A second plant on the same folder, as the next start of the program makes it.
  Plant after(std::make_shared<Simulator>(), folder.path());
  EXPECT_EQ(after.ids(), (std::vector<std::string>{"main", "line2", "bus3"}));
  EXPECT_EQ(text_of(after.config()), text_of(kept));
  for (const auto& server : after.summary()) EXPECT_EQ(server["status"], "stopped") << server["id"];
  EXPECT_EQ(last_logged(*after.first()), "The plant of the last run restored from plant.json: 3 servers, 12 devices, stopped.");
  const DeviceConfig device = after.server("line2")->device_config(11);
  EXPECT_EQ(device.name, "Meter 11");
  EXPECT_EQ(device.map, "meter");
  EXPECT_EQ(device.generators.size(), 3u);
  EXPECT_EQ(device.tables[2].front(), (TableRun{0, {11, 22, 65535}}));

  // Started again (the first plant's servers stopped), it serves what was kept.
  before.stop(std::nullopt);
  const auto outcome = after.start("main");
  EXPECT_EQ(outcome.front().status, "running");
  Master master(tcp_port, 2);
  ASSERT_TRUE(master.connected());
  EXPECT_EQ(master.holding(0, 3), (std::vector<int>{2, 4, 65535}));
  after.stop(std::nullopt);
}

TEST(PlantKept, AnExportImportsUnchanged) {
  Plant source(std::make_shared<Simulator>());
  source.replace(three_servers(free_port(), free_port()));
  const std::string exported = dump_json(plant_json(source.config()));

  Plant target(std::make_shared<Simulator>());
  const int running_port = free_port();
  target.put_server(server_from_json({{"id", "main"}, {"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", running_port}}));
  target.start("main");
  // A plant the document refuses changes nothing and stops nothing.
  PlantConfig twice = plant_from_json(parse_within_depth(exported, 16));
  twice.servers[1].id = "main";
  try {
    target.replace(twice);
    ADD_FAILURE() << "taken";
  } catch (const BadInput& error) {
    EXPECT_EQ(std::string(error.what()), "The plant has two servers with id 'main'.");
  }
  EXPECT_EQ(target.ids(), std::vector<std::string>{"main"});
  EXPECT_EQ(target.summary()[0]["status"], "running");

  target.replace(plant_from_json(parse_within_depth(exported, 16)));
  EXPECT_EQ(dump_json(plant_json(target.config())), exported);
  for (const auto& server : target.summary()) EXPECT_EQ(server["status"], "stopped") << server["id"];
}

// The simulator's file of before becomes the first server and its first device, once: from
// then on the plant's file alone is read, and the simulator's stays where it was.
TEST(PlantKept, TheSimulatorsFileBecomesTheFirstServer) {
  testing::TempDir folder;
  sim_store::Kept kept;
  kept.settings = checked_sim_settings(sim_defaults(), {{"mode", "tcp"}, {"tcpPort", 1502}, {"unit", 7}, {"size", 2000}});
  kept.faults.delay_ms = 40;
  kept.faults.any_unit = true;
  kept.map = "meter";
  for (auto& table : kept.tables) table.assign(2000, 0);
  kept.tables[0][1999] = 1;
  kept.tables[2][100] = 1234;
  kept.tables[3][0] = 65535;
  sim_store::save(folder.path(), kept);
  const std::string sim_file = file_of(folder.path() / sim_store::SIM_FILE);
  {
    Plant plant(std::make_shared<Simulator>(), folder.path());
    const PlantConfig config = plant.config();
    ASSERT_EQ(config.servers.size(), 1u);
    const ServerConfig& main = config.servers[0];
    EXPECT_EQ(main.id, "main");
    EXPECT_EQ(main.settings, kept.settings);
    EXPECT_EQ(main.faults.as_json(), kept.faults.as_json());
    EXPECT_TRUE(main.gateway) << "a Modbus TCP server answers an absent unit with 0x0B, as before";
    ASSERT_EQ(main.devices.size(), 1u);
    EXPECT_EQ(main.devices[0].unit, 7);
    EXPECT_EQ(main.devices[0].size, 2000u);
    EXPECT_EQ(main.devices[0].map, "meter");
    EXPECT_EQ(main.devices[0].tables[0], (std::vector<TableRun>{{1999, {1}}}));
    EXPECT_EQ(main.devices[0].tables[2], (std::vector<TableRun>{{100, {1234}}}));
    EXPECT_EQ(main.devices[0].tables[3], (std::vector<TableRun>{{0, {65535}}}));
    EXPECT_EQ(last_logged(*plant.first()),
              "Settings, faults and tables of the last run restored from simulator.json; the plant is kept in plant.json from now on.");
    // Written without anything changing, so that the next start reads the plant's file.
    EXPECT_TRUE(eventually([&] { return kept_in(folder.path()).has_value(); }));
  }
  EXPECT_EQ(file_of(folder.path() / sim_store::SIM_FILE), sim_file) << "left where it is";
  sim_store::Kept other = kept;
  other.tables[2][100] = 1;
  sim_store::save(folder.path(), other);
  Plant again(std::make_shared<Simulator>(), folder.path());
  EXPECT_EQ(again.first()->read("holding", 100, 1), std::vector<int>{1234}) << "the plant's file, not the simulator's";
}

// A plant file that does not read back is set aside (the newest only), the plant starts from
// its first server alone and says why in its log; the simulator's file is not read instead.
TEST(PlantKept, ADamagedFileIsSetAside) {
  const std::string good_device = R"({"unit": 1})";
  struct Case {
    std::string_view name;
    std::string content;
    std::string why;
  };
  const Case cases[] = {
      {"not JSON", R"({"servers": [)", "it is not JSON"},
      {"empty", "", "it is not JSON"},
      {"not UTF-8", "{\"servers\": [{\"id\": \"caf\xE9\"}]}", "it is not UTF-8 text"},
      {"nested too deep", R"({"servers": [{"id": "a", "devices": [{"unit": 1, "tables": {"holding": [[0, [[[[[1]]]]]]]}}]}]})",
       "it is not JSON"},
      {"refused", R"({"servers": [{"id": "a", "devices": [)" + good_device + ", " + good_device + "]}]}",
       "Server 'a' has two devices with unit 1."},
      {"a typo", R"({"servers": [{"id": "a", "gatway": true, "devices": [)" + good_device + "]}]}",
       "Server 'a': 'gatway' is not a key of a server - did you mean 'gateway'?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    folder.write(DAMAGED_PLANT_FILE, "an older damaged one");
    folder.write(PLANT_FILE, c.content);
    sim_store::Kept kept;
    kept.settings = checked_sim_settings(sim_defaults(), {{"unit", 9}});
    for (auto& table : kept.tables) table.assign(1000, 0);
    sim_store::save(folder.path(), kept);
    Plant plant(std::make_shared<Simulator>(), folder.path());
    EXPECT_EQ(text_of(plant.config()), text_of(default_plant()));
    const Json log = plant.first()->state(0)["log"];
    ASSERT_FALSE(log.empty());
    const Json entry = log.back();
    EXPECT_EQ(entry["kind"], "error");
    EXPECT_EQ(entry["text"], "plant.json could not be read (" + c.why +
                                 "): it was set aside as plant.damaged.json, and the plant starts from its first server alone.");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / PLANT_FILE));
    EXPECT_EQ(file_of(folder.path() / DAMAGED_PLANT_FILE), c.content) << "kept byte for byte";
    plant.first()->write("coils", 3, {1});
    plant.flush();
    const auto fresh = kept_in(folder.path());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->servers[0].devices[0].tables[0], (std::vector<TableRun>{{3, {1}}}));
  }
  testing::TempDir empty;
  { Plant plant(std::make_shared<Simulator>(), empty.path()); }
  EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << "no file and no change: nothing is renamed or made";
}

// A save that fails is logged once however often it is tried, tried again with the next
// flush or after a pause, and logged as mended once it succeeds.
TEST(PlantKept, AFailedSaveIsLoggedOnceAndTriedAgain) {
  testing::TempDir folder;
  Plant plant(std::make_shared<Simulator>(), folder.path());
  // A folder holding something cannot be replaced by the file.
  folder.write(std::filesystem::path(PLANT_FILE) / "in the way", "");
  plant.first()->write("holding", 1, {7});
  plant.flush();
  plant.first()->write("holding", 2, {8});
  plant.flush();
  const std::string failed = "Could not save the plant in plant.json: Is a directory";
  const std::vector<std::string> logged = log_texts(*plant.first());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), failed), 1) << ::testing::PrintToString(logged);
  std::filesystem::remove_all(folder.path() / PLANT_FILE);
  // The saver's own thread tries again after its pause, without a flush, and says so once the
  // file is in place.
  EXPECT_TRUE(eventually([&] { return last_logged(*plant.first()) == "The plant is saved again in plant.json"; }));
  const auto kept = kept_in(folder.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->servers[0].devices[0].tables[2], (std::vector<TableRun>{{1, {7, 8}}})) << "the change was not forgotten";
}

// Start-all tries every server: the one whose TCP port is taken fails with its message and
// hint, the other serves a master; a single start of the failed one throws the same.
TEST(PlantServers, StartAllGoesOnPastAServerThatFails) {
  const TakenPort taken;
  const int free = free_port();
  Plant plant(std::make_shared<Simulator>());
  PlantConfig config = default_plant();
  config.servers[0].settings = checked_sim_settings(sim_defaults(), {{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", taken.port()}});
  ServerConfig other = config.servers[0];
  other.id = "other";
  other.settings["tcpPort"] = free;
  other.devices[0].unit = 5;
  other.devices[0].tables[2] = {{0, {4321}}};
  config.servers.push_back(other);
  plant.replace(config);

  const std::vector<ServerOutcome> outcomes = plant.start(std::nullopt);
  ASSERT_EQ(outcomes.size(), 2u);
  const std::string in_use = "Port " + std::to_string(taken.port()) + " is already in use on this PC.";
  EXPECT_EQ(outcomes[0].id, "main");
  EXPECT_EQ(outcomes[0].status, "failed");
  EXPECT_EQ(outcomes[0].error, in_use);
  EXPECT_EQ(outcomes[0].hint, "Another program is listening there. Pick another port.");
  EXPECT_EQ(outcomes[1].id, "other");
  EXPECT_EQ(outcomes[1].status, "running") << outcomes[1].error;
  Master master(free, 5);
  ASSERT_TRUE(master.connected());
  EXPECT_EQ(master.holding(0, 1), std::vector<int>{4321});

  const Json summary = plant.summary();
  EXPECT_EQ(summary[0]["status"], "failed");
  EXPECT_EQ(summary[1]["status"], "running");
  const Json state = plant.state();
  EXPECT_EQ(state[0]["error"], in_use);
  EXPECT_EQ(state[1]["devices"][0]["unit"], 5);
  try {
    plant.start("main");
    ADD_FAILURE() << "started on a taken port";
  } catch (const TransportError& error) {
    EXPECT_EQ(std::string(error.what()), in_use);
  }
  // Started again, a running server is left serving; stopped, a failed one is just stopped.
  EXPECT_EQ(plant.start(std::nullopt)[1].status, "running");
  EXPECT_EQ(master.holding(0, 1), std::vector<int>{4321}) << "the connection was not dropped";
  plant.stop(std::nullopt);
  for (const auto& server : plant.summary()) EXPECT_EQ(server["status"], "stopped");
}

// Servers are added and changed by id, removed except the first, each refusal in its sentence.
TEST(PlantServers, AddChangeAndRemove) {
  Plant plant(std::make_shared<Simulator>());
  plant.put_server(server_from_json({{"id", "line2"}, {"mode", "tcp"}, {"tcpPort", 1502}}));
  EXPECT_EQ(plant.ids(), (std::vector<std::string>{"main", "line2"}));
  const ServerConfig added = plant.server("line2")->config();
  ASSERT_EQ(added.devices.size(), 1u);
  EXPECT_EQ(added.devices[0].name, "Unit 1");
  EXPECT_EQ(added.settings["tcpPort"], 1502);

  plant.server("line2")->write(1, "holding", 0, {99});
  plant.put_server(server_from_json({{"id", "line2"}, {"mode", "rtu-tcp"}, {"tcpPort", 1503}, {"gateway", true},
                                     {"faults", {{"delayMs", 15}}}}));
  const ServerConfig changed = plant.server("line2")->config();
  EXPECT_EQ(changed.settings["mode"], "rtu-tcp");
  EXPECT_EQ(changed.settings["tcpPort"], 1503);
  EXPECT_TRUE(changed.gateway);
  EXPECT_EQ(changed.faults.delay_ms, 15);
  EXPECT_EQ(plant.server("line2")->read(1, "holding", 0, 1), std::vector<int>{99}) << "devices untouched";

  struct Case {
    std::string_view name;
    std::function<void()> act;
    std::string sentence;
  };
  const Case cases[] = {
      {"a TCP port taken", [&] { plant.put_server(server_from_json({{"id", "c"}, {"mode", "tcp"}, {"tcpPort", 1503}})); },
       "Servers 'line2' and 'c' both listen on TCP port 1503."},
      {"moved onto another's port",
       [&] { plant.put_server(server_from_json({{"id", "main"}, {"mode", "tcp"}, {"tcpPort", 1503}})); },
       "Servers 'main' and 'line2' both listen on TCP port 1503."},
      {"no id", [&] { plant.put_server(server_from_json({{"mode", "tcp"}, {"tcpPort", 1600}})); },
       "'id' must be 1 to 40 letters, digits, '_', '-' or '.', not ''."},
      {"the first", [&] { plant.remove_server("main"); }, "The first server stays: the simulator's own routes act on it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.act();
      ADD_FAILURE() << "taken";
    } catch (const BadInput& error) {
      EXPECT_EQ(std::string(error.what()), c.sentence);
    }
  }
  EXPECT_EQ(plant.ids(), (std::vector<std::string>{"main", "line2"}));
  EXPECT_EQ(plant.first()->config().settings["mode"], "serial") << "nothing changed by a refusal";
  plant.remove_server("line2");
  EXPECT_EQ(plant.ids(), std::vector<std::string>{"main"});
  EXPECT_THROW(plant.remove_server("line2"), NotFound);
  EXPECT_THROW(plant.server("line2"), NotFound);
  EXPECT_THROW(plant.start("line2"), NotFound);
}

// Settings, faults and tables changed through the first server's own operations and by a
// master's writes are on disk a moment later without anyone asking, and a new plant on the
// same folder has them all back, stopped; started without settings it serves them again.
TEST(PlantKept, TheFirstServersChangesComeBackStopped) {
  testing::TempDir folder;
  const int port = free_port();
  const Json settings = {{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port}, {"unit", 7}, {"size", 65536}};
  const std::vector<int> registers_written = {11, 0, 0, 0, 0, 0, 0, 22};  // six zeros: two runs
  {
    Plant plant(std::make_shared<Simulator>(), folder.path());
    Simulator& first = *plant.first();
    first.start(settings);
    first.set_faults({{"delayMs", 5}, {"exceptionCode", 4}, {"anyUnit", true}});
    first.write("inputs", 65535, {-1});
    first.write("discrete", 0, {1, 0, 1});
    // Saved by the plant's own thread, without a flush; then the master's writes, after
    // that save, must bring another.
    EXPECT_TRUE(eventually([&] {
      const auto kept = kept_in(folder.path());
      return kept && kept->servers[0].devices[0].tables[3] == std::vector<TableRun>{{65535, {65535}}} &&
             kept->servers[0].faults.any_unit;
    }));
    Master master(port, 7);
    ASSERT_TRUE(master.connected());
    const std::vector<std::uint16_t> words(registers_written.begin(), registers_written.end());
    ASSERT_EQ(modbus_write_registers(*master, 100, 8, words.data()), 8) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_bit(*master, 65535, 1), 1) << modbus_strerror(errno);
    EXPECT_TRUE(eventually([&] {
      const auto kept = kept_in(folder.path());
      return kept && kept->servers[0].devices[0].tables[0].size() == 1 && kept->servers[0].devices[0].tables[2].size() == 2;
    }));
    first.stop();
  }
  Plant plant(std::make_shared<Simulator>(), folder.path());
  Simulator& second = *plant.first();
  const Json state = second.state(0);
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_EQ(state["size"], 65536);
  for (const char* key : {"mode", "listen", "tcpPort", "unit", "size"}) EXPECT_EQ(state["settings"][key], settings[key]) << key;
  EXPECT_EQ(state["faults"],
            Json({{"delayMs", 5}, {"dropPercent", 0.0}, {"exceptionPercent", 0.0}, {"exceptionCode", 4}, {"anyUnit", true},
                  {"rules", Json::array()}}));
  EXPECT_EQ(second.read("holding", 100, 8), registers_written);
  EXPECT_EQ(second.read("inputs", 65535, 1), std::vector<int>{65535});
  EXPECT_EQ(second.read("discrete", 0, 3), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(second.read("coils", 65535, 1), std::vector<int>{1});
  int others = 0;
  for (const char* table : TABLES) {
    for (const int value : second.read(table, 0, 65536)) others += value != 0;
  }
  EXPECT_EQ(others, 2 + 1 + 2 + 1) << "nothing but what was written";

  second.start(Json::object());
  Master again(port, 7);
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(again.holding(100, 8), registers_written);
  second.stop();
}

// flush() writes a change at once, and a plant that goes away saves what it had.
TEST(PlantKept, FlushAndTheEndSaveAtOnce) {
  testing::TempDir folder;
  {
    Plant plant(std::make_shared<Simulator>(), folder.path());
    plant.first()->write("holding", 0, {5});
    plant.flush();
    const auto kept = kept_in(folder.path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->servers[0].devices[0].tables[2], (std::vector<TableRun>{{0, {5}}}));
    plant.first()->clear();
    plant.first()->set_faults({{"dropPercent", 12.5}});
  }
  const auto kept = kept_in(folder.path());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->servers[0].devices[0].tables[2].empty());
  EXPECT_EQ(kept->servers[0].faults.drop_percent, 12.5);
}

// Tables are kept as their runs of values that are not zero: a large, nearly empty table makes
// a small file, a full one stays well under its size as a list, and both read back unchanged.
TEST(PlantKept, TablesAreKeptAsTheirRunsAndReadBackUnchanged) {
  struct Case {
    std::string_view name;
    std::function<std::uint16_t(std::size_t)> value;
    std::size_t largest_file;  // bytes
  };
  const Case cases[] = {
      {"all zero", [](std::size_t) { return std::uint16_t{0}; }, 800},
      {"first and last address", [](std::size_t a) { return std::uint16_t(a == 0 || a == 65535 ? 9 : 0); }, 900},
      {"gaps of five and of six zeros", [](std::size_t a) { return std::uint16_t(a % 13 == 0 || a % 13 == 6 ? 1 : 0); },
       800 * 1024},
      {"every register in use", [](std::size_t a) { return std::uint16_t(a * 7919 % 65536); }, 4 * 512 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlantConfig plant = default_plant();
    DeviceConfig& device = plant.servers[0].devices[0];
    device.size = 65536;
    plant.servers[0].settings["size"] = 65536;
    for (std::size_t t = 0; t < 4; ++t) {
      std::vector<std::uint16_t> table(65536);
      for (std::size_t a = 0; a < 65536; ++a) table[a] = t < 2 ? static_cast<std::uint16_t>(c.value(a) != 0) : c.value(a);
      device.tables[t] = runs_of(table);
    }
    const std::string text = plant_store::file_text(plant);
    EXPECT_LE(text.size(), c.largest_file);
    EXPECT_EQ(parse_within_depth(text, 16), plant_json(plant)) << "the document plant_json writes";
    const PlantConfig back = plant_from_json(parse_within_depth(text, 16));
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(back.servers[0].devices[0].tables[t], device.tables[t]) << TABLES[t];
  }
}

}  // namespace
}  // namespace tolvane::plant
