/*
 * Checks the framing helpers: RTU and Modbus TCP frames built from a request, and the number of
 * PDU bytes a reply or request will have, predicted from its first bytes. In the tables a
 * prediction of -1 means more bytes are needed first, and none (an empty PduLength) means the
 * length cannot be told from the start at all.
 */
#include "protocol/framing.hpp"

#include <gtest/gtest.h>

#include "protocol/hex.hpp"

namespace tolvane {
namespace {

TEST(Framing, RtuFrameEndsInCrc) {
  EXPECT_EQ(hexdump(rtu_frame(read_request(1, 3, 0, 10))), "01 03 00 00 00 0A C5 CD");
  EXPECT_EQ(hexdump(rtu_frame(read_request(0x11, 3, 0x6B, 3))), "11 03 00 6B 00 03 76 87");
}

TEST(Framing, TcpFrameCarriesMbapHeader) {
  const Request read = read_request(1, 3, 0, 10);
  EXPECT_EQ(hexdump(tcp_frame(read, 1)), "00 01 00 00 00 06 01 03 00 00 00 0A");
  // Transaction id 65536 comes out as 00 00, because only its low 16 bits are kept.
  EXPECT_EQ(hexdump(tcp_frame(read, 65536)).substr(0, 5), "00 00");
  EXPECT_EQ(hexdump(tcp_frame(read, 0x1234)).substr(0, 5), "12 34");
  // Report server id has a one-byte PDU, so the length is 2: the unit plus the function.
  EXPECT_EQ(hexdump(tcp_frame(report_server_id(247), 2)), "00 02 00 00 00 02 F7 11");
}

// An empty PduLength prints as "none", so it stays distinct from the value -1.
std::string predicted(PduLength length) {
  if (!length) return "none";
  return std::to_string(*length);
}

TEST(Framing, ReplyLengthFromFirstBytes) {
  const Request diagnostics = echo_test(1);
  const Request read = read_request(1, 3, 0, 1);
  struct Case {
    std::string_view name;
    std::string_view pdu;
    const Request* request;
    std::string_view length;
  };
  // Worked lengths: a read reply's byte count 0x14 = 20, plus the function and the count, is 22.
  // The FIFO count 6 sits in the second and third bytes, giving 3 + 6 = 9. Diagnostics can be told
  // only against its echo request.
  const Case cases[] = {
      {"empty", "", nullptr, "-1"},
      {"exception", "83", nullptr, "2"},
      {"read without count yet", "03", nullptr, "-1"},
      {"read with count", "03 14", nullptr, "22"},
      {"coils with count", "01 02", nullptr, "4"},
      {"server id", "11 05", nullptr, "7"},
      {"read/write registers", "17 04", nullptr, "6"},
      {"single write", "06", nullptr, "5"},
      {"comm event counter", "0B", nullptr, "5"},
      {"multiple write", "10", nullptr, "5"},
      {"exception status", "07", nullptr, "2"},
      {"mask write", "16", nullptr, "7"},
      {"diagnostics with its request", "08", &diagnostics, "5"},
      {"diagnostics with another request", "08", &read, "none"},
      {"diagnostics alone", "08", nullptr, "none"},
      {"fifo without count", "18 00", nullptr, "-1"},
      {"fifo with count", "18 00 06", nullptr, "9"},
      {"device identification", "2B", nullptr, "none"},
      {"unknown function", "41", nullptr, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(predicted(reply_pdu_length(parse_hex(c.pdu), c.request)), c.length) << c.name;
  }
}

TEST(Framing, RequestLengthFromFirstBytes) {
  struct Case {
    std::string_view name;
    std::string_view pdu;
    std::string_view length;
  };
  // A multiple write's count byte 4 adds to its 6 fixed bytes for 10. The coil write's count of 2
  // gives 8, and the read/write count of 2 on 10 fixed bytes gives 12.
  const Case cases[] = {
      {"empty", "", "-1"},
      {"read", "03", "5"},
      {"diagnostics", "08", "5"},
      {"server id", "11", "1"},
      {"exception status", "07", "1"},
      {"multiple write without count", "10 00 00", "-1"},
      {"multiple write with count", "10 00 00 00 02 04", "10"},
      {"coils with count", "0F 00 00 00 0A 02", "8"},
      {"mask write", "16", "7"},
      {"read/write without count", "17 00 00 00 01 00 00 00 01", "-1"},
      {"read/write with count", "17 00 00 00 01 00 00 00 01 02", "12"},
      {"device identification", "2B", "4"},
      {"unknown", "14", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(predicted(request_pdu_length(parse_hex(c.pdu))), c.length) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
