#pragma once

// Pieces the benchmark programs share: the engine served on a loopback port, the simulator on
// another, and latency percentiles reported as counters.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "plant/plant.hpp"
#include "server/tcp_server.hpp"
#include "simulator.hpp"
#include "store.hpp"

namespace tolvane::bench {

// The benchmarks keep the engine's files (the simulator's tables among them) in a folder of
// their own, removed at exit: what a person keeps in the data folder neither steers a
// measurement nor is overwritten by one.
inline const bool scratch_data_folder = [] {
  static std::string folder = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr || !store::use_data_dir(folder)) return false;
  std::atexit([] {
    plant::plant().flush();  // nothing is saved there after this: no request comes any more
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return true;
}();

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

// A keep-alive HTTP/1.1 client that sends each request in one write, as curl does with a small
// body. The library's own client writes the head and the body apart, which makes the server
// wake twice for every request; measuring through it would charge the engine for the client.
class OneWriteClient {
 public:
  explicit OneWriteClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~OneWriteClient() { close(fd_); }
  OneWriteClient(const OneWriteClient&) = delete;
  OneWriteClient& operator=(const OneWriteClient&) = delete;

  // The reply's status, or 0 when the connection failed; the body is left in body().
  int post(std::string_view path, std::string_view json) {
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                          "\r\n\r\n" + std::string(json);
    if (!connected_ || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return 0;
    }
    return read_reply();
  }
  const std::string& body() const { return body_; }

 private:
  int read_reply() {
    std::size_t head_end = std::string::npos;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return 0;
    }
    const std::string head = in_.substr(0, head_end);
    const auto length_at = head.find("Content-Length: ");
    if (head.size() < 12 || length_at == std::string::npos) return 0;
    const std::size_t length = std::strtoul(head.c_str() + length_at + 16, nullptr, 10);
    while (in_.size() < head_end + 4 + length) {
      if (!receive()) return 0;
    }
    body_ = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return std::atoi(head.c_str() + 9);
  }
  bool receive() {
    char chunk[16384];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    in_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  const int fd_;
  bool connected_ = false;
  std::string in_;
  std::string body_;
};

// Adds p50 and p99 of the recorded round trips (microseconds) and the item rate.
inline void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

}  // namespace tolvane::bench
