#pragma once

// A TCP server that answers for a bus: Modbus TCP (MBAP framing) or RTU frames over TCP.
// It binds and listens before the constructor returns, accepts on its own thread and serves
// each client on a thread of its own, one request at a time per connection.
//
// Thread-safe. clients_mutex_ guards clients_ and running_clients_; it is a leaf lock, never
// held while waiting on a socket. close() may come from any thread; it ends every thread and
// connection before it returns, so the server can be destroyed right after.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

class TcpServer {
 public:
  // `framing` "tcp" serves Modbus TCP, "rtu" RTU frames over TCP. `port` 0 takes a free one.
  // Throws std::system_error with the operating system's error when it cannot bind or listen.
  TcpServer(std::shared_ptr<Bus> bus, const std::string& host = "127.0.0.1", int port = 0,
            std::string framing = "tcp", EventCallback on_event = {});
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The port actually bound.
  int port() const { return port_; }
  // Stops accepting, ends every client connection and waits for all threads to leave.
  void close();

 private:
  void accept_loop();
  void serve_client(int fd);
  void _serve_tcp(ByteStream& stream);
  // Exactly `n` bytes, or nothing when the first wait of `per_read` seconds brings none or the
  // server stops; once part has come, waits for the rest as long as the connection lives.
  Bytes _exactly(ByteStream& stream, std::size_t n, double per_read = 0.2);
  void event(const std::string& kind, const std::string& text, ByteView data) const;

  // Constant after construction.
  const std::shared_ptr<Bus> bus_;
  const std::string framing_;
  const EventCallback on_event_;
  int listener_ = -1;
  int port_ = 0;

  std::atomic<bool> stop_{false};
  std::thread accept_thread_;

  std::mutex clients_mutex_;
  std::condition_variable clients_left_;
  std::set<int> clients_;    // guarded by clients_mutex_: open client sockets
  int running_clients_ = 0;  // guarded by clients_mutex_: client threads not yet finished
};

}  // namespace tolvane
