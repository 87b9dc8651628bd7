// The searches' wall time on the demo line, each beside the time its time-outs alone account
// for (the rough estimate users are given: 247 silent IDs at 200 ms is about 50 s; 24
// combinations at 150 ms is about 4 s plus the reopenings), and beside what the line's own
// timing adds: the request's wire time, which the first-byte wait includes, and the quiet
// time kept between transactions.
// - devices, IDs 1 to 247 with identification: 241 silent IDs, 6 instruments;
// - settings, the default 24 combinations on a slave nobody is (every one waits out its
//   time-out), and the default search as a user starts it (the first combination answers);
// - one quiet reopening of the demo line, the reference for the settings search's extra;
// - what a finished search costs every /state: its job as JSON, once started from a short body
//   and once from the same body with a 15 MB member no search reads.
// Each search runs once: the searches are long and their time is set by the line, not the CPU.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "session.hpp"
#include "transport/transport.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds the search took, start to end.
double run_search(Session& session, const std::string& kind, const Json& params) {
  const auto start = Clock::now();
  session.scanner().start(kind, params);
  session.scanner().join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The wire time of an 8-byte request and the quiet time before it, at 8 data bits.
double line_overhead(int baud, char parity, double stop_bits) {
  const double c = char_time(baud, 8, parity, stop_bits);
  return 8 * c + 3.5 * c;
}

void BM_DevicesSearchOverAllIds(benchmark::State& state) {
  Session session;
  session.connect({{"mode", "demo"}});
  for (auto _ : state) {
    const double seconds = run_search(session, "devices", Json::object());
    state.SetIterationTime(seconds);
    const Json job = session.scanner().status();
    const double silent = 241 * 0.2;
    state.counters["found"] = static_cast<double>(job["found"].size());
    state.counters["wall_s"] = seconds;
    state.counters["timeouts_s"] = silent;
    state.counters["line_overhead_s"] = 247 * line_overhead(9600, 'N', 1);
    state.counters["answers_s"] = seconds - silent - 241 * line_overhead(9600, 'N', 1);
    state.counters["ratio_to_50s"] = seconds / 50.0;
  }
}
BENCHMARK(BM_DevicesSearchOverAllIds)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SettingsSearchWithNothingAnswering(benchmark::State& state) {
  Session session;
  session.connect({{"mode", "demo"}});
  for (auto _ : state) {
    const double seconds = run_search(session, "settings", {{"first", 200}});
    state.SetIterationTime(seconds);
    double overhead = 0;
    for (int baud : {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200}) {
      for (char parity : {'N', 'E', 'O'}) overhead += line_overhead(baud, parity, 1);
    }
    state.counters["wall_s"] = seconds;
    state.counters["timeouts_s"] = 24 * 0.15;
    state.counters["line_overhead_s"] = overhead;
    state.counters["reopenings_s"] = seconds - 24 * 0.15 - overhead;
  }
}
BENCHMARK(BM_SettingsSearchWithNothingAnswering)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SettingsSearchAsStarted(benchmark::State& state) {
  Session session;
  session.connect({{"mode", "demo"}});
  for (auto _ : state) {
    const double seconds = run_search(session, "settings", Json::object());
    state.SetIterationTime(seconds);
    state.counters["found"] = static_cast<double>(session.scanner().status()["found"].size());
  }
}
BENCHMARK(BM_SettingsSearchAsStarted)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QuietReopenOfTheDemoLine(benchmark::State& state) {
  Session session;
  session.connect({{"mode", "demo"}});
  const Json settings = session.connection()["settings"];
  for (auto _ : state) session.reopen(settings, true);
}
BENCHMARK(BM_QuietReopenOfTheDemoLine)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The job as /state copies and sends it, 20 times, after a search started from `body`; seconds
// per copy, and the bytes of one.
std::pair<double, std::size_t> status_cost(Session& session, const Json& body) {
  session.scanner().start("devices", body);
  session.scanner().join();
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) bytes = session.scanner().status().dump().size();
  return {std::chrono::duration<double>(Clock::now() - start).count() / 20, bytes};
}

// The ratio is 1 when a search keeps only the parameters it reads.
void BM_SearchStateWithAnUnknownMember(benchmark::State& state) {
  Session session;
  session.connect({{"mode", "demo"}});
  const Json plain = {{"first", 7}, {"last", 7}, {"identify", false}, {"timeoutMs", 20}};
  Json padded = plain;
  padded["junk"] = std::string(15'000'000, 'x');
  for (auto _ : state) {
    const auto [plain_s, plain_bytes] = status_cost(session, plain);
    const auto [padded_s, padded_bytes] = status_cost(session, padded);
    state.SetIterationTime(padded_s);
    state.counters["plain_bytes"] = static_cast<double>(plain_bytes);
    state.counters["padded_bytes"] = static_cast<double>(padded_bytes);
    state.counters["plain_us"] = plain_s * 1e6;
    state.counters["padded_us"] = padded_s * 1e6;
    state.counters["ratio_padded_to_plain"] = padded_s / plain_s;
  }
}
BENCHMARK(BM_SearchStateWithAnUnknownMember)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane
