#include "transport/demo.hpp"

#include <algorithm>
#include <thread>

#include "protocol/errors.hpp"

namespace tolvane {

namespace {

TransportError closed_line() { return TransportError("The demo line is closed."); }

}  // namespace

DemoTransport::DemoTransport(std::shared_ptr<Bus> bus, int baud, char parity, double stop_bits, double noise)
    : bus_(std::move(bus)), matched_(LineSettings{baud, parity, stop_bits} == bus_->line), noise_(noise) {
  // The data-bits setting plays no part here: the instruments hear 8 bits whatever is chosen.
  char_time_ = tolvane::char_time(baud, 8, parity, stop_bits);
  label_ = "Demo devices \u00b7 " + std::to_string(baud) + " 8" + parity + stop_bits_text(stop_bits);
}

void DemoTransport::close() {
  open_ = false;
  std::lock_guard lock(mutex_);
  pending_.clear();
  closed_.notify_all();
}

void DemoTransport::write(ByteView data) {
  if (!open_) throw closed_line();
  const auto wire_time = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(data.size()) * char_time_));
  const auto sent_at = Clock::now() + wire_time;
  // Like a real port, the call returns when the frame has left.
  std::this_thread::sleep_until(sent_at);
  if (!matched_) return;

  std::optional<Bytes> reply = bus_->handle_frame(data);
  if (!reply || reply->empty()) return;
  const double noise = noise_;
  if (noise > 0 && uniform(0.0, 1.0) < noise) {
    const auto at = static_cast<std::size_t>(uniform(0.0, static_cast<double>(reply->size())));
    const auto bit = static_cast<int>(uniform(0.0, 8.0));
    (*reply)[std::min(at, reply->size() - 1)] ^= static_cast<std::uint8_t>(1 << std::min(bit, 7));
  }
  const auto think = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bus_->turnaround()));
  const auto per_byte = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(char_time_));
  std::lock_guard lock(mutex_);
  // The device starts thinking when the request has really left, which is when this call
  // returns, not when its last byte was due: a writer that woke late would otherwise find the
  // reply's first bytes already due, and the master would time a reply shorter than its own
  // wire time. Taken under the lock, so it is as late as anything this call does.
  const auto start = std::max(sent_at, Clock::now()) + think;
  for (std::size_t i = 0; i < reply->size(); ++i) {
    pending_.push_back({(*reply)[i], start + per_byte * static_cast<long>(i + 1)});
  }
}

Bytes DemoTransport::read(std::size_t n, double timeout) {
  if (!open_) throw closed_line();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  Bytes collected;
  std::unique_lock lock(mutex_);
  while (collected.size() < n) {
    if (!open_) throw closed_line();
    const auto now = Clock::now();
    while (collected.size() < n && !pending_.empty() && pending_.front().at <= now) {
      collected.push_back(pending_.front().byte);
      pending_.pop_front();
    }
    if (collected.size() >= n) break;
    auto wake = deadline;
    if (!pending_.empty() && pending_.front().at < wake) wake = pending_.front().at;
    if (wake <= now) {
      if (now >= deadline) break;
      continue;
    }
    // Sleeps exactly until the next byte is due or the time is up; close() cuts it short.
    closed_.wait_until(lock, wake);
  }
  return collected;
}

Bytes DemoTransport::discard_input() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  Bytes taken;
  while (!pending_.empty() && pending_.front().at <= now) {
    taken.push_back(pending_.front().byte);
    pending_.pop_front();
  }
  return taken;
}

}  // namespace tolvane
