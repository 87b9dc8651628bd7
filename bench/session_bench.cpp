// /read round trips over HTTP against a Modbus TCP peer on loopback, beside the master alone
// against the same peer in the same run; and /state with a full log, from cursor 0 and from
// the newest cursor. Iteration counts are fixed, so the load is bounded.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "master/master.hpp"
#include "session.hpp"
#include "support/libmodbus_server.hpp"
#include "transport/tcp.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

testing::LibmodbusServer& peer() {
  static auto* const the_peer = new testing::LibmodbusServer();
  return *the_peer;
}



// Connects the engine to the peer, times `reads` /read round trips through `post` (which sends
// a JSON body to a path and says whether the engine answered 200 with a successful read), and
// disconnects again.
template <typename Post>
void time_http_reads(benchmark::State& state, Post post) {
  const Json settings = {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", peer().port()}};
  if (!post("/api/modbus/connect", settings.dump())) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string body = R"({"slave": 1, "function": 3, "address": 0, "quantity": 10})";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = post("/api/modbus/read", body);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
  }
  bench::report_latency(state, micros);
  post("/api/modbus/disconnect", "{}");
}

// The engine's own cost on top of the master's: a keep-alive client that sends each request
// whole, so the figure is the engine's and not the client's.
void HttpReadTenRegisters(benchmark::State& state) {
  bench::OneWriteClient client(bench::engine_port());
  time_http_reads(state, [&client](const std::string& path, const std::string& body) {
    return client.post(path, body) == 200 && client.body().find("\"ok\":false") == std::string::npos;
  });
}
BENCHMARK(HttpReadTenRegisters)->Iterations(3000)->UseRealTime();

// The same through the HTTP library's client, which writes each request's head and body apart
// (as browsers may): what a client of that kind sees.
void HttpReadTenRegistersLibraryClient(benchmark::State& state) {
  httplib::Client client("127.0.0.1", bench::engine_port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  time_http_reads(state, [&client](const std::string& path, const std::string& body) {
    const auto result = client.Post(path.c_str(), body, "application/json");
    return result && result->status == 200 && result->body.find("\"ok\":false") == std::string::npos;
  });
}
BENCHMARK(HttpReadTenRegistersLibraryClient)->Iterations(3000)->UseRealTime();

void MasterAloneReadTenRegistersReference(benchmark::State& state) {
  auto transport = std::make_shared<TcpTransport>("127.0.0.1", peer().port());
  transport->open();
  Master master(transport, MasterOptions{.framing = "tcp"});
  const Request read = read_request(1, 3, 0, 10);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const Result result = master.execute(read);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result.ok) {
      state.SkipWithError("read failed");
      break;
    }
  }
  bench::report_latency(state, micros);
}
BENCHMARK(MasterAloneReadTenRegistersReference)->Iterations(3000)->UseRealTime();

// /state against a log holding 20000 entries; argument 0 asks from cursor 0 (the newest 1000
// come back), 1 from the newest cursor (nothing new).
void StateWithFullLog(benchmark::State& state) {
  Session& s = session();
  while (s.log().since(0, 1).second < 20000) s.log().add("info", "Filling the log for the benchmark");
  httplib::Client client("127.0.0.1", bench::engine_port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string path =
      "/api/modbus/state?log=" + std::to_string(state.range(0) == 0 ? 0 : s.log().since(0, 1).second);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = client.Get(path.c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result || result->status != 200) {
      state.SkipWithError("state failed");
      break;
    }
  }
  bench::report_latency(state, micros);
}
BENCHMARK(StateWithFullLog)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace tolvane
