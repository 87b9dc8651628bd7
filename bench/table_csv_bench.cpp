// A full table of a simulated device, 65536 holding registers with a float in every fourth of
// the second half, exported to CSV and imported back. Both are a user's click on a button
// and are meant to feel instant: each well under 100 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plant/table_csv.hpp"

namespace tolvane::plant {
namespace {

const std::vector<int>& full_table() {
  static const std::vector<int> table = [] {
    std::vector<int> values(static_cast<std::size_t>(TABLE_ADDRESSES));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 2654435761U) & 0x3FFF);
    return values;
  }();
  return table;
}

const std::vector<KnownFormat>& floats() {
  static const std::vector<KnownFormat> formats = [] {
    std::vector<KnownFormat> list;
    for (std::int64_t at = TABLE_ADDRESSES / 2; at < TABLE_ADDRESSES; at += 4) list.push_back({at, "f32", "CDAB"});
    return list;
  }();
  return formats;
}

void TableExport(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = write_table_csv(maps::Table::holding, full_table(), floats());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(TableExport)->Unit(benchmark::kMillisecond);

void TableImport(benchmark::State& state) {
  const std::string text = write_table_csv(maps::Table::holding, full_table(), floats());
  for (auto _ : state) {
    const auto runs = read_table_csv(maps::Table::holding, text);
    benchmark::DoNotOptimize(runs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["rows"] = static_cast<double>(TABLE_ADDRESSES - static_cast<std::int64_t>(floats().size()));
}
BENCHMARK(TableImport)->Unit(benchmark::kMillisecond);

// A file as long as an import reads, of rows that are all faults: the time to refuse it.
void TableImportRefused(benchmark::State& state) {
  std::string text = "address,value\n";
  while (text.size() < TABLE_CSV_MAX_BYTES - 16) text += "1,x\n";
  for (auto _ : state) {
    try {
      read_table_csv(maps::Table::holding, text);
    } catch (const TableFaults& e) {
      benchmark::DoNotOptimize(e.total());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(TableImportRefused)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane::plant
