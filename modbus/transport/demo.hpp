#pragma once

// A simulated RS-485 line with the demo instruments on it. Towards the master it behaves like
// a serial port with real timing: a write takes the frame's wire time, the devices hear the
// frame only then, and each reply byte becomes readable one character time after the one
// before, after the device's think time, counted from the moment write() returns (so a reply
// is never timed shorter than its think time and wire time, however late a thread wakes). Reads sleep until the next byte is due; they never
// poll. A noise setting flips one bit in a share of the replies.
//
// Thread contract as Transport, and: close() and set_noise() may come from any thread.
// mutex_ guards pending_ and is a leaf lock; write() sleeps and asks the bus outside it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "device/device.hpp"
#include "transport/transport.hpp"

namespace tolvane {

class DemoTransport : public Transport {
 public:
  DemoTransport(std::shared_ptr<Bus> bus, int baud = 9600, char parity = 'N', double stop_bits = 1.0,
                double noise = 0.0);

  void open() override { open_ = true; }
  void close() override;
  bool is_open() const override { return open_; }
  void write(ByteView data) override;
  Bytes read(std::size_t n, double timeout) override;
  Bytes discard_input() override;

  // The share of replies to corrupt, 0.0 to 1.0; takes effect with the next reply.
  void set_noise(double noise) { noise_ = noise; }
  double noise() const { return noise_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Arriving {
    std::uint8_t byte;
    Clock::time_point at;
  };

  // Constant after construction.
  const std::shared_ptr<Bus> bus_;
  const bool matched_;  // only a master set like the devices is heard at all

  std::atomic<bool> open_{false};
  std::atomic<double> noise_;

  std::mutex mutex_;
  std::condition_variable closed_;  // wakes sleeping readers when the line closes
  std::deque<Arriving> pending_;    // guarded by mutex_
};

}  // namespace tolvane
