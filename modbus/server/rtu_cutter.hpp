#pragma once

// Cuts RTU requests out of a byte stream: by the length the function code predicts where it
// tells one, by a silence on the line otherwise. Shared by the responder on a serial line (a
// thread that blocks on reads) and the RTU-over-TCP sessions of the TCP servers (an event
// loop), so both cut alike to the byte. Whoever feeds it decides what a silence is (the
// line's 3.5 characters, or at least 20 ms).
//
// Used by one thread at a time: the owner's. The callback is called from take().

#include <optional>

#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

// Words in the text of the "error" event raised when bytes pile up past the longest request
// without a pause that would end a frame; the simulator counts such events as ignored.
inline constexpr const char* OVERFLOW_EVENT = "longer than any request";

class RtuCutter {
 public:
  explicit RtuCutter(EventCallback on_event = {}) : on_event_(std::move(on_event)) {}

  // Bytes that came from the line, after those added before.
  void add(ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
  // The next whole frame, if the bytes held make one. `quiet`: the line has been silent since
  // the last bytes came, which ends a frame whose length cannot be predicted; a frame whose
  // predicted length has not all come by then is dropped ("error" event: an incomplete
  // request). Without a silence, bytes past RTU_FRAME_MAX with no frame in them are dropped
  // ("error" event with OVERFLOW_EVENT in its text). After a frame taken in silence the rest
  // waits for the next silence.
  std::optional<Bytes> take(bool quiet);
  bool empty() const { return buffer_.empty(); }

 private:
  void drop_overflow();
  void event(const std::string& kind, const std::string& text, ByteView data) const;

  EventCallback on_event_;
  Bytes buffer_;  // what came and is not yet cut
};

}  // namespace tolvane
