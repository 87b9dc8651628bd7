#include "master/traffic_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "protocol/hex.hpp"
#include "util/clock.hpp"

namespace tolvane {

// Rounds the exact binary value, as printf does, rather than ms * 10, which can turn a value
// just under a tie (0.15 is 0.1499...) into a tie.
double round_ms(double ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return std::strtod(text, nullptr);
}

Json LogEntry::as_json() const {
  Json entry = {{"seq", seq}, {"t", t}, {"kind", kind}, {"text", text}};
  if (!hex.empty()) entry["hex"] = hex;
  if (extras.slave) entry["slave"] = *extras.slave;
  if (extras.fc) entry["fc"] = *extras.fc;
  if (extras.ms) entry["ms"] = round_ms(*extras.ms);
  if (extras.err) entry["err"] = *extras.err;
  return entry;
}

void TrafficLog::add(std::string kind, std::string text, ByteView data, LogExtras extras) {
  if (paused_ && (kind == "tx" || kind == "rx")) return;
  LogEntry entry;
  entry.t = wall_seconds();
  entry.kind = std::move(kind);
  entry.text = std::move(text);
  entry.hex = hexdump(data);
  entry.extras = std::move(extras);
  std::lock_guard lock(mutex_);
  entry.seq = ++seq_;
  entries_.push_back(std::move(entry));
  while (entries_.size() > limit_) entries_.pop_front();
}

std::pair<std::vector<LogEntry>, std::int64_t> TrafficLog::since(std::int64_t seq, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  if (seq >= seq_) return {{}, seq_};
  // Entries are numbered consecutively, so the first one above `seq` is found by arithmetic.
  const std::int64_t oldest = entries_.empty() ? seq_ + 1 : entries_.front().seq;
  const std::int64_t first_wanted = std::max(seq + 1, oldest);
  const auto waiting = static_cast<std::size_t>(seq_ - first_wanted + 1);
  const std::size_t skip = waiting > limit ? waiting - limit : 0;
  const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(first_wanted - oldest + static_cast<std::int64_t>(skip));
  return {std::vector<LogEntry>(from, entries_.end()), seq_};
}

std::vector<LogEntry> TrafficLog::all() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void TrafficLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace tolvane
