/*
 * Wraps a request PDU for the wire, with an RTU slave byte and CRC or an MBAP header. It also
 * predicts from the first bytes of a PDU how long the whole request or reply will be, so readers
 * know when to stop.
 */
#include "protocol/framing.hpp"

#include "protocol/crc.hpp"

namespace tolvane {

Bytes rtu_frame(const Request& request) {
  Bytes frame;
  // Three extra bytes: the slave byte and two CRC bytes.
  frame.reserve(request.pdu.size() + 3);
  frame.push_back(static_cast<std::uint8_t>(request.slave));
  frame.insert(frame.end(), request.pdu.begin(), request.pdu.end());
  return with_crc(frame);
}

Bytes tcp_frame(const Request& request, long long transaction) {
  Bytes frame;
  frame.reserve(MBAP_HEADER_SIZE + request.pdu.size());
  // Only the low 16 bits fit the header: transaction 65537 is sent as 1.
  put_be16(frame, static_cast<int>(transaction & 0xFFFF));
  put_be16(frame, 0);
  // Counts the unit byte plus the PDU, so a 5-byte PDU gives 6.
  put_be16(frame, static_cast<int>(request.pdu.size() + 1));
  frame.push_back(static_cast<std::uint8_t>(request.slave));
  frame.insert(frame.end(), request.pdu.begin(), request.pdu.end());
  return frame;
}

PduLength reply_pdu_length(ByteView pdu, const Request* request) {
  if (pdu.empty()) return NEED_MORE;
  const int fc = pdu[0];
  // An exception reply is the function byte and one code byte.
  if (fc & 0x80) return 2;
  switch (fc) {
    case 1: case 2: case 3: case 4: case 12: case 17: case 20: case 21: case 23:
      if (pdu.size() < 2) return NEED_MORE;
      // These replies carry a byte count at offset 1: 03 04 predicts 2 + 4 = 6.
      return 2 + pdu[1];
    case 5: case 6: case 11: case 15: case 16:
      // These replies are a fixed 5 bytes: function plus two 16-bit fields.
      return 5;
    case 7:
      return 2;
    case 22:
      return 7;
    case 8:
      // A diagnostics reply echoes its request, so only the request knows its length.
      if (request && request->function() == 8) return static_cast<int>(request->pdu.size());
      return std::nullopt;
    case 24:
      if (pdu.size() < 3) return NEED_MORE;
      // The count here is 16 bits at offsets 1 and 2, so 3 bytes must arrive first.
      return 3 + be16(pdu, 1);
    default:
      return std::nullopt;
  }
}

PduLength request_pdu_length(ByteView pdu) {
  if (pdu.empty()) return NEED_MORE;
  switch (pdu[0]) {
    // Function plus two 16-bit fields.
    case 1: case 2: case 3: case 4: case 5: case 6: case 8:
      return 5;
    case 7: case 11: case 12: case 17:
      return 1;
    case 15: case 16:
      if (pdu.size() < 6) return NEED_MORE;
      // The byte count sits at offset 5, after function, address and quantity.
      return 6 + pdu[5];
    case 22:
      return 7;
    case 23:
      if (pdu.size() < 10) return NEED_MORE;
      // The byte count sits at offset 9, after the function and four 16-bit fields.
      return 10 + pdu[9];
    case 43:
      return 4;
    default:
      return std::nullopt;
  }
}

}  // namespace tolvane
