// The slave simulator with libmodbus as the master on the other end, over Modbus TCP, RTU
// over TCP and RTU on a socat pseudo-terminal pair.

#include "simulator.hpp"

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
#include <limits>
#include <optional>
#include <thread>

#include "protocol/crc.hpp"
#include "protocol/errors.hpp"
#include "sim_store.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::free_port;

// A libmodbus master, closed with the object.
class Master {
 public:
  // Sets the unit before connecting and a response timeout of 0 s plus 500000 µs, so a dropped or
  // unanswered request fails after half a second. connected_ records whether modbus_connect
  // succeeded, and each test asserts it before any exchange.
  explicit Master(modbus_t* context, int slave) : context_(context) {
    modbus_set_slave(context_, slave);
    modbus_set_response_timeout(context_, 0, 500000);
    connected_ = modbus_connect(context_) == 0;
  }
  // Owns the context: it is closed and freed even when connecting failed, so each Master must be
  // given a fresh modbus_new_* context that nothing else frees.
  ~Master() {
    modbus_close(context_);
    modbus_free(context_);
  }
  bool connected() const { return connected_; }
  // Hands out the raw context for libmodbus calls and modbus_set_slave; the Master keeps
  // ownership.
  modbus_t* operator*() { return context_; }

 private:
  modbus_t* context_;
  bool connected_ = false;
};

class Simulated : public ::testing::Test {
 protected:
  Simulated() {
    // Stops any run an earlier test left and resets every fault before starting, so the new run
    // never serves a request with a leftover delay, drop or exception. clear() comes after start
    // because a restart keeps the table contents when the size stays the same.
    simulator().stop();
    simulator().set_faults({{"delayMs", 0}, {"dropPercent", 0}, {"exceptionPercent", 0}, {"exceptionCode", 6},
                            {"anyUnit", false}});
    simulator().start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port_}, {"unit", 1}, {"size", 1000}});
    simulator().clear();
  }
  ~Simulated() override { simulator().stop(); }

  // state(0) asks for the log from its beginning; only the request counters under stats are kept.
  Json stats() { return simulator().state(0)["stats"]; }

  // Initialised before the constructor body runs, so start() already sees the chosen port.
  const int port_ = free_port();
};

// Reads, writes and refusals that every framing must carry the same way.
void converse(modbus_t* master) {
  // Seeds all four tables through the page-side write(). The -1 in inputs is stored as a 16-bit
  // register, so it reads back as 65535 over the wire.
  simulator().write("holding", 0, {11, 22, 33});
  simulator().write("inputs", 5, {-1});
  simulator().write("discrete", 0, {1, 0, 1});
  simulator().write("coils", 0, {0, 1});

  std::uint16_t registers[3] = {};
  // An ASSERT inside a void helper only returns from converse; the calling test is still marked
  // failed.
  ASSERT_EQ(modbus_read_registers(master, 0, 3, registers), 3) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<int>(registers, registers + 3), (std::vector<int>{11, 22, 33}));
  ASSERT_EQ(modbus_read_input_registers(master, 5, 1, registers), 1);
  EXPECT_EQ(registers[0], 65535);
  std::uint8_t bits[3] = {};
  ASSERT_EQ(modbus_read_input_bits(master, 0, 3, bits), 3);
  EXPECT_EQ(std::vector<int>(bits, bits + 3), (std::vector<int>{1, 0, 1}));
  ASSERT_EQ(modbus_read_bits(master, 0, 2, bits), 2);
  EXPECT_EQ(std::vector<int>(bits, bits + 2), (std::vector<int>{0, 1}));

  // Taken before the six write requests below. Each of them, including the write half of function
  // 23, must raise the version by exactly one.
  const std::int64_t version = simulator().state(0)["version"];
  ASSERT_EQ(modbus_write_register(master, 3, 0x1234), 1);
  ASSERT_EQ(modbus_write_bit(master, 7, 1), 1);
  const std::uint16_t three[3] = {7, 8, 9};
  ASSERT_EQ(modbus_write_registers(master, 10, 3, three), 3);
  const std::uint8_t coils[4] = {1, 0, 1, 1};
  ASSERT_EQ(modbus_write_bits(master, 20, 4, coils), 4);
  // Mask write on register 3, which holds 0x1234: (0x1234 AND 0x00FF) OR (0x0100 AND NOT 0x00FF) =
  // 0x0034 | 0x0100 = 0x0134. The check on holding 3 below spells this as (0x1234 & 0x00FF) |
  // 0x0100.
  ASSERT_EQ(modbus_mask_write_register(master, 3, 0x00FF, 0x0100), 1);
  const std::uint16_t pair[2] = {5, 6};
  std::uint16_t read_back[2] = {};
  // Function 23 writes 5 and 6 at address 30 before reading 30 and 31, so the read returns the
  // values just written.
  ASSERT_EQ(modbus_write_and_read_registers(master, 30, 2, pair, 30, 2, read_back), 2);
  EXPECT_EQ(std::vector<int>(read_back, read_back + 2), (std::vector<int>{5, 6}));
  EXPECT_EQ(simulator().read("holding", 3, 1), std::vector<int>{(0x1234 & 0x00FF) | 0x0100});
  EXPECT_EQ(simulator().read("holding", 10, 3), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(simulator().read("coils", 20, 4), (std::vector<int>{1, 0, 1, 1}));
  EXPECT_EQ(simulator().read("coils", 7, 1), std::vector<int>{1});

  // The writes list is newest first: [0] is the function 23 write at 30 with 2 registers, [1] the
  // mask write at 3, and [2] the four coils at 20.
  const Json state = simulator().state(0);
  EXPECT_EQ(state["version"].get<std::int64_t>(), version + 6);
  EXPECT_EQ(state["writes"][0]["table"], "holding");
  EXPECT_EQ(state["writes"][0]["address"], 30);
  EXPECT_EQ(state["writes"][0]["count"], 2);
  EXPECT_EQ(state["writes"][2]["table"], "coils");
  EXPECT_EQ(state["writes"][2]["address"], 20);
  EXPECT_EQ(state["writes"][2]["count"], 4);

  std::uint8_t id[64] = {};
  // The reply carries two bytes before the identification text; the check skips them and compares
  // the rest.
  const int id_length = modbus_report_slave_id(master, sizeof id, id);
  ASSERT_GT(id_length, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 2), static_cast<std::size_t>(id_length - 2)), "Tolvane simulator");

  // Address 999 plus 2 registers reaches 1000, one past a table of 1000 addresses. The simulator
  // answers exception 02, which libmodbus reports as EMBXILADD.
  EXPECT_EQ(modbus_read_registers(master, 999, 2, registers), -1);
  EXPECT_EQ(errno, EMBXILADD);

}

TEST_F(Simulated, ModbusTcpAgainstLibmodbus) {
  Master master(modbus_new_tcp("127.0.0.1", port_), 1);
  ASSERT_TRUE(master.connected());
  converse(*master);
  EXPECT_EQ(simulator().state(0)["label"],
            "TCP port " + std::to_string(port_) + " on this PC only (Modbus TCP)");
}

TEST_F(Simulated, RtuOverTcpAgainstLibmodbus) {
  // Only the mode is given. The other settings, port_ among them, stay from the fixture's start,
  // and port_ is what the converter connects to.
  simulator().start({{"mode", "rtu-tcp"}});
  // libmodbus has no RTU-over-TCP client: its RTU master talks through socat, as through a
  // serial-to-Ethernet converter.
  testing::PtyToTcp converter(port_);
  Master master(modbus_new_rtu(converter.pty().c_str(), 9600, 'N', 8, 1), 1);
  ASSERT_TRUE(master.connected());
  converse(*master);
}

// libmodbus cannot read the replies of functions 08 and 43 (it does not know their lengths),
// so these go out as hand-made Modbus TCP frames and are checked byte for byte.
TEST_F(Simulated, DiagnosticsIdentificationAndBadQuantitiesOnModbusTcp) {
  // A raw loopback socket is used instead of libmodbus, so each reply can be read by its exact
  // expected length.
  const int fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  // exchange sends one request, then reads exactly reply_size bytes within 2 s. Each size below is
  // the length of the expected frame.
  auto exchange = [fd](const Bytes& request, std::size_t reply_size) {
    testing::send_all(fd, request);
    return testing::receive_exactly(fd, reply_size, 2s);
  };
  // Each frame is a 7-byte MBAP header (transaction id, protocol 0, a length covering unit plus
  // PDU, then unit 1), followed by the PDU. Transaction ids 1 to 5 keep the replies apart.
  // Diagnostics sub-function 0x0000 returns its data unchanged.
  EXPECT_EQ(exchange({0, 1, 0, 0, 0, 6, 1, 0x08, 0x00, 0x00, 0xA5, 0x5A}, 12),
            (Bytes{0, 1, 0, 0, 0, 6, 1, 0x08, 0x00, 0x00, 0xA5, 0x5A}))
      << "Return Query Data echoes the request";
  // Sub-function 0x0001 is answered with function 0x88 (0x08 with the error bit set) and exception
  // 01. The length field drops to 3: unit, function and code.
  EXPECT_EQ(exchange({0, 2, 0, 0, 0, 6, 1, 0x08, 0x00, 0x01, 0x00, 0x00}, 9), (Bytes{0, 2, 0, 0, 0, 3, 1, 0x88, 0x01}));
  // Read Device Identification (0x2B/0x0E), individual access (0x04) to object 0x00. The length is
  // filled in afterwards: the unit plus four PDU bytes makes 5.
  Bytes identity{0, 3, 0, 0, 0, 0, 1, 0x2B, 0x0E, 0x04, 0x00};
  identity[5] = 5;
  // The reply size is 7 + 7 + 2 + 6 = 22: the MBAP header, seven fixed identification bytes, the
  // object id and its length, then the six-character vendor name. The length field, 16, is 22
  // minus the first six header bytes.
  const Bytes vendor = exchange(identity, 7 + 7 + 2 + 6);
  EXPECT_EQ(vendor, (Bytes{0, 3, 0, 0, 0, 16, 1, 0x2B, 0x0E, 0x04, 0x03, 0x00, 0x00, 0x01, 0x00, 0x06, 'Z', 'e', 'l',
                           'v', 'a', 'r'}));
  // Quantity 0 is out of range for a register read, so function 0x83 comes back with exception 03.
  EXPECT_EQ(exchange({0, 4, 0, 0, 0, 6, 1, 0x03, 0x00, 0x00, 0x00, 0x00}, 9), (Bytes{0, 4, 0, 0, 0, 3, 1, 0x83, 0x03}))
      << "quantity 0";
  // 0x07D1 is 2001 coils, one more than a single read may ask for, so function 0x81 comes back
  // with exception 03.
  EXPECT_EQ(exchange({0, 5, 0, 0, 0, 6, 1, 0x01, 0x00, 0x00, 0x07, 0xD1}, 9), (Bytes{0, 5, 0, 0, 0, 3, 1, 0x81, 0x03}))
      << "2001 coils";
  close(fd);
}

// The simulator opens one end of the pseudo-terminal pair and libmodbus the other. The label shows
// that end with the default 9600 8N1 line, and the master addresses unit 9 to match the start.
TEST_F(Simulated, RtuOnASerialLineAgainstLibmodbus) {
  testing::PtyPair pair;
  simulator().start({{"mode", "serial"}, {"port", pair.a()}, {"unit", 9}});
  EXPECT_EQ(simulator().state(0)["label"], pair.a() + " \u00b7 9600 8N1");
  Master master(modbus_new_rtu(pair.b().c_str(), 9600, 'N', 8, 1), 9);
  ASSERT_TRUE(master.connected());
  converse(*master);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Starts the simulator with raw settings and turns the outcome into one string. BadInput gives
// "400 " plus the message, TransportError gives "409 " plus the message and hint, and a start that
// succeeds gives an empty string. Any other exception reaches the test.
std::string start_error(const Json& raw) {
  try {
    simulator().start(raw);
  } catch (const BadInput& e) {
    return std::string("400 ") + e.what();
  } catch (const TransportError& e) {
    return std::string("409 ") + e.what() + " | " + e.hint();
  }
  return "";
}

TEST_F(Simulated, StartChecksItsSettingsAndKeepsRunning) {
  struct Case {
    std::string_view name;
    Json raw;
    std::string error;
  };
  // Each case carries one bad setting on top of the running fixture's settings. Infinity and a
  // 100-character dataBits string both count as not numbers, while a 4097-character port name is
  // one over the 4096 limit.
  const Case cases[] = {
      {"unit 0", {{"unit", 0}}, "400 The slave ID must be between 1 and 247."},
      {"unit 248", {{"unit", 248}}, "400 The slave ID must be between 1 and 247."},
      {"size 65537", {{"size", 65537}}, "400 Each table holds 1 to 65536 addresses."},
      {"size as words", {{"size", "big"}}, "400 The simulator settings are not numbers where they should be."},
      {"mode", {{"mode", "ascii"}}, "400 Unknown simulator type."},
      {"parity", {{"parity", "n"}}, "400 Parity must be N, E or O."},
      {"tcp port 0", {{"tcpPort", 0}}, "400 The TCP port must be between 1 and 65535."},
      {"tcp port 70000", {{"tcpPort", 70000}}, "400 The TCP port must be between 1 and 65535."},
      {"size beyond a double", {{"size", std::numeric_limits<double>::infinity()}},
       "400 The simulator settings are not numbers where they should be."},
      {"port name too long", {{"port", std::string(4097, 'x')}}, "400 The port name is too long: at most 4096 characters."},
      {"data bits as words", {{"dataBits", std::string(100, 'x')}},
       "400 The simulator settings are not numbers where they should be."},
  };
  // A refused setting must leave the fixture's TCP run as it was, still reporting running.
  for (const auto& c : cases) {
    EXPECT_EQ(start_error(c.raw), c.error) << c.name;
    EXPECT_EQ(simulator().state(0)["status"], "running") << c.name;
  }
}

TEST_F(Simulated, StartFailuresLeaveItStoppedWithTheReason) {
  // The peer holds a loopback port with a handler that does nothing, so the port is busy when the
  // simulator tries to listen on it.
  testing::LoopbackPeer taken([](int) {});
  EXPECT_EQ(start_error({{"tcpPort", taken.port()}}),
            "409 Port " + std::to_string(taken.port()) +
                " is already in use on this PC. | Another program is listening there. Pick another port.");
  // A failed start leaves the simulator stopped, with the message but not the hint in state's
  // error.
  Json state = simulator().state(0);
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_EQ(state["error"], "Port " + std::to_string(taken.port()) + " is already in use on this PC.");

  // Back to a running TCP run, so the next case shows that a failed serial start also ends the run
  // that was going.
  ASSERT_EQ(start_error({{"tcpPort", port_}}), "");
  EXPECT_EQ(start_error({{"mode", "serial"}, {"port", ""}}),
            "409 Pick a COM port for the simulator. | It needs a port of its own - not the one the tester connects on.");
  state = simulator().state(0);
  EXPECT_EQ(state["status"], "stopped") << "the TCP run was shut down first";
  EXPECT_EQ(start_error({{"mode", "serial"}, {"port", "/dev/ttyNOSUCHPORT9"}}),
            "409 /dev/ttyNOSUCHPORT9 is not there. | The adapter may have been unplugged, or Windows gave it a different "
            "COM number. Refresh the port list.");
  // A port given as a number is the name it spells, as on the master's side.
  EXPECT_EQ(start_error({{"mode", "serial"}, {"port", 123}}),
            "409 123 is not there. | The adapter may have been unplugged, or Windows gave it a different COM number. "
            "Refresh the port list.");
  // After the failed start the stored settings still hold the port, turned into the string "123".
  EXPECT_EQ(simulator().state(0)["settings"]["port"], "123");
}

TEST_F(Simulated, RestartsKeepTheDataUnlessTheSizeChanges) {
  // The value at holding 5 must survive the restart below, because the size stays at 1000.
  simulator().write("holding", 5, {42});
  ASSERT_EQ(start_error({{"unit", 7}, {"stopBits", 1.5}, {"listen", std::string(1000, 'x')}, {"dataBits", "7"}}), "");
  EXPECT_EQ(simulator().read("holding", 5, 1), std::vector<int>{42});
  const Json state = simulator().state(0);
  EXPECT_EQ(state["settings"]["stopBits"], 1);
  EXPECT_EQ(state["settings"]["unit"], 7);
  EXPECT_EQ(state["settings"]["listen"], "0.0.0.0") << "anything but this computer is every interface";
  EXPECT_EQ(state["settings"]["dataBits"], 7);
  const std::int64_t version = state["version"];
  // Changing the size from 1000 to 65536 rebuilds the tables. Holding 5 reads 0, the version rises
  // by exactly one, and size() reports 65536.
  ASSERT_EQ(start_error({{"size", 65536}}), "");
  EXPECT_EQ(simulator().read("holding", 5, 1), std::vector<int>{0});
  EXPECT_EQ(simulator().state(0)["version"].get<std::int64_t>(), version + 1);
  EXPECT_EQ(simulator().size(), 65536U);
}

TEST_F(Simulated, PageEditsOfTheTables) {
  // Coils keep any non-zero value as 1, so both 2 and -1 read back as 1.
  simulator().write("coils", 0, {2, 0, -1});
  EXPECT_EQ(simulator().read("coils", 0, 3), (std::vector<int>{1, 0, 1}));
  // Registers keep the low 16 bits: 70000 - 65536 = 4464, and -2 becomes 65536 - 2 = 65534.
  simulator().write("holding", 0, {70000, -2});
  EXPECT_EQ(simulator().read("holding", 0, 2), (std::vector<int>{4464, 65534}));
  // A read outside the table, or with a negative count, returns an empty list. A read running past
  // the end is cut there: 998 with count 10 on 1000 addresses gives only 998 and 999. A write
  // running past the end throws instead.
  EXPECT_TRUE(simulator().read("holding", 5000, 10).empty());
  EXPECT_TRUE(simulator().read("holding", 0, -1).empty());
  EXPECT_EQ(simulator().read("inputs", 998, 10).size(), 2U);
  try {
    simulator().write("holding", 998, {1, 2, 3, 4, 5});
    FAIL();
  } catch (const BadInput& e) {
    EXPECT_STREQ(e.what(), "That is past the end of the table (1000 addresses).");
  }
  // An unknown table name is refused as BadInput. clear() then zeroes the tables without a
  // restart.
  EXPECT_THROW(simulator().read("registers", 0, 1), BadInput);
  simulator().clear();
  EXPECT_EQ(simulator().read("coils", 0, 3), (std::vector<int>{0, 0, 0}));
}

TEST_F(Simulated, FaultsAreClampedAndApplied) {
  // Out-of-range values are clamped rather than refused: a delay of 20000 becomes 10000 ms,
  // exception code 0 becomes 1, and drop -5 becomes 0 percent (150 becomes 100). Keys left out
  // keep their values. A non-numeric value throws and changes nothing.
  simulator().set_faults({{"delayMs", 20000}, {"exceptionCode", 0}, {"dropPercent", -5}});
  Json faults = simulator().faults()->as_json();
  EXPECT_EQ(faults["delayMs"], 10000);
  EXPECT_EQ(faults["exceptionCode"], 1);
  EXPECT_EQ(faults["dropPercent"], 0.0);
  simulator().set_faults({{"dropPercent", 150}});
  faults = simulator().faults()->as_json();
  EXPECT_EQ(faults["dropPercent"], 100.0);
  EXPECT_EQ(faults["delayMs"], 10000) << "others keep their values";
  EXPECT_THROW(simulator().set_faults({{"delayMs", "abc"}}), BadInput);
  EXPECT_EQ(simulator().faults()->as_json(), faults) << "unchanged after a bad value";

  Master master(modbus_new_tcp("127.0.0.1", port_), 1);
  ASSERT_TRUE(master.connected());
  // With every request dropped, libmodbus waits out its 500 ms timeout and returns -1. The request
  // is still counted, both as a request and as dropped, but the write reaches neither the table
  // nor the writes list.
  simulator().set_faults({{"delayMs", 0}, {"dropPercent", 100}});
  const Json before = stats();
  const Json writes_before = simulator().state(0)["writes"];
  EXPECT_EQ(modbus_write_register(*master, 10, 77), -1) << "dropped";
  EXPECT_EQ(simulator().read("holding", 10, 1), std::vector<int>{0}) << "a dropped write is not applied";
  EXPECT_EQ(stats()["dropped"], before["dropped"].get<int>() + 1);
  EXPECT_EQ(stats()["requests"], before["requests"].get<int>() + 1);
  EXPECT_EQ(simulator().state(0)["writes"], writes_before) << "a dropped write is not reported";

  // Exception 04 on every request, which libmodbus reports as EMBXSFAIL.
  simulator().set_faults({{"dropPercent", 0}, {"exceptionPercent", 100}, {"exceptionCode", 4}});
  std::uint16_t value = 0;
  EXPECT_EQ(modbus_read_registers(*master, 0, 1, &value), -1);
  EXPECT_EQ(errno, EMBXSFAIL) << "exception 04";

  // A 300 ms delay stays under the master's 500 ms timeout, so the read succeeds but takes at
  // least the delay.
  simulator().set_faults({{"exceptionPercent", 0}, {"delayMs", 300}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modbus_read_registers(*master, 0, 1, &value), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(Simulated, FaultsBetweenNoneAndAllHitAShareOfTheRequests) {
  // The bus straight, so that a few hundred requests take no time; the faults are the
  // simulator's, as on a running line.
  SimBus bus(std::make_shared<SimDevice>(1, 10, nullptr), simulator());
  // Read Holding Registers, one register at address 0, as a bare PDU with no framing.
  const Bytes read = {0x03, 0x00, 0x00, 0x00, 0x01};
  constexpr int REQUESTS = 400;
  struct Case {
    std::string_view name;
    Json faults;
    std::function<bool(const std::optional<Bytes>&)> hit;
  };
  const Case cases[] = {
      {"drop", {{"dropPercent", 50}, {"exceptionPercent", 0}}, [](const auto& reply) { return !reply.has_value(); }},
      {"exception", {{"dropPercent", 0}, {"exceptionPercent", 50}, {"exceptionCode", 4}},
       [](const auto& reply) { return reply && *reply == Bytes{0x83, 0x04}; }},
  };
  // At 50% over 400 requests the expected hit count is 200, with a standard deviation of 10. The
  // bounds of 80 and 320 sit twelve deviations away, while a fault applied to none or to all
  // requests lands outside them.
  for (const auto& c : cases) {
    simulator().set_faults(c.faults);
    int hits = 0;
    // handle_pdu returns no value for a dropped request and the PDU 0x83 0x04 for an injected
    // exception. Each case's hit test picks out its own kind.
    for (int i = 0; i < REQUESTS; ++i) hits += c.hit(bus.handle_pdu(1, read)) ? 1 : 0;
    EXPECT_GT(hits, REQUESTS * 20 / 100) << c.name;
    EXPECT_LT(hits, REQUESTS * 80 / 100) << c.name;
  }
}

TEST_F(Simulated, RestartsWhileClientsAreConnected) {
  // A restart closes the connections itself, which leaves them lingering on this side of the
  // port; the new listener must still get the port.
  simulator().write("holding", 0, {4321});
  // Both TCP-based modes are covered. Request and reply differ only in framing: an MBAP header for
  // tcp and a trailing CRC for rtu-tcp.
  for (const std::string mode : {"tcp", "rtu-tcp"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(start_error({{"mode", mode}}), "");
    const Bytes request = mode == "tcp" ? Bytes{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1} : with_crc(Bytes{1, 3, 0, 0, 0, 1});
    // 0x10E1 = 16 × 256 + 225 = 4321, the value written to holding 0 above, returned as one
    // register with a byte count of 2.
    const Bytes reply = mode == "tcp" ? Bytes{0, 1, 0, 0, 0, 5, 1, 3, 2, 0x10, 0xE1} : with_crc(Bytes{1, 3, 2, 0x10, 0xE1});
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, request);
    EXPECT_EQ(testing::receive_exactly(fd, reply.size(), 2s), reply);

    EXPECT_EQ(start_error({{"mode", mode}}), "") << "restarted with a client connected";
    char byte = 0;
    // recv returning 0 is an orderly end of stream: the simulator closed the old connection during
    // the restart.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the old connection was ended";
    close(fd);
    // A new connection to the same port reaches the new listener, and the data written before both
    // restarts is still there.
    const int again = testing::connect_loopback(port_);
    ASSERT_GE(again, 0) << "the client connects again";
    testing::send_all(again, request);
    EXPECT_EQ(testing::receive_exactly(again, reply.size(), 2s), reply) << "and reads the kept data";
    close(again);
  }

  // Another program listening on a port still keeps the simulator off it.
  const int other_port = free_port();
  testing::Subprocess other(
      {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(other_port) + ",bind=127.0.0.1,reuseaddr,fork", "-"});
  bool listening = false;
  // Waits up to 250 × 20 ms = 5 s for socat to accept a connection, so a slow socat start cannot
  // pass for a free port.
  for (int i = 0; i < 250 && !listening; ++i) {
    const int probe = testing::connect_loopback(other_port);
    listening = probe >= 0;
    if (listening) {
      close(probe);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(listening);
  EXPECT_EQ(start_error({{"tcpPort", other_port}}),
            "409 Port " + std::to_string(other_port) +
                " is already in use on this PC. | Another program is listening there. Pick another port.");
}

TEST_F(Simulated, UnitsOnModbusTcp) {
  // anyUnit makes the simulator answer every unit the list below tries, including 0 and 255.
  simulator().set_faults({{"anyUnit", true}});
  Master master(modbus_new_tcp("127.0.0.1", port_), 1);
  ASSERT_TRUE(master.connected());
  std::uint16_t value = 0;
  for (int unit : {1, 17, 247, 0, 255}) {
    modbus_set_slave(*master, unit);
    EXPECT_EQ(modbus_read_registers(*master, 0, 1, &value), 1) << "unit " << unit;
  }
  // libmodbus will not address unit 248 itself: a hand-made request does.
  const int fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  // Unit 248 asks for one register. Even with anyUnit set, it gets exception 0B under function
  // 0x83.
  testing::send_all(fd, Bytes{0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 248, 0x03, 0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(testing::receive_exactly(fd, 9, 2s), (Bytes{0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 248, 0x83, 0x0B}))
      << "exception 0B for a unit nobody answers";
  close(fd);
}

TEST_F(Simulated, UnitsOnASerialLine) {
  testing::PtyPair pair;
  ASSERT_EQ(start_error({{"mode", "serial"}, {"port", pair.a()}, {"unit", 5}}), "");
  // Unit 0 is the broadcast address: libmodbus sends the write and expects no reply, so its result
  // goes unchecked. The pause gives the simulator time to apply it.
  Master master(modbus_new_rtu(pair.b().c_str(), 9600, 'N', 8, 1), 0);
  ASSERT_TRUE(master.connected());
  modbus_write_register(*master, 2, 99);  // a broadcast: nothing comes back
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(simulator().read("holding", 2, 1), std::vector<int>{99}) << "and applied";
  std::uint16_t value = 0;
  // 255 gets no answer on a serial line, so the read runs into the 500 ms timeout and returns -1.
  modbus_set_slave(*master, 255);
  EXPECT_EQ(modbus_read_registers(*master, 0, 1, &value), -1) << "255 is nobody on a serial line";
  modbus_set_slave(*master, 5);
  EXPECT_EQ(modbus_read_registers(*master, 2, 1, &value), 1);
  EXPECT_EQ(value, 99);

  // From here the test writes raw bytes to the line. The ignored counter is read first and
  // compared after each 200 ms pause.
  const std::int64_t ignored = stats()["ignored"];
  testing::RawPort line(pair.b());
  // A well-formed read for unit 5 whose last two bytes, the CRC, are zero.
  line.write(Bytes{0x05, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stats()["ignored"].get<std::int64_t>(), ignored + 1) << "a bad CRC is counted";
  // Three bytes are shorter than any complete request and must not raise the ignored count.
  line.write(Bytes{0x05, 0x03, 0x00});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stats()["ignored"].get<std::int64_t>(), ignored + 1) << "an incomplete request is not";
  // 600 bytes in one go are longer than any RTU request, with no pause inside to split them.
  line.write(Bytes(600, 0x41));
  std::this_thread::sleep_for(200ms);
  // However the line hands the bytes over, more than a request's length of them is counted
  // (and what is left at the pause is a damaged request, counted too).
  EXPECT_GE(stats()["ignored"].get<std::int64_t>(), ignored + 2) << "bytes without a pause past any request's length are";
}

TEST_F(Simulated, ASerialLineThatGoesAwayStopsTheSimulator) {
  testing::PtyPair pair;
  ASSERT_EQ(start_error({{"mode", "serial"}, {"port", pair.a()}}), "");
  // Stopping the pair takes the line away under the simulator. The loop waits up to 100 × 20 ms =
  // 2 s for the status to leave running.
  pair.stop();
  for (int i = 0; i < 100 && simulator().state(0)["status"] == "running"; ++i) std::this_thread::sleep_for(20ms);
  const Json state = simulator().state(0);
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_TRUE(state["error"].get<std::string>().starts_with("Could not read from " + pair.a())) << state["error"];
  bool logged = false;
  // The stop must also leave a log entry whose text starts with "Simulator stopped: ".
  for (const auto& entry : state["log"]) logged = logged || entry["text"].get<std::string>().starts_with("Simulator stopped: ");
  EXPECT_TRUE(logged);
}

TEST_F(Simulated, StateFollowsItsOwnLog) {
  Master master(modbus_new_tcp("127.0.0.1", port_), 1);
  ASSERT_TRUE(master.connected());
  std::uint16_t value = 0;
  ASSERT_EQ(modbus_read_registers(*master, 0, 1, &value), 1);
  // The reply is logged just after it was sent: give the server that moment.
  for (int i = 0; i < 50 && simulator().state(0)["log"].back()["kind"] != "tx"; ++i) std::this_thread::sleep_for(10ms);
  const Json all = simulator().state(0);
  // logSeq numbers the newest log entry. Asking for entries after it returns none with logReset
  // false, while asking past it (newest + 5) sets logReset.
  const std::int64_t newest = all["logSeq"];
  const Json last = all["log"].back();
  EXPECT_EQ(last["kind"], "tx");
  EXPECT_EQ(last["text"], "1 register");
  // The entry just before the reply is the decoded request, giving the address in decimal and hex.
  const Json request = all["log"][all["log"].size() - 2];
  EXPECT_EQ(request["text"], "Slave 1: Read Holding Registers \u00b7 address 0 (0x0000) \u00b7 1 register");
  EXPECT_TRUE(simulator().state(newest)["log"].empty());
  EXPECT_FALSE(simulator().state(newest)["logReset"].get<bool>());
  EXPECT_TRUE(simulator().state(newest + 5)["logReset"].get<bool>());
  // summary() reports the same running status.
  EXPECT_EQ(simulator().summary()["status"], "running");
}

// Tables are kept as their runs of values that are not zero: a large, nearly empty table makes a
// small file, a full one stays well under its size as a list, and both read back unchanged.
TEST(SimulatorKept, TablesAreKeptAsTheirRunsAndReadBackUnchanged) {
  // For each pattern, all four tables are filled over 65536 addresses, written out with file_text,
  // checked against a size limit and parsed back. The settings and the 40 ms delay fault must come
  // back too.
  struct Case {
    std::string_view name;
    std::function<std::uint16_t(std::size_t)> value;
    std::size_t largest_file;  // bytes
  };
  // In the gap case a non-zero value sits wherever a % 13 is 0 or 6, leaving runs of five zeros (1
  // to 5) and six zeros (7 to 12). In the last case 7919 is odd, so a * 7919 mod 65536 takes every
  // value exactly once and only address 0 is zero; the limit there is 512 KiB per table.
  const Case cases[] = {
      {"all zero", [](std::size_t) { return std::uint16_t{0}; }, 600},
      {"first and last address", [](std::size_t a) { return std::uint16_t(a == 0 || a == 65535 ? 9 : 0); }, 700},
      {"gaps of five and of six zeros", [](std::size_t a) { return std::uint16_t(a % 13 == 0 || a % 13 == 6 ? 1 : 0); }, 800 * 1024},
      {"every register in use", [](std::size_t a) { return std::uint16_t(a * 7919 % 65536); }, 4 * 512 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_store::Kept kept;
    kept.settings = checked_sim_settings(sim_defaults(), {{"size", 65536}});
    kept.faults.delay_ms = 40;
    for (std::size_t t = 0; t < 4; ++t) {
      kept.tables[t].resize(65536);
      for (std::size_t a = 0; a < 65536; ++a) {
        // Tables 0 and 1 hold bits, so they store whether the value is non-zero; tables 2 and 3
        // store the value itself.
        kept.tables[t][a] = t < 2 ? static_cast<std::uint16_t>(c.value(a) != 0) : c.value(a);
      }
    }
    const std::string text = sim_store::file_text(kept);
    EXPECT_LE(text.size(), c.largest_file);
    const auto back = sim_store::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->settings, kept.settings);
    EXPECT_EQ(back->faults.delay_ms, 40);
    // TABLES[t] names the failing table in the message.
    for (std::size_t t = 0; t < 4; ++t) EXPECT_TRUE(back->tables[t] == kept.tables[t]) << TABLES[t];
  }
}

}  // namespace
}  // namespace tolvane
