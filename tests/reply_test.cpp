/*
 * Checks how Modbus replies are parsed and summarized: `parse_reply` checks a reply PDU against
 * the request that caused it and either returns its values and data JSON or throws. Replies come
 * from `parse_hex`, which turns spaced hex text into bytes. Most tests are tables of named cases,
 * traced with `SCOPED_TRACE` or the case name so a failure points at its row. Separate tests cover
 * the error classes and their kinds, the objects of a device identification reply, the one-line
 * summaries, and the unpacking of bits.
 */
#include "protocol/reply.hpp"

#include <gtest/gtest.h>

#include "protocol/errors.hpp"
#include "protocol/hex.hpp"

namespace tolvane {
namespace {

// Renders values as comma-separated text so table rows can hold them as string literals; a reply
// with no values prints "none", which stays distinct from an empty list, which prints "".
std::string values_text(const std::optional<std::vector<int>>& values) {
  if (!values) return "none";
  std::string text;
  for (int v : *values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

TEST(Reply, ParsesGoodReplies) {
  struct Case {
    std::string_view name;
    Request request;
    std::string_view pdu;
    std::string_view values;
    std::string_view data;  // as JSON
  };
  // In "ten coils", byte FF gives eight 1s and 03 gives two more, and only the 10 requested bits
  // are kept out of the 16 sent. "input registers" shows that FF FE reads as unsigned 65534. Write
  // replies carry no values, only {"echo":true}. In "server id" the bytes list keeps all five
  // bytes while the text holds only "ABC".
  const Case cases[] = {
      {"two registers", read_request(1, 3, 0, 2), "03 04 00 01 00 02", "1,2", "{}"},
      {"input registers", read_request(1, 4, 0, 1), "04 02 FF FE", "65534", "{}"},
      {"ten coils", read_request(1, 1, 0, 10), "01 02 FF 03", "1,1,1,1,1,1,1,1,1,1", "{}"},
      {"three inputs", read_request(1, 2, 0, 3), "02 01 05", "1,0,1", "{}"},
      {"read/write registers", raw_request(parse_hex("01 17 00 00 00 02 00 10 00 01 02 00 07")),
       "17 04 00 09 00 08", "9,8", "{}"},
      {"register echo", write_register(1, 1, 3), "06 00 01 00 03", "none", R"({"echo":true})"},
      {"coil echo", write_coil(1, 2, true), "05 00 02 FF 00", "none", R"({"echo":true})"},
      {"mask echo", mask_write(1, 4, 0xF2, 0x25), "16 00 04 00 F2 00 25", "none", R"({"echo":true})"},
      {"diagnostics echo", echo_test(1), "08 00 00 12 34", "none", R"({"echo":true})"},
      {"registers confirmed", write_registers(1, 1, {1, 2}), "10 00 01 00 02", "none", R"({"echo":true})"},
      {"coils confirmed", write_coils(1, 0, {1, 1, 0}), "0F 00 00 00 03", "none", R"({"echo":true})"},
      {"server id", report_server_id(1), "11 05 41 42 00 FF 43", "none", R"({"bytes":[65,66,0,255,67],"text":"ABC"})"},
      {"other function", raw_request(parse_hex("01 07")), "07 6D", "none", R"({"bytes":[109]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is passed along so the reply can be checked against its function, count and
    // written values.
    const ParsedReply reply = parse_reply(c.request, parse_hex(c.pdu));
    EXPECT_EQ(values_text(reply.values), c.values);
    EXPECT_EQ(reply.data.dump(), c.data);
  }
}

TEST(Reply, RefusesMalformedReplies) {
  struct Case {
    std::string_view name;
    Request request;
    std::string_view pdu;
    std::string_view message;
    std::string_view hint;
  };
  const std::string other_master =
      "Another master may be talking on the same line, or the reply belongs to an earlier request that timed out.";
  // The count in "got N" is the reply's byte-count field, or 0 when there is none: "one byte too
  // many" announces 4 but carries 5, and it is still refused. An exception for another function
  // ("84 02") comes back as a framing error with the other-master hint, not as an exception reply.
  const Case cases[] = {
      {"empty", read_request(1, 3, 0, 2), "", "The reply is empty.", ""},
      {"short register data", read_request(1, 3, 0, 2), "03 03 00 01 00", "Expected 4 data bytes for 2 registers, got 3.",
       ""},
      {"one byte too many", read_request(1, 3, 0, 2), "03 04 00 01 00 02 00",
       "Expected 4 data bytes for 2 registers, got 4.", ""},
      {"no byte count", read_request(1, 3, 0, 2), "03", "Expected 4 data bytes for 2 registers, got 0.", ""},
      {"short coil data", read_request(1, 1, 0, 10), "01 01 FF", "Expected 2 data bytes for 10 bits, got 1.", ""},
      {"right length, wrong register count", read_request(1, 3, 0, 2), "03 05 00 01 00 02",
       "Expected 4 data bytes for 2 registers, got 5.", ""},
      {"right length, wrong bit count", read_request(1, 2, 0, 10), "02 03 FF 03",
       "Expected 2 data bytes for 10 bits, got 3.", ""},
      {"exception cut short", read_request(1, 3, 0, 2), "83", "The exception reply is cut short.", ""},
      {"other function", read_request(1, 3, 0, 2), "84 02", "The reply is for function 4, not 3.", other_master},
      {"different echo", write_register(1, 1, 3), "06 00 01 00 02",
       "The device answered with different values than were sent.",
       "It may have clamped or rejected the value without raising an exception."},
      {"short echo", write_coil(1, 1, true), "05 00 01 FF",
       "The device answered with different values than were sent.",
       "It may have clamped or rejected the value without raising an exception."},
      {"six-byte confirmation", write_registers(1, 1, {1, 2}), "10 00 01 00 02 00",
       "The confirmation does not match the address and quantity written.", ""},
      {"confirmation of another range", write_registers(1, 1, {1, 2}), "10 00 02 00 02",
       "The confirmation does not match the address and quantity written.", ""},
      {"server id too long", report_server_id(1), "11 01 41 42", "The server ID reply is the wrong length.", ""},
      {"server id without count", report_server_id(1), "11", "The server ID reply is the wrong length.", ""},
      {"not device identification", device_identification(1), "2B 0D 01 01 00 00 00",
       "Not a device identification reply.", ""},
  };
  // Every row must fail as a framing error with its exact message, hint and kind; being accepted,
  // or being taken as an exception reply, fails the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_reply(c.request, parse_hex(c.pdu));
      ADD_FAILURE() << "accepted";
    } catch (const ExceptionReply&) {
      ADD_FAILURE() << "exception reply";
    } catch (const FrameError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.message);
      EXPECT_EQ(e.hint(), c.hint);
      EXPECT_EQ(e.kind(), "frame");
    }
  }
}

// In 83 02, 0x83 is function 3 with the exception bit set, and code 2 gives both the message and
// the hint from the `find_exception` table.
TEST(Reply, ExceptionReplyCarriesCodeNameAndHint) {
  try {
    parse_reply(read_request(1, 3, 0, 2), parse_hex("83 02"));
    FAIL() << "accepted";
  } catch (const ExceptionReply& e) {
    EXPECT_EQ(e.function(), 3);
    EXPECT_EQ(e.code(), 2);
    EXPECT_STREQ(e.what(), "Exception 02: Illegal data address");
    EXPECT_EQ(e.hint(), find_exception(2)->hint);
    EXPECT_EQ(e.kind(), "exception");
  }
  // Built directly, an unlisted code still gets a message and an empty hint, while code 11 gets
  // its gateway name.
  const ExceptionReply unknown(3, 7);
  EXPECT_STREQ(unknown.what(), "Exception 07: Unknown exception 7");
  EXPECT_EQ(unknown.hint(), "");
  EXPECT_STREQ(ExceptionReply(16, 11).what(), "Exception 11: Gateway target device failed to respond");
}

// Each class reports its own kind through the `ModbusError` base it is caught by.
TEST(Reply, ErrorKindsAndHierarchy) {
  struct Case {
    std::string_view name;
    std::function<void()> raise;
    std::string_view kind;
  };
  const Case cases[] = {
      {"base", [] { throw ModbusError("m"); }, "error"},
      {"no response", [] { throw NoResponse("m", "h"); }, "timeout"},
      {"frame", [] { throw FrameError("m"); }, "frame"},
      {"crc", [] { throw CrcError("m", "", Bytes{1, 2}); }, "crc"},
      {"exception", [] { throw ExceptionReply(3, 2); }, "exception"},
      {"transport", [] { throw TransportError("m", "h"); }, "transport"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const ModbusError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
  }
  // `CrcError` is caught here as a `FrameError` and keeps the frame bytes and the hint it was
  // given.
  try {
    throw CrcError("bad CRC", "hint", Bytes{0x01, 0x83});
  } catch (const FrameError& e) {  // a frame handler also takes CRC errors
    EXPECT_EQ(e.kind(), "crc");
    EXPECT_EQ(e.frame(), (Bytes{0x01, 0x83}));
    EXPECT_EQ(e.hint(), "hint");
  }
}

// Builds a device identification reply: function 2B with MEI type 0E and four fixed bytes, then
// the object count, then the objects as id, length and value. The count is set separately so a
// reply can announce more objects than it holds.
Bytes device_id_reply(const std::string& objects_hex, int count) {
  Bytes pdu = parse_hex("2B 0E 02 02 00 00");
  pdu.push_back(static_cast<std::uint8_t>(count));
  const Bytes objects = parse_hex(objects_hex);
  pdu.insert(pdu.end(), objects.begin(), objects.end());
  return pdu;
}

TEST(Reply, DeviceIdentificationObjects) {
  struct Case {
    std::string_view name;
    Bytes pdu;
    std::string_view objects;  // as JSON
  };
  // "00 03 41 42 43" is object 0, three bytes, "ABC", shown as "Vendor name". For a repeated id,
  // the later value C replaces A but keeps the first object's place in the output. When a length
  // runs past the end, the bytes that are there are kept ("AB"), while a missing object is refused
  // in the test below. Bytes E9 B5 are read as Latin-1.
  const Case cases[] = {
      {"basic objects", device_id_reply("00 03 41 42 43 01 02 58 31 02 03 31 2E 30", 3),
       R"({"Vendor name":"ABC","Product code":"X1","Revision":"1.0"})"},
      {"padding trimmed, NUL kept", device_id_reply("04 06 20 09 4D 00 0D A0", 1), "{\"Product name\":\"M\\u0000\"}"},
      {"unnamed object", device_id_reply("80 01 5A", 1), R"({"Object 128":"Z"})"},
      {"Latin-1 text", device_id_reply("00 02 E9 B5", 1), "{\"Vendor name\":\"\u00e9\u00b5\"}"},
      {"repeated id keeps place, takes later value", device_id_reply("00 01 41 01 01 42 00 01 43", 3),
       R"({"Vendor name":"C","Product code":"B"})"},
      {"value cut short by the end", device_id_reply("05 09 41 42", 1), R"({"Model name":"AB"})"},
      {"no objects", device_id_reply("", 0), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_device_id(c.pdu).dump(), c.objects) << c.name;
  }
  // Through `parse_reply`, the same objects come back nested under "objects".
  const ParsedReply reply = parse_reply(device_identification(1, 2), device_id_reply("00 01 41", 1));
  EXPECT_EQ(reply.data.dump(), R"({"objects":{"Vendor name":"A"}})");
}

TEST(Reply, DeviceIdentificationRefusals) {
  struct Case {
    std::string_view name;
    Bytes pdu;
    std::string_view message;
  };
  // Six bytes with no count byte, or MEI type 0D, are not taken as device identification at all.
  const Case cases[] = {
      {"announces two, holds one", device_id_reply("00 01 41", 2), "The device identification reply is cut short."},
      {"object header cut", device_id_reply("00", 1), "The device identification reply is cut short."},
      {"too short", parse_hex("2B 0E 01 01 00 00"), "Not a device identification reply."},
      {"wrong MEI type", parse_hex("2B 0D 01 01 00 00 00"), "Not a device identification reply."},
  };
  for (const auto& c : cases) {
    try {
      parse_device_id(c.pdu);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FrameError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.message) << c.name;
    }
  }
}

TEST(Reply, SummaryLines) {
  const Request ten_coils = read_request(1, 1, 0, 10);
  const Request read_inputs = read_request(1, 2, 0, 5);
  struct Case {
    std::string_view name;
    const Request* request;
    std::string_view pdu;
    std::string_view summary;
  };
  // A request is used only when its function matches the reply. With ten_coils, the 2 data bytes
  // give "10 coils"; with no request, or with read_inputs, they give 2×8 = "16 coils". Registers
  // are counted from the byte count halved, and the noun is singular or plural to match. A read
  // cut short falls back to the function name, and an unnamed function is shown in decimal (0x41
  // is 65).
  const Case cases[] = {
      {"empty", nullptr, "", "Empty reply"},
      {"known exception", nullptr, "83 02", "Exception 02: Illegal data address"},
      {"unknown exception", nullptr, "83 07", "Exception 07: Unknown"},
      {"exception without code", nullptr, "83", "Exception 00: Unknown"},
      {"coils without request", nullptr, "01 02 FF 03", "16 coils"},
      {"coils with their request", &ten_coils, "01 02 FF 03", "10 coils"},
      {"coils with another request", &read_inputs, "01 02 FF 03", "16 coils"},
      {"one input", nullptr, "02 00", "0 inputs"},
      {"one register", nullptr, "03 02 00 05", "1 register"},
      {"read/write registers", nullptr, "17 04 00 01 00 02", "2 registers"},
      {"multiple write", nullptr, "10 00 01 00 02", "Write confirmed"},
      {"mask write", nullptr, "16 00 04 00 F2 00 25", "Write confirmed"},
      {"diagnostics", nullptr, "08 00 00 12 34", "Echo"},
      {"device id", nullptr, "2B 0E", "Read Device Identification"},
      {"read cut short", nullptr, "03", "Read Holding Registers"},
      {"unnamed", nullptr, "41", "Function 65"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_reply(c.request, parse_hex(c.pdu)), c.summary) << c.name;
  }
}

// Each byte is unpacked from its lowest bit: 0x05 gives 1,0,1, then 0x80 sets only the sixteenth
// bit, and the count trims the output to 3 entries.
TEST(Reply, BitsLeastSignificantFirst) {
  EXPECT_EQ(_bits(Bytes{0x05, 0x80}, 16), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(_bits(Bytes{0xFF}, 3), (std::vector<int>{1, 1, 1}));
}

}  // namespace
}  // namespace tolvane
