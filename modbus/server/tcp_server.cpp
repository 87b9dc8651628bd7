#include "server/tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "server/event_loop.hpp"
#include "server/open_files.hpp"
#include "server/tcp_session.hpp"

namespace tolvane {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Descriptors the process needs besides a server's connections (its files, the page's
// connections, other servers' listeners), for the open-file note.
constexpr std::size_t OTHER_DESCRIPTORS = 64;

// Failures of accept() that belong to one connection (it went away before it was taken, or
// the network reported an error pending on it): the next one is taken at once.
bool one_connection_failed(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

constexpr const char* STILL_SERVED = "Masters already connected are still served, and new ones get in as soon as there is room.";

// Why a connection could not be taken, and what a user can do about it.
std::pair<std::string, std::string> refusal(int error) {
  switch (error) {
    case EMFILE:
      return {"this program has as many files and connections open as it is allowed",
              std::string(STILL_SERVED) + " Close connections that are not needed, or raise the open-file limit "
              "(ulimit -n) before starting Tolvane."};
    case ENFILE:
      return {"the computer has as many files open as it allows",
              std::string(STILL_SERVED) + " Close programs or connections that are not needed."};
    case ENOBUFS:
    case ENOMEM:
      return {"the computer is short of memory",
              std::string(STILL_SERVED) + " Close programs or connections that are not needed."};
    default:
      return {"the system refused with \"" + std::generic_category().message(error) + "\"",
              std::string(STILL_SERVED) + " Stop and start the simulator if this goes on."};
  }
}

// "1 client is" or "12 clients are".
std::string counted_clients(std::size_t n) { return std::to_string(n) + (n == 1 ? " client is" : " clients are"); }

// "1 connection" or "12 connections".
std::string counted_connections(std::size_t n) { return std::to_string(n) + (n == 1 ? " connection" : " connections"); }

// "5 s", "1.5 s" or "250 ms".
std::string duration_text(double seconds) {
  if (seconds > 0 && seconds < 1) return std::to_string(std::lround(seconds * 1000)) + " ms";
  const long tenths = std::lround(seconds * 10);
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// A listening IPv4 socket on host:port with SO_REUSEADDR (never SO_REUSEPORT) and a backlog of
// `backlog`; throws std::system_error.
int listen_on(const std::string& host, int port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // SO_REUSEADDR lets a restart bind past our own lingering connections (TIME-WAIT,
  // FIN-WAIT-2) while a port on which another socket listens still fails. SO_REUSEPORT would
  // let a second listener in silently, so it is never set.
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category());
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category());
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
  return ntohs(address.sin_port);
}

// Accepted and reset at once: the peer sees its connection made, then ECONNRESET.
void reset(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

// The server's state, shared with its sessions and with the handlers queued on the loop, so that
// none of them ever meets a destroyed server.
//
// Thread contract: the acceptor, the timers and the fields under "accept strand only" are used
// on strand_ only. mutex_ guards sessions_, stopping_, listening_, next_id_ and the "told once"
// flags beside them; it is a leaf lock, never held while calling a callback or waiting.
class TcpServer::Core : public SessionHost, public std::enable_shared_from_this<TcpServer::Core> {
 public:
  Core(std::shared_ptr<Bus> served, Framing framed, EventCallback events, AcceptReport on_accept,
       ConnectionRules rules, int listener)
      : SessionHost(std::move(served), framed, std::move(events)),
        on_accept_(std::move(on_accept)),
        rules_(rules),
        started_(std::chrono::steady_clock::now()),
        strand_(asio::make_strand(server_loop())),
        acceptor_(strand_),
        retry_timer_(strand_),
        idle_timer_(strand_) {
    std::error_code error;
    acceptor_.assign(asio::ip::tcp::v4(), listener, error);
    if (error) {
      ::close(listener);
      throw std::system_error(error);
    }
  }

  void start() {
    note_open_file_limit();
    asio::post(strand_, [self = shared_from_this()] {
      self->accept();
      if (self->rules_.idle_close_s > 0) self->watch_idle();
    });
  }

  void session_ended(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
    if (stopping_ && sessions_.empty()) changed_.notify_all();
  }

  void close() {
    std::vector<std::shared_ptr<TcpSession>> open;
    {
      std::unique_lock lock(mutex_);
      if (!std::exchange(stopping_, true)) {
        for (const auto& [id, entry] : sessions_) open.push_back(entry.session);
      }
    }
    asio::post(strand_, [self = shared_from_this()] { self->stop_listening(); });
    for (const auto& session : open) session->end();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !listening_ && sessions_.empty(); });
  }

 private:
  struct Entry {
    std::shared_ptr<TcpSession> session;
    bool leaving = false;  // being closed by the server: no longer counted among those served
  };

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void event(const std::string& kind, const std::string& text) const {
    if (on_event) on_event(kind, text, {});
  }

  void note_open_file_limit() const {
    const std::size_t limit = open_file_limit();
    if (rules_.max_clients + OTHER_DESCRIPTORS <= limit) return;
    event("info", "The open-file limit is " + std::to_string(limit) + ": this server's " +
                      std::to_string(rules_.max_clients) + " connections may not all be taken. Raise it with ulimit -n.");
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(server_loop()),
                           [self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
                             self->accepted(error, std::move(socket));
                           });
  }

  void accepted(const std::error_code& error, asio::ip::tcp::socket socket) {
    if (stopping() || error == asio::error::operation_aborted) return;  // the socket closes with it
    if (error) {
      if (one_connection_failed(error.value())) {
        accept();
      } else {
        refuse_for_now(error.value());
      }
      return;
    }
    try {
      take(std::move(socket));
    } catch (const std::system_error& failure) {
      refuse_for_now(failure.code().value());
      return;
    } catch (const std::exception&) {
      refuse_for_now(ENOMEM);
      return;
    }
    if (refusing_) taking_again();
    accept();
  }

  void take(asio::ip::tcp::socket socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (in_refuse_window()) {
      reset(socket);
      if (!std::exchange(window_told_, true)) {
        event("info", "New connections are refused from " + duration_text(rules_.refuse_from_s) + " to " +
                          duration_text(rules_.refuse_to_s) + " after the start: each is reset at once.");
      }
      return;
    }
    std::shared_ptr<TcpSession> evicted;
    bool first_eviction = false;
    bool first_refusal = false;
    std::shared_ptr<TcpSession> session;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      std::size_t staying = 0;
      for (const auto& [id, entry] : sessions_) staying += entry.leaving ? 0 : 1;
      if (staying >= rules_.max_clients && rules_.beyond_max == BeyondMax::refuse) {
        reset(socket);
        first_refusal = !std::exchange(refused_once_, true);
      } else {
        const std::uint64_t id = next_id_++;
        session = std::make_shared<TcpSession>(shared_from_this(), std::move(socket), id);
        // Only a newcomer sure to be served costs someone else the connection.
        if (staying >= rules_.max_clients) {
          evicted = idlest();
          first_eviction = evicted && !std::exchange(evicted_once_, true);
        }
        sessions_.emplace(id, Entry{session});
      }
    }
    if (evicted) evicted->end();
    if (session) session->start();
    if (first_eviction) {
      event("info", counted_clients(rules_.max_clients) +
                        " connected, the most served at once: each new connection now closes the one that has been "
                        "silent longest.");
    }
    if (first_refusal) {
      event("info", counted_clients(rules_.max_clients) +
                        " connected, the most served at once: each new connection is now refused (reset at once).");
    }
  }

  // The one to close to make room, marked as leaving; null when there is none. Called with
  // mutex_ held.
  std::shared_ptr<TcpSession> idlest() {
    // Ranked by whether the client ever spoke (silent ones go first), then by when it was last
    // heard (or connected).
    const auto rank = [](const TcpSession& session) {
      const std::int64_t heard = session.heard();
      return std::pair{heard != session.accepted(), heard};
    };
    Entry* chosen = nullptr;
    for (auto& [id, entry] : sessions_) {
      if (entry.leaving) continue;
      if (!chosen || rank(*entry.session) < rank(*chosen->session)) chosen = &entry;
    }
    if (!chosen) return nullptr;
    chosen->leaving = true;
    return chosen->session;
  }

  bool in_refuse_window() const {
    if (rules_.refuse_from_s == 0 && rules_.refuse_to_s == 0) return false;
    const auto since = std::chrono::steady_clock::now() - started_;
    return since >= seconds(rules_.refuse_from_s) && since < seconds(rules_.refuse_to_s);
  }

  // A connection could not be taken for want of `error`: says so (see the header) and tries
  // again after ACCEPT_RETRY.
  void refuse_for_now(int error) {
    if (!refusing_) {
      refusing_ = true;
      try {
        const auto [reason, hint] = refusal(error);
        if (!std::exchange(refusal_logged_, true)) {
          event("error", "Cannot take new connections: " + reason + ". Masters already connected are still served; "
                         "trying again every " + std::to_string(ACCEPT_RETRY.count()) + " ms.");
        }
        if (on_accept_) on_accept_(reason, hint);
      } catch (const std::exception&) {
        // Short of memory even to say so: the pause and the next try come all the same.
      }
    }
    retry_timer_.expires_after(ACCEPT_RETRY);
    retry_timer_.async_wait([self = shared_from_this()](const std::error_code& failure) {
      if (!failure && !self->stopping()) self->accept();
    });
  }

  // The first connection taken after a refusal: says so.
  void taking_again() {
    refusing_ = false;
    try {
      if (!std::exchange(recovery_logged_, true)) event("info", "Taking new connections again.");
      if (on_accept_) on_accept_("", "");
    } catch (const std::exception&) {
      refusing_ = true;  // told again with the next connection taken
    }
  }

  // Closes, every so often, the connections silent for idle_close_s.
  void watch_idle() {
    // A tenth of the idle time, within bounds: closings come at most that late, and a long
    // idle time costs few wake-ups.
    const double every = std::clamp(rules_.idle_close_s / 10, 0.01, 1.0);
    idle_timer_.expires_after(seconds(every));
    idle_timer_.async_wait([self = shared_from_this()](const std::error_code& failure) {
      if (failure || self->stopping()) return;
      try {
        self->close_idle();
      } catch (const std::exception&) {
        // Tried again at the next round.
      }
      self->watch_idle();
    });
  }

  void close_idle() {
    const std::int64_t before = monotonic_ns() - static_cast<std::int64_t>(rules_.idle_close_s * 1e9);
    std::vector<std::shared_ptr<TcpSession>> idle;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [id, entry] : sessions_) {
        if (entry.leaving || entry.session->heard() > before) continue;
        entry.leaving = true;
        idle.push_back(entry.session);
      }
    }
    if (idle.empty()) return;
    for (const auto& session : idle) session->end();
    event("info", "Closed " + counted_connections(idle.size()) + " that had sent nothing for " +
                      duration_text(rules_.idle_close_s) + ".");
  }

  void stop_listening() {
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    idle_timer_.cancel();
    std::lock_guard lock(mutex_);
    listening_ = false;
    changed_.notify_all();
  }

  // Constant after construction.
  const AcceptReport on_accept_;
  const ConnectionRules rules_;
  const std::chrono::steady_clock::time_point started_;
  const Strand strand_;

  // Accept strand only.
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  asio::steady_timer idle_timer_;
  bool refusing_ = false;        // the last attempt to take a connection failed
  bool refusal_logged_ = false;  // the first refusal and the first recovery have been logged
  bool recovery_logged_ = false;
  bool window_told_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;  // a session ended, or the listener closed, while stopping
  std::map<std::uint64_t, Entry> sessions_;  // guarded by mutex_: every open connection
  std::uint64_t next_id_ = 0;    // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  bool listening_ = true;        // guarded by mutex_
  bool evicted_once_ = false;    // guarded by mutex_
  bool refused_once_ = false;    // guarded by mutex_
};

TcpServer::TcpServer(std::shared_ptr<Bus> bus, const std::string& host, int port, const std::string& framing,
                     EventCallback on_event, AcceptReport on_accept, ConnectionRules rules) {
  rules.max_clients = std::clamp<std::size_t>(rules.max_clients, 1, MAX_CLIENTS);
  // As many as the server serves at once: a master that opens its sessions together (16 at once
  // is common) must not find the queue full, since the kernel drops what does not fit and the
  // client's retry comes a second later, after most masters' connect time-out. The kernel caps
  // it at its own limit (somaxconn).
  const int listener = listen_on(host, port, static_cast<int>(rules.max_clients));
  try {
    port_ = bound_port(listener);
  } catch (...) {
    ::close(listener);
    throw;
  }
  core_ = std::make_shared<Core>(std::move(bus), framing == "rtu" ? Framing::rtu : Framing::mbap, std::move(on_event),
                                 std::move(on_accept), rules, listener);
  core_->start();
}

TcpServer::TcpServer(std::shared_ptr<Bus> bus, const std::string& host, int port, const std::string& framing,
                     EventCallback on_event, AcceptReport on_accept, std::size_t max_clients)
    : TcpServer(std::move(bus), host, port, framing, std::move(on_event), std::move(on_accept),
                ConnectionRules{.max_clients = max_clients}) {}

TcpServer::~TcpServer() { close(); }

void TcpServer::close() { core_->close(); }

}  // namespace tolvane
