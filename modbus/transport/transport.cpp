/*
 * Holds the line-timing helpers and the Transport methods built only on read(), discard_input()
 * and char_time_, so every transport gets read_some() and read_to_silence() from its own read().
 */
#include "transport/transport.hpp"

#include <algorithm>
#include <chrono>

#include "protocol/errors.hpp"

namespace tolvane {

double char_time(int baud, int data_bits, char parity, double stop_bits) {
  // At 9600 baud, 8 data bits, even parity and 1 stop bit: 11 bits / 9600 ≈ 1.15 ms.
  const double bits = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
  return bits / std::max(baud, 1);
}

std::string stop_bits_text(double stop_bits) {
  return stop_bits == 1.5 ? "1.5" : std::to_string(static_cast<int>(stop_bits));
}

void Transport::reconnect() { throw TransportError("This line cannot be connected again: " + label_); }

Bytes Transport::read_some(double timeout) {
  Bytes got = read(1, timeout);
  if (got.empty()) return got;
  // Waits only for the first byte; the rest is taken without waiting.
  const Bytes rest = discard_input();
  got.insert(got.end(), rest.begin(), rest.end());
  return got;
}

// At 9600 baud 8N1, 3.5 × 1.04 ms ≈ 3.6 ms, so the 20 ms floor applies; over TCP char_time_ is 0
// and it is always 20 ms.
double Transport::silence() const { return std::max(3.5 * char_time_, 0.020); }

Bytes Transport::read_to_silence(double limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit);
  Bytes collected;
  while (Clock::now() < deadline && collected.size() < SILENCE_READ_MAX) {
    const Bytes got = read(std::min<std::size_t>(256, SILENCE_READ_MAX - collected.size()), silence());
    // A read that waited a full silence and got nothing means the frame is over.
    if (got.empty()) break;
    collected.insert(collected.end(), got.begin(), got.end());
  }
  return collected;
}

}  // namespace tolvane
