#pragma once

// A bounded, numbered list of everything sent, received and gone wrong on a line, which the
// page follows incrementally. Entries keep their bytes as they came and are put into words
// (hex text, and for a writer that asks for it the description) only when someone reads
// them: a busy line adds thousands of entries for every one a page looks at.
//
// Thread-safe: mutex_ guards entries_ and seq_ and is a leaf lock (nothing else is taken
// while it is held, and entries are put into words after it is released). paused_ is read
// without it.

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

// Puts an entry's bytes into words when the entry is read. A plain function, so that an entry
// holds nothing that could outlive what it refers to.
using Describer = std::string (*)(ByteView data);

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
  // As above, with the text made by `describe` from the entry's bytes when it is read.
  void add(std::string kind, Describer describe, ByteView data, LogExtras extras = {});

  // Entries numbered above `seq`, oldest first, at most the newest `limit` of them; and the
  // newest number given so far.
  std::pair<std::vector<LogEntry>, std::int64_t> since(std::int64_t seq, std::size_t limit = 1000) const;
  std::vector<LogEntry> all() const;
  // Entries numbered above `seq`, oldest first, at most `count` of them: for reading the whole
  // log a page at a time, so that only one page is put into words at once.
  std::vector<LogEntry> after(std::int64_t seq, std::size_t count) const;
  // Entries numbered below `seq`, oldest first, at most the newest `limit` of them; and whether
  // the log holds older ones still. For a reader that began at the newest entries and goes
  // back a page at a time.
  struct Older {
    std::vector<LogEntry> entries;
    bool more = false;
  };
  Older before(std::int64_t seq, std::size_t limit) const;
  // The newest number given so far.
  std::int64_t newest() const;
  // Numbering continues after a clear.
  void clear();

  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }

 private:
  // An entry as it is held: its bytes and, until read, no words.
  struct Held {
    std::int64_t seq = 0;
    double t = 0.0;
    std::string kind;
    std::string text;              // when given
    Describer describe = nullptr;  // else this makes it from the bytes
    Bytes data;
    LogExtras extras;

    LogEntry entry() const;
  };

  void hold(Held held);
  static std::vector<LogEntry> in_words(const std::vector<Held>& held);

  const std::size_t limit_;
  std::atomic<bool> paused_{false};

  mutable std::mutex mutex_;
  std::deque<Held> entries_;  // guarded by mutex_
  std::int64_t seq_ = 0;      // guarded by mutex_
};

// One decimal place, ties to even: 12.345 gives 12.3, 0.25 gives 0.2.
double round_ms(double ms);

}  // namespace tolvane
