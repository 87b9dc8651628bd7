// A large register map: 10 000 points of mixed formats over the four tables, with units,
// descriptions (quoted, with commas), scales and names of values, imported from CSV and made
// into blocks. An import is meant to feel instant: together well under 50 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "maps/block_plan.hpp"
#include "maps/map_csv.hpp"

namespace tolvane::maps {
namespace {

// Used both as the row count of the generated map and as the points counter reported by
// MapImportAndBlocks.
constexpr int POINTS = 10000;

const std::string& large_csv() {
  // Built on first call and kept for the process, so the benchmarks share one text and none of
  // them times its making.
  static const std::string text = [] {
    const char* const formats[] = {"u16", "s16", "u32", "f32", "s32", "f64", "u64", "hex", "bin", "s64"};
    const int widths[] = {1, 1, 2, 2, 2, 4, 4, 1, 1, 4};
    std::string csv = "name,table,address,format,order,scale,decimals,unit,description,access,low,high,enum,bits\r\n";
    // Next free address in each of the four tables, in the order coils, discrete, holding, inputs,
    // so points of one table never overlap.
    std::int64_t next[4] = {0, 0, 0, 0};
    for (int i = 0; i < POINTS; ++i) {
      // Mostly registers, with a tenth each of coils and discrete inputs.
      const int table = i % 10 == 0 ? 0 : i % 10 == 1 ? 1 : i % 2 == 0 ? 2 : 3;
      // Picks the register format and its width in words from the two arrays above, shared by each
      // pair of consecutive rows.
      const int kind = (i / 2) % 10;
      const bool bits = table < 2;
      const std::int64_t address = next[table];
      // Each point moves its table on by its width plus a gap of 0 to 2. For example, i = 4 goes
      // to holding with kind 2 (u32, two words), so next[2] grows by 2 + 1 = 3.
      next[table] += (bits ? 1 : widths[kind]) + i % 3;
      const char* const tables[] = {"coils", "discrete", "holding", "inputs"};
      // Every description is quoted and holds a comma and doubled quotes. Every seventh row sets
      // low and high, and the others leave both fields empty. Only u16 registers name values, and
      // only hex registers name bits.
      csv += "point_" + std::to_string(i) + "," + tables[table] + "," + std::to_string(address) + "," +
             (bits ? "bool" : formats[kind]) + "," + (i % 4 == 0 ? "CDAB" : "ABCD") + "," + (i % 3 == 0 ? "0.1" : "") +
             "," + (i % 5 == 0 ? "2" : "") + "," + (i % 2 == 0 ? "°C" : "kWh") + "," + "\"Point " + std::to_string(i) +
             ", \"\"measured\"\" at the panel\"," + (table == 2 ? "read-write" : "read") + "," +
             (i % 7 == 0 ? "-10,90.5" : ",") + "," + (kind == 0 && !bits ? "0=off;1=auto;2=manual" : "") + "," +
             (kind == 7 && !bits ? "0=run;3=alarm" : "") + "\r\n";
    }
    return csv;
  }();
  return text;
}

// Times the CSV reading alone; the bytes rate is per byte of the map text.
void MapImport(benchmark::State& state) {
  const std::string& text = large_csv();
  for (auto _ : state) {
    const DeviceMap map = read_map_csv("large", text);
    benchmark::DoNotOptimize(map.points.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(MapImport)->Unit(benchmark::kMillisecond);

void MapBlocks(benchmark::State& state) {
  // The map is read once before the loop, so only plan_blocks is timed.
  const DeviceMap map = read_map_csv("large", large_csv());
  for (auto _ : state) {
    const auto blocks = plan_blocks(map.points);
    benchmark::DoNotOptimize(blocks.data());
  }
}
BENCHMARK(MapBlocks)->Unit(benchmark::kMillisecond);

// Import and blocking together, the figure to hold under the target. The blocks counter is the
// count from the last iteration.
void MapImportAndBlocks(benchmark::State& state) {
  const std::string& text = large_csv();
  std::size_t blocks_made = 0;
  for (auto _ : state) {
    const DeviceMap map = read_map_csv("large", text);
    const auto blocks = plan_blocks(map.points);
    blocks_made = blocks.size();
    benchmark::DoNotOptimize(blocks.data());
  }
  state.counters["points"] = POINTS;
  state.counters["blocks"] = static_cast<double>(blocks_made);
}
BENCHMARK(MapImportAndBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane::maps
