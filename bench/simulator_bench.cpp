// The simulator as a Modbus TCP server under 1, 4 and 16 concurrent libmodbus clients, beside
// a minimal libmodbus server serving the same load in the same run; the simulator on a serial
// line (a socat pseudo-terminal pair) beside a libmodbus RTU server on a pair of its own, both
// read by a libmodbus RTU master; the simulator's resident memory after 100 000 requests
// (its log is bounded); and masters that hang up on a delayed reply, beside the same masters on
// a simulator that answers at once; and the TCP server on its event loop beside the libmodbus
// server under 1, 16 and 256 masters at once, with the ratio of their rates. Iteration counts
// are fixed.

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "server/tcp_server.hpp"
#include "simulator.hpp"
#include "support/free_port.hpp"
#include "support/libmodbus_server.hpp"
#include "support/line_peers.hpp"

namespace tolvane {
namespace {

// A libmodbus server that serves many clients at once with select(), as libmodbus's own
// examples do. Started once and never stopped.
class ManyClientLibmodbusServer {
 public:
  ManyClientLibmodbusServer() {
    context_ = modbus_new_tcp("127.0.0.1", 0);
    mapping_ = modbus_mapping_new(100, 100, 1000, 1000);
    listener_ = modbus_tcp_listen(context_, 512);  // room for the 256 masters that connect at once
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }

 private:
  void serve() {
    fd_set clients;
    FD_ZERO(&clients);
    FD_SET(listener_, &clients);
    int highest = listener_;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      fd_set ready = clients;
      if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) continue;
      for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listener_) {
          const int client = accept(listener_, nullptr, nullptr);
          if (client >= 0) {
            FD_SET(client, &clients);
            highest = std::max(highest, client);
          }
          continue;
        }
        modbus_set_socket(context_, fd);
        const int length = modbus_receive(context_, query);
        if (length > 0) {
          modbus_reply(context_, query, length, mapping_);
        } else if (length < 0) {
          close(fd);
          FD_CLR(fd, &clients);
        }
      }
    }
  }

  modbus_t* context_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
};

int reference_port() {
  static auto* const server = new ManyClientLibmodbusServer();
  return server->port();
}


void read_ten_registers(benchmark::State& state, int port) {
  modbus_t* client = modbus_new_tcp("127.0.0.1", port);
  if (modbus_connect(client) != 0) {
    state.SkipWithError("could not connect");
    modbus_free(client);
    return;
  }
  modbus_set_slave(client, 1);
  std::uint16_t values[10];
  for (auto _ : state) {
    if (modbus_read_registers(client, 0, 10, values) != 10) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  modbus_close(client);
  modbus_free(client);
}

void SimulatorTcpReadTenRegisters(benchmark::State& state) { read_ten_registers(state, bench::simulator_port()); }
BENCHMARK(SimulatorTcpReadTenRegisters)->Threads(1)->Threads(4)->Threads(16)->Iterations(2000)->UseRealTime();

void LibmodbusServerReadTenRegistersReference(benchmark::State& state) { read_ten_registers(state, reference_port()); }
BENCHMARK(LibmodbusServerReadTenRegistersReference)->Threads(1)->Threads(4)->Threads(16)->Iterations(2000)->UseRealTime();

// A libmodbus RTU master on `path` reading ten holding registers of slave 1 per iteration.
void read_ten_registers_rtu(benchmark::State& state, const std::string& path) {
  modbus_t* client = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
  modbus_set_slave(client, 1);
  if (modbus_connect(client) != 0) {
    state.SkipWithError("could not open the line");
    modbus_free(client);
    return;
  }
  std::uint16_t values[10];
  for (auto _ : state) {
    if (modbus_read_registers(client, 0, 10, values) != 10) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  modbus_close(client);
  modbus_free(client);
}

// A pseudo-terminal pair that lasts the whole run. Its socat is ended when the program exits:
// left running, it would outlive the run and hold on to the output the run was started with,
// so that a pipeline reading that output never ends.
testing::PtyPair& lasting_pair() {
  static auto* const pairs = new std::vector<testing::PtyPair*>();
  if (pairs->empty()) {
    std::atexit([] {
      for (auto* pair : *pairs) pair->stop();
    });
  }
  pairs->push_back(new testing::PtyPair());
  return *pairs->back();
}

// The simulator's serial line: a simulator of its own (the process-wide one serves TCP for
// the benchmarks above), on one end of a pair made once and never ended.
std::string simulator_line() {
  static const std::string master_end = [] {
    testing::PtyPair* pair = &lasting_pair();
    auto* sim = new Simulator();
    sim->start({{"mode", "serial"}, {"port", pair->a()}, {"baud", 115200}, {"unit", 1}, {"size", 1000}});
    return pair->b();
  }();
  return master_end;
}

std::string reference_line() {
  static const std::string master_end = [] {
    testing::PtyPair* pair = &lasting_pair();
    new testing::LibmodbusServer(pair->a(), 1);
    return pair->b();
  }();
  return master_end;
}

void SimulatorRtuReadTenRegisters(benchmark::State& state) { read_ten_registers_rtu(state, simulator_line()); }
BENCHMARK(SimulatorRtuReadTenRegisters)->Iterations(3000)->UseRealTime();

void LibmodbusRtuServerReadTenRegistersReference(benchmark::State& state) {
  read_ten_registers_rtu(state, reference_line());
}
BENCHMARK(LibmodbusRtuServerReadTenRegistersReference)->Iterations(3000)->UseRealTime();

double resident_megabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// 100 000 requests through one client; the process's resident memory before and after.
void SimulatorMemoryAfterManyRequests(benchmark::State& state) {
  constexpr int REQUESTS = 100000;
  modbus_t* client = modbus_new_tcp("127.0.0.1", bench::simulator_port());
  if (modbus_connect(client) != 0) {
    state.SkipWithError("could not connect");
    modbus_free(client);
    return;
  }
  modbus_set_slave(client, 1);
  const double before = resident_megabytes();
  std::uint16_t values[10];
  for (auto _ : state) {
    for (int i = 0; i < REQUESTS; ++i) {
      if (modbus_read_registers(client, 0, 10, values) != 10) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  modbus_close(client);
  modbus_free(client);
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = resident_megabytes();
  state.counters["log_entries"] = static_cast<double>(simulator().log().all().size());
}
BENCHMARK(SimulatorMemoryAfterManyRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

long process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// A simulator of its own serving Modbus TCP on a free loopback port with the reply delay
// `delay_ms`, made on first use and never stopped.
int churn_simulator_port(int delay_ms) {
  static auto* const ports = new std::map<int, int>();
  auto [at, made] = ports->try_emplace(delay_ms, 0);
  if (made) {
    auto* sim = new Simulator();
    sim->set_faults({{"delayMs", delay_ms}});
    at->second = testing::free_port();
    sim->start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", at->second}, {"unit", 1}, {"size", 100}});
  }
  return at->second;
}

// Per iteration: BATCH masters connect, each asks for a register and hangs up without waiting
// for the reply, then the wait until the process has no more threads than before (their client
// threads gone). Fewer masters at once than the server's backlog, so no connection waits for a
// dropped SYN to be sent again. With a reply delay of 10 s each client thread must end with
// its master, not with the delay: the time per master should be close to the reference's,
// where the same masters hang up on a simulator that answers at once.
void masters_hang_up(benchmark::State& state, int port) {
  constexpr int BATCH = 50;
  const Bytes request = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  const long threads_before = process_threads();
  std::vector<int> masters;
  for (auto _ : state) {
    for (int i = 0; i < BATCH; ++i) {
      masters.push_back(testing::connect_loopback(port));
      if (masters.back() >= 0) testing::send_all(masters.back(), request);
    }
    for (int fd : masters) close(fd);
    masters.clear();
    while (process_threads() > threads_before) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * BATCH);
}

void SimulatorMastersHangUpOnADelayedReply(benchmark::State& state) { masters_hang_up(state, churn_simulator_port(10000)); }
BENCHMARK(SimulatorMastersHangUpOnADelayedReply)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

void SimulatorMastersHangUpOnAnAnswerReference(benchmark::State& state) { masters_hang_up(state, churn_simulator_port(0)); }
BENCHMARK(SimulatorMastersHangUpOnAnAnswerReference)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// A TCP server of the shared event loop for one device with 1000 holding registers, serving up
// to 1000 masters; started on first use and never stopped.
int event_loop_port() {
  static const int port = [] {
    DeviceOptions options;
    options.holding = 1000;
    auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{std::make_shared<Device>(1, "Bench", options)});
    auto* server = new TcpServer(bus, "127.0.0.1", 0, "tcp", {}, {}, ConnectionRules{.max_clients = 1000});
    return server->port();
  }();
  return port;
}

// `clients` libmodbus masters at once, each on a thread of its own and connected before any
// starts, each reading ten registers `each` times: requests per second over the whole round,
// 0 when a master failed.
double requests_per_second(int port, int clients, int each) {
  std::latch connected(clients + 1);
  std::latch go(1);
  std::atomic<bool> failed{false};
  std::vector<std::thread> masters;
  for (int i = 0; i < clients; ++i) {
    masters.emplace_back([&] {
      modbus_t* client = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(client, 1);
      const bool ok = modbus_connect(client) == 0;
      connected.count_down();
      go.wait();
      std::uint16_t values[10];
      for (int n = 0; ok && n < each; ++n) {
        if (modbus_read_registers(client, 0, 10, values) != 10) {
          failed = true;
          break;
        }
      }
      if (!ok) failed = true;
      modbus_close(client);
      modbus_free(client);
    });
  }
  connected.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  go.count_down();
  for (auto& master : masters) master.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? 0 : clients * each / seconds;
}

// Both servers in the same run, in turns, under the same masters: their rates and the ratio
// (above 1: the event loop serves more requests per second than the libmodbus server).
void EventLoopServerBesideLibmodbus(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int each = std::max(20, 8000 / clients);
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours += requests_per_second(event_loop_port(), clients, each);
    theirs += requests_per_second(reference_port(), clients, each);
  }
  if (ours == 0 || theirs == 0) state.SkipWithError("a master failed");
  state.counters["loop_per_s"] = ours / static_cast<double>(state.iterations());
  state.counters["libmodbus_per_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(EventLoopServerBesideLibmodbus)->Arg(1)->Arg(16)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane
