#include "server/tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "protocol/framing.hpp"
#include "server/rtu_responder.hpp"

namespace tolvane {

namespace {

constexpr int BACKLOG = 4;
constexpr std::uint8_t GATEWAY_TARGET_FAILED = 0x0B;

}  // namespace

TcpServer::TcpServer(std::shared_ptr<Bus> bus, const std::string& host, int port, std::string framing,
                     EventCallback on_event)
    : bus_(std::move(bus)), framing_(std::move(framing)), on_event_(std::move(on_event)) {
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
  shutdown(listener_, SHUT_RDWR);  // wakes the accept thread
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
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto client = std::make_shared<Client>();
    client->accepted = monotonic_ns();
    client->heard = client->accepted;
    bool first_eviction = false;
    {
      std::lock_guard lock(clients_mutex_);
      if (stop_) {
        ::close(fd);
        return;
      }
      first_eviction = evict_idlest();
      clients_.emplace(fd, client);
      ++running_clients_;
    }
    if (first_eviction) {
      event("info",
            std::to_string(MAX_CLIENTS) + " clients are connected, the most served at once: each new connection now "
            "closes the one that has been silent longest.",
            {});
    }
    std::thread([this, fd, client] { serve_client(fd, client); }).detach();
  }
}

bool TcpServer::evict_idlest() {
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
    if (client->evicted) continue;
    ++staying;
    if (!idlest || rank(*client) < rank(*idlest)) {
      idlest = client.get();
      idlest_fd = fd;
    }
  }
  if (staying < MAX_CLIENTS || !idlest) return false;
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
      _serve_tcp(stream);
    }
  } catch (const ConnectionClosed&) {
  } catch (const std::system_error&) {
    // A client that goes away ends only its own thread.
  }
  std::lock_guard lock(clients_mutex_);
  clients_.erase(fd);
  ::close(fd);
  --running_clients_;
  clients_left_.notify_all();
}

Bytes TcpServer::_exactly(ByteStream& stream, std::size_t n, double per_read) {
  Bytes collected;
  while (collected.size() < n) {
    if (stop_) return {};
    const Bytes got = stream.read(n - collected.size(), per_read);
    if (got.empty() && collected.empty()) return {};
    collected.insert(collected.end(), got.begin(), got.end());
  }
  return collected;
}

void TcpServer::_serve_tcp(ByteStream& stream) {
  while (!stop_) {
    const Bytes header = _exactly(stream, MBAP_HEADER_SIZE);
    if (header.empty()) continue;
    const int protocol = be16(header, 2);
    const int length = be16(header, 4);
    const int unit = header[6];
    if (length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) {
      // No request has such a length, and with the stream's framing lost nothing after it can
      // be trusted: this connection is done.
      event("error",
            "Closed the connection: a header announced " + std::to_string(length) +
                " bytes, and Modbus TCP requests have 2 to 254",
            header);
      return;
    }
    const Bytes pdu = _exactly(stream, static_cast<std::size_t>(length - 1), 1.0);
    if (protocol != 0 || pdu.empty()) continue;  // not Modbus TCP: dropped, no resynchronising

    // Unit 0 and 255 mean "whoever you are" to a single device behind a TCP address.
    int target = unit;
    if ((unit == 0 || unit == 255) && bus_->devices().size() == 1) target = bus_->devices().front()->unit;
    Bytes request = header;
    request.insert(request.end(), pdu.begin(), pdu.end());
    event("rx", "Request", request);

    std::optional<Bytes> reply = bus_->handle_pdu(target, pdu);
    if (!reply) {
      if (bus_->device_for(target)) continue;  // the device chose silence
      reply = Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), GATEWAY_TARGET_FAILED};
    }
    if (const double delay = bus_->reply_delay; delay > 0) reply_delay_wait(delay, stop_);
    Bytes frame{header[0], header[1], 0, 0};
    put_be16(frame, static_cast<int>(reply->size() + 1));
    frame.push_back(static_cast<std::uint8_t>(unit));
    frame.insert(frame.end(), reply->begin(), reply->end());
    stream.write(frame);
    event("tx", "Reply", frame);
  }
}

}  // namespace tolvane
