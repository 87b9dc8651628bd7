#pragma once

// Pieces the benchmark programs share: the engine served on a loopback port, the simulator on
// another, and latency percentiles reported as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "server/tcp_server.hpp"
#include "simulator.hpp"

namespace tolvane::bench {

// The engine's web application on a free loopback port, started on first use and never
// stopped: benchmark threads come and go around it.
inline int engine_port() {
  static const int port = [] {
    auto* server = api::create_app(std::filesystem::path(TOLVANE_SOURCE_DIR) / "web").release();
    const int bound = server->bind_to_any_port("127.0.0.1");
    std::thread([server] { server->listen_after_bind(); }).detach();
    return bound;
  }();
  return port;
}

// The process-wide simulator serving Modbus TCP on a free loopback port (tables of 1000
// addresses), started on first use and never stopped.
inline int simulator_port() {
  static const int port = [] {
    // Any free port: ask the system for one, then start the simulator on it.
    auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{});
    TcpServer probe(bus);
    const int chosen = probe.port();
    probe.close();
    simulator().start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", chosen}});
    return chosen;
  }();
  return port;
}

// Adds p50 and p99 of the recorded round trips (microseconds) and the item rate.
inline void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

}  // namespace tolvane::bench
