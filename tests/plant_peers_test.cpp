// The plant as engineers meet it: servers side by side - a Modbus TCP gateway on a loopback
// port and an RTU line on a socat pseudo-terminal pair, each holding units 1, 2 and 17 - read
// by independent masters: mbpoll, run as the command an engineer types, and libmodbus.

#include "plant/plant.hpp"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plant/generator.hpp"
#include "plant/plant_config.hpp"
#include "protocol/errors.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"
#include "support/subprocess.hpp"

namespace tolvane::plant {
namespace {

using namespace std::chrono_literals;

using tolvane::testing::eventually;

constexpr int UNITS[] = {1, 2, 17};
constexpr std::size_t HOLDING = 2;  // in TABLES
constexpr int RAMP_ADDRESS = 100;
constexpr double RAMP_FROM = 100;
constexpr double RAMP_TO = 900;

// What holding 0..3 of `unit` on the server numbered `server` hold: different on every device
// of the plant, so that a reply from the wrong one shows.
std::vector<int> values_of(int server, int unit) {
  const int base = (server + 1) * 1000 + unit * 10;
  return {base, base + 1, base + 2, base + 3};
}

DeviceConfig device(int server, int unit) {
  DeviceConfig d;
  d.unit = unit;
  d.name = "Meter " + std::to_string(unit);
  d.size = 200;
  d.tables[HOLDING] = {TableRun{0, values_of(server, unit)}};
  if (unit == 17) {
    // A sawtooth that climbs 800 counts in 5 s: two reads a moment apart see it move.
    d.generators.push_back(generator_from_json({{"kind", "ramp"},
                                                {"table", "holding"},
                                                {"address", RAMP_ADDRESS},
                                                {"from", RAMP_FROM},
                                                {"to", RAMP_TO},
                                                {"periodMs", 5000}}));
  }
  return d;
}

// A server with units 1, 2 and 17 on the line `line` (the simulator's settings).
ServerConfig server(const std::string& id, int index, const Json& line, bool gateway) {
  ServerConfig s;
  s.id = id;
  for (const int unit : UNITS) s.devices.push_back(device(index, unit));
  Json raw = line;
  raw["unit"] = s.devices[0].unit;
  raw["size"] = s.devices[0].size;
  s.settings = checked_sim_settings(sim_defaults(), raw);
  s.gateway = gateway;
  return s;
}

Json tcp_line(int port) { return {{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port}}; }
Json serial_line(const std::string& path) {
  return {{"mode", "serial"}, {"port", path}, {"baud", 9600}, {"parity", "N"}, {"stopBits", 1}};
}

// How long a master waits for a reply: generous where one is due (a busy machine may be slow
// to give it), short where silence is the answer (a late reply is not one).
constexpr auto ANSWER_WAIT = 3s;
constexpr auto SILENCE_WAIT = 500ms;

// A libmodbus master, closed with the object.
class Master {
 public:
  Master(modbus_t* context, int slave, std::chrono::milliseconds wait) : context_(context) {
    modbus_set_slave(context_, slave);
    modbus_set_response_timeout(context_, static_cast<std::uint32_t>(wait.count() / 1000),
                                static_cast<std::uint32_t>(wait.count() % 1000 * 1000));
    connected_ = modbus_connect(context_) == 0;
  }
  ~Master() {
    modbus_close(context_);
    modbus_free(context_);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  bool connected() const { return connected_; }
  modbus_t* operator*() { return context_; }

  // Holding `count` registers from `address`, or the errno of the failure.
  struct Read {
    std::vector<int> values;
    int error = 0;
  };
  Read holding(int address, int count) {
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
    Read read;
    if (modbus_read_registers(context_, address, count, words.data()) == count) {
      read.values.assign(words.begin(), words.end());
    } else {
      read.error = errno;
    }
    return read;
  }

 private:
  modbus_t* context_;
  bool connected_ = false;
};

// mbpoll's full path, or "" when it is not installed.
std::string mbpoll_path() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const auto candidate = std::filesystem::path(folder) / "mbpoll";
    if (!folder.empty() && std::filesystem::exists(candidate)) return candidate.string();
  }
  return "";
}

// One run of mbpoll: its exit status, everything it printed, and the values it listed by
// reference ("[n]: <value>").
struct Polled {
  std::optional<int> exit;
  std::string output;
  std::map<int, int> values;
};

Polled mbpoll(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {mbpoll_path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tolvane::testing::Subprocess child(argv);
  Polled polled;
  polled.exit = child.wait_for_exit(30s);
  polled.output = child.output();
  std::istringstream lines(polled.output);
  std::string line;
  while (std::getline(lines, line)) {
    int reference = 0;
    int value = 0;
    if (std::sscanf(line.c_str(), "[%d]: %d", &reference, &value) == 2) polled.values[reference] = value;
  }
  return polled;
}

// The values of references `first`, `first` + 1, ... in order, as far as mbpoll listed them.
std::vector<int> listed(const Polled& polled, int first, int count) {
  std::vector<int> values;
  for (int r = first; r < first + count; ++r) {
    if (const auto at = polled.values.find(r); at != polled.values.end()) values.push_back(at->second);
  }
  return values;
}

// How a master reaches one of the plant's servers.
struct Line {
  std::string id;
  int index = 0;       // the server's place in the plant, for values_of
  bool tcp = true;
  int port = 0;        // Modbus TCP
  std::string path;    // the master's end of the serial line

  // mbpoll's arguments for one read of holding registers of `unit`; `range` holds mbpoll's own
  // options for where and how many (-r, -c, and -0 for 0-based references).
  std::vector<std::string> mbpoll_args(int unit, std::vector<std::string> range,
                                       std::chrono::seconds wait = ANSWER_WAIT) const {
    std::vector<std::string> args;
    if (tcp) {
      args = {"-m", "tcp", "-p", std::to_string(port)};
    } else {
      args = {"-m", "rtu", "-b", "9600", "-P", "none", "-d", "8", "-s", "1"};
    }
    args.insert(args.end(), {"-a", std::to_string(unit), "-1", "-o", std::to_string(wait.count())});
    args.insert(args.end(), range.begin(), range.end());
    args.push_back(tcp ? "127.0.0.1" : path);
    return args;
  }
  std::unique_ptr<Master> libmodbus(int unit, std::chrono::milliseconds wait = ANSWER_WAIT) const {
    return std::make_unique<Master>(
        tcp ? modbus_new_tcp("127.0.0.1", port) : modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1), unit, wait);
  }
};

constexpr const char* NO_MBPOLL = "mbpoll is not installed (scripts/packages.sh installs it for the tests)";

// A plant of two servers started side by side: "gateway" (Modbus TCP, a gateway) and "line"
// (RTU on one end of a pseudo-terminal pair; masters use the other end).
class PlantOnTwoLines : public ::testing::Test {
 protected:
  PlantOnTwoLines() {
    PlantConfig config;
    config.servers.push_back(server("gateway", 0, tcp_line(port_), true));
    config.servers.push_back(server("line", 1, serial_line(pair_.a()), false));
    plant_.replace(config);
    for (const auto& outcome : plant_.start(std::nullopt)) {
      EXPECT_EQ(outcome.status, "running") << outcome.id << ": " << outcome.error;
    }
  }
  ~PlantOnTwoLines() override { plant_.stop(std::nullopt); }

  std::vector<Line> lines() const {
    return {Line{"gateway", 0, true, port_, ""}, Line{"line", 1, false, 0, pair_.b()}};
  }
  Line line_named(const std::string& id) const { return id == "gateway" ? lines()[0] : lines()[1]; }
  void switch_on(const std::string& id, int unit, bool on) {
    DeviceConfig d = plant_.server(id)->device_config(unit);
    d.on = on;
    plant_.server(id)->put_device(d, false);
  }

  const int port_ = tolvane::testing::free_port();
  tolvane::testing::PtyPair pair_;
  Plant plant_{std::make_shared<Simulator>()};
};

TEST_F(PlantOnTwoLines, EveryUnitAnswersWithItsOwnValuesToMbpollAndLibmodbus) {
  if (mbpoll_path().empty()) GTEST_SKIP() << NO_MBPOLL;
  for (const Line& line : lines()) {
    for (const int unit : UNITS) {
      SCOPED_TRACE(line.id + ", unit " + std::to_string(unit));
      const Polled polled = mbpoll(line.mbpoll_args(unit, {"-r", "1", "-c", "4"}));
      EXPECT_EQ(polled.exit, 0) << polled.output;
      EXPECT_EQ(listed(polled, 1, 4), values_of(line.index, unit)) << polled.output;

      const auto master = line.libmodbus(unit);
      ASSERT_TRUE(master->connected());
      const Master::Read read = master->holding(0, 4);
      EXPECT_EQ(read.error, 0) << modbus_strerror(read.error);
      EXPECT_EQ(read.values, values_of(line.index, unit));
    }
  }
}

// Both servers serve their masters at the same time: a libmodbus master on each line, on
// threads of their own, going round the units; every reply is from the unit asked.
TEST_F(PlantOnTwoLines, BothServersAnswerTheirMastersAtOnce) {
  constexpr int ROUNDS = 30;
  std::vector<std::string> faults(lines().size());
  std::vector<std::thread> masters;
  for (std::size_t i = 0; i < lines().size(); ++i) {
    masters.emplace_back([this, i, &faults] {
      const Line line = lines()[i];
      const auto master = line.libmodbus(1);
      if (!master->connected()) {
        faults[i] = "could not connect";
        return;
      }
      for (int round = 0; round < ROUNDS && faults[i].empty(); ++round) {
        const int unit = UNITS[round % 3];
        modbus_set_slave(**master, unit);
        const Master::Read read = master->holding(0, 4);
        if (read.values != values_of(line.index, unit)) {
          faults[i] = "round " + std::to_string(round) + ", unit " + std::to_string(unit) + ": " +
                      (read.error != 0 ? modbus_strerror(read.error) : ::testing::PrintToString(read.values));
        }
      }
    });
  }
  for (auto& master : masters) master.join();
  for (std::size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "") << lines()[i].id;
}

// A unit switched off while its server runs is silent on the RTU line and answered for by the
// gateway with exception 0x0B (as a unit that is not there at all); its neighbours answer on,
// and switched on again it answers as before.
TEST_F(PlantOnTwoLines, ASwitchedOffUnitIsSilentOnTheLineAndAGatewayExceptionOnTcp) {
  if (mbpoll_path().empty()) GTEST_SKIP() << NO_MBPOLL;
  struct Case {
    std::string id;
    int error;                // libmodbus's errno for a read of the unit that is off
    std::string mbpoll_says;  // what mbpoll prints for it
  };
  const Case cases[] = {
      {"gateway", EMBXGTAR, "Target device failed to respond"},
      {"line", ETIMEDOUT, "Connection timed out"},
  };
  for (const Case& c : cases) switch_on(c.id, 2, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Line line = line_named(c.id);
    const Polled polled = mbpoll(line.mbpoll_args(2, {"-r", "1", "-c", "4"}, 1s));
    EXPECT_NE(polled.exit, 0) << polled.output;
    EXPECT_TRUE(polled.values.empty()) << polled.output;
    EXPECT_NE(polled.output.find(c.mbpoll_says), std::string::npos) << polled.output;

    for (const int unit : UNITS) {
      const auto master = line.libmodbus(unit, unit == 2 ? SILENCE_WAIT : ANSWER_WAIT);
      ASSERT_TRUE(master->connected());
      const Master::Read read = master->holding(0, 4);
      if (unit == 2) {
        EXPECT_EQ(read.error, c.error) << modbus_strerror(read.error);
      } else {
        EXPECT_EQ(read.values, values_of(line.index, unit)) << "unit " << unit << " answers on";
      }
    }
    if (line.tcp) {
      const Master::Read absent = line.libmodbus(5)->holding(0, 1);
      EXPECT_EQ(absent.error, EMBXGTAR) << "a unit that is not there at all: " << modbus_strerror(absent.error);
    }
  }

  for (const Case& c : cases) switch_on(c.id, 2, true);
  for (const Line& line : lines()) {
    SCOPED_TRACE(line.id + ", switched on again");
    const Polled polled = mbpoll(line.mbpoll_args(2, {"-r", "1", "-c", "4"}));
    EXPECT_EQ(listed(polled, 1, 4), values_of(line.index, 2)) << polled.output;
  }
}

// Without the gateway option a Modbus TCP server is as silent as a serial line for a unit it
// does not answer.
TEST_F(PlantOnTwoLines, ATcpServerThatIsNoGatewayIsSilentForAUnitThatIsOff) {
  switch_on("gateway", 2, false);
  plant_.server("gateway")->set_line(Json::object(), false, static_cast<int>(DEFAULT_MAX_CLIENTS));
  const Line line = line_named("gateway");
  const Master::Read off = line.libmodbus(2, SILENCE_WAIT)->holding(0, 1);
  EXPECT_EQ(off.error, ETIMEDOUT) << modbus_strerror(off.error);
  const Master::Read absent = line.libmodbus(5, SILENCE_WAIT)->holding(0, 1);
  EXPECT_EQ(absent.error, ETIMEDOUT) << modbus_strerror(absent.error);
  EXPECT_EQ(line.libmodbus(17)->holding(0, 4).values, values_of(0, 17)) << "the others answer";
}

// A write to unit 0 from libmodbus reaches every device of that server that is on - not the
// one that is off, nor the devices of the other server.
TEST_F(PlantOnTwoLines, ABroadcastWriteReachesEveryDeviceThatIsOn) {
  constexpr int ADDRESS = 40;
  for (const Line& line : lines()) switch_on(line.id, 2, false);
  for (const Line& line : lines()) {
    SCOPED_TRACE(line.id);
    const int value = 4321 + line.index;
    {
      const auto master = line.libmodbus(0, SILENCE_WAIT);
      ASSERT_TRUE(master->connected());
      modbus_write_register(**master, ADDRESS, value);  // a broadcast: no reply to wait for
    }
    const auto server = plant_.server(line.id);
    // Devices take a broadcast in the plant's order, unit 17 last: once it has the value, the
    // others have had their chance.
    EXPECT_TRUE(eventually([&] { return server->read(17, "holding", ADDRESS, 1) == std::vector<int>{value}; }));
    EXPECT_EQ(server->read(1, "holding", ADDRESS, 1), std::vector<int>{value});
    EXPECT_EQ(server->read(2, "holding", ADDRESS, 1), std::vector<int>{0}) << "unit 2 is off";
    EXPECT_EQ(line.libmodbus(1)->holding(ADDRESS, 1).values, std::vector<int>{value}) << "read back by a master";
    for (const Line& other : lines()) {
      if (other.id == line.id) continue;
      for (const int unit : UNITS) {
        EXPECT_NE(plant_.server(other.id)->read(unit, "holding", ADDRESS, 1), std::vector<int>{value})
            << other.id << " unit " << unit << " is on another line";
      }
    }
  }
}

// A ramp read twice by mbpoll (0-based addressing this time) has moved between the reads and
// stays within its bounds on both.
TEST_F(PlantOnTwoLines, ARampReadByMbpollMovesWithinItsBounds) {
  if (mbpoll_path().empty()) GTEST_SKIP() << NO_MBPOLL;
  for (const Line& line : lines()) {
    SCOPED_TRACE(line.id);
    const auto ramp = [&] {
      const Polled polled = mbpoll(line.mbpoll_args(17, {"-0", "-r", std::to_string(RAMP_ADDRESS), "-c", "1"}));
      EXPECT_EQ(polled.exit, 0) << polled.output;
      const std::vector<int> values = listed(polled, RAMP_ADDRESS, 1);
      EXPECT_EQ(values.size(), 1U) << polled.output;
      const int value = values.empty() ? -1 : values[0];
      EXPECT_GE(value, RAMP_FROM) << polled.output;
      EXPECT_LE(value, RAMP_TO) << polled.output;
      return value;
    };
    const int first = ramp();
    // Two runs of mbpoll are milliseconds apart: a count or more on a quick machine. A busy
    // one may read the same count twice; a later read must still see it move.
    int second = first;
    EXPECT_TRUE(eventually([&] { return (second = ramp()) != first; }, 30s)) << "stuck at " << first;
  }
}

// Two servers started together, one whose port cannot be opened: it fails with its message
// and hint while the other answers; once its port is free it starts on its own.
TEST(PlantPeers, OneServerFailingToOpenLeavesTheOtherAnswering) {
  if (mbpoll_path().empty()) GTEST_SKIP() << NO_MBPOLL;
  auto taken = std::make_unique<tolvane::testing::LoopbackPeer>([](int) {});
  const int taken_port = taken->port();
  tolvane::testing::PtyPair gone;
  gone.stop();
  struct Case {
    std::string name;
    Json line;
    std::string error;
    std::string hint;
    std::function<void()> free;
    Line spare;  // how a master reaches it once it runs
  };
  const Case cases[] = {
      {"its TCP port taken", tcp_line(taken_port), "Port " + std::to_string(taken_port) + " is already in use on this PC.",
       "Another program is listening there. Pick another port.", [&] { taken.reset(); },
       Line{"spare", 1, true, taken_port, ""}},
      {"its pseudo-terminal missing", serial_line(gone.a()), gone.a() + " is not there.",
       "The adapter may have been unplugged, or Windows gave it a different COM number. Refresh the port list.",
       [&] { gone.start(); }, Line{"spare", 1, false, 0, gone.b()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = tolvane::testing::free_port();
    Plant plant(std::make_shared<Simulator>());
    plant.replace(PlantConfig{{server("gateway", 0, tcp_line(port), true), server("spare", 1, c.line, false)}});
    const std::vector<ServerOutcome> outcomes = plant.start(std::nullopt);
    ASSERT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(outcomes[0].id, "gateway");
    EXPECT_EQ(outcomes[0].status, "running") << outcomes[0].error;
    EXPECT_EQ(outcomes[1].id, "spare");
    EXPECT_EQ(outcomes[1].status, "failed");
    EXPECT_EQ(outcomes[1].error, c.error);
    EXPECT_EQ(outcomes[1].hint, c.hint);
    const Json state = plant.state();
    EXPECT_EQ(state[1]["status"], "failed");
    EXPECT_EQ(state[1]["error"], c.error);
    EXPECT_EQ(state[0]["status"], "running");

    const Line gateway{"gateway", 0, true, port, ""};
    const Polled polled = mbpoll(gateway.mbpoll_args(17, {"-r", "1", "-c", "4"}));
    EXPECT_EQ(listed(polled, 1, 4), values_of(0, 17)) << polled.output;
    EXPECT_EQ(gateway.libmodbus(2)->holding(0, 4).values, values_of(0, 2));

    try {
      plant.start("spare");
      ADD_FAILURE() << "started on a port it cannot have";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.hint(), c.hint);
    }
    c.free();
    const std::vector<ServerOutcome> again = plant.start("spare");
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].status, "running") << again[0].error;
    EXPECT_EQ(plant.state()[1]["status"], "running");
    EXPECT_EQ(c.spare.libmodbus(17)->holding(0, 4).values, values_of(1, 17)) << "the mended one answers";
    EXPECT_EQ(gateway.libmodbus(1)->holding(0, 4).values, values_of(0, 1)) << "the gateway answers on";
    plant.stop(std::nullopt);
  }
}

long process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// A serial server taken out of the plant while it serves leaves no thread of its own behind:
// its run is over when remove_server() returns, so nothing of it meets a server that is gone.
// A serial line that goes away while its server runs (the adapter pulled out) fails that
// server, as a start that cannot open the port does, until it is started or stopped again.
TEST(PlantPeers, ALineLostWhileRunningFailsItsServer) {
  tolvane::testing::PtyPair pair;
  Plant plant(std::make_shared<Simulator>());
  plant.put_server(server("line", 1, serial_line(pair.a()), false));
  plant.start("line");
  const auto status = [&] { return plant.summary()[1]["status"].get<std::string>(); };
  EXPECT_EQ(status(), "running");
  pair.stop();
  EXPECT_TRUE(eventually([&] { return status() != "running"; })) << status();
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(plant.state()[1]["status"], "failed");
  EXPECT_TRUE(plant.state()[1]["error"].get<std::string>().starts_with("Could not read from " + pair.a()))
      << plant.state()[1]["error"];
  EXPECT_EQ(plant.summary()[0]["status"], "stopped") << "the other server is untouched";
  plant.stop("line");
  EXPECT_EQ(status(), "stopped");
}

TEST(PlantPeers, ARemovedSerialServerLeavesNoThreadBehind) {
  tolvane::testing::PtyPair pair;
  Plant plant(std::make_shared<Simulator>());
  const auto serve_and_remove = [&] {
    plant.put_server(server("line", 1, serial_line(pair.a()), false));
    plant.start("line");
    EXPECT_EQ((Line{"line", 1, false, 0, pair.b()}.libmodbus(1)->holding(0, 4).values), values_of(1, 1));
    plant.remove_server("line");
  };
  // Once first: a runtime may start threads of its own with the first thread a program makes
  // (ThreadSanitizer does), and those are not the server's.
  serve_and_remove();
  const long before = process_threads();
  serve_and_remove();
  EXPECT_EQ(process_threads(), before);
}

}  // namespace
}  // namespace tolvane::plant
