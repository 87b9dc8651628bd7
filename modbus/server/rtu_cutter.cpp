#include "server/rtu_cutter.hpp"

#include "protocol/framing.hpp"

namespace tolvane {

namespace {

constexpr std::size_t OVERFLOW_BYTES_SHOWN = 32;

}  // namespace

void RtuCutter::event(const std::string& kind, const std::string& text, ByteView data) const {
  if (on_event_) on_event_(kind, text, data);
}

std::optional<Bytes> RtuCutter::take(bool quiet) {
  if (buffer_.empty()) return std::nullopt;
  const PduLength length = request_pdu_length(ByteView(buffer_).subspan(1));
  if (!length || *length == NEED_MORE) {
    if (!quiet) {
      if (buffer_.size() > RTU_FRAME_MAX) drop_overflow();
      return std::nullopt;
    }
    // A length no one can tell: the silence ends the frame.
    return std::exchange(buffer_, Bytes{});
  }
  const std::size_t size = 1 + static_cast<std::size_t>(*length) + 2;
  if (buffer_.size() < size) {
    if (!quiet) return std::nullopt;
    event("error", "Ignored " + std::to_string(buffer_.size()) + " bytes - an incomplete request", buffer_);
    buffer_.clear();
    return std::nullopt;
  }
  Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
  return frame;
}

// No request is longer than RTU_FRAME_MAX, so bytes past that without a frame in them can
// only be noise or a stream without gaps; waiting for a silence that never comes would hold
// them all. There is no hunting for a frame start inside them: the next bytes start afresh.
void RtuCutter::drop_overflow() {
  event("error", "Ignored " + std::to_string(buffer_.size()) + " bytes - " + OVERFLOW_EVENT + ", with no pause in them",
        ByteView(buffer_).first(OVERFLOW_BYTES_SHOWN));
  buffer_.clear();
}

}  // namespace tolvane
