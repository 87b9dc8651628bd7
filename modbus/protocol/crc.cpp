#include "protocol/crc.hpp"

namespace tolvane {

std::uint16_t crc16(ByteView data) noexcept {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFF]);
  }
  return crc;
}

Bytes with_crc(ByteView frame) {
  Bytes out;
  out.reserve(frame.size() + 2);
  out.assign(frame.begin(), frame.end());
  const std::uint16_t crc = crc16(frame);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

bool crc_ok(ByteView frame) noexcept {
  if (frame.size() < 4) return false;
  const std::size_t body = frame.size() - 2;
  const int received = frame[body] | (frame[body + 1] << 8);
  return received == crc16(frame.first(body));
}

}  // namespace tolvane
