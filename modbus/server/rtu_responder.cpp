#include "server/rtu_responder.hpp"

#include <algorithm>

#include "protocol/crc.hpp"
#include "server/answer.hpp"
#include "protocol/framing.hpp"

namespace tolvane {

constexpr double IDLE_READ = 0.1;  // bounds how long a stop takes to be noticed
constexpr std::size_t OVERFLOW_BYTES_SHOWN = 32;

RtuResponder::RtuResponder(ByteStream& stream, Bus& bus, EventCallback on_event)
    : stream_(stream), bus_(bus), on_event_(std::move(on_event)) {}

void RtuResponder::event(const std::string& kind, const std::string& text, ByteView data) const {
  if (on_event_) on_event_(kind, text, data);
}

void RtuResponder::serve(const std::atomic<bool>& stop) {
  const double gap = std::max(stream_.silence(), 0.02);
  Bytes buffer;
  while (!stop) {
    const Bytes got = stream_.read_some(buffer.empty() ? IDLE_READ : gap);
    const bool quiet = got.empty();
    buffer.insert(buffer.end(), got.begin(), got.end());
    while (!buffer.empty()) {
      const PduLength length = request_pdu_length(ByteView(buffer).subspan(1));
      Bytes frame;
      if (!length || *length == NEED_MORE) {
        if (!quiet) {
          if (buffer.size() > RTU_FRAME_MAX) drop_overflow(buffer);
          break;
        }
        frame = std::move(buffer);  // a length no one can tell: the silence ends the frame
        buffer.clear();
      } else {
        const std::size_t size = 1 + static_cast<std::size_t>(*length) + 2;
        if (buffer.size() < size) {
          if (!quiet) break;
          event("error", "Ignored " + std::to_string(buffer.size()) + " bytes - an incomplete request", buffer);
          buffer.clear();
          break;
        }
        frame.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      }
      answer(frame, stop);
      if (quiet) break;
    }
  }
}

// No request is longer than RTU_FRAME_MAX, so bytes past that without a frame in them can
// only be noise or a stream without gaps; waiting for a silence that never comes would hold
// them all. There is no hunting for a frame start inside them: the next bytes start afresh.
void RtuResponder::drop_overflow(Bytes& buffer) {
  event("error", "Ignored " + std::to_string(buffer.size()) + " bytes - " + OVERFLOW_EVENT + ", with no pause in them",
        ByteView(buffer).first(OVERFLOW_BYTES_SHOWN));
  buffer.clear();
}

void RtuResponder::answer(const Bytes& frame, const std::atomic<bool>& stop) {
  deliver(stream_, answer_rtu(bus_, frame, on_event_), stop, on_event_);
}

}  // namespace tolvane
