#pragma once

#include <cstdint>

#include "util/bytes.hpp"

namespace tolvane::testing {

// CRC-16/MODBUS a bit at a time, straight from the definition: the yardstick for the
// table-driven one, in tests and benchmarks alike.
inline std::uint16_t bitwise_crc(ByteView data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

}  // namespace tolvane::testing
