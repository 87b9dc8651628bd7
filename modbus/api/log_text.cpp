#include "api/log_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "util/csv.hpp"

namespace tolvane::api {

namespace {

std::string capitals(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string one_decimal(double ms) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", ms);
  return buffer;
}

std::string csv_header() {
  return csv_record({"time", "direction", "slave", "function", "bytes", "description", "response_ms"});
}
constexpr std::size_t PAGE = 1000;

void append_csv(std::string& text, const LogEntry& entry) {
  const LogExtras& extras = entry.extras;
  text += csv_record({local_time_stamp(entry.t), capitals(entry.kind),
                      extras.slave ? std::to_string(*extras.slave) : "", extras.fc ? std::to_string(*extras.fc) : "",
                      entry.hex, entry.text, extras.ms ? one_decimal(round_ms(*extras.ms)) : ""});
}

void append_plain(std::string& text, const LogEntry& entry) {
  std::string kind = capitals(entry.kind);
  kind.resize(std::max<std::size_t>(kind.size(), 5), ' ');
  text += local_time_stamp(entry.t) + "  " + kind + " " + entry.text;
  if (entry.extras.ms) text += "  (" + one_decimal(round_ms(*entry.extras.ms)) + " ms)";
  if (!entry.hex.empty()) text += "  " + entry.hex;
  text += "\r\n";
}

void append(std::string& text, const LogEntry& entry, bool csv) {
  if (csv) {
    append_csv(text, entry);
  } else {
    append_plain(text, entry);
  }
}

// An empty plain-text log is one empty line, so that the file is never empty.
std::string finished(std::string text, bool csv) { return !csv && text.empty() ? "\r\n" : text; }

}  // namespace

std::string _log_text(const std::vector<LogEntry>& entries, bool csv) {
  std::string text = csv ? csv_header() : "";
  for (const LogEntry& entry : entries) append(text, entry, csv);
  return finished(std::move(text), csv);
}

std::string log_file_text(const TrafficLog& log, bool csv) {
  const std::int64_t last = log.newest();
  std::string text = csv ? csv_header() : "";
  for (std::int64_t seq = 0; seq < last;) {
    const std::vector<LogEntry> page = log.after(seq, PAGE);
    if (page.empty()) break;
    for (const LogEntry& entry : page) {
      if (entry.seq > last) break;  // added while the file was being made
      append(text, entry, csv);
    }
    if (seq == 0) {
      // Room for the rest at the first page's rate, rather than growing by doubling through
      // several abandoned buffers of megabytes.
      const auto left = static_cast<std::size_t>(std::max<std::int64_t>(last - page.back().seq, 0));
      text.reserve(text.size() + text.size() / page.size() * left * 9 / 8);
    }
    seq = page.back().seq;
  }
  return finished(std::move(text), csv);
}

}  // namespace tolvane::api
