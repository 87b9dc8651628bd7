/*
 * Implements the TCP client transport. connect_socket resolves the host, tries each address with a
 * non-blocking connect bounded by the time-out, and returns the first connected socket; open()
 * attaches it and reconnect() swaps it in. Reads go through the ahead_ buffer: each recv() fills
 * it with whatever has arrived and read() copies from it, so bytes beyond what was asked for stay
 * for the next read or for discard_input(). Every operation first takes a Use of the descriptor. A
 * wait that reports Closed throws dropped() without marking the line, while failures on the socket
 * itself pass through ended() and set the flag the master checks before reconnecting.
 */
#include "transport/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "protocol/errors.hpp"

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

// TimedOut is kept apart from Failed so that connect_socket can word "no answer" differently from
// a refusal or other error.
enum class Connect { Ok, TimedOut, Failed };

// Non-blocking connect with a time-out; `error` receives the errno of a failure.
Connect connect_one(const addrinfo& address, double timeout, int& fd, int& error) {
  // SOCK_NONBLOCK makes connect() return at once with EINPROGRESS, so poll() can bound the wait;
  // the socket stays non-blocking afterwards, which is why write() and read() handle EAGAIN.
  fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) {
    error = errno;
    return Connect::Failed;
  }
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return Connect::Ok;
  if (errno != EINPROGRESS) {
    error = errno;
    return Connect::Failed;
  }
  // Writability on a connecting socket signals that the connect has finished, either way; a
  // time-out of 3.0 s becomes 3000 ms here.
  pollfd waiting{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, static_cast<int>(std::lround(timeout * 1000)));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Connect::TimedOut;
  socklen_t length = sizeof error;
  // When poll() itself failed, errno holds the cause; otherwise SO_ERROR holds the connect's own
  // result, 0 on success.
  if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  // A kernel-reported ETIMEDOUT counts as a time-out, so it gets the same message as a silent
  // poll.
  return error == 0 ? Connect::Ok : (error == ETIMEDOUT ? Connect::TimedOut : Connect::Failed);
}

}  // namespace

TcpTransport::TcpTransport(std::string host, int port, double connect_timeout)
    : host_(std::move(host)), port_(port), connect_timeout_(connect_timeout) {
  // With host "gateway" and port 502 the label reads "gateway:502".
  label_ = host_ + ":" + std::to_string(port_);
}

void TcpTransport::open() { socket_.attach(connect_socket()); }

void TcpTransport::reconnect() {
  const int fd = connect_socket();
  // replace() refuses once close() has begun, so the new socket was never handed over and must be
  // closed here.
  if (!socket_.replace(fd)) {
    ::close(fd);
    throw TransportError("The connection is closed.");
  }
  // Bytes buffered from the old connection belong to it, and the peer-ended flag is cleared now
  // that the line is live again.
  ahead_begin_ = ahead_end_ = 0;
  ended_by_peer_ = false;
}

int TcpTransport::connect_socket() const {
  const std::string where = host_ + ":" + std::to_string(port_);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  if (const int failed = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); failed != 0) {
    // With EAI_SYSTEM the resolver's reason is in errno rather than in the returned code.
    const std::string reason = failed == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failed);
    throw TransportError("Could not connect to " + where + ": " + reason,
                         "Check the IP address and that the device is powered and on the network.");
  }
  // Frees the address list on every return and throw below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  Connect outcome = Connect::Failed;
  int error = 0;
  // Addresses are tried in resolver order, each with the full time-out: a host resolving to two
  // unreachable addresses takes up to 6 s at 3.0 s each.
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    int fd = -1;
    outcome = connect_one(*address, connect_timeout_, fd, error);
    if (outcome == Connect::Ok) {
      const int yes = 1;
      // Each request frame must leave at once, not wait to be merged with the next.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return fd;
    }
    // connect_one leaves fd at -1 when socket() itself failed.
    if (fd >= 0) ::close(fd);
  }
  // Only the last address's outcome and error choose the message: if the first refused and the
  // second timed out, the user sees "No answer".
  if (outcome == Connect::TimedOut) {
    throw TransportError("No answer from " + where + ".",
                         "Check the IP address and port, and that this PC is on the same network.");
  }
  if (error == ECONNREFUSED) {
    throw TransportError("Could not connect to " + where + " - the connection was refused.",
                         "Nothing is listening on that port. Modbus TCP normally uses 502.");
  }
  throw TransportError("Could not connect to " + where + ": " + std::strerror(error),
                       "Check the IP address and that the device is powered and on the network.");
}

void TcpTransport::close() { socket_.close(); }

WakeableDescriptor::Use TcpTransport::use_or_throw() {
  auto use = socket_.use();
  if (!use) throw TransportError("The connection is closed.");
  return std::move(*use);
}

TransportError TcpTransport::dropped() const {
  return TransportError("The connection to " + label_ + " dropped.", DROPPED_HINT);
}

TransportError TcpTransport::ended(TransportError error) {
  ended_by_peer_ = true;
  return error;
}

void TcpTransport::write(ByteView data) {
  const auto use = use_or_throw();
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send() may take only part of the data, hence the loop; MSG_NOSIGNAL makes a broken
    // connection return an error instead of raising SIGPIPE.
    const ssize_t n = send(use.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // A wait of -1 has no time limit; Closed means the owner's close(), so the line is not
      // marked as ended by the peer.
      if (socket_.wait(use, POLLOUT, -1) == WakeableDescriptor::Wait::Closed) throw dropped();
    } else {
      throw ended(dropped());
    }
  }
}

Bytes TcpTransport::read(std::size_t n, double timeout) {
  const auto use = use_or_throw();
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  Bytes collected;
  collected.reserve(n);
  for (;;) {
    // Serves buffered bytes first: with 10 bytes ahead and n = 6, six are taken, ahead_begin_
    // moves to 6 and the other four wait for the next call.
    const std::size_t taken = std::min(n - collected.size(), ahead_end_ - ahead_begin_);
    collected.insert(collected.end(), ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_begin_),
                     ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_begin_ + taken));
    ahead_begin_ += taken;
    if (collected.size() >= n) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // A time-out of 0 or less lands here on the first pass, returning only what was buffered.
    if (left <= 0) break;
    // Round up, so that a wait of a fraction of a millisecond still waits.
    const auto waited = socket_.wait(use, POLLIN, static_cast<int>((left + 999) / 1000));
    if (waited == WakeableDescriptor::Wait::Closed) throw dropped();
    if (waited == WakeableDescriptor::Wait::TimedOut) break;
    // The buffer is always empty at this point, since the copy above took all of it when collected
    // was still short, so refilling from index 0 loses nothing.
    const ssize_t r = recv(use.fd(), ahead_.data(), ahead_.size(), 0);
    // A recv() of 0 means the peer shut the connection down in order.
    if (r == 0) {
      throw ended(TransportError(label_ + " closed the connection.",
                                 "The device or gateway may allow only one connection at a time."));
    }
    if (r < 0) {
      // A readiness that yields no data, or a signal, loops back to recheck the deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      throw ended(dropped());
    }
    ahead_begin_ = 0;
    ahead_end_ = static_cast<std::size_t>(r);
  }
  return collected;
}

Bytes TcpTransport::discard_input() {
  const auto use = use_or_throw();
  // Buffered bytes come first, so the result keeps arrival order.
  Bytes collected(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_begin_),
                  ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_end_));
  ahead_begin_ = ahead_end_ = 0;
  std::uint8_t buffer[4096];
  while (collected.size() < DISCARD_MAX) {
    // MSG_DONTWAIT takes only what is already waiting; each pass asks for no more than the room
    // left under DISCARD_MAX.
    const ssize_t r = recv(use.fd(), buffer, std::min(sizeof buffer, DISCARD_MAX - collected.size()), MSG_DONTWAIT);
    if (r > 0) {
      collected.insert(collected.end(), buffer, buffer + r);
      continue;
    }
    if (r == 0) {
      ended_by_peer_ = true;  // what came before the end is still handed over
      break;
    }
    // Nothing more waiting ends the drain normally.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
    throw ended(dropped());
  }
  return collected;
}

}  // namespace tolvane
