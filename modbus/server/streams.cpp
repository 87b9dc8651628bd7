#include "server/streams.hpp"

#include <algorithm>
#include <chrono>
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

}  // namespace tolvane
