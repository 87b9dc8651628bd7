#pragma once

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF, no final XOR) as RTU
// frames carry it: low byte first. Pure functions; any thread.

#include <array>
#include <cstdint>

#include "util/bytes.hpp"

namespace tolvane {

namespace detail {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned value = b;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1U) ? (value >> 1) ^ 0xA001U : value >> 1;
    }
    table[b] = static_cast<std::uint16_t>(value);
  }
  return table;
}

}  // namespace detail

// One entry per byte value; computed by the compiler, read-only for the life of the program.
inline constexpr std::array<std::uint16_t, 256> CRC_TABLE = detail::make_crc_table();

// One table lookup per byte. The empty string gives 0xFFFF.
std::uint16_t crc16(ByteView data) noexcept;

// `frame` followed by its CRC, low byte then high byte.
Bytes with_crc(ByteView frame);

// True when the frame has at least 4 bytes and ends in the CRC of the bytes before it.
bool crc_ok(ByteView frame) noexcept;

}  // namespace tolvane
