#include "server/tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "server/mbap_responder.hpp"
#include "server/rtu_responder.hpp"

namespace tolvane {

namespace {

// As many as the server serves at once: a master that opens its sessions together (16 at once
// is common) must not find the queue full, since the kernel drops what does not fit and the
// client's retry comes a second later, after most masters' connect time-out.
constexpr int BACKLOG = static_cast<int>(MAX_CLIENTS);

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
    case EAGAIN:  // from starting a thread: accept() on a blocking listener never says it
      return {"the computer cannot start another thread",
              std::string(STILL_SERVED) + " Close programs or connections that are not needed."};
    default:
      return {"the system refused with \"" + std::generic_category().message(error) + "\"",
              std::string(STILL_SERVED) + " Stop and start the simulator if this goes on."};
  }
}

// "1 client is" or "12 clients are".
std::string counted_clients(std::size_t n) { return std::to_string(n) + (n == 1 ? " client is" : " clients are"); }

}  // namespace

TcpServer::TcpServer(std::shared_ptr<Bus> bus, const std::string& host, int port, std::string framing,
                     EventCallback on_event, AcceptReport on_accept, std::size_t max_clients)
    : bus_(std::move(bus)),
      framing_(std::move(framing)),
      on_event_(std::move(on_event)),
      on_accept_(std::move(on_accept)),
      max_clients_(std::clamp<std::size_t>(max_clients, 1, MAX_CLIENTS)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // SO_REUSEADDR lets a restart bind past our own lingering connections (TIME-WAIT,
  // FIN-WAIT-2) while a port on which another socket listens still fails. SO_REUSEPORT would
  // let a second listener in silently, so it is never set.
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(listener_);
    throw std::system_error(EINVAL, std::generic_category());
  }
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, BACKLOG) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(listener_);
    throw std::system_error(error, std::generic_category());
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() { close(); }

void TcpServer::event(const std::string& kind, const std::string& text, ByteView data) const {
  if (on_event_) on_event_(kind, text, data);
}

void TcpServer::close() {
  if (stop_.exchange(true)) {
    if (accept_thread_.joinable()) accept_thread_.join();
    return;
  }
  {
    // Taken so that a pause that has just found stop_ unset is waiting before it is woken.
    std::lock_guard lock(clients_mutex_);
  }
  stopping_.notify_all();          // wakes the accept thread in a pause
  shutdown(listener_, SHUT_RDWR);  // or in accept()
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listener_);
  std::unique_lock lock(clients_mutex_);
  // Shut down, not closed: each client thread closes its own socket on leaving, so no thread
  // ever uses a descriptor that was released and handed out again.
  for (const auto& entry : clients_) shutdown(entry.first, SHUT_RDWR);
  clients_left_.wait(lock, [this] { return running_clients_ == 0; });
}

void TcpServer::accept_loop() {
  while (!stop_) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (stop_) return;  // close() shut the listener down
      if (!one_connection_failed(error)) refuse_for_now(error);
      continue;
    }
    try {
      take(fd);
    } catch (const std::system_error& error) {
      refuse_for_now(error.code().value());
      continue;
    } catch (const std::exception&) {
      refuse_for_now(ENOMEM);
      continue;
    }
    if (refusing_ && !stop_) taking_again();
  }
}

void TcpServer::take(int fd) {
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  bool first_eviction = false;
  try {
    auto client = std::make_shared<Client>();
    client->accepted = monotonic_ns();
    client->heard = client->accepted;
    std::lock_guard lock(clients_mutex_);
    if (stop_) {
      ::close(fd);
      return;
    }
    clients_.emplace(fd, client);
    try {
      std::thread([this, fd, client] { serve_client(fd, client); }).detach();
    } catch (...) {
      clients_.erase(fd);
      throw;
    }
    ++running_clients_;
    // Only a newcomer sure to be served costs someone else the connection.
    first_eviction = evict_idlest(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (first_eviction) {
    event("info",
          counted_clients(max_clients_) + " connected, the most served at once: each new connection now "
          "closes the one that has been silent longest.",
          {});
  }
}

void TcpServer::refuse_for_now(int error) {
  if (!refusing_) {
    refusing_ = true;
    try {
      const auto [reason, hint] = refusal(error);
      if (!std::exchange(refusal_logged_, true)) {
        event("error",
              "Cannot take new connections: " + reason + ". Masters already connected are still served; trying again "
              "every " + std::to_string(ACCEPT_RETRY.count()) + " ms.",
              {});
      }
      if (on_accept_) on_accept_(reason, hint);
    } catch (const std::exception&) {
      // Short of memory even to say so: the pause and the next try come all the same.
    }
  }
  std::unique_lock lock(clients_mutex_);
  stopping_.wait_for(lock, ACCEPT_RETRY, [this] { return stop_.load(); });
}

void TcpServer::taking_again() {
  refusing_ = false;
  try {
    if (!std::exchange(recovery_logged_, true)) event("info", "Taking new connections again.", {});
    if (on_accept_) on_accept_("", "");
  } catch (const std::exception&) {
    refusing_ = true;  // told again with the next connection taken
  }
}

bool TcpServer::evict_idlest(int newcomer) {
  // Ranked by whether the client ever spoke (silent ones go first), then by when it was last
  // heard (or connected).
  const auto rank = [](const Client& client) {
    const std::int64_t heard = client.heard;
    return std::pair{heard != client.accepted, heard};
  };
  std::size_t staying = 0;
  Client* idlest = nullptr;
  int idlest_fd = -1;
  for (const auto& [fd, client] : clients_) {
    if (client->evicted || fd == newcomer) continue;
    ++staying;
    if (!idlest || rank(*client) < rank(*idlest)) {
      idlest = client.get();
      idlest_fd = fd;
    }
  }
  if (staying < max_clients_ || !idlest) return false;
  // Shut down, not closed: its own thread leaves at once and closes the socket itself.
  idlest->evicted = true;
  shutdown(idlest_fd, SHUT_RDWR);
  return !std::exchange(evicted_once_, true);
}

void TcpServer::serve_client(int fd, std::shared_ptr<Client> client) {
  try {
    SocketStream stream(fd, &client->heard);
    if (framing_ == "rtu") {
      RtuResponder(stream, *bus_, on_event_).serve(stop_);
    } else {
      MbapResponder(stream, *bus_, on_event_).serve(stop_);
    }
  } catch (const ConnectionClosed&) {
  } catch (const std::exception&) {
    // A client that goes away, or one the computer has no memory left for, ends only its own
    // thread and connection.
  }
  std::lock_guard lock(clients_mutex_);
  clients_.erase(fd);
  ::close(fd);
  --running_clients_;
  clients_left_.notify_all();
}

}  // namespace tolvane
