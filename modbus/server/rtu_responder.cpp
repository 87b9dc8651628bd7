/*
 * Feeds each read into an RtuCutter and answers every frame it yields, taking a read that brings
 * nothing as the line's silence.
 */
#include "server/rtu_responder.hpp"

#include <algorithm>

#include "server/answer.hpp"
#include "server/rtu_cutter.hpp"

namespace tolvane {

constexpr double IDLE_READ = 0.1;  // bounds how long a stop takes to be noticed

RtuResponder::RtuResponder(ByteStream& stream, Bus& bus, EventCallback on_event)
    : stream_(stream), bus_(bus), on_event_(std::move(on_event)) {}

void RtuResponder::serve(const std::atomic<bool>& stop) {
  const double gap = std::max(stream_.silence(), 0.02);
  RtuCutter cutter(on_event_);
  while (!stop) {
    // An empty cutter waits IDLE_READ so a stop is noticed; with bytes held, the read waits a
    // single gap, so nothing back means the frame has ended.
    const Bytes got = stream_.read_some(cutter.empty() ? IDLE_READ : gap);
    const bool quiet = got.empty();
    cutter.add(got);
    while (const std::optional<Bytes> frame = cutter.take(quiet)) {
      deliver(stream_, answer_rtu(bus_, *frame, on_event_), stop, on_event_);
      if (quiet) break;
    }
  }
}

}  // namespace tolvane
