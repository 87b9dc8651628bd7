// The master against an independent implementation: libmodbus as the slave, over Modbus TCP
// and over RTU on a pseudo-terminal, values compared both ways.

#include <gtest/gtest.h>

#include "master/master.hpp"
#include "protocol/hex.hpp"
#include "support/libmodbus_server.hpp"
#include "support/line_peers.hpp"
#include "transport/serial.hpp"
#include "transport/tcp.hpp"

namespace tolvane {
namespace {

using testing::LibmodbusServer;

// Runs the same conversation over whichever line the fixture set up.
// Over RTU, libmodbus cannot tell where a function-43 request ends and never answers it;
// over TCP the header gives the length and it refuses the function properly.
void converse(Master& master, LibmodbusServer& server, int slave, bool frames_function_43) {
  {
    // The guard locks the server's tables and is held only inside this block, before any request
    // is sent.
    auto lock = server.guard();
    auto& t = server.tables();
    // The first ten entries of each table get known values: holding registers 1000 + i, input
    // registers 2000 + i, coils alternating from 0, and every third discrete input set.
    for (int i = 0; i < 10; ++i) {
      t.tab_registers[i] = static_cast<std::uint16_t>(1000 + i);
      t.tab_input_registers[i] = static_cast<std::uint16_t>(2000 + i);
      t.tab_bits[i] = static_cast<std::uint8_t>(i % 2);
      t.tab_input_bits[i] = static_cast<std::uint8_t>(i % 3 == 0);
    }
  }

  struct Read {
    int function;
    std::vector<int> values;
  };
  const Read reads[] = {
      {1, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {2, {1, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
      {3, {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}},
      {4, {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009}},
  };
  for (const auto& read : reads) {
    // Each of the four read functions takes ten values from address 0.
    const Result result = master.execute(read_request(slave, read.function, 0, 10));
    ASSERT_TRUE(result.ok) << "function " << read.function << ": " << result.error;
    EXPECT_EQ(result.values, read.values) << "function " << read.function;
  }

  struct Write {
    std::string_view name;
    Request request;
  };
  const Write writes[] = {
      {"coil", write_coil(slave, 20, true)},
      {"register", write_register(slave, 20, 0xBEEF)},
      {"coils", write_coils(slave, 30, {1, 1, 0, 1, 0, 0, 0, 0, 1})},
      {"registers", write_registers(slave, 40, {7, 8, 9})},
      {"mask", mask_write(slave, 41, 0x00F2, 0x0025)},
  };
  for (const auto& write : writes) {
    const Result result = master.execute(write.request);
    ASSERT_TRUE(result.ok) << write.name << ": " << result.error;
    // Each write's result data is expected to be exactly {"echo": true}.
    EXPECT_EQ(result.data, Json({{"echo", true}})) << write.name;
  }
  {
    auto lock = server.guard();
    auto& t = server.tables();
    EXPECT_EQ(t.tab_bits[20], 1);
    EXPECT_EQ(t.tab_registers[20], 0xBEEF);
    const std::vector<int> coils(t.tab_bits + 30, t.tab_bits + 39);
    EXPECT_EQ(coils, (std::vector<int>{1, 1, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(t.tab_registers[40], 7);
    // The mask write runs after the register write has put 8 at address 41, so the result is (8 &
    // 0x00F2) | (0x0025 & ~0x00F2) = 0 | 0x0005 = 5.
    EXPECT_EQ(t.tab_registers[41], (8 & 0x00F2) | (0x0025 & ~0x00F2));
    EXPECT_EQ(t.tab_registers[42], 9);
  }

  // Function 23: write 40..41, then read 0..2, in one transaction.
  Bytes frame{static_cast<std::uint8_t>(slave)};
  const Bytes pdu = parse_hex("17 00 00 00 03 00 28 00 02 04 00 05 00 06");
  // raw_request takes the whole frame, so the unit byte goes in front of the PDU.
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const Result read_write = master.execute(raw_request(frame));
  ASSERT_TRUE(read_write.ok) << read_write.error;
  EXPECT_EQ(read_write.values, (std::vector<int>{1000, 1001, 1002}));
  {
    auto lock = server.guard();
    // Registers 40 and 41 were overwritten by the read/write request, replacing the 7 and 5 left
    // by the earlier writes.
    EXPECT_EQ(server.tables().tab_registers[40], 5);
    EXPECT_EQ(server.tables().tab_registers[41], 6);
  }

  const Result server_id = master.execute(report_server_id(slave));
  ASSERT_TRUE(server_id.ok) << server_id.error;
  EXPECT_NE(server_id.data["text"].get<std::string>().find("LMB"), std::string::npos) << server_id.data.dump();

  if (frames_function_43) {
    // libmodbus does not serve device identification: it says so with exception 01.
    const Result identification = master.execute(device_identification(slave, 2));
    EXPECT_EQ(identification.kind, "exception");
    EXPECT_EQ(identification.code, 1);
  }

  // Starting at the last entry of the table with a quantity of 2 runs one register past its end.
  const Result past_the_table = master.execute(read_request(slave, 3, LibmodbusServer::TABLE_SIZE - 1, 2));
  EXPECT_EQ(past_the_table.kind, "exception");
  EXPECT_EQ(past_the_table.code, 2);
}

TEST(Interop, ModbusTcpAgainstLibmodbus) {
  LibmodbusServer server;
  auto transport = std::make_shared<TcpTransport>("127.0.0.1", server.port());
  // The transport is opened before the Master is built on it.
  transport->open();
  Master master(transport, MasterOptions{.framing = "tcp"});
  converse(master, server, 1, true);
}

TEST(Interop, RtuOnAPseudoTerminalAgainstLibmodbus) {
  testing::PtyPair pair;
  // The server listens on one end of the pseudo-terminal as unit 17, while the master uses the
  // other end at 9600 baud.
  LibmodbusServer server(pair.b(), 17);
  auto transport = std::make_shared<SerialTransport>(pair.a(), 9600);
  transport->open();
  Master master(transport, MasterOptions{.framing = "rtu"});
  converse(master, server, 17, false);
}

}  // namespace
}  // namespace tolvane
