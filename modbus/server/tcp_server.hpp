#pragma once

// A TCP server that answers for a bus: Modbus TCP (MBAP framing) or RTU frames over TCP. It
// binds and listens before the constructor returns; its connections are served on the event
// loop every server of the process shares (server/event_loop.hpp), each as a TcpSession with a
// strand of its own: one request at a time per connection, a late reply on one never holding
// up another. No thread is started per server or per client.
//
// Connection rules (ConnectionRules):
// - At most `max_clients` connections (1 to MAX_CLIENTS) are served at once. When another one
//   comes, `beyond_max` says what happens. evict: one is disconnected to make room - the one
//   silent longest among those that never sent a byte, or when every client has spoken, the
//   one heard from least recently - so that a polling master keeps being served however many
//   silent connections pile up, and however fast. refuse: the newcomer is accepted and reset
//   at once, and those already connected stay. Either is reported once per server as an
//   "info" event.
// - `idle_close_s` (0: never): a connection that has sent nothing for that long (since its
//   last bytes, or since it was taken) is closed in order; each round of such closings is
//   reported as an "info" event with the count.
// - `refuse_from_s` ... `refuse_to_s` (both 0: never), counted from the server's start: new
//   connections in that window are reset at once, as refuse does, reported once per server.
// When max_clients and a margin of 64 pass the process's open-file limit, an "info" event says
// so once, at the start.
//
// A connection that cannot be taken (the process has no descriptor left, the computer no
// memory) never stops the server: it tries again every ACCEPT_RETRY, meanwhile serving the
// connections it has. The first such failure of a server is logged as an "error" event and
// the first recovery as an "info" one (a failure that comes back is not logged again: pressure
// that comes and goes must not flood the log); every change between taking connections and
// not is reported to `on_accept`, so that whoever shows the server's state can say why it
// takes no one new.
//
// Thread-safe. Events and accept reports come from the loop's threads (the constructor's own
// thread for the open-file note), possibly several at once. close() may come from any thread
// but the loop's (never from inside a callback); it ends every connection and stops listening
// before it returns, and no callback is called after it, so the server can be destroyed right
// after. Handlers still queued on the loop then touch only state they share by ownership.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

// The most connections one server may be told to serve at once.
inline constexpr std::size_t MAX_CLIENTS = 10000;
// How many it serves when nobody says otherwise.
inline constexpr std::size_t DEFAULT_MAX_CLIENTS = 100;
// How long the server waits before it tries again after a connection could not be taken.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// Called on a loop thread when the server stops taking new connections, with why (a phrase
// that follows "cannot take new connections: ") and what a user can do (a sentence), and with
// two empty texts when it takes them again.
using AcceptReport = std::function<void(const std::string& reason, const std::string& hint)>;

// What becomes of a connection that comes when max_clients are connected.
enum class BeyondMax {
  evict,   // the idlest connection is closed to make room for it
  refuse,  // it is reset at once
};

// Times are seconds; see the header's opening comment.
struct ConnectionRules {
  std::size_t max_clients = DEFAULT_MAX_CLIENTS;  // clamped to 1 ... MAX_CLIENTS
  BeyondMax beyond_max = BeyondMax::evict;
  double idle_close_s = 0;   // 0: never
  double refuse_from_s = 0;  // both 0: never
  double refuse_to_s = 0;
};

class TcpServer {
 public:
  // `framing` "tcp" serves Modbus TCP, "rtu" RTU frames over TCP. `port` 0 takes a free one.
  // Throws std::system_error with the operating system's error when it cannot bind or listen
  // (EINVAL for a host that is no IPv4 address).
  TcpServer(std::shared_ptr<Bus> bus, const std::string& host, int port, const std::string& framing,
            EventCallback on_event, AcceptReport on_accept, ConnectionRules rules);
  // The same with only a limit on connections (evicting beyond it).
  TcpServer(std::shared_ptr<Bus> bus, const std::string& host = "127.0.0.1", int port = 0,
            const std::string& framing = "tcp", EventCallback on_event = {}, AcceptReport on_accept = {},
            std::size_t max_clients = DEFAULT_MAX_CLIENTS);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The port actually bound.
  int port() const { return port_; }
  // Stops listening and ends every client connection (shut down in order); returns once no
  // descriptor of the server is open and no callback can come.
  void close();

 private:
  class Core;

  std::shared_ptr<Core> core_;  // constant after construction
  int port_ = 0;
};

}  // namespace tolvane
