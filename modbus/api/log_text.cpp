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

std::string csv_text(const std::vector<LogEntry>& entries) {
  std::string text = csv_record({"time", "direction", "slave", "function", "bytes", "description", "response_ms"});
  for (const LogEntry& entry : entries) {
    const LogExtras& extras = entry.extras;
    text += csv_record({local_time_stamp(entry.t), capitals(entry.kind),
                        extras.slave ? std::to_string(*extras.slave) : "", extras.fc ? std::to_string(*extras.fc) : "",
                        entry.hex, entry.text, extras.ms ? one_decimal(round_ms(*extras.ms)) : ""});
  }
  return text;
}

std::string plain_text(const std::vector<LogEntry>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LogEntry& entry = entries[i];
    if (i > 0) text += "\r\n";
    std::string kind = capitals(entry.kind);
    kind.resize(std::max<std::size_t>(kind.size(), 5), ' ');
    text += local_time_stamp(entry.t) + "  " + kind + " " + entry.text;
    if (entry.extras.ms) text += "  (" + one_decimal(round_ms(*entry.extras.ms)) + " ms)";
    if (!entry.hex.empty()) text += "  " + entry.hex;
  }
  return text + "\r\n";
}

}  // namespace

std::string _log_text(const std::vector<LogEntry>& entries, bool csv) {
  return csv ? csv_text(entries) : plain_text(entries);
}

}  // namespace tolvane::api
