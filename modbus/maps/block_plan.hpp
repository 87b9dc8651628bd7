#pragma once

// The fewest read requests that cover a device's points. Points of one table are read
// together when they sit close enough: the registers (or bits) between two points are read
// along when the gap costs less than a request of its own would. A request and its reply carry
// about 20 bytes besides their data on either line (address, function, count or byte count,
// CRC or MBAP header, and the silent interval between RTU frames), which is what 8 registers or
// 128 bits cost in data, so gaps up to MAX_GAP registers (MAX_GAP x 16 bits) are bridged by
// default. No block goes beyond what its function may read at once (125 registers, 2000 bits),
// and a point never straddles two blocks. Devices that refuse a read touching an address they
// do not have need a gap of 0, so the gap can be given per call.
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "maps/point.hpp"

namespace tolvane::maps {

inline constexpr std::int64_t MAX_GAP = 8;           // registers
inline constexpr std::int64_t MAX_REGISTERS = 125;   // per read of function 3 or 4
inline constexpr std::int64_t MAX_BITS = 2000;       // per read of function 1 or 2

// One planned read and the points it covers, in address order.
struct PlannedBlock {
  Table table = Table::holding;
  std::int64_t address = 0;
  std::int64_t quantity = 0;
  std::vector<Point> points;
};

// Blocks covering `points` (each at most once; a point wider than a read is impossible by
// its format): tables in the order coils, discrete, holding, inputs, each in address order.
// `max_gap` in registers (bits: 16 times it), 0 to MAX_REGISTERS; a value outside is taken as
// the nearer bound.
std::vector<PlannedBlock> plan_blocks(std::vector<Point> points, std::int64_t max_gap = MAX_GAP);

}  // namespace tolvane::maps
