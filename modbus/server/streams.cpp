#include "server/streams.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace tolvane {

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Bytes SocketStream::read(std::size_t n, double timeout) {
  if (n == 0) return {};
  pollfd waiting{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, static_cast<int>(timeout * 1000 + 0.999));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) throw std::system_error(errno, std::generic_category());
  if (ready == 0) return {};
  Bytes buffer(n);
  const ssize_t got = recv(fd_, buffer.data(), n, 0);
  if (got == 0) throw ConnectionClosed();
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return {};
    throw std::system_error(errno, std::generic_category());
  }
  buffer.resize(static_cast<std::size_t>(got));
  if (heard_) heard_->store(monotonic_ns());
  return buffer;
}

void SocketStream::write(ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category());
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace tolvane
