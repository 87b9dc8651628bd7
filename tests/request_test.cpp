/*
 * Checks the Request builders against the Modbus PDUs they must produce and the one-line text
 * describe() gives for them. Each builder is called with plain numbers, and the test compares its
 * pdu bytes, its address, quantity and values fields, its describe() text, or the BadInput message
 * it throws with an expected value. The table-driven tests stream each case's name into the
 * failure message, so a failing row can be told apart from the rest. raw_request is tested on its
 * own: it splits a hand-typed frame into a slave ID and a PDU instead of building one from fields.
 */
#include "protocol/request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/errors.hpp"
#include "protocol/hex.hpp"

namespace tolvane {
namespace {

// A default-constructed Request reports function 0 and counts as broadcast. A read built for slave
// 1 with function 3 reports that function and is not a broadcast.
TEST(Request, DerivedFunctionAndBroadcast) {
  Request empty;
  EXPECT_EQ(empty.function(), 0);
  EXPECT_TRUE(empty.broadcast());
  const Request read = read_request(1, 3, 0, 10);
  EXPECT_EQ(read.function(), 3);
  EXPECT_FALSE(read.broadcast());
}

// Each text gives the function's name, then the address in decimal and in four-digit hex, then a
// count, ON/OFF, or "= value". The count is singular for one item, as in "1 input" and "1
// register". Mask write stops after the address, and the two identification requests stop after
// the name. A function with no name falls back to "Function" and its decimal code, so 0x41 gives
// 65.
TEST(Request, DescribeGivesOneLine) {
  struct Case {
    std::string_view name;
    Request request;
    std::string_view text;
  };
  const Case cases[] = {
      {"register read", read_request(1, 3, 0, 10), "Read Holding Registers · address 0 (0x0000) · 10 registers"},
      {"one input", read_request(1, 2, 255, 1), "Read Discrete Inputs · address 255 (0x00FF) · 1 input"},
      {"coil on", write_coil(1, 19, true), "Write Single Coil · address 19 (0x0013) · ON"},
      {"coil off", write_coil(1, 19, false), "Write Single Coil · address 19 (0x0013) · OFF"},
      {"register write", write_register(1, 4096, 513), "Write Single Register · address 4096 (0x1000) · = 513"},
      {"mask write", mask_write(1, 4, 0xF2, 0x25), "Mask Write Register · address 4 (0x0004)"},
      {"coils written", write_coils(1, 0, {1, 0, 1}), "Write Multiple Coils · address 0 (0x0000) · 3 coils"},
      {"one register written", write_registers(1, 10, {7}),
       "Write Multiple Registers · address 10 (0x000A) · 1 register"},
      {"server id", report_server_id(1), "Report Server ID"},
      {"device id", device_identification(1, 2), "Read Device Identification"},
      {"unnamed function", raw_request(parse_hex("01 41 12 34")), "Function 65"},
  };
  // The case name goes into the failure stream so the failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.describe(), c.text) << c.name;
  }
}

// The expected PDUs start with the function code, then 16-bit big-endian fields, with no slave ID
// or CRC. For example, 2000 coils gives quantity 07 D0, and a coil is FF 00 for on and 00 00 for
// off. For ten coils, a byte count of 2 comes first. The bits 1,0,1,1,0,0,1,1 pack least
// significant bit first into 0xCD, and the last two bits, 1,0, pack into 0x01. Any nonzero value
// counts as on, so {5,-1,0} packs to 0x03.
TEST(Request, BuildersProduceTheirPdus) {
  struct Case {
    std::string_view name;
    Request request;
    std::string_view pdu;
  };
  const Case cases[] = {
      {"read registers", read_request(1, 3, 0x006B, 3), "03 00 6B 00 03"},
      {"read 2000 coils", read_request(1, 1, 0, 2000), "01 00 00 07 D0"},
      {"coil on", write_coil(1, 0x00AC, true), "05 00 AC FF 00"},
      {"coil off", write_coil(1, 0x00AC, false), "05 00 AC 00 00"},
      {"register", write_register(1, 1, 3), "06 00 01 00 03"},
      {"ten coils", write_coils(1, 0x13, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}), "0F 00 13 00 0A 02 CD 01"},
      {"non-zero counts as on", write_coils(1, 0, {5, -1, 0}), "0F 00 00 00 03 01 03"},
      {"registers", write_registers(1, 1, {0x000A, 0x0102}), "10 00 01 00 02 04 00 0A 01 02"},
      {"mask", mask_write(1, 4, 0x00F2, 0x0025), "16 00 04 00 F2 00 25"},
      {"server id", report_server_id(1), "11"},
      {"device id defaults", device_identification(1), "2B 0E 01 00"},
      {"device id regular", device_identification(1, 2, 3), "2B 0E 02 03"},
      {"echo", echo_test(1), "08 00 00 12 34"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexdump(c.request.pdu), c.pdu) << c.name;
  }
}

// The builders also fill the decoded fields. write_coils turns each value into 0 or 1 (3 becomes
// 1) and sets quantity to the number of values. A single coil gets quantity 1 and one value, and
// mask write gets quantity 1 but no values. Device identification leaves address, quantity and
// values all testing false.
TEST(Request, BuildersFillAddressQuantityAndValues) {
  const Request coils = write_coils(1, 7, {3, 0});
  EXPECT_EQ(coils.address, 7);
  EXPECT_EQ(coils.quantity, 2);
  EXPECT_EQ(coils.values, (std::vector<int>{1, 0}));
  const Request coil = write_coil(1, 7, true);
  EXPECT_EQ(coil.quantity, 1);
  EXPECT_EQ(coil.values, std::vector<int>{1});
  const Request mask = mask_write(1, 4, 1, 2);
  EXPECT_EQ(mask.quantity, 1);
  EXPECT_FALSE(mask.values.has_value());
  const Request id = device_identification(1);
  EXPECT_FALSE(id.address || id.quantity || id.values);
}

// Each lambda builds one request. An empty message means the build must not throw; otherwise the
// BadInput text must match exactly. Cases with two bad inputs show the order of the checks. For
// reads, the function is checked first, then the slave (0 has its own broadcast message, and 255
// is accepted), then the address, then the quantity and the range. The limits are 125 registers or
// 2000 bits per read, and 1968 coils or 123 registers per write. Writes accept slave 0 and have a
// different slave message.
TEST(Request, BuildersRunTheirChecksInOrder) {
  struct Case {
    std::string_view name;
    std::function<Request()> build;
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {"last register", [] { return read_request(1, 3, 65535, 1); }, ""},
      {"past the end", [] { return read_request(1, 3, 65535, 2); }, "The range runs past address 65535."},
      {"126 registers", [] { return read_request(1, 3, 0, 126); },
       "The quantity must be between 1 and 125 in one request."},
      {"2000 coils", [] { return read_request(1, 1, 0, 2000); }, ""},
      {"2001 inputs", [] { return read_request(1, 2, 0, 2001); },
       "The quantity must be between 1 and 2000 in one request."},
      {"zero quantity", [] { return read_request(1, 4, 0, 0); },
       "The quantity must be between 1 and 125 in one request."},
      {"negative address", [] { return read_request(1, 3, -1, 1); }, "The address must be between 0 and 65535."},
      {"not a read", [] { return read_request(1, 5, 0, 1); }, "Function 5 is not a read."},
      {"function checked before slave", [] { return read_request(0, 6, 0, 1); }, "Function 6 is not a read."},
      {"broadcast read", [] { return read_request(0, 3, 0, 1); },
       "Reads cannot be broadcast - pick a slave ID from 1 to 247."},
      {"slave 248 read", [] { return read_request(248, 3, 0, 1); }, "The slave ID must be between 1 and 247."},
      {"slave checked before range", [] { return read_request(248, 3, 70000, 0); },
       "The slave ID must be between 1 and 247."},
      {"address checked before quantity", [] { return read_request(1, 3, 70000, 0); },
       "The address must be between 0 and 65535."},
      {"slave 255 read", [] { return read_request(255, 3, 0, 1); }, ""},
      {"slave 255 write", [] { return write_register(255, 0, 1); }, ""},
      {"slave 255 server id", [] { return report_server_id(255); }, ""},
      {"broadcast register", [] { return write_register(0, 5, 7); }, ""},
      {"slave 248 write", [] { return write_register(248, 5, 7); },
       "The slave ID must be between 1 and 247 (0 broadcasts to every device)."},
      {"negative slave write", [] { return write_coil(-1, 5, true); },
       "The slave ID must be between 1 and 247 (0 broadcasts to every device)."},
      {"register too large", [] { return write_register(1, 0, 65536); },
       "A register holds 0 to 65535 (or -32768 to 32767 signed)."},
      {"register negative", [] { return write_register(1, 0, -1); },
       "A register holds 0 to 65535 (or -32768 to 32767 signed)."},
      {"register address past the end", [] { return write_register(1, 65536, 1); },
       "The address must be between 0 and 65535."},
      {"no coils", [] { return write_coils(1, 0, {}); },
       "The number of coils must be between 1 and 1968 in one request."},
      {"1969 coils", [] { return write_coils(1, 0, std::vector<std::int64_t>(1969, 1)); },
       "The number of coils must be between 1 and 1968 in one request."},
      {"1968 coils", [] { return write_coils(1, 0, std::vector<std::int64_t>(1968, 1)); }, ""},
      {"124 registers", [] { return write_registers(1, 0, std::vector<std::int64_t>(124, 1)); },
       "The number of registers must be between 1 and 123 in one request."},
      {"range before values", [] { return write_registers(1, 65534, {1, 2, 70000}); },
       "The range runs past address 65535."},
      {"register values", [] { return write_registers(1, 0, {1, 70000}); },
       "A register holds 0 to 65535 (or -32768 to 32767 signed)."},
      {"broadcast mask write", [] { return mask_write(0, 1, 2, 3); }, ""},
      {"broadcast server id", [] { return report_server_id(0); },
       "Reads cannot be broadcast - pick a slave ID from 1 to 247."},
      {"broadcast device id", [] { return device_identification(0); },
       "Reads cannot be broadcast - pick a slave ID from 1 to 247."},
      {"broadcast echo", [] { return echo_test(0); }, "Reads cannot be broadcast - pick a slave ID from 1 to 247."},
  };
  // A build that returns counts as accepted, and the check passes only if no message was expected.
  // An exception other than BadInput escapes the try and fails the test.
  for (const auto& c : cases) {
    try {
      c.build();
      EXPECT_EQ(c.message, "") << c.name << ": accepted";
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string_view(e.what()), c.message) << c.name;
    }
  }
}

// Ten coils need ceil(10/8) = 2 data bytes. So byte 5, which comes after the function, address and
// quantity, is 2, and the PDU is 1 + 2 + 2 + 1 + 2 = 8 bytes long.
TEST(Request, WriteCoilsSendsByteCountForTenBits) {
  const Request request = write_coils(1, 0, std::vector<std::int64_t>(10, 0));
  EXPECT_EQ(request.pdu[5], 2);
  EXPECT_EQ(request.pdu.size(), 8U);
}

// describe() on a raw frame shows whatever fields it can read. A coil value other than FF 00 shows
// OFF. A read too short to hold its quantity shows only the function name. An unknown function,
// even from slave FF, shows "Function" and the code.
TEST(Request, RawRequestDescribesHandTypedFrames) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    std::string_view description;
  };
  const Case cases[] = {
      {"coil on", "01 05 00 10 FF 00", "Write Single Coil · address 16 (0x0010) · ON"},
      {"coil with odd value", "01 05 00 10 12 34", "Write Single Coil · address 16 (0x0010) · OFF"},
      {"device id", "01 2B 0E 01 00", "Read Device Identification"},
      {"register", "01 06 00 01 00 03", "Write Single Register · address 1 (0x0001) · = 3"},
      {"read", "11 03 00 6B 00 03", "Read Holding Registers · address 107 (0x006B) · 3 registers"},
      {"multiple registers", "01 10 00 01 00 02 04 00 0A 01 02",
       "Write Multiple Registers · address 1 (0x0001) · 2 registers"},
      {"read cut short", "01 03 00 6B", "Read Holding Registers"},
      {"any slave and function", "FF 64", "Function 100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_request(parse_hex(c.hex)).describe(), c.description) << c.name;
  }
  // The split itself: 0x11 becomes the slave, and the remaining five bytes become the PDU.
  const Request raw = raw_request(parse_hex("11 03 00 6B 00 03"));
  EXPECT_EQ(raw.slave, 0x11);
  EXPECT_EQ(hexdump(raw.pdu), "03 00 6B 00 03");
}

// Fewer than two bytes cannot hold both a slave and a function, so both the empty frame and the
// one-byte frame must throw. ADD_FAILURE records a miss without leaving the loop.
TEST(Request, RawRequestNeedsSlaveAndFunction) {
  for (const Bytes& frame : {Bytes{}, Bytes{0x01}}) {
    try {
      raw_request(frame);
      ADD_FAILURE() << frame.size() << " bytes accepted";
    } catch (const BadInput& e) {
      EXPECT_STREQ(e.what(), "A frame needs at least a slave ID and a function code.");
    }
  }
}

}  // namespace
}  // namespace tolvane
