#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvane {

// Byte strings as they travel on the line and through the protocol functions.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Reads a big-endian 16-bit number at `at`; the caller guarantees two bytes there.
inline int be16(ByteView data, std::size_t at) {
  return (data[at] << 8) | data[at + 1];
}

inline void put_be16(Bytes& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace tolvane
