#pragma once

// A TCP server that answers for a bus: Modbus TCP (MBAP framing) or RTU frames over TCP.
// It binds and listens before the constructor returns, accepts on its own thread and serves
// each client on a thread of its own, one request at a time per connection.
//
// At most `max_clients` connections (1 to MAX_CLIENTS) are served at once, each on its own
// thread. When another
// one comes, one is disconnected to make room (reported once per server as an "info" event):
// the one silent longest among those that never sent a byte, or when every client has
// spoken, the one heard from least recently. A polling master therefore keeps being served
// however many silent connections pile up, and however fast.
//
// A connection that cannot be taken (the process has no descriptor left, the computer no
// memory or no thread to spare) never ends the accept thread: it tries again every
// ACCEPT_RETRY, meanwhile serving the connections it has. The first such failure of a server
// is logged as an "error" event and the first recovery as an "info" one (a failure that comes
// back is not logged again: pressure that comes and goes must not flood the log); every
// change between taking connections and not is reported to `on_accept`, so that whoever shows
// the server's state can say why it takes no one new.
//
// Reading and writing a connection (responders over a SocketStream) is kept apart from what a
// request means (the bus), so that the threads per connection can give way to an event loop
// without the bus noticing.
//
// Thread-safe. clients_mutex_ guards clients_, running_clients_ and evicted_once_; it is a
// leaf lock, never held while waiting on a socket or calling a callback. close() may come from
// any thread; it ends every thread and connection before it returns, so the server can be
// destroyed right after.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

inline constexpr std::size_t MAX_CLIENTS = 100;
// How long the accept thread waits before it tries again after a connection could not be taken.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// Called on the accept thread when the server stops taking new connections, with why (a
// phrase that follows "cannot take new connections: ") and what a user can do (a sentence),
// and with two empty texts when it takes them again.
using AcceptReport = std::function<void(const std::string& reason, const std::string& hint)>;

class TcpServer {
 public:
  // `framing` "tcp" serves Modbus TCP, "rtu" RTU frames over TCP. `port` 0 takes a free one.
  // `max_clients` is clamped to 1 ... MAX_CLIENTS. Throws std::system_error with the operating
  // system's error when it cannot bind or listen.
  TcpServer(std::shared_ptr<Bus> bus, const std::string& host = "127.0.0.1", int port = 0,
            std::string framing = "tcp", EventCallback on_event = {}, AcceptReport on_accept = {},
            std::size_t max_clients = MAX_CLIENTS);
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
  // Registers a new connection, starts its thread and makes room for it; throws
  // std::system_error (or std::bad_alloc) when no thread or memory can be had, with the
  // connection closed and forgotten.
  void take(int fd);
  // A connection could not be taken for want of `error`: says so (see above) and waits
  // ACCEPT_RETRY, or less when close() comes first.
  void refuse_for_now(int error);
  // The first connection taken after a refusal: says so.
  void taking_again();
  // Makes room for `newcomer` (already among clients_) when the others fill max_clients_;
  // called with clients_mutex_ held. True the first time it had to disconnect someone.
  bool evict_idlest(int newcomer);
  void serve_client(int fd, std::shared_ptr<Client> client);
  void event(const std::string& kind, const std::string& text, ByteView data) const;

  // Constant after construction.
  const std::shared_ptr<Bus> bus_;
  const std::string framing_;
  const EventCallback on_event_;
  const AcceptReport on_accept_;
  const std::size_t max_clients_;
  int listener_ = -1;
  int port_ = 0;

  std::atomic<bool> stop_{false};
  std::thread accept_thread_;

  // Used by the accept thread only.
  bool refusing_ = false;        // the last attempt to take a connection failed
  bool refusal_logged_ = false;  // the first refusal and the first recovery have been logged
  bool recovery_logged_ = false;

  std::mutex clients_mutex_;
  std::condition_variable clients_left_;
  std::condition_variable stopping_;  // wakes the accept thread's pause after a refusal
  std::map<int, std::shared_ptr<Client>> clients_;  // guarded by clients_mutex_: open client sockets
  int running_clients_ = 0;     // guarded by clients_mutex_: client threads not yet finished
  bool evicted_once_ = false;   // guarded by clients_mutex_
};

}  // namespace tolvane
