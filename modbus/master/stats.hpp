#pragma once

// The counters and response times of a connection. Written only inside the master's
// transaction lock, reset by the session, read by the state route at any moment: every
// field is atomic, so a reading never tears, though one taken mid-transaction may mix values
// from before and after an update. Held by shared pointer so the counters outlive masters.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

#include "util/json.hpp"

namespace tolvane {

class Stats {
 public:
  std::atomic<std::int64_t> requests{0};      // frames written, one per attempt
  std::atomic<std::int64_t> replies{0};       // good, exception and raw-frame replies
  std::atomic<std::int64_t> timeouts{0};
  std::atomic<std::int64_t> crc_errors{0};
  std::atomic<std::int64_t> exceptions{0};
  std::atomic<std::int64_t> frame_errors{0};  // malformed replies other than CRC errors

  // A reply took `ms` milliseconds.
  void reply(double ms);

  std::optional<double> last_ms() const { return optional(last_ms_); }
  double total_ms() const { return total_ms_; }
  std::optional<double> fastest_ms() const { return optional(fastest_ms_); }
  std::optional<double> slowest_ms() const { return optional(slowest_ms_); }

  // Every field back to its start, in place, so holders keep seeing the same counters.
  void reset();

  // "requests", "replies", "timeouts", "crcErrors", "exceptions", "frameErrors", "lastMs",
  // "averageMs", "fastestMs", "slowestMs"; times unrounded, null until the first reply.
  Json as_dict() const;

 private:
  static std::optional<double> optional(const std::atomic<double>& value) {
    const double v = value;
    return std::isnan(v) ? std::nullopt : std::optional<double>(v);
  }

  // NaN stands for "no reply yet".
  std::atomic<double> last_ms_{NAN};
  std::atomic<double> total_ms_{0.0};
  std::atomic<double> fastest_ms_{NAN};
  std::atomic<double> slowest_ms_{NAN};
};

}  // namespace tolvane
