#pragma once

// Plays the slave's part on an RTU byte stream: cuts requests out by their expected length
// where the function code tells it and by silence otherwise, lets the bus answer those meant
// for its devices, and reports what it hears and sends. Used by one thread, for one serve().

#include <atomic>

#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

// Words in the text of the "error" event raised when bytes pile up past the longest request
// without a pause that would end a frame; the simulator counts such events as ignored.
inline constexpr const char* OVERFLOW_EVENT = "longer than any request";

class RtuResponder {
 public:
  RtuResponder(ByteStream& stream, Bus& bus, EventCallback on_event = {});

  // Runs until `stop` is set. Line failures from the stream end it and reach the caller.
  void serve(const std::atomic<bool>& stop);

 private:
  void answer(const Bytes& frame, const std::atomic<bool>& stop);
  void drop_overflow(Bytes& buffer);
  void event(const std::string& kind, const std::string& text, ByteView data) const;

  ByteStream& stream_;
  Bus& bus_;
  EventCallback on_event_;
};

}  // namespace tolvane
