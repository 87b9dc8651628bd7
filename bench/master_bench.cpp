// Master::execute reading 10 holding registers from a libmodbus server on loopback, beside
// libmodbus's own client against the same server in the same run. Fixed iteration counts
// keep the load bounded.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "master/master.hpp"
#include "support/libmodbus_server.hpp"
#include "transport/tcp.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

testing::LibmodbusServer& server() {
  // Made on first call and never deleted, so it outlives every benchmark and both clients read
  // from the same server.
  static auto* const the_server = new testing::LibmodbusServer();
  return *the_server;
}


void MasterReadTenRegisters(benchmark::State& state) {
  // One connection is opened before the loop and reused for every iteration.
  auto transport = std::make_shared<TcpTransport>("127.0.0.1", server().port());
  transport->open();
  Master master(transport, MasterOptions{.framing = "tcp"});
  const Request read = read_request(1, 3, 0, 10);
  std::vector<double> micros;
  // Reserving for the fixed iteration count keeps reallocation out of the timed loop.
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    const Result result = master.execute(read);
    // The sample is kept before the result is checked, so a failed call is still counted in the
    // percentiles.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result.ok) {
      state.SkipWithError(result.error.c_str());
      break;
    }
  }
  bench::report_latency(state, micros);
}
// Real time is used because most of each round trip is spent waiting on the socket, not on this
// thread's processor.
BENCHMARK(MasterReadTenRegisters)->Iterations(5000)->UseRealTime();

void LibmodbusClientReadTenRegistersReference(benchmark::State& state) {
  modbus_t* client = modbus_new_tcp("127.0.0.1", server().port());
  // On a failed connect, the benchmark is skipped and the context freed before returning.
  if (modbus_connect(client) != 0) {
    state.SkipWithError("libmodbus could not connect");
    modbus_free(client);
    return;
  }
  std::uint16_t values[10];
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    const int got = modbus_read_registers(client, 0, 10, values);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Anything but 10 registers read, including libmodbus's failure return, stops the run.
    if (got != 10) {
      state.SkipWithError("libmodbus read failed");
      break;
    }
  }
  bench::report_latency(state, micros);
  modbus_close(client);
  modbus_free(client);
}
BENCHMARK(LibmodbusClientReadTenRegistersReference)->Iterations(5000)->UseRealTime();

}  // namespace
}  // namespace tolvane
