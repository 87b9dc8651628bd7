// /crc round trips on loopback against the real server, one client per benchmark thread;
// /state while slow clients hold connections open; and the request head's reader on its own.
// Iteration counts are fixed, so the load is bounded: at most 8 x 2000 requests per run.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api/connections.hpp"
#include "api/request_head.hpp"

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

// Clients that keep the engine waiting while a measurement runs: connections that sent one
// byte and stopped, and clients that trickle a request in, 3 bytes every 50 ms after its first
// `at_once` bytes, connecting again whenever the engine closes them.
class SlowClients {
 public:
  SlowClients(int port, int one_byte, int trickling, std::string request, std::size_t at_once)
      : port_(port), request_(std::move(request)), at_once_(at_once) {
    for (int i = 0; i < one_byte; ++i) {
      stalled_.push_back(connect_to(port));
      send(stalled_.back(), "G", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // within the listen backlog
    }
    tricklers_.resize(static_cast<std::size_t>(trickling));
    thread_ = std::thread([this] { run(); });
    while (rounds_ < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : stalled_) close(fd);
    for (const Trickler& t : tricklers_) close(t.fd);
  }

 private:
  struct Trickler {
    int fd = -1;
    std::size_t sent = 0;
  };
  static int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }
  void run() {
    while (!stop_) {
      for (Trickler& t : tricklers_) {
        if (t.fd < 0 || t.sent >= request_.size()) {
          if (t.fd >= 0) close(t.fd);
          t = {connect_to(port_), 0};
        }
        const std::size_t n = std::min(t.sent == 0 ? std::max<std::size_t>(at_once_, 3) : 3, request_.size() - t.sent);
        if (send(t.fd, request_.data() + t.sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
          close(t.fd);
          t.fd = -1;
          continue;
        }
        t.sent += n;
      }
      ++rounds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const int port_;
  const std::string request_;
  const std::size_t at_once_;
  std::vector<int> stalled_;
  std::vector<Trickler> tricklers_;  // the thread's own
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// /state round trips, as the page asks (a keep-alive connection, a pause between requests long
// enough for the connection to wait without a worker), while slow clients stall: range(0)
// connections that sent one byte, range(1) clients trickling requests in, range(2) 0 when
// they trickle whole requests (head and all), 1 when they send a whole head and trickle a 1 MB
// body. The figures to compare are p99_us with and without them (first row).
void StateWhileClientsStall(benchmark::State& state) {
  const int port = bench::engine_port();
  const bool bodies = state.range(2) != 0;
  const std::string head = bodies ? "POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 1000000\r\n\r\n"
                                  : "GET /api/modbus/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(300, 'p') +
                                        "\r\n\r\n";
  SlowClients slow(port, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                   head + (bodies ? std::string(1000000, ' ') : ""), bodies ? head.size() : 0);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(60);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = client.Get("/api/modbus/state");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!result || result->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  bench::report_latency(state, micros);
}
BENCHMARK(StateWhileClientsStall)
    ->Args({0, 0, 0})
    ->Args({100, 16, 0})
    ->Args({0, 24, 1})
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A 60 KB head read whole, and fed as a connection may bring it (range(0) bytes at a time):
// the time per head should stay within a small factor of the whole read, since each line is
// looked at once however the bytes come.
void HeadReadInSteps(benchmark::State& state) {
  std::string head = "POST /api/modbus/workspace HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n";
  for (int i = 0; i < 90; ++i) head += "X-Field-" + std::to_string(i) + ": " + std::string(640, 'v') + "\r\n";
  head += "Content-Length: 0\r\n\r\n";
  const auto step = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    api::HeadReader reader;
    std::string buffer;
    buffer.reserve(head.size());
    auto progress = api::HeadReader::Progress::Incomplete;
    for (std::size_t at = 0; at < head.size() && progress == api::HeadReader::Progress::Incomplete; at += step) {
      buffer.append(head, at, step);
      progress = reader.read(buffer);
    }
    if (progress != api::HeadReader::Progress::Whole) {
      state.SkipWithError("head not read whole");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(HeadReadInSteps)->Arg(1 << 20)->Arg(1460)->Arg(16)->Arg(1);

}  // namespace
}  // namespace tolvane
