#pragma once

// A bounded, numbered list of everything sent, received and gone wrong on a line, which the
// page follows incrementally. Thread-safe: mutex_ guards entries_ and seq_ and is a leaf lock
// (nothing else is taken while it is held). paused_ is read without it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.hpp"
#include "util/json.hpp"

namespace tolvane {

// Keys a writer may add to an entry; each appears only when set.
struct LogExtras {
  std::optional<int> slave;
  std::optional<int> fc;
  std::optional<double> ms;  // rounded to one decimal place when written
  std::optional<std::string> err;
};

struct LogEntry {
  std::int64_t seq = 0;
  double t = 0.0;  // wall clock, seconds since the Unix epoch
  std::string kind;  // "tx", "rx", "error" or "info"
  std::string text;
  std::string hex;  // empty: no bytes
  LogExtras extras;

  // "seq", "t", "kind", "text", then "hex", "slave", "fc", "ms", "err" where present.
  Json as_json() const;
};

class TrafficLog {
 public:
  explicit TrafficLog(std::size_t limit = 20000) : limit_(limit) {}

  // While paused, "tx" and "rx" entries are dropped unnumbered; "error" and "info" stay.
  void add(std::string kind, std::string text, ByteView data = {}, LogExtras extras = {});

  // Entries numbered above `seq`, oldest first, at most the newest `limit` of them; and the
  // newest number given so far.
  std::pair<std::vector<LogEntry>, std::int64_t> since(std::int64_t seq, std::size_t limit = 1000) const;
  std::vector<LogEntry> all() const;
  // Numbering continues after a clear.
  void clear();

  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }

 private:
  const std::size_t limit_;
  std::atomic<bool> paused_{false};

  mutable std::mutex mutex_;
  std::deque<LogEntry> entries_;  // guarded by mutex_
  std::int64_t seq_ = 0;          // guarded by mutex_
};

// One decimal place, ties to even: 12.345 gives 12.3, 0.25 gives 0.2.
double round_ms(double ms);

}  // namespace tolvane
