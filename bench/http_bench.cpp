// /crc round trips on loopback against the real server, one client per benchmark thread.
// Iteration counts are fixed, so the load is bounded: at most 8 x 2000 requests per run.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "api/app.hpp"
#include "api/connections.hpp"

namespace tolvane {
namespace {


void CrcRoundTrip(benchmark::State& state) {
  httplib::Client client("127.0.0.1", bench::engine_port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // the client, too, writes headers and body apart
  const std::string body = R"({"hex": "01 03 00 00 00 0A"})";
  for (auto _ : state) {
    const auto result = client.Post("/api/modbus/crc", body, "application/json");
    if (!result || result->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(CrcRoundTrip)->Threads(1)->Iterations(2000)->UseRealTime();
BENCHMARK(CrcRoundTrip)->Threads(8)->Iterations(2000)->UseRealTime();

// The same request answered in process, without a socket: what parsing, the guard, routing and
// the reply cost on their own, beside the round trips above, which add the wake-ups of both ends.
void CrcAnsweredInProcess(benchmark::State& state) {
  static auto* const engine = static_cast<api::EngineServer*>(
      api::create_app(std::filesystem::path(TOLVANE_SOURCE_DIR) / "web").release());
  const std::string body = R"({"hex": "01 03 00 00 00 0A"})";
  const std::string request = "POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) {
    const std::string reply = engine->answer(request);
    if (!reply.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(CrcAnsweredInProcess)->Iterations(20000);

}  // namespace
}  // namespace tolvane
