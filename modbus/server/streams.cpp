#include "server/streams.hpp"

#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace tolvane {

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

using Clock = std::chrono::steady_clock;

// The longest a pause sleeps before it looks at the stop flag again: how late a stop that
// nothing else wakes may be noticed.
constexpr std::chrono::milliseconds STOP_CHECK{50};

}  // namespace

bool ByteStream::pause(double seconds, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = Clock::now(); !stop && now < until; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, STOP_CHECK));
  }
  return !stop;
}

std::size_t ByteStream::read_some_into(std::uint8_t* out, std::size_t capacity, double timeout) {
  const Bytes got = read_some(timeout);
  const std::size_t n = std::min(got.size(), capacity);
  std::copy_n(got.begin(), n, out);
  return n;
}

std::size_t SocketStream::receive(std::uint8_t* out, std::size_t capacity, double timeout) {
  if (capacity == 0) return 0;
  int flags = 0;
  if (timeout <= 0) {
    flags = MSG_DONTWAIT;  // a receive time-out of zero would mean waiting for ever
  } else if (timeout != wait_set_) {
    const auto micros = static_cast<long long>(timeout * 1e6 + 0.5);
    const timeval wait{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      throw std::system_error(errno, std::generic_category());
    }
    wait_set_ = timeout;
  }
  const ssize_t got = recv(fd_, out, capacity, flags);
  if (got == 0) throw ConnectionClosed();
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    throw std::system_error(errno, std::generic_category());
  }
  if (heard_) heard_->store(monotonic_ns());
  return static_cast<std::size_t>(got);
}

Bytes SocketStream::read(std::size_t n, double timeout) {
  Bytes buffer(n);
  buffer.resize(receive(buffer.data(), n, timeout));
  return buffer;
}

Bytes SocketStream::read_some(double timeout) {
  std::uint8_t buffer[4096];
  const std::size_t got = receive(buffer, sizeof buffer, timeout);
  return Bytes(buffer, buffer + got);
}

std::size_t SocketStream::read_some_into(std::uint8_t* out, std::size_t capacity, double timeout) {
  return receive(out, capacity, timeout);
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

bool SocketStream::pause(double seconds, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Only the end of the connection is watched, not POLLIN: a request that comes during the
  // pause stays queued for the next read instead of waking this wait again and again. A
  // hang-up or an error is reported whatever is asked.
  pollfd watched{fd_, POLLRDHUP, 0};
  for (auto now = Clock::now(); !stop && now < until; now = Clock::now()) {
    const auto slice = std::min<Clock::duration>(until - now, STOP_CHECK);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    const int ready = poll(&watched, 1, static_cast<int>(ms));
    if (ready > 0) return false;  // the peer is gone, or the server shut the socket down
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
  return !stop;
}

bool SocketStream::end(Ending ending) {
  if (ending == Ending::keep) return false;
  if (ending == Ending::reset) {
    const linger abort_on_close{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  return true;
}

}  // namespace tolvane
