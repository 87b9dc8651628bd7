// The traffic log's file for a full log (20 000 entries of 125-register reads), made whole as
// one text and made a piece at a time as the export route sends it. Compare the two in the same
// run: the pieces should cost about what the whole text does, and hold a piece instead of it.

#include <benchmark/benchmark.h>

#include "api/log_text.hpp"

namespace tolvane {
namespace {

const TrafficLog& full_log() {
  static const TrafficLog* const log = [] {
    auto* made = new TrafficLog(20000);
    Bytes reply{0x00, 0x01, 0x00, 0x00, 0x00, 0xFD, 0x01, 0x03, 0xFA};
    reply.resize(reply.size() + 250, 0x2A);
    const Bytes request{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x7D};
    for (int i = 0; i < 10000; ++i) {
      made->add("tx", "Read Holding Registers \u00b7 address 0 (0x0000) \u00b7 125 registers", request, {1, 3, std::nullopt, std::nullopt});
      made->add("rx", "125 registers", reply, {1, 3, 0.12, std::nullopt});
    }
    return made;
  }();
  return *log;
}

void LogFileWhole(benchmark::State& state) {
  const TrafficLog& log = full_log();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = api::log_file_text(log, true);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(LogFileWhole)->Unit(benchmark::kMillisecond);

void LogFileInPieces(benchmark::State& state) {
  const TrafficLog& log = full_log();
  std::size_t bytes = 0;
  for (auto _ : state) {
    api::LogFilePieces pieces(log, true);
    bytes = 0;
    for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(LogFileInPieces)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane
