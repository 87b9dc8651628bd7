// The slave device core: the function codes as case tables, and the bus around devices.

#include "device/device.hpp"

#include <gtest/gtest.h>

#include "protocol/crc.hpp"
#include "protocol/hex.hpp"

namespace tolvane {
namespace {

// A device with small tables, register 5 read-only, counting its after_write calls.
class TestDevice : public Device {
 public:
  // Seeds each holding register i with 100 + i and each input register with 200 + i, so a read of
  // holding 0 x2 answers 00 64 00 65 (100, 101) and input 19 answers 00 DB (219); coils 0 and 2
  // set make a read of three coils answer the byte 05.
  explicit TestDevice(int unit_id = 1) : Device(unit_id, "Flow meter", options()) {
    for (std::size_t i = 0; i < holding.size(); ++i) holding[i] = static_cast<std::uint16_t>(100 + i);
    for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i] = static_cast<std::uint16_t>(200 + i);
    coils[0] = 1;
    coils[2] = 1;
    discrete[1] = 1;
  }
  // Counts after_write calls; the tests expect it to rise once per accepted write request and not
  // at all for refused ones.
  int writes = 0;

 protected:
  void after_write() override { ++writes; }

 private:
  // Twenty entries per table mean address 19 is the last, so a two-item read at 0x13 runs past the
  // end and gets exception 02; register 5 is the one the read-only set refuses.
  static DeviceOptions options() {
    DeviceOptions o;
    o.coils = 20;
    o.discrete = 20;
    o.holding = 20;
    o.inputs = 20;
    o.read_only = {5};
    o.product = "FM-200 demo";
    o.revision = "3.1";
    return o;
  }
};

// Feeds the parsed PDU straight to the device, bypassing any framing, and renders the reply as
// spaced hex so it compares with the case strings.
std::string reply_to(Device& device, std::string_view request) { return hexdump(device.handle(parse_hex(request))); }

TEST(Device, FunctionCodes) {
  struct Case {
    std::string_view name;
    std::string_view request;
    std::string_view reply;
  };
  // The cases show the checks' order: a bad quantity, byte count or coil value answers 03 even
  // when the address is also bad, and only a well-formed request past a table or onto a read-only
  // register answers 02.
  const Case cases[] = {
      {"empty", "", "80 03"},
      {"read coils", "01 00 00 00 03", "01 01 05"},
      {"read discrete", "02 00 00 00 02", "02 01 02"},
      {"coils past the table", "01 00 13 00 02", "81 02"},
      {"2001 coils", "01 00 00 07 D1", "81 03"},
      {"read holding", "03 00 00 00 02", "03 04 00 64 00 65"},
      {"read inputs", "04 00 13 00 01", "04 02 00 DB"},
      {"quantity 0 before a bad address", "03 FF 00 00 00", "83 03"},
      {"quantity 126 before a bad address", "03 FF 00 00 7E", "83 03"},
      {"registers past the table", "03 00 13 00 02", "83 02"},
      {"read cut short", "03 00 00", "83 03"},
      {"coil with a bad value past the end", "05 00 FF 12 34", "85 03"},
      {"coil with a good value past the end", "05 00 FF FF 00", "85 02"},
      {"coil on", "05 00 01 FF 00", "05 00 01 FF 00"},
      {"register", "06 00 01 12 34", "06 00 01 12 34"},
      {"read-only register", "06 00 05 00 01", "86 02"},
      {"register past the table", "06 00 14 00 01", "86 02"},
      {"ten coils", "0F 00 00 00 0A 02 FF 03", "0F 00 00 00 0A"},
      {"coil byte count wrong", "0F 00 00 00 0A 01 FF", "8F 03"},
      {"coils with a byte too many", "0F 00 00 00 0A 02 FF 03 00", "8F 03"},
      {"registers", "10 00 00 00 02 04 00 0A 00 0B", "10 00 00 00 02"},
      {"registers over a read-only one", "10 00 00 00 0A 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01",
       "90 02"},
      {"register byte count wrong", "10 00 00 00 02 03 00 0A 00", "90 03"},
      {"mask keeping everything", "16 00 01 FF FF 00 00", "16 00 01 FF FF 00 00"},
      {"mask on read-only", "16 00 05 00 00 00 01", "96 02"},
      {"read/write", "17 00 00 00 02 00 05 00 01 02 AB CD", "17 04 00 64 00 65"},
      {"read/write values short", "17 00 00 00 02 00 05 00 02 04 AB CD", "97 03"},
      {"read/write write quantity 122", "17 00 00 00 01 00 00 00 7A F4", "97 03"},
      {"read/write read past the table", "17 00 13 00 02 00 00 00 01 02 00 00", "97 02"},
      {"diagnostics echo", "08 00 00 A5 5A", "08 00 00 A5 5A"},
      {"diagnostics other sub-function", "08 00 01 A5 5A", "88 01"},
      {"server id", "11", "11 0C 01 FF 46 6C 6F 77 20 6D 65 74 65 72"},
      {"device id, wrong MEI type", "2B 0D 01 00", "AB 01"},
      {"device id, cut short", "2B 0E 01", "AB 01"},
      {"device id, bad code", "2B 0E 05 00", "AB 03"},
      {"device id, object 3 alone", "2B 0E 04 03", "AB 02"},
      {"device id, object 4 alone", "2B 0E 04 04", "2B 0E 04 03 00 00 01 04 0A 46 6C 6F 77 20 6D 65 74 65 72"},
      {"device id, basic from 3 is empty", "2B 0E 01 03", "2B 0E 01 02 00 00 00"},
      {"unsupported function", "14 00", "94 01"},
  };
  // A fresh device per case, so a write in one case never changes what a later case reads.
  for (const auto& c : cases) {
    TestDevice device;
    EXPECT_EQ(reply_to(device, c.request), c.reply) << c.name;
  }
}

TEST(Device, WritesChangeTablesAndRunTheHookOnce) {
  TestDevice device;
  reply_to(device, "0F 00 00 00 0A 02 FF 03");
  // Bytes FF 03 set coils 0 to 7 and then 8 and 9; coil 10 lies outside the ten written and keeps
  // its constructor value 0.
  EXPECT_EQ(std::vector<int>(device.coils.begin(), device.coils.begin() + 11), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
  reply_to(device, "16 00 02 00 F2 00 25");
  // The mask write keeps the bits the AND mask selects and takes the rest from the OR mask: 102 is
  // 0x66, 0x66 & 0xF2 is 0x62, 0x25 & 0x0D is 0x05, giving 0x67.
  EXPECT_EQ(device.holding[2], ((102 & 0xF2) | (0x25 & ~0xF2)) & 0xFFFF);
  reply_to(device, "16 00 03 00 00 12 34");
  EXPECT_EQ(device.holding[3], 0x1234) << "AND mask 0 gives the OR mask";
  reply_to(device, "17 00 05 00 01 00 05 00 01 02 BE EF");
  EXPECT_EQ(device.holding[5], 0xBEEF) << "read/write ignores the read-only set";
  // Four accepted requests (0F, two 16s, 17) ran the hook once each.
  EXPECT_EQ(device.writes, 4);

  // Snapshot taken after register 5 became 0xBEEF, so the comparison shows neither refused write
  // touched any register.
  const std::vector<std::uint16_t> before = device.holding;
  reply_to(device, "10 00 00 00 0A 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01");
  reply_to(device, "06 00 05 00 01");
  EXPECT_EQ(device.holding, before) << "refused writes change nothing";
  EXPECT_EQ(device.writes, 4);
}

TEST(Device, BasicIdentificationListsTheFirstThreeObjects) {
  TestDevice device;
  const std::string reply = reply_to(device, "2B 0E 01 00");
  // 2B 0E, code 1, conformity 02, no more, next 0, three objects.
  EXPECT_TRUE(reply.starts_with("2B 0E 01 02 00 00 03 00 06 5A 65 6C 76 61 72 01 0B")) << reply;
  TestDevice regular;
  // A regular request starting from object 0 lists five objects, where the basic one lists three.
  EXPECT_TRUE(reply_to(regular, "2B 0E 02 00").starts_with("2B 0E 02 03 00 00 05")) << "0, 1, 2, 4 and 5";
}

TEST(Bus, RoutesBroadcastsAndFrames) {
  auto one = std::make_shared<TestDevice>(1);
  auto two = std::make_shared<TestDevice>(2);
  Bus bus({one, two});
  EXPECT_EQ(bus.device_for(2), two);
  EXPECT_EQ(bus.device_for(3), nullptr);

  // Unit 0 is a broadcast: the bus gives no reply even to a read, while a write lands on every
  // device.
  EXPECT_FALSE(bus.handle_pdu(0, parse_hex("03 00 00 00 01")).has_value());
  EXPECT_FALSE(bus.handle_pdu(0, parse_hex("06 00 01 00 07")).has_value());
  EXPECT_EQ(one->holding[1], 7);
  EXPECT_EQ(two->holding[1], 7);
  EXPECT_FALSE(bus.handle_pdu(0, parse_hex("06 00 05 00 07")).has_value()) << "a refused broadcast is silent too";

  // handle_frame checks the CRC, routes to unit 2 and returns the reply with its own CRC; 00 64 is
  // that device's holding[0], 100.
  const Bytes request = with_crc(parse_hex("02 03 00 00 00 01"));
  const auto reply = bus.handle_frame(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, with_crc(parse_hex("02 03 02 00 64")));

  Bytes damaged = request;
  // One flipped bit makes the CRC fail, and a failed frame gets silence rather than an exception
  // reply.
  damaged[3] ^= 0x01;
  EXPECT_FALSE(bus.handle_frame(damaged).has_value());
  EXPECT_FALSE(bus.handle_frame(with_crc(parse_hex("09 03 00 00 00 01"))).has_value()) << "absent unit";
  EXPECT_FALSE(bus.handle_frame(parse_hex("02 03 00")).has_value());
}

TEST(Bus, LaterDeviceWithTheSameUnitWins) {
  auto first = std::make_shared<TestDevice>(1);
  auto second = std::make_shared<TestDevice>(1);
  // Both devices claim unit 1; the one listed later is the one found.
  Bus bus({first, second});
  EXPECT_EQ(bus.device_for(1), second);
}

TEST(Bus, TurnaroundStaysInItsRange) {
  Bus bus({});
  // Checked over many calls, as a single call could fall inside the 3 to 10 ms range by chance.
  for (int i = 0; i < 1000; ++i) {
    const double t = bus.turnaround();
    ASSERT_GE(t, 0.003);
    ASSERT_LE(t, 0.01);
  }
}

}  // namespace
}  // namespace tolvane
