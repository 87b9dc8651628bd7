/*
 * Keeps the running reply-time figures and renders every counter as JSON; a NaN minimum or maximum
 * means no reply yet, so the first reply sets both.
 */
#include "master/stats.hpp"

#include <algorithm>

namespace tolvane {

namespace {

Json or_null(std::optional<double> value) { return value ? Json(*value) : Json(); }

}  // namespace

void Stats::reply(double ms) {
  ++replies;
  last_ms_ = ms;
  // A load then a separate store, not one atomic add, so this holds only while one thread writes
  // at a time.
  total_ms_ = total_ms_ + ms;
  const double fastest = fastest_ms_;
  fastest_ms_ = std::isnan(fastest) ? ms : std::min(fastest, ms);
  const double slowest = slowest_ms_;
  slowest_ms_ = std::isnan(slowest) ? ms : std::max(slowest, ms);
}

void Stats::reset() {
  requests = 0;
  replies = 0;
  timeouts = 0;
  crc_errors = 0;
  exceptions = 0;
  frame_errors = 0;
  last_ms_ = NAN;
  total_ms_ = 0.0;
  fastest_ms_ = NAN;
  slowest_ms_ = NAN;
}

Json Stats::as_dict() const {
  // Read once so the average divides by the same count that was tested against zero.
  const std::int64_t reply_count = replies;
  return {{"requests", requests.load()},
          {"replies", reply_count},
          {"timeouts", timeouts.load()},
          {"crcErrors", crc_errors.load()},
          {"exceptions", exceptions.load()},
          {"frameErrors", frame_errors.load()},
          {"lastMs", or_null(last_ms())},
          {"averageMs", reply_count > 0 ? Json(total_ms() / static_cast<double>(reply_count)) : Json()},
          {"fastestMs", or_null(fastest_ms())},
          {"slowestMs", or_null(slowest_ms())}};
}

}  // namespace tolvane
