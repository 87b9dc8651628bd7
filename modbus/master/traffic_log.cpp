/*
 * Holds log entries in a deque capped at limit_, numbering each one under mutex_. Readers copy the
 * slice they want under the lock and put it into words after releasing it. Because numbers run
 * without gaps from the front entry to seq_, every reader finds positions by subtraction rather
 * than by searching.
 */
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
  // Going through the printed text makes the result the double nearest the one-decimal figure
  // printf chose.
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

LogEntry TrafficLog::Held::entry() const {
  LogEntry entry;
  entry.seq = seq;
  entry.t = t;
  entry.kind = kind;
  entry.text = describe ? describe(data) : text;
  entry.hex = hexdump(data);
  entry.extras = extras;
  return entry;
}

void TrafficLog::hold(Held held) {
  // Checked before locking and numbering, so dropped traffic uses up no sequence number.
  if (paused_ && (held.kind == "tx" || held.kind == "rx")) return;
  // Stamped before the lock is taken, so under contention a higher seq can carry a slightly
  // earlier time.
  held.t = wall_seconds();
  std::lock_guard lock(mutex_);
  // Pre-increment: the first entry is 1, so a seq of 0 asks for everything.
  held.seq = ++seq_;
  entries_.push_back(std::move(held));
  while (entries_.size() > limit_) entries_.pop_front();
}

void TrafficLog::add(std::string kind, std::string text, ByteView data, LogExtras extras) {
  hold({0, 0.0, std::move(kind), std::move(text), nullptr, Bytes(data.begin(), data.end()), std::move(extras)});
}

void TrafficLog::add(std::string kind, Describer describe, ByteView data, LogExtras extras) {
  // The text stays empty; entry() calls describe when the entry is read.
  hold({0, 0.0, std::move(kind), {}, describe, Bytes(data.begin(), data.end()), std::move(extras)});
}

std::vector<LogEntry> TrafficLog::in_words(const std::vector<Held>& held) {
  std::vector<LogEntry> entries;
  entries.reserve(held.size());
  for (const Held& h : held) entries.push_back(h.entry());
  return entries;
}

std::pair<std::vector<LogEntry>, std::int64_t> TrafficLog::since(std::int64_t seq, std::size_t limit) const {
  std::unique_lock lock(mutex_);
  if (seq >= seq_) return {{}, seq_};
  // Entries are numbered consecutively, so the first one above `seq` is found by arithmetic.
  const std::int64_t oldest = entries_.empty() ? seq_ + 1 : entries_.front().seq;
  // After a clear, oldest is seq_ + 1, so waiting comes to 0 and the slice is empty.
  const std::int64_t first_wanted = std::max(seq + 1, oldest);
  const auto waiting = static_cast<std::size_t>(seq_ - first_wanted + 1);
  // Example: seq 0, entries 1 to 1500 held, limit 1000: waiting is 1500 and skip is 500, so
  // entries 501 to 1500 are returned.
  const std::size_t skip = waiting > limit ? waiting - limit : 0;
  const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(first_wanted - oldest + static_cast<std::int64_t>(skip));
  const std::vector<Held> held(from, entries_.end());
  const std::int64_t newest = seq_;
  lock.unlock();
  return {in_words(held), newest};
}

std::vector<LogEntry> TrafficLog::all() const {
  std::unique_lock lock(mutex_);
  const std::vector<Held> held(entries_.begin(), entries_.end());
  lock.unlock();
  return in_words(held);
}

std::vector<LogEntry> TrafficLog::after(std::int64_t seq, std::size_t count) const {
  std::unique_lock lock(mutex_);
  if (entries_.empty() || seq >= seq_) return {};
  const std::int64_t oldest = entries_.front().seq;
  // A seq older than the front entry starts at the front rather than before it.
  const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(std::max<std::int64_t>(seq + 1 - oldest, 0));
  const auto available = static_cast<std::size_t>(entries_.end() - from);
  const std::vector<Held> held(from, from + static_cast<std::ptrdiff_t>(std::min(count, available)));
  lock.unlock();
  return in_words(held);
}

TrafficLog::Older TrafficLog::before(std::int64_t seq, std::size_t limit) const {
  std::unique_lock lock(mutex_);
  if (entries_.empty()) return {};
  // Numbers run consecutively from the oldest held entry to seq_, so positions are arithmetic.
  const std::int64_t oldest = entries_.front().seq;
  // Example: entries 101 to 200 held, seq 150, limit 20: end is 150, available 49 and take 20,
  // giving entries 130 to 149 with more true.
  const std::int64_t end = std::min(seq, seq_ + 1);  // one past the newest wanted
  if (end <= oldest) return {};
  const auto available = static_cast<std::size_t>(end - oldest);
  const std::size_t take = std::min(limit, available);
  const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(end - oldest);
  const std::vector<Held> held(last - static_cast<std::ptrdiff_t>(take), last);
  lock.unlock();
  return {in_words(held), take < available};
}

std::int64_t TrafficLog::newest() const {
  std::lock_guard lock(mutex_);
  return seq_;
}

void TrafficLog::clear() {
  std::lock_guard lock(mutex_);
  // seq_ is kept, so numbers never repeat, and readers holding an old number get nothing until new
  // entries come.
  entries_.clear();
}

}  // namespace tolvane
