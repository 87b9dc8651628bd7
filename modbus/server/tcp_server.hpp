#pragma once

// A TCP server that answers for a bus: Modbus TCP (MBAP framing) or RTU frames over TCP.
// It binds and listens before the constructor returns, accepts on its own thread and serves
// each client on a thread of its own, one request at a time per connection.
//
// At most MAX_CLIENTS connections are served at once, each on its own thread. When another
// one comes, one is disconnected to make room (reported once per server as an "info" event):
// the one silent longest among those that never sent a byte, or when every client has
// spoken, the one heard from least recently. A polling master therefore keeps being served
// however many silent connections pile up, and however fast.
//
// Thread-safe. clients_mutex_ guards clients_, running_clients_ and evicted_once_; it is a
// leaf lock, never held while waiting on a socket. close() may come from any thread; it ends
// every thread and connection before it returns, so the server can be destroyed right after.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

inline constexpr std::size_t MAX_CLIENTS = 100;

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
  struct Client {
    std::atomic<std::int64_t> heard;  // monotonic ns of the last bytes received (or the accept)
    std::int64_t accepted = 0;        // constant: monotonic ns of the accept
    bool evicted = false;             // guarded by clients_mutex_
  };

  void accept_loop();
  // Makes room for one more client; called with clients_mutex_ held. True the first time it
  // had to disconnect someone.
  bool evict_idlest();
  void serve_client(int fd, std::shared_ptr<Client> client);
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
  std::map<int, std::shared_ptr<Client>> clients_;  // guarded by clients_mutex_: open client sockets
  int running_clients_ = 0;     // guarded by clients_mutex_: client threads not yet finished
  bool evicted_once_ = false;   // guarded by clients_mutex_
};

}  // namespace tolvane
