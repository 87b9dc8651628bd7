#include "maps/block_plan.hpp"

#include <algorithm>

namespace tolvane::maps {

// After one sort by table and address, blocks are made in a single pass: a point joins the
// open block when the gap before it is within the limit and the block stays within what one
// read may carry, else it opens the next. Any part of a block that can be read at once can
// also be read with fewer points in it, so taking every point the open block can hold never
// needs more blocks than any other cut.
std::vector<PlannedBlock> plan_blocks(std::vector<Point> points, std::int64_t max_gap) {
  const std::int64_t gap = std::clamp<std::int64_t>(max_gap, 0, MAX_REGISTERS);
  // Sorting places, not points: each point is then moved once, into its block.
  std::vector<std::size_t> order(points.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&points](std::size_t a, std::size_t b) {
    const Point& p = points[a];
    const Point& q = points[b];
    if (p.table != q.table) return p.table < q.table;
    return p.address != q.address ? p.address < q.address : a < b;
  });

  std::vector<PlannedBlock> blocks;
  std::int64_t end = 0;  // the last address the open block reads
  for (std::size_t i : order) {
    Point& point = points[i];
    const bool bits = holds_bits(point.table);
    const std::int64_t gap_limit = bits ? 16 * gap : gap;
    const std::int64_t size_limit = bits ? MAX_BITS : MAX_REGISTERS;
    const std::int64_t last = point.last_address();
    if (!blocks.empty()) {
      PlannedBlock& open = blocks.back();
      const std::int64_t reach = std::max(end, last);
      if (open.table == point.table && point.address - end - 1 <= gap_limit && reach - open.address + 1 <= size_limit) {
        end = reach;
        open.quantity = end - open.address + 1;
        open.points.push_back(std::move(point));
        continue;
      }
    }
    end = last;
    blocks.push_back(PlannedBlock{point.table, point.address, last - point.address + 1, {}});
    blocks.back().points.push_back(std::move(point));
  }
  return blocks;
}

}  // namespace tolvane::maps
