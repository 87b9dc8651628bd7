// The slave simulator with libmodbus as the master on the other end, over Modbus TCP, RTU
// over TCP and RTU on a socat pseudo-terminal pair.

#include "simulator.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/errors.hpp"
#include "support/line_peers.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A libmodbus master, closed with the object.
class Master {
 public:
  explicit Master(modbus_t* context, int slave) : context_(context) {
    modbus_set_slave(context_, slave);
    modbus_set_response_timeout(context_, 0, 500000);
    connected_ = modbus_connect(context_) == 0;
  }
  ~Master() {
    modbus_close(context_);
    modbus_free(context_);
  }
  bool connected() const { return connected_; }
  modbus_t* operator*() { return context_; }

 private:
  modbus_t* context_;
  bool connected_ = false;
};

class Simulated : public ::testing::Test {
 protected:
  Simulated() {
    simulator().stop();
    simulator().set_faults({{"delayMs", 0}, {"dropPercent", 0}, {"exceptionPercent", 0}, {"exceptionCode", 6},
                            {"anyUnit", false}});
    simulator().start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port_}, {"unit", 1}, {"size", 1000}});
    simulator().clear();
  }
  ~Simulated() override { simulator().stop(); }

  Json stats() { return simulator().state(0)["stats"]; }

  const int port_ = free_port();
};

// Reads, writes and refusals that every framing must carry the same way.
void converse(modbus_t* master) {
  simulator().write("holding", 0, {11, 22, 33});
  simulator().write("inputs", 5, {-1});
  simulator().write("discrete", 0, {1, 0, 1});
  simulator().write("coils", 0, {0, 1});

  std::uint16_t registers[3] = {};
  ASSERT_EQ(modbus_read_registers(master, 0, 3, registers), 3) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<int>(registers, registers + 3), (std::vector<int>{11, 22, 33}));
  ASSERT_EQ(modbus_read_input_registers(master, 5, 1, registers), 1);
  EXPECT_EQ(registers[0], 65535);
  std::uint8_t bits[3] = {};
  ASSERT_EQ(modbus_read_input_bits(master, 0, 3, bits), 3);
  EXPECT_EQ(std::vector<int>(bits, bits + 3), (std::vector<int>{1, 0, 1}));
  ASSERT_EQ(modbus_read_bits(master, 0, 2, bits), 2);
  EXPECT_EQ(std::vector<int>(bits, bits + 2), (std::vector<int>{0, 1}));

  const std::int64_t version = simulator().state(0)["version"];
  ASSERT_EQ(modbus_write_register(master, 3, 0x1234), 1);
  ASSERT_EQ(modbus_write_bit(master, 7, 1), 1);
  const std::uint16_t three[3] = {7, 8, 9};
  ASSERT_EQ(modbus_write_registers(master, 10, 3, three), 3);
  const std::uint8_t coils[4] = {1, 0, 1, 1};
  ASSERT_EQ(modbus_write_bits(master, 20, 4, coils), 4);
  ASSERT_EQ(modbus_mask_write_register(master, 3, 0x00FF, 0x0100), 1);
  const std::uint16_t pair[2] = {5, 6};
  std::uint16_t read_back[2] = {};
  ASSERT_EQ(modbus_write_and_read_registers(master, 30, 2, pair, 30, 2, read_back), 2);
  EXPECT_EQ(std::vector<int>(read_back, read_back + 2), (std::vector<int>{5, 6}));
  EXPECT_EQ(simulator().read("holding", 3, 1), std::vector<int>{(0x1234 & 0x00FF) | 0x0100});
  EXPECT_EQ(simulator().read("holding", 10, 3), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(simulator().read("coils", 20, 4), (std::vector<int>{1, 0, 1, 1}));
  EXPECT_EQ(simulator().read("coils", 7, 1), std::vector<int>{1});

  const Json state = simulator().state(0);
  EXPECT_EQ(state["version"].get<std::int64_t>(), version + 6);
  EXPECT_EQ(state["writes"][0]["table"], "holding");
  EXPECT_EQ(state["writes"][0]["address"], 30);
  EXPECT_EQ(state["writes"][0]["count"], 2);
  EXPECT_EQ(state["writes"][2]["table"], "coils");
  EXPECT_EQ(state["writes"][2]["address"], 20);
  EXPECT_EQ(state["writes"][2]["count"], 4);

  std::uint8_t id[64] = {};
  const int id_length = modbus_report_slave_id(master, sizeof id, id);
  ASSERT_GT(id_length, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 2), static_cast<std::size_t>(id_length - 2)), "Tolvane simulator");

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
  simulator().start({{"mode", "rtu-tcp"}});
  // libmodbus has no RTU-over-TCP client: its RTU master talks through socat, as through a
  // serial-to-Ethernet converter.
  testing::PtyToTcp converter(port_);
  Master master(modbus_new_rtu(converter.pty().c_str(), 9600, 'N', 8, 1), 1);
  ASSERT_TRUE(master.connected());
  converse(*master);
}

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
