/*
 * Tests decode_frame, which splits a raw Modbus frame into labelled fields, explanatory notes and
 * an optional kind, using RTU framing (slave, function, data, CRC) or TCP framing (header, unit,
 * function, data). Expected fields and notes are compared as joined text, and a missing kind is
 * compared as "-". Helpers append a correct CRC, so RTU cases only need the bytes before it.
 */
#include "protocol/decoder.hpp"

#include <gtest/gtest.h>

#include "protocol/crc.hpp"
#include "protocol/hex.hpp"

namespace tolvane {
namespace {

// Returns hex text with the CRC appended, e.g. "01 03 00 00 00 0A" becomes "01 03 00 00 00 0A C5
// CD".
std::string rtu(const std::string& hex_without_crc) { return hexdump(with_crc(parse_hex(hex_without_crc))); }

// The two CRC bytes of the frame, as the decoder shows them.
std::string crc_text(const std::string& hex_without_crc) {
  const std::string frame = rtu(hex_without_crc);
  // The last five characters are the two CRC bytes and the space between them, e.g. "C5 CD".
  return frame.substr(frame.size() - 5);
}

// Fields as "Label: value" lines, so a case reads like the screen.
std::string field_lines(const DecodedFrame& decoded) {
  std::string text;
  for (const auto& [label, value] : decoded.fields) text += label + ": " + value + "\n";
  return text;
}

std::string note_lines(const DecodedFrame& decoded) {
  std::string text;
  for (const auto& note : decoded.notes) text += note + "\n";
  return text;
}

// Note expected when the CRC is wrong, as in the "wrong CRC" row.
const std::string CRC_NOTE = "The CRC does not match. If this is the whole frame, it was corrupted on the line.\n";

// Kind follows the data's shape: four data bytes after a read are a request, a byte count followed
// by exactly that many bytes is a reply, and single writes look the same both ways. A frame that
// fits no shape is "unknown" and lists no more fields. A function code with its high bit set is an
// exception reply to the code without it, e.g. 83 to 03 and C1 to 65.
TEST(Decoder, TakesFramesApart) {
  struct Case {
    std::string_view name;
    // TCP rows have no CRC. Their length field is checked against the bytes after it, unit ID plus
    // PDU, so 7 is flagged as "(frame has 6)", and a protocol other than 0 is flagged.
    std::string hex;
    // Passed to decode_frame; "tcp" reads the TCP header, and any other name, "ascii" included, is
    // read as RTU.
    std::string framing;
    std::string fields;
    std::string notes;
    std::string kind;  // "-" for none
  };
  // The CRC field comes right after the slave ID, ahead of the function. Coil bits are listed
  // least significant first in each byte, so FF 03 shows as 1111111111000000; Write Multiple Coils
  // cuts the list to its quantity, and a short byte count shows "(but 1 follow)". "01 01 03 CD 6B
  // 05" fits a read request and also a reply with byte count 3; the decoder picks the request.
  const Case cases[] = {
      {"read request", "01 03 00 00 00 0A C5 CD", "rtu",
       "Slave ID: 1\nCRC: C5 CD (correct)\nFunction: 03 Read Holding Registers\nAddress: 0 (0x0000)\nQuantity: 10\n",
       "", "request"},
      {"wrong CRC", "01 03 00 00 00 0A C5 CE", "rtu",
       "Slave ID: 1\nCRC: C5 CE (wrong - should be C5 CD)\nFunction: 03 Read Holding Registers\n"
       "Address: 0 (0x0000)\nQuantity: 10\n",
       CRC_NOTE, "request"},
      {"register reply", rtu("01 03 04 00 01 00 02"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 03 04 00 01 00 02") +
           " (correct)\nFunction: 03 Read Holding Registers\nByte count: 4\nRegisters: 1, 2\n",
       "", "reply"},
      {"exception reply", rtu("01 83 02"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 83 02") +
           " (correct)\nFunction: 83 = exception reply to 03 Read Holding Registers\n"
           "Exception: 02 Illegal data address\n",
       "The device has no data at part of this range. Manuals often number registers from 1 (or 40001) while the "
       "address sent starts at 0 - try one lower, or read fewer registers.\n",
       "reply"},
      {"exception of an unnamed function with an unknown code", rtu("01 C1 07"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 C1 07") +
           " (correct)\nFunction: C1 = exception reply to 65\nException: 07 Unknown\n",
       "", "reply"},
      {"broadcast register write", rtu("00 06 00 01 00 03"), "rtu",
       "Slave ID: 0 (broadcast)\nCRC: " + crc_text("00 06 00 01 00 03") +
           " (correct)\nFunction: 06 Write Single Register\nAddress: 1 (0x0001)\nValue: 3 (0x0003)\n",
       "", "request or reply"},
      {"coil with invalid value", rtu("01 05 00 10 12 34"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 05 00 10 12 34") +
           " (correct)\nFunction: 05 Write Single Coil\nAddress: 16 (0x0010)\n"
           "Value: 1234 (not valid - must be FF00 or 0000)\n",
       "", "request or reply"},
      {"coil on", rtu("01 05 00 10 FF 00"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 05 00 10 FF 00") +
           " (correct)\nFunction: 05 Write Single Coil\nAddress: 16 (0x0010)\nValue: ON (FF00)\n",
       "", "request or reply"},
      {"coil reply of three data bytes reads as a request", rtu("01 01 03 CD 6B 05"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 01 03 CD 6B 05") +
           " (correct)\nFunction: 01 Read Coils\nAddress: 973 (0x03CD)\nQuantity: 27397\n",
       "", "request"},
      {"coil reply", rtu("01 01 02 FF 03"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 01 02 FF 03") +
           " (correct)\nFunction: 01 Read Coils\nByte count: 2\nBits: 1111111111000000\n",
       "", "reply"},
      {"read that fits neither shape", rtu("01 03 05 00"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 03 05 00") + " (correct)\nFunction: 03 Read Holding Registers\n", "",
       "unknown"},
      {"registers with short data", rtu("01 10 00 01 00 02 04 00 0A"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 10 00 01 00 02 04 00 0A") +
           " (correct)\nFunction: 16 Write Multiple Registers\nAddress: 1 (0x0001)\nQuantity: 2\n"
           "Byte count: 4 (but 2 follow)\nValues: 10\n",
       "", "request"},
      {"multiple write reply", rtu("01 10 00 01 00 02"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 10 00 01 00 02") +
           " (correct)\nFunction: 16 Write Multiple Registers\nAddress: 1 (0x0001)\nQuantity: 2\n",
       "", "reply"},
      {"ten coils written", rtu("01 0F 00 00 00 0A 02 FF 03"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 0F 00 00 00 0A 02 FF 03") +
           " (correct)\nFunction: 15 Write Multiple Coils\nAddress: 0 (0x0000)\nQuantity: 10\nByte count: 2\n"
           "Bits: 1111111111\n",
       "", "request"},
      {"sixteen coils announced, eight present", rtu("01 0F 00 00 00 10 02 FF"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 0F 00 00 00 10 02 FF") +
           " (correct)\nFunction: 15 Write Multiple Coils\nAddress: 0 (0x0000)\nQuantity: 16\n"
           "Byte count: 2 (but 1 follow)\nBits: 11111111\n",
       "", "request"},
      {"multiple write too short for its shape", rtu("01 10 00 01"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 10 00 01") + " (correct)\nFunction: 16 Write Multiple Registers\n"
       "Data: 00 01\n", "", "unknown"},
      {"unnamed function", rtu("01 41 12 34"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 41 12 34") + " (correct)\nFunction: 65 Unknown function\n"
       "Data: 12 34\n", "", "unknown"},
      {"device identification request", rtu("01 2B 0E 01 00"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 2B 0E 01 00") + " (correct)\nFunction: 43 Read Device Identification\n"
       "Data: 0E 01 00\n", "", "unknown"},
      {"server id request has no data", rtu("01 11"), "rtu",
       "Slave ID: 1\nCRC: " + crc_text("01 11") + " (correct)\nFunction: 17 Report Server ID\n", "", "unknown"},
      {"tcp request", "00 01 00 00 00 06 01 03 00 00 00 0A", "tcp",
       "Transaction: 1\nProtocol: 0\nLength: 6\nUnit ID: 1\nFunction: 03 Read Holding Registers\n"
       "Address: 0 (0x0000)\nQuantity: 10\n",
       "", "request"},
      {"tcp length off", "00 01 00 00 00 07 01 03 00 00 00 0A", "tcp",
       "Transaction: 1\nProtocol: 0\nLength: 7 (frame has 6)\nUnit ID: 1\nFunction: 03 Read Holding Registers\n"
       "Address: 0 (0x0000)\nQuantity: 10\n",
       "", "request"},
      {"tcp protocol not 0", "FF FF 00 01 00 03 FF 83 02", "tcp",
       "Transaction: 65535\nProtocol: 1 (should be 0)\nLength: 3\nUnit ID: 255\n"
       "Function: 83 = exception reply to 03 Read Holding Registers\nException: 02 Illegal data address\n",
       "The device has no data at part of this range. Manuals often number registers from 1 (or 40001) while the "
       "address sent starts at 0 - try one lower, or read fewer registers.\n",
       "reply"},
      {"tcp too short", "00 01 00 00 00 06 01", "tcp", "", "A Modbus TCP frame is at least 8 bytes.\n", "-"},
      {"rtu too short", "01 03 00", "rtu", "", "An RTU frame is at least 4 bytes: slave, function and a 2-byte CRC.\n",
       "-"},
      {"other framing reads as rtu", "01 03 00", "ascii", "",
       "An RTU frame is at least 4 bytes: slave, function and a 2-byte CRC.\n", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedFrame decoded = decode_frame(parse_hex(c.hex), c.framing);
    EXPECT_EQ(field_lines(decoded), c.fields);
    EXPECT_EQ(note_lines(decoded), c.notes);
    // Frames too short for their framing get only a note and no kind, read here as "-".
    EXPECT_EQ(decoded.kind.value_or("-"), c.kind);
  }
}

// 200 data bytes hold 100 registers, but only 0 through 63 are shown before " …"; 17 coil bytes
// hold 136 bits, of which 128 are shown.
TEST(Decoder, LongRepliesAreShortenedWithAnEllipsis) {
  Bytes registers = parse_hex("01 03 C8");
  for (int i = 0; i < 100; ++i) registers.insert(registers.end(), {0x00, static_cast<std::uint8_t>(i)});
  // With no framing argument the bytes are read as RTU.
  const DecodedFrame many = decode_frame(with_crc(registers));
  const std::string shown = many.fields.back().second;
  EXPECT_EQ(many.fields.back().first, "Registers");
  EXPECT_TRUE(shown.starts_with("0, 1, 2, ")) << shown;
  EXPECT_TRUE(shown.ends_with("62, 63 \u2026")) << shown;

  Bytes coils = parse_hex("01 01 11");
  coils.insert(coils.end(), 17, 0xFF);
  const std::string bits = decode_frame(with_crc(coils)).fields.back().second;
  EXPECT_EQ(bits, std::string(128, '1') + " \u2026");
}

// as_json writes fields as ordered [label, value] pairs and notes even when empty, and leaves out
// the kind key when there is none, as with the one-byte TCP frame.
TEST(Decoder, JsonKeepsKeyOrderAndLeavesKindOutWhenTooShort) {
  EXPECT_EQ(decode_frame(parse_hex("01 03 00 00 00 0A C5 CD")).as_json().dump(),
            R"j({"fields":[["Slave ID","1"],["CRC","C5 CD (correct)"],["Function","03 Read Holding Registers"],)j"
            R"j(["Address","0 (0x0000)"],["Quantity","10"]],"notes":[],"kind":"request"})j");
  EXPECT_EQ(decode_frame(parse_hex("01"), "tcp").as_json().dump(),
            R"({"fields":[],"notes":["A Modbus TCP frame is at least 8 bytes."]})");
}

}  // namespace
}  // namespace tolvane
