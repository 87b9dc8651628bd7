/*
 * Computes the table-driven CRC-16 over a byte view, appends it to a frame low byte first, and
 * checks a received frame by recomputing the CRC over all but its last two bytes and comparing.
 */
#include "protocol/crc.hpp"

#include <algorithm>

namespace tolvane {

std::uint16_t crc16(ByteView data) noexcept {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    // The low byte of the running CRC, XORed with the input byte, picks the table entry, and the
    // shift by 8 drops the byte just consumed.
    crc = static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFF]);
  }
  return crc;
}

Bytes with_crc(ByteView frame) {
  Bytes out(frame.size() + 2);
  std::copy(frame.begin(), frame.end(), out.begin());
  const std::uint16_t crc = crc16(frame);
  out[frame.size()] = static_cast<std::uint8_t>(crc & 0xFF);
  out[frame.size() + 1] = static_cast<std::uint8_t>(crc >> 8);
  return out;
}

bool crc_ok(ByteView frame) noexcept {
  if (frame.size() < 4) return false;
  const std::size_t body = frame.size() - 2;
  const int received = frame[body] | (frame[body + 1] << 8);
  return received == crc16(frame.first(body));
}

}  // namespace tolvane
