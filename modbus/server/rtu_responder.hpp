#pragma once

// Plays the slave's part on an RTU byte stream (a serial line): cuts requests out with an
// RtuCutter, lets the bus answer those meant for its devices, and reports what it hears and
// sends. Used by one thread, for one serve().

#include <atomic>

#include "device/device.hpp"
#include "server/rtu_cutter.hpp"
#include "server/streams.hpp"

namespace tolvane {

class RtuResponder {
 public:
  RtuResponder(ByteStream& stream, Bus& bus, EventCallback on_event = {});

  // Runs until `stop` is set. Line failures from the stream end it and reach the caller.
  void serve(const std::atomic<bool>& stop);

 private:
  ByteStream& stream_;
  Bus& bus_;
  EventCallback on_event_;
};

}  // namespace tolvane
