// The simulator as one server of several devices, with libmodbus as the master (and hand-made
// frames where a test must prove that nothing came back): routing by unit on Modbus TCP and on
// a serial line of socat pseudo-terminals, devices switched off, broadcasts, the faults of one
// device, generators, and devices changed while a master polls.

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plant/plant_config.hpp"
#include "plant/plant_device.hpp"
#include "protocol/crc.hpp"
#include "protocol/errors.hpp"
#include "protocol/hex.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using plant::DeviceConfig;
using plant::ServerConfig;
using testing::eventually;

// A libmodbus master, closed with the object. The reply time-out is generous: only a test of
// silence would wait it out, and those prove silence another way.
class Master {
 public:
  // The slave is set before connecting, so a master made for one unit addresses it from its first
  // request. A failed connect is recorded instead of thrown, and each test asserts connected()
  // before it polls.
  Master(modbus_t* context, int slave) : context_(context) {
    modbus_set_slave(context_, slave);
    modbus_set_response_timeout(context_, 5, 0);
    connected_ = modbus_connect(context_) == 0;
  }
  // The Master owns the context it was given: it is closed and freed here, so the caller must
  // never free it as well.
  ~Master() {
    modbus_close(context_);
    modbus_free(context_);
  }
  bool connected() const { return connected_; }
  // Gives the raw context for libmodbus calls the class does not wrap, such as writes and
  // time-outs. Those calls go to whichever unit was set on the context last.
  modbus_t* operator*() { return context_; }
  // Holding registers from `address`, or an empty list with errno set.
  std::vector<int> holding(int unit, int address, int count) {
    // The unit stays set on the context afterwards, so a later raw write through operator* goes to
    // the unit read last unless the slave is set again.
    modbus_set_slave(context_, unit);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
    // libmodbus returns the number of registers read, or -1 with errno set. Any count short of the
    // one asked for yields the empty list the tests compare against.
    if (modbus_read_registers(context_, address, count, words.data()) != count) return {};
    return std::vector<int>(words.begin(), words.end());
  }

 private:
  modbus_t* context_;
  bool connected_ = false;
};

// A device of 100 addresses whose holding registers 0 and 1 say which unit it is.
DeviceConfig meter(int unit, std::vector<Json> generators = {}, bool on = true, Json faults = Json::object()) {
  DeviceConfig device;
  device.unit = unit;
  device.name = "Meter " + std::to_string(unit);
  device.size = 100;
  device.on = on;
  device.faults = merged_faults({}, faults);
  // Table index 2 holds the holding registers, read back by the tests. Unit 2 gets {201, 202},
  // unit 17 gets {1701, 1702}, which lets a reply show which device answered.
  device.tables[2] = {plant::TableRun{0, {unit * 100 + 1, unit * 100 + 2}}};
  for (const Json& generator : generators) device.generators.push_back(plant::generator_from_json(generator));
  return device;
}

// A running server of `devices`: Modbus TCP ("tcp"), RTU over TCP ("rtu-tcp") on a free
// loopback port, or a serial line ("serial") on one end of a pseudo-terminal pair.
class Server {
 public:
  // Members are built in declaration order: sim, mode_, then port_ from its free_port()
  // initializer, then pair_. port_ therefore already holds a port when the tcp branch copies it
  // into the settings. In serial mode the server opens end a of the pseudo-terminal pair and
  // masters open end b.
  Server(const std::string& mode, std::vector<DeviceConfig> devices, bool gateway = false, int max_clients = 100)
      : mode_(mode) {
    ServerConfig config;
    config.id = "main";
    if (mode == "serial") {
      pair_ = std::make_unique<testing::PtyPair>();
      // checked_sim_settings overlays these keys on the defaults, so every serial setting not
      // named here keeps its default value.
      config.settings = checked_sim_settings(sim_defaults(), {{"mode", "serial"}, {"port", pair_->a()}});
    } else {
      config.settings = checked_sim_settings(sim_defaults(), {{"mode", mode}, {"listen", "127.0.0.1"}, {"tcpPort", port_}});
    }
    config.gateway = gateway;
    config.max_clients = max_clients;
    config.devices = std::move(devices);
    sim.configure(config);
    // An empty object starts the server with the settings just configured and overrides none of
    // them.
    sim.start(Json::object());
  }
  // The destructor body runs before the members are destroyed, so the server is stopped while its
  // pseudo-terminal pair still exists.
  ~Server() { sim.stop(); }

  // A libmodbus master on the server's line.
  std::unique_ptr<Master> master(int unit = 1) {
    // In serial mode the master opens end b, the end the server is not holding.
    if (mode_ == "serial") return std::make_unique<Master>(modbus_new_rtu(pair_->b().c_str(), 9600, 'N', 8, 1), unit);
    return std::make_unique<Master>(modbus_new_tcp("127.0.0.1", port_), unit);
  }
  int port() const { return port_; }
  std::string line_end() const { return pair_->b(); }

  Simulator sim;

 private:
  const std::string mode_;
  // In serial mode a port is taken here too, but nothing uses it.
  const int port_ = testing::free_port();
  std::unique_ptr<testing::PtyPair> pair_;
};

// A Modbus TCP request: transaction `id`, `unit`, the PDU.
Bytes mbap(int id, int unit, const Bytes& pdu) {
  // MBAP header: transaction id (high, low), protocol id 0, length (high byte always 0), then the
  // unit. The length counts the unit byte plus the PDU, so the five-byte READ_FIRST gives a length
  // of 6. The length fits in one byte only for PDUs of up to 254 bytes.
  Bytes frame{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0,
              static_cast<std::uint8_t>(pdu.size() + 1), static_cast<std::uint8_t>(unit)};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

// An RTU request for `unit` with its CRC.
Bytes rtu(int unit, const Bytes& pdu) {
  Bytes frame{static_cast<std::uint8_t>(unit)};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return with_crc(frame);
}

// Function 3 from address 0 for one register. Unit n answers n*100+1, so unit 1 replies "03 02 00
// 65", since 0x65 is 101.
const Bytes READ_FIRST = {0x03, 0x00, 0x00, 0x00, 0x01};   // holding register 0
const Bytes READ_SECOND = {0x03, 0x00, 0x01, 0x00, 0x01};  // holding register 1: 102 on unit 1

// What `unit` answers to READ_FIRST: the reply's PDU as hex, or "silence". Silence is proven
// without a clock: READ_SECOND to unit 1 follows on the same connection or line, and when the
// first reply to arrive is the one to it, the request before it got none.
std::string answer_of(Server& server, const std::string& mode, int unit) {
  // 0x66 is 102, unit 1's holding register 1: the reply READ_SECOND must get.
  const Bytes second_reply = {0x03, 0x02, 0x00, 0x66};
  Bytes pdu;
  if (mode == "serial") {
    testing::RawPort line(server.line_end());
    // Both frames go out in one write, so the server receives the probe and the follow-up back to
    // back.
    Bytes both = rtu(unit, READ_FIRST);
    const Bytes second = rtu(1, READ_SECOND);
    both.insert(both.end(), second.begin(), second.end());
    line.write(both);
    // The first three bytes are the unit, the function, and either a byte count or an exception
    // code. An exception needs only two more bytes, its CRC. A normal reply needs the count plus
    // two more: for one register the count is 2, so 4 more bytes make 7 in all.
    Bytes reply = line.read(3, 5s);
    if (reply.size() < 3) return "no reply at all";
    const Bytes rest = line.read(reply[1] & 0x80 ? 2 : reply[2] + 2U, 5s);
    reply.insert(reply.end(), rest.begin(), rest.end());
    if (reply.size() < 5) return "a reply cut short";
    // Drops the unit byte and the two CRC bytes; the CRC itself is not checked here.
    pdu.assign(reply.begin() + 1, reply.end() - 2);
    if (reply[0] == 1 && pdu == second_reply) return "silence";
  } else {
    // Transaction ids 1 and 2 tell the two replies apart. header[1] is the low byte of the id of
    // whichever reply arrives first.
    const int fd = testing::connect_loopback(server.port());
    if (fd < 0) return "no connection";
    Bytes both = mbap(1, unit, READ_FIRST);
    const Bytes second = mbap(2, 1, READ_SECOND);
    both.insert(both.end(), second.begin(), second.end());
    testing::send_all(fd, both);
    const Bytes header = testing::receive_exactly(fd, 7, 5s);
    if (header.size() < 7) {
      close(fd);
      return "no reply at all";
    }
    // header[5] is the length, which counts the unit byte. A length of 5 leaves the four-byte PDU
    // 03 02 00 66.
    pdu = testing::receive_exactly(fd, header[5] - 1U, 5s);
    close(fd);
    // Only the first reply is read; the connection is closed without waiting for the second.
    if (header[1] == 2 && pdu == second_reply) return "silence";
  }
  return hexdump(pdu);
}

// Collects the text of every log entry of the given kind, in the log's own order.
std::vector<std::string> log_texts(Simulator& sim, const std::string& kind) {
  std::vector<std::string> texts;
  const Json state = sim.state(0);
  for (const Json& entry : state["log"]) {
    if (entry["kind"] == kind) texts.push_back(entry["text"].get<std::string>());
  }
  return texts;
}

// Returns a null Json when no device has the unit.
Json device_state(Simulator& sim, int unit) {
  for (const Json& device : sim.devices_state()) {
    if (device["unit"] == unit) return device;
  }
  return nullptr;
}

TEST(PlantServer, EachUnitReadsItsOwnDevice) {
  for (const std::string mode : {"tcp", "serial"}) {
    SCOPED_TRACE(mode);
    Server server(mode, {meter(1), meter(2), meter(17)});
    auto master = server.master();
    ASSERT_TRUE(master->connected());
    // One connection serves all three units: holding() switches the unit before each read.
    for (const int unit : {1, 2, 17}) {
      EXPECT_EQ(master->holding(unit, 0, 2), (std::vector<int>{unit * 100 + 1, unit * 100 + 2}))
          << "unit " << unit << ": " << modbus_strerror(errno);
    }
    // Each reply is counted just after it was sent.
    EXPECT_TRUE(eventually([&] { return server.sim.state(0)["stats"]["replies"] == 3; }))
        << "the server's counters are the totals";
    // Three devices each read once, so each device's own counter is 1, while the server's total
    // above is 3.
    const Json devices = server.sim.devices_state();
    ASSERT_EQ(devices.size(), 3U);
    for (const Json& device : devices) EXPECT_EQ(device["replies"], 1) << device.dump();
  }
}

TEST(PlantServer, UnitsNobodyAnswers) {
  struct Case {
    std::string_view name;
    std::string mode;
    bool gateway;
    std::string answer;  // for a device switched off, and for a unit no device has
  };
  // Only a Modbus TCP gateway answers: 83 0B is function 3's exception with code 0x0B, the
  // standard "gateway target device failed to respond". Every other arrangement stays silent.
  const Case cases[] = {
      {"serial line", "serial", false, "silence"},
      {"serial line of a gateway", "serial", true, "silence"},
      {"RTU over TCP", "rtu-tcp", true, "silence"},
      {"Modbus TCP gateway", "tcp", true, "83 0B"},
      {"Modbus TCP, not a gateway", "tcp", false, "silence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unit 2 exists but is switched off, and unit 5 belongs to no device. Both get the same answer
    // in every case.
    Server server(c.mode, {meter(1), meter(2, {}, false)}, c.gateway);
    // answer_of frames requests as Modbus TCP on a socket, but this server expects RTU frames over
    // TCP, so an RTU master through a converter is used instead.
    if (c.mode == "rtu-tcp") {
      // An RTU master reaches it through socat, as through a serial-to-Ethernet converter.
      testing::PtyToTcp converter(server.port());
      Master master(modbus_new_rtu(converter.pty().c_str(), 9600, 'N', 8, 1), 1);
      ASSERT_TRUE(master.connected());
      // The two reads below are expected to time out, so the wait is cut to 300 ms. It goes back
      // to 5 s before the read that must succeed.
      modbus_set_response_timeout(*master, 0, 300000);
      EXPECT_TRUE(master.holding(2, 0, 1).empty()) << "switched off";
      EXPECT_TRUE(master.holding(5, 0, 1).empty()) << "nobody";
      modbus_set_response_timeout(*master, 5, 0);
      EXPECT_EQ(master.holding(1, 0, 1), std::vector<int>{101});
      continue;
    }
    EXPECT_EQ(answer_of(server, c.mode, 2), c.answer) << "switched off";
    EXPECT_EQ(answer_of(server, c.mode, 5), c.answer) << "nobody";
    EXPECT_EQ(answer_of(server, c.mode, 1), "03 02 00 65") << "the device that is on";
    // Both probes were addressed to unit 2, yet its request counter stays 0.
    EXPECT_EQ(device_state(server.sim, 2)["requests"], 0) << "a device that is off hears nothing";
  }
}

TEST(PlantServer, ABroadcastReachesEveryDeviceThatIsOn) {
  for (const std::string mode : {"serial", "tcp"}) {
    SCOPED_TRACE(mode);
    Server server(mode, {meter(1), meter(2, {}, false), meter(17)});
    // 0x10E1 is 4321.
    const Bytes write = {0x06, 0x00, 0x07, 0x10, 0xE1};  // holding 7 = 4321
    if (mode == "serial") {
      // A master made for unit 0 sends its write as a broadcast.
      auto master = server.master(0);
      ASSERT_TRUE(master->connected());
      // A broadcast gets no reply, which libmodbus waits for all the same; the request after
      // it is answered once it has been applied.
      modbus_set_response_timeout(**master, 0, 300000);
      modbus_write_register(**master, 7, 4321);
      modbus_set_response_timeout(**master, 5, 0);
      // holding() switches the unit to 1, so this read is answered, and it is answered only after
      // the broadcast has been applied.
      EXPECT_EQ(master->holding(1, 7, 1), std::vector<int>{4321}) << modbus_strerror(errno);
    } else {
      const int fd = testing::connect_loopback(server.port());
      ASSERT_GE(fd, 0);
      Bytes both = mbap(1, 0, write);
      // The expected 11 bytes carry transaction id 2: the first reply on the connection belongs to
      // the read of unit 17, which proves transaction 1 got no reply.
      const Bytes read = mbap(2, 17, {0x03, 0x00, 0x07, 0x00, 0x01});
      both.insert(both.end(), read.begin(), read.end());
      testing::send_all(fd, both);
      EXPECT_EQ(testing::receive_exactly(fd, 11, 5s), (Bytes{0, 2, 0, 0, 0, 5, 17, 0x03, 0x02, 0x10, 0xE1}))
          << "no reply to the broadcast; the next request is answered after it";
      close(fd);
    }
    // The device read directly shows every device that is on took the broadcast, and the one that
    // is off kept 0.
    EXPECT_EQ(server.sim.read(1, "holding", 7, 1), std::vector<int>{4321});
    EXPECT_EQ(server.sim.read(17, "holding", 7, 1), std::vector<int>{4321});
    EXPECT_EQ(server.sim.read(2, "holding", 7, 1), std::vector<int>{0}) << "switched off";
    // One write entry for each device that took the broadcast. Newest first puts unit 17 ahead of
    // unit 1, so unit 1 was written first.
    const Json writes = server.sim.state(0)["writes"];
    ASSERT_EQ(writes.size(), 2U) << writes.dump();
    EXPECT_EQ(writes[0]["unit"], 17) << "newest first, each with its device";
    EXPECT_EQ(writes[1]["unit"], 1);
  }
}

// Unit 2 drops every request. Unit 17 answers every request with exception code 4, so its probe
// reads "83 04".
TEST(PlantServer, TheFaultsOfOneDevice) {
  Server server("tcp", {meter(1), meter(2, {}, true, {{"dropPercent", 100}}),
                        meter(17, {}, true, {{"exceptionPercent", 100}, {"exceptionCode", 4}})});
  EXPECT_EQ(answer_of(server, "tcp", 2), "silence") << "dropped";
  EXPECT_EQ(answer_of(server, "tcp", 17), "83 04");
  EXPECT_EQ(answer_of(server, "tcp", 1), "03 02 00 65");

  const Json dropped = device_state(server.sim, 2);
  // One request reached unit 2; the follow-up read on that connection went to unit 1.
  EXPECT_EQ(dropped["requests"], 1);
  EXPECT_EQ(dropped["dropped"], 1);
  EXPECT_EQ(dropped["replies"], 0);
  EXPECT_EQ(device_state(server.sim, 17)["exceptions"], 1);
  const Json stats = server.sim.state(0)["stats"];
  EXPECT_EQ(stats["dropped"], 1);
  EXPECT_EQ(stats["exceptions"], 1);

  // The log says whose reply is missing, and which unit each reply came from.
  ASSERT_TRUE(eventually([&] { return log_texts(server.sim, "tx").size() == 5; }));
  bool named = false;
  std::vector<int> answered;
  const Json state = server.sim.state(0);
  for (const Json& entry : state["log"]) {
    // The entry must also carry the dropping device's unit as its slave for the check to pass.
    if (entry["kind"] == "info" && entry["text"] == "Meter 2 (unit 2) did not reply (simulated fault)") {
      named = entry["slave"] == 2;
    }
    // A tx entry without a slave counts as 0, which fails the comparison below.
    if (entry["kind"] == "tx") answered.push_back(entry.value("slave", 0));
  }
  EXPECT_TRUE(named) << state["log"].dump();
  // Each connection logs its reply after sending it: the order between connections is free.
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<int>{1, 1, 1, 1, 17})) << "each probe is followed by a read of unit 1";
}

TEST(PlantServer, AReplyWaitsTheServersDelayAndTheDevicesOwn) {
  Server server("tcp", {meter(1), meter(2, {}, true, {{"delayMs", 200}})});
  // The server's delay applies to every unit; unit 2 adds its own 200 ms, for 350 ms in all.
  server.sim.set_faults({{"delayMs", 150}});
  auto master = server.master();
  ASSERT_TRUE(master->connected());
  struct Case {
    int unit;
    std::chrono::milliseconds at_least;
  };
  // Only lower bounds are checked: a slow machine can only add time.
  for (const Case c : {Case{1, 150ms}, Case{2, 350ms}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(master->holding(c.unit, 0, 1).size(), 1U) << modbus_strerror(errno);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least) << "unit " << c.unit;
  }
}

// Two reads of the same register until they differ: the generator moves with time.
bool moves(Master& master, int unit, int address) {
  // When the first read fails, false is returned without waiting.
  const std::vector<int> first = master.holding(unit, address, 1);
  return !first.empty() && eventually([&] {
    const std::vector<int> now = master.holding(unit, address, 1);
    return !now.empty() && now != first;
  });
}

// Runs holding `address` from 0 to 1000 every 500 ms. A master's write pauses it unless on_write
// says otherwise.
Json ramp(int address, const std::string& on_write = "pause") {
  return {{"kind", "ramp"}, {"table", "holding"}, {"address", address}, {"from", 0}, {"to", 1000}, {"periodMs", 500},
          {"onWrite", on_write}};
}

TEST(PlantServer, ARampMovesAndAMasterWritePausesIt) {
  // Three ramps on unit 2: register 10 pauses on a write, 20 ignores writes, and 30 only shows
  // that time passes.
  Server server("tcp", {meter(1), meter(2, {ramp(10), ramp(20, "ignore"), ramp(30)})});
  auto master = server.master();
  ASSERT_TRUE(master->connected());
  EXPECT_TRUE(moves(*master, 2, 10));
  EXPECT_TRUE(moves(*master, 2, 20));
  // meter(1) has no generators, and nothing set its register 10.
  EXPECT_EQ(master->holding(1, 10, 1), std::vector<int>{0}) << "another device's registers hold still";

  // The last holding() call left unit 1 on the context, so the raw writes need unit 2 set again.
  modbus_set_slave(**master, 2);
  ASSERT_EQ(modbus_write_register(**master, 10, 4242), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_write_register(**master, 20, 4242), 1) << modbus_strerror(errno);
  EXPECT_EQ(master->holding(2, 10, 1), std::vector<int>{4242}) << "paused at what was written";
  // Under "ignore" the ramp overwrites the 4242 that was written, so the read falls within the
  // ramp's 0 to 1000.
  const std::vector<int> ignored = master->holding(2, 20, 1);
  ASSERT_EQ(ignored.size(), 1U);
  EXPECT_LE(ignored[0], 1000) << "overwritten by the next read";
  // Register 30 moving proves time passed, so the still register 10 shows a pause and not just a
  // short wait.
  EXPECT_TRUE(moves(*master, 2, 30)) << "time passes";
  EXPECT_EQ(master->holding(2, 10, 1), std::vector<int>{4242}) << "and the paused one holds still";
  EXPECT_EQ(server.sim.read(2, "holding", 10, 1), std::vector<int>{4242}) << "as the page shows it";
  const Json generators = device_state(server.sim, 2)["generators"];
  EXPECT_EQ(generators[0], Json({{"table", "holding"}, {"address", 10}, {"kind", "ramp"}, {"paused", true}}));
  EXPECT_EQ(generators[1]["paused"], false);

  // Restarts the generator at one table and address. An address with no generator, such as holding
  // 11, throws NotFound.
  server.sim.restart_generators(2, std::pair{std::string("holding"), std::int64_t{10}});
  EXPECT_EQ(device_state(server.sim, 2)["generators"][0]["paused"], false);
  EXPECT_TRUE(moves(*master, 2, 10)) << "restarted";
  EXPECT_THROW(server.sim.restart_generators(2, std::pair{std::string("holding"), std::int64_t{11}}), NotFound);
}

TEST(PlantServer, AFollowReadsItsSource) {
  struct Case {
    std::string_view name;
    std::vector<Json> generators;
    // 0 means no write, so a written 0 cannot be tested this way.
    int written;  // to holding 50 by the master first, when not 0
    int expected;
  };
  const Json follow = {{"kind", "follow"}, {"table", "holding"}, {"address", 40}, {"gain", 2}, {"lagMs", 0},
                       {"source", {{"table", "holding"}, {"address", 50}}}};
  const Json constant = {{"kind", "constant"}, {"table", "holding"}, {"address", 50}, {"value", 7}};
  // The follow doubles its source, with no lag: a written 21 reads 42, and the constant 7 reads
  // 14. The source may be a plain register or another generator.
  const Case cases[] = {
      {"a register", {follow}, 21, 42},
      {"a generator", {follow, constant}, 0, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server("tcp", {meter(3, c.generators)});
    auto master = server.master(3);
    ASSERT_TRUE(master->connected());
    if (c.written != 0) {
      ASSERT_EQ(modbus_write_register(**master, 50, c.written), 1) << modbus_strerror(errno);
    }
    EXPECT_TRUE(eventually([&] { return master->holding(3, 40, 1) == std::vector<int>{c.expected}; }))
        << "reads " << ::testing::PrintToString(master->holding(3, 40, 1));
  }
}

TEST(PlantServer, DevicesChangeWhileAMasterPolls) {
  Server server("tcp", {meter(1)});
  std::atomic<bool> done{false};
  std::atomic<int> good{0};
  std::atomic<int> failed{0};
  // The poller has its own connection and counts each read of unit 1 as right or wrong.
  std::thread poller([&] {
    auto master = server.master();
    if (!master->connected()) {
      ++failed;
      return;
    }
    while (!done) {
      // Each renamed unit 1 keeps meter(1)'s tables, so 101, 102 stays right while the device is
      // replaced.
      const bool right = master->holding(1, 0, 2) == std::vector<int>{101, 102};
      ++(right ? good : failed);
    }
  });
  // Units 2 to 60 are added, 59 in all. Each multiple of 3 removes the unit before it (2, 5, ...,
  // 59), 20 removals. Unit 1 is replaced on every pass, which leaves 1 + 59 - 20 = 40 devices.
  for (int unit = 2; unit <= 60; ++unit) {
    server.sim.put_device(meter(unit), true);
    DeviceConfig renamed = meter(1, {ramp(10)});
    renamed.name = "Meter one, take " + std::to_string(unit);
    server.sim.put_device(renamed, false);
    if (unit % 3 == 0) server.sim.remove_device(unit - 1);
  }
  // The changes may end before the poller has done much: this waits for 50 right reads before
  // stopping it.
  EXPECT_TRUE(eventually([&] { return good >= 50; }));
  done = true;
  // Joined before the checks, so the counters are final.
  poller.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(server.sim.devices_state().size(), 40U) << "60 units, every third one's neighbour removed";
  EXPECT_EQ(device_state(server.sim, 1)["name"], "Meter one, take 60");
  auto master = server.master();
  ASSERT_TRUE(master->connected());
  // Unit 60 stays, since its own pass removed unit 59.
  EXPECT_EQ(master->holding(60, 0, 2), (std::vector<int>{6001, 6002}));
  EXPECT_TRUE(master->holding(59, 0, 1).empty()) << "removed";
}

// Waits up to `limit` for the peer to close the connection: true when it did.
bool closed_by_peer(int fd, std::chrono::seconds limit) {
  // With the receive time-out set, recv returns 0 only on an orderly close by the peer. A time-out
  // gives -1 and a byte gives 1, both false.
  timeval wait{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  return recv(fd, &byte, 1, 0) == 0;
}

TEST(PlantServer, MaxClientsIsHonoured) {
  Server server("tcp", {meter(1)}, false, 2);
  const Bytes request = mbap(1, 1, READ_FIRST);
  // Transaction 1, length 5, unit 1, then the reply 03 02 00 65, which is 101.
  const Bytes reply = {0, 1, 0, 0, 0, 5, 1, 0x03, 0x02, 0x00, 0x65};
  const int talking = testing::connect_loopback(server.port());
  ASSERT_GE(talking, 0);
  // This connection speaks first, so the silent one is the one quiet longest when the limit is
  // passed.
  testing::send_all(talking, request);
  ASSERT_EQ(testing::receive_exactly(talking, reply.size(), 5s), reply);
  const int silent = testing::connect_loopback(server.port());
  ASSERT_GE(silent, 0);
  // The third connection goes past the limit of 2, so the server closes the connection silent
  // longest.
  const int third = testing::connect_loopback(server.port());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(closed_by_peer(silent, 20s)) << "the silent one made room";
  // Both the talking connection and the newcomer must still get replies.
  for (const int fd : {talking, third}) {
    testing::send_all(fd, request);
    EXPECT_EQ(testing::receive_exactly(fd, reply.size(), 5s), reply) << "still served";
  }
  EXPECT_TRUE(eventually([&] {
    const auto infos = log_texts(server.sim, "info");
    return std::find(infos.begin(), infos.end(),
                     "2 clients are connected, the most served at once: each new connection now closes the one "
                     "that has been silent longest.") != infos.end();
  })) << ::testing::PrintToString(log_texts(server.sim, "info"));
  for (const int fd : {talking, silent, third}) close(fd);
}

TEST(PlantServer, ConfigureRefusesWhatWouldHarmTheServer) {
  // Builds a valid two-meter config, then applies one change so that each case breaks exactly one
  // rule.
  const auto with = [](std::function<void(ServerConfig&)> change) {
    ServerConfig config;
    config.id = "main";
    config.devices = {meter(1), meter(2)};
    change(config);
    return config;
  };
  const Json follow_30 = {{"kind", "follow"}, {"table", "holding"}, {"address", 20}, {"lagMs", 0},
                          {"source", {{"table", "holding"}, {"address", 30}}}};
  const Json follow_20 = {{"kind", "follow"}, {"table", "holding"}, {"address", 30}, {"lagMs", 0},
                          {"source", {{"table", "holding"}, {"address", 20}}}};
  // An f32 at holding 10 spans registers 10 and 11, which collides with a ramp at 11.
  const Json f32 = {{"kind", "constant"}, {"table", "holding"}, {"address", 10}, {"value", 1}, {"format", "f32"}};
  struct Case {
    std::string_view name;
    ServerConfig config;
    std::string error;
  };
  const Case cases[] = {
      {"no device", with([](auto& c) { c.devices.clear(); }), "A server keeps at least one device."},
      {"unit 0", with([](auto& c) { c.devices[1].unit = 0; }), "Server 'main', unit 0: the slave ID must be between 1 and 247."},
      {"two of a unit", with([](auto& c) { c.devices[1].unit = 1; }), "Server 'main' has two devices with unit 1."},
      {"size", with([](auto& c) { c.devices[0].size = 70000; }), "Server 'main', unit 1: each table holds 1 to 65536 addresses."},
      {"values past the end", with([](auto& c) { c.devices[0].tables[3] = {{98, {1, 2, 3}}}; }),
       "Server 'main', unit 1, inputs 98: the values run past the end of the table (100 addresses)."},
      {"generator past the end", with([&](auto& c) { c.devices[0] = meter(1, {ramp(99)}); c.devices[0].generators[0].format = "u32"; }),
       "Server 'main', unit 1, holding 99: the generator runs past the end of the table (100 addresses)."},
      {"generator refused", with([&](auto& c) { c.devices[0] = meter(1, {ramp(10)}); std::get<plant::Ramp>(c.devices[0].generators[0].shape).period_ms = -5; }),
       "Server 'main', unit 1, holding 10: 'periodMs' must be a number above 0, not -5."},
      {"sharing", with([&](auto& c) { c.devices[1] = meter(2, {f32, ramp(11)}); }),
       "Server 'main', unit 2: the generators at holding 10 and holding 11 share holding 11."},
      {"follow loop", with([&](auto& c) { c.devices[1] = meter(2, {follow_30, follow_20}); }),
       "Server 'main', unit 2: the follow at holding 20 follows itself (holding 20 -> holding 30 -> holding 20)."},
      {"source past the end",
       with([&](auto& c) { Json far = follow_30; far["source"]["address"] = 100; c.devices[1] = meter(2, {far}); }),
       "Server 'main', unit 2, holding 20: the follow's source holding 100 is past the end of the table (100 addresses)."},
      {"max clients", with([](auto& c) { c.max_clients = 0; }), "maxClients must be between 1 and 10000."},
  };
  // A first-device value and one device stand before any case. Both must survive each refusal,
  // showing a refused configure changes nothing.
  Simulator sim;
  sim.write("holding", 3, {33});
  for (const Case& c : cases) {
    try {
      sim.configure(c.config);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const BadInput& error) {
      EXPECT_EQ(std::string(error.what()), c.error) << c.name;
    }
    EXPECT_EQ(sim.read("holding", 3, 1), std::vector<int>{33}) << c.name << ": nothing changed";
    EXPECT_EQ(sim.devices_state().size(), 1U) << c.name;
  }
}

// Checks that a configured server comes back whole from config() and from state().
TEST(PlantServer, WhatIsConfiguredComesBackFromConfig) {
  ServerConfig config;
  config.id = "line2";
  config.settings = checked_sim_settings(sim_defaults(), {{"mode", "tcp"}, {"tcpPort", 1502}});
  config.gateway = true;
  config.max_clients = 7;
  config.faults.delay_ms = 30;
  DeviceConfig second = meter(9, {ramp(10)}, false, {{"dropPercent", 12.5}});
  second.map = "pump";
  second.tables[0] = {{3, {1, 0, 1}}};
  config.devices = {meter(4), second};
  Simulator sim;
  sim.configure(config);
  const ServerConfig back = sim.config();
  EXPECT_EQ(back.id, "");
  EXPECT_EQ(back.settings["tcpPort"], 1502);
  // The line's unit and size come from the first device, meter(4) with 100 addresses.
  EXPECT_EQ(back.settings["unit"], 4) << "the first device's unit";
  EXPECT_EQ(back.settings["size"], 100);
  EXPECT_TRUE(back.gateway);
  EXPECT_EQ(back.max_clients, 7);
  EXPECT_EQ(back.faults.delay_ms, 30);
  ASSERT_EQ(back.devices.size(), 2U);
  const DeviceConfig& device = back.devices[1];
  EXPECT_EQ(device.unit, 9);
  EXPECT_EQ(device.name, "Meter 9");
  EXPECT_FALSE(device.on);
  EXPECT_EQ(device.map, "pump");
  EXPECT_EQ(device.faults.drop_percent, 12.5);
  ASSERT_EQ(device.generators.size(), 1U);
  EXPECT_EQ(plant::generator_json(device.generators[0]), plant::generator_json(second.generators[0]));
  EXPECT_EQ(device.tables[0], second.tables[0]);
  EXPECT_EQ(device.tables[2], second.tables[2]);

  const Json state = sim.state(0);
  EXPECT_EQ(state["settings"]["gateway"], true);
  EXPECT_EQ(state["settings"]["maxClients"], 7);
  EXPECT_EQ(state["devices"].size(), 2U);
  // 401 is meter(4)'s holding register 0: a read without a unit acts on the first device.
  EXPECT_EQ(sim.read("holding", 0, 1), std::vector<int>{401}) << "the routes of one device act on the first";
  // No device has unit 5.
  EXPECT_THROW(sim.read(5, "holding", 0, 1), NotFound);
}

// Every change a plant keeps reaches its hook, a master's write included, with no lock of the
// simulator's held (the hook reads the server back, as the plant's saver does).
TEST(PlantServer, ChangesReachThePlantsHook) {
  Server server("tcp", {meter(1), meter(2)});
  std::atomic<int> heard{0};
  // The hook reads the config back, so it would block if a lock of the simulator were held when it
  // runs. heard is atomic because the hook may run on another thread.
  server.sim.on_change([&] {
    server.sim.config();
    ++heard;
  });
  auto master = server.master(2);
  ASSERT_TRUE(master->connected());
  struct Case {
    std::string_view name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a master's write", [&] { ASSERT_EQ(modbus_write_register(**master, 5, 55), 1) << modbus_strerror(errno); }},
      {"the page's write", [&] { server.sim.write(2, "holding", 5, {56}); }},
      {"a table from CSV", [&] { server.sim.set_table(2, "coils", {{0, {1, 1}}}); }},
      {"faults", [&] { server.sim.set_faults({{"delayMs", 1}}); }},
      {"a device put", [&] { server.sim.put_device(meter(3), false); }},
      {"a device removed", [&] { server.sim.remove_device(3); }},
      {"the line", [&] { server.sim.set_line({{"size", 200}}, true, 50); }},
      {"the whole server", [&] { server.sim.configure(server.sim.config()); }},
  };
  for (const Case& c : cases) {
    const int before = heard;
    c.change();
    // The hook may run after the change returns, so each case waits for the count to rise past its
    // earlier value.
    EXPECT_TRUE(eventually([&] { return heard > before; })) << c.name;
  }
  // The page's 56 was written after the master's 55.
  EXPECT_EQ(server.sim.read(2, "holding", 5, 1), std::vector<int>{56});
  // Only coils 0 and 1 were set, so coil 2 reads 0.
  EXPECT_EQ(server.sim.read(2, "coils", 0, 3), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(server.sim.size(), 200U) << "the line's size is the first device's";
  EXPECT_EQ(server.sim.state(0)["status"], "stopped") << "a whole new config stops the server";
}

}  // namespace
}  // namespace tolvane
