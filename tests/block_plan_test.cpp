// The block-making rule: the fewest reads that cover a map's points, each within what its
// function may carry, gaps bridged up to the limit, no point cut in two.

#include "maps/block_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tolvane::maps {
namespace {

// The format defaults to "bool" for a table that holds_bits reports as bits and to "u16" for a
// register table, so most cases name a format only where the point is wider.
Point point(std::string name, Table table, std::int64_t address, std::string format = "") {
  Point p;
  p.name = std::move(name);
  p.table = table;
  p.address = address;
  p.format = !format.empty() ? std::move(format) : holds_bits(table) ? "bool" : "u16";
  return p;
}

Point holding(std::string name, std::int64_t address, std::string format = "u16") {
  return point(std::move(name), Table::holding, address, std::move(format));
}

Point coil(std::string name, std::int64_t address) { return point(std::move(name), Table::coils, address); }

// "holding 0+10: a b" for each block.
std::vector<std::string> described(const std::vector<PlannedBlock>& blocks) {
  std::vector<std::string> lines;
  for (const PlannedBlock& block : blocks) {
    // Block lines come out in plan order, so a case's expected list fixes both the order of the
    // blocks and the order of the points in each.
    std::string line = std::string(table_name(block.table)) + " " + std::to_string(block.address) + "+" +
                       std::to_string(block.quantity) + ":";
    for (const Point& p : block.points) line += " " + p.name;
    lines.push_back(line);
  }
  return lines;
}

TEST(BlockPlan, TheRuleAsATable) {
  struct Case {
    std::string_view name;
    std::vector<Point> points;
    std::int64_t max_gap;
    std::vector<std::string> blocks;
  };
  // Gaps count the free addresses between the end of one point and the start of the next: a at 0
  // and b at 9 leave 9 - 0 - 1 = 8 registers. In "neighbours", the f32 fills 0–1 and the u64 fills
  // 2–5, so one read of 6.
  const std::vector<Case> cases{
      {"nothing to read", {}, MAX_GAP, {}},
      {"a gap of 8 registers is bridged", {holding("a", 0), holding("b", 9)}, MAX_GAP, {"holding 0+10: a b"}},
      {"a gap of 9 is not", {holding("a", 0), holding("b", 10)}, MAX_GAP, {"holding 0+1: a", "holding 10+1: b"}},
      {"neighbours", {holding("a", 0, "f32"), holding("b", 2, "u64")}, MAX_GAP, {"holding 0+6: a b"}},
      {"125 registers in one read", {holding("a", 0), holding("b", 124)}, MAX_REGISTERS, {"holding 0+125: a b"}},
      {"126 take two", {holding("a", 0), holding("b", 125)}, MAX_REGISTERS, {"holding 0+1: a", "holding 125+1: b"}},
      {"a u32 that fits the last two registers", {holding("a", 0), holding("b", 123, "u32")}, MAX_REGISTERS,
       {"holding 0+125: a b"}},
      {"a u32 that would straddle starts the next block", {holding("a", 0), holding("b", 124, "u32")}, MAX_REGISTERS,
       {"holding 0+1: a", "holding 124+2: b"}},
      {"an f64 that would straddle", {holding("a", 0), holding("b", 5, "u16"), holding("c", 122, "f64")}, MAX_REGISTERS,
       {"holding 0+6: a b", "holding 122+4: c"}},
      {"2000 bits in one read", {coil("a", 0), coil("b", 1999)}, MAX_REGISTERS, {"coils 0+2000: a b"}},
      {"2001 take two", {coil("a", 0), coil("b", 2000)}, MAX_REGISTERS, {"coils 0+1: a", "coils 2000+1: b"}},
      {"bits bridge 16 times the gap", {coil("a", 0), coil("b", 129)}, MAX_GAP, {"coils 0+130: a b"}},
      {"bits over 16 times the gap", {coil("a", 0), coil("b", 130)}, MAX_GAP, {"coils 0+1: a", "coils 130+1: b"}},
      {"tables never share a block, in their order",
       {holding("h", 0), point("i", Table::inputs, 0), coil("c", 0), point("d", Table::discrete, 1)}, MAX_GAP,
       {"coils 0+1: c", "discrete 1+1: d", "holding 0+1: h", "inputs 0+1: i"}},
      {"a gap of 0 joins only neighbours", {holding("a", 0), holding("b", 1), holding("c", 3)}, 0,
       {"holding 0+2: a b", "holding 3+1: c"}},
      {"a gap of 0 for bits", {coil("a", 0), coil("b", 1), coil("c", 3)}, 0, {"coils 0+2: a b", "coils 3+1: c"}},
      {"a 4-word point at the last address", {holding("a", 65500), holding("b", 65532, "u64")}, MAX_GAP,
       {"holding 65500+1: a", "holding 65532+4: b"}},
      {"the last coil", {coil("a", 65535)}, MAX_GAP, {"coils 65535+1: a"}},
      {"unsorted input comes out in address order", {holding("c", 20), holding("a", 0), holding("b", 5)}, MAX_GAP,
       {"holding 0+6: a b", "holding 20+1: c"}},
      {"a wide point covering a later one", {holding("w", 0, "u64"), holding("n", 2)}, 0, {"holding 0+4: w n"}},
      {"a gap below 0 is taken as 0", {holding("a", 0), holding("b", 2)}, -5, {"holding 0+1: a", "holding 2+1: b"}},
      {"a gap past 125 is taken as 125", {holding("a", 0), holding("b", 124)}, 1000, {"holding 0+125: a b"}},
  };
  for (const Case& c : cases) {
    // Streaming the case name labels any failing comparison with the case it came from.
    EXPECT_EQ(described(plan_blocks(c.points, c.max_gap)), c.blocks) << c.name;
  }
}

// Checks what every plan must be and returns its number of blocks.
std::size_t checked(const std::vector<Point>& points, const std::vector<PlannedBlock>& blocks, std::int64_t max_gap) {
  // Counts every point name over all blocks, so that a point dropped or put into two blocks shows
  // up below; this relies on the input names being unique.
  std::map<std::string, int> seen;
  for (const PlannedBlock& block : blocks) {
    const bool bits = holds_bits(block.table);
    EXPECT_LE(block.quantity, bits ? MAX_BITS : MAX_REGISTERS);
    EXPECT_FALSE(block.points.empty());
    EXPECT_EQ(block.points.front().address, block.address);
    // Starting one before the block's address makes the first point's gap 0, since the front point
    // must sit at the block's address.
    std::int64_t end = block.address - 1;
    for (const Point& p : block.points) {
      EXPECT_EQ(p.table, block.table);
      EXPECT_GE(p.address, block.address);
      EXPECT_LE(p.last_address(), block.address + block.quantity - 1) << p.name << " straddles";
      // Bit tables may bridge 16 times the register gap, the same limit the table's coil cases
      // show.
      EXPECT_LE(p.address - end - 1, bits ? 16 * max_gap : max_gap) << p.name;
      // The maximum, not the last point's end: a wide point can cover a later, shorter one, as in
      // the "w n" case.
      end = std::max(end, p.last_address());
      ++seen[p.name];
    }
    // A block ends exactly where its furthest point ends, with no padding read after it.
    EXPECT_EQ(end, block.address + block.quantity - 1);
  }
  EXPECT_EQ(seen.size(), points.size());
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  return blocks.size();
}

// The fewest blocks found the slow way: the best cut of every prefix of the sorted points.
std::size_t fewest(std::vector<Point> points, std::int64_t max_gap) {
  // Sorting by table, then address, puts every block the plan may make into a run of consecutive
  // points, so only runs need to be tried.
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.table != b.table ? a.table < b.table : a.address < b.address; });
  const std::size_t n = points.size();
  // best[j] is the fewest blocks for the first j sorted points; n + 1 is above any real count, so
  // a prefix no cut reaches never wins the minimum.
  std::vector<std::size_t> best(n + 1, n + 1);
  best[0] = 0;
  for (std::size_t j = 1; j <= n; ++j) {
    // Each i tries points[i..j-1] as the last block, which is cubic in n but cheap for at most 40
    // points.
    for (std::size_t i = 0; i < j; ++i) {
      // points[i..j-1] as one block?
      bool fits = true;
      std::int64_t end = points[i].last_address();
      const bool bits = holds_bits(points[i].table);
      for (std::size_t k = i + 1; k < j && fits; ++k) {
        fits = points[k].table == points[i].table && points[k].address - end - 1 <= (bits ? 16 * max_gap : max_gap);
        end = std::max(end, points[k].last_address());
      }
      // The run's span, from its first address to the furthest last address, must fit one read of
      // its table's kind.
      fits = fits && end - points[i].address + 1 <= (bits ? MAX_BITS : MAX_REGISTERS);
      if (fits) best[j] = std::min(best[j], best[i] + 1);
    }
  }
  return best[n];
}

TEST(BlockPlan, NoCutTakesFewerBlocks) {
  // A fixed seed makes every round repeat the same points on each run.
  std::mt19937 random(20240501);
  const std::vector<std::string> formats{"u16", "u32", "f64", "s16", "f32", "u64"};
  for (int round = 0; round < 300; ++round) {
    std::vector<Point> points;
    const int count = 1 + static_cast<int>(random() % 40);
    // One running address per table, indexed by the table's value; setting it one past each
    // point's last address keeps points in a table from overlapping.
    std::int64_t address[4] = {0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      const auto table = static_cast<Table>(random() % 4);
      std::int64_t& next = address[static_cast<int>(table)];
      // Random steps up to 299 bits or 19 registers fall on both sides of every gap limit that
      // max_gap in 0..11 can give.
      next += static_cast<std::int64_t>(random() % (holds_bits(table) ? 300 : 20));
      // Bit points get an empty format so that point picks "bool" for them.
      Point p = point("p" + std::to_string(i), table, next, holds_bits(table) ? "" : formats[random() % formats.size()]);
      next = p.last_address() + 1;
      points.push_back(p);
    }
    // Shuffling makes plan_blocks do its own sorting.
    std::shuffle(points.begin(), points.end(), random);
    const std::int64_t max_gap = static_cast<std::int64_t>(random() % 12);
    const auto blocks = plan_blocks(points, max_gap);
    // Equal counts mean the plan, once checked as valid, takes no more blocks than the slow search
    // finds.
    EXPECT_EQ(checked(points, blocks, max_gap), fewest(points, max_gap)) << "round " << round;
  }
}

TEST(BlockPlan, TenThousandPoints) {
  std::vector<Point> points;
  // Addresses fall as i rises, p0 at 59994 down to p9999 at 0, each u16 point 5 free registers
  // from the next.
  for (int i = 0; i < 10000; ++i) points.push_back(holding("p" + std::to_string(i), 6 * (9999 - i)));
  const auto blocks = plan_blocks(points, MAX_GAP);
  // Points 6 apart: 21 of them span 121 registers, a 22nd would need 127.
  EXPECT_EQ(checked(points, blocks, MAX_GAP), 477U);
  // The first block starts at address 0, so it must begin with p9999 and hold a full 21 points.
  EXPECT_EQ(blocks.front().quantity, 121);
  EXPECT_EQ(blocks.front().points.front().name, "p9999");
}

}  // namespace
}  // namespace tolvane::maps
