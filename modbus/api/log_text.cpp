/*
 * Turns traffic log entries into the export file, as CSV or as plain text, with `append` choosing
 * the format for each entry. `_log_text` formats a given list all at once. `LogFilePieces` instead
 * pulls pages from the log through `after` and fills pieces of about `LOG_FILE_PIECE_BYTES`,
 * stopping at the newest entry it saw at construction. `log_file_text` joins those pieces. In both
 * paths the CSV header starts the text, and a plain-text file without entries is a single CR LF.
 */
#include "api/log_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "util/csv.hpp"

namespace tolvane::api {

namespace {

std::string capitals(std::string text) {
  // The lambda takes unsigned char because `std::toupper` is undefined for negative values other
  // than EOF, which bytes above 127 would give.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string one_decimal(double ms) {
  char buffer[64];
  // For example 12.345 becomes "12.3".
  std::snprintf(buffer, sizeof buffer, "%.1f", ms);
  return buffer;
}

std::string csv_header() {
  return csv_record({"time", "direction", "slave", "function", "bytes", "description", "response_ms"});
}

void append_csv(std::string& text, const LogEntry& entry) {
  const LogExtras& extras = entry.extras;
  // A missing slave, function or time leaves its field empty. The time is first rounded by
  // `round_ms`, then printed to one decimal.
  text += csv_record({local_time_stamp(entry.t), capitals(entry.kind),
                      extras.slave ? std::to_string(*extras.slave) : "", extras.fc ? std::to_string(*extras.fc) : "",
                      entry.hex, entry.text, extras.ms ? one_decimal(round_ms(*extras.ms)) : ""});
}

void append_plain(std::string& text, const LogEntry& entry) {
  std::string kind = capitals(entry.kind);
  // Pads the kind to at least 5 characters so the text column lines up: a 3-letter kind gets two
  // blanks, while a longer kind is kept whole.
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

}  // namespace

std::string _log_text(const std::vector<LogEntry>& entries, bool csv) {
  std::string text = csv ? csv_header() : "";
  for (const LogEntry& entry : entries) append(text, entry, csv);
  // An empty plain-text log is one empty line, so that the file is never empty.
  return !csv && text.empty() ? "\r\n" : text;
}

LogFilePieces::LogFilePieces(const TrafficLog& log, bool csv) : log_(log), csv_(csv), last_(log.newest()) {}

bool LogFilePieces::turn_page() {
  page_.clear();
  at_ = 0;
  // `read_to_` starts at 0, and every entry numbered up to it is already in a piece.
  if (read_to_ >= last_) return false;
  page_ = log_.after(read_to_, LOG_FILE_PAGE);
  // Numbers rise through a page: what lies above last_ came after the file began.
  const auto later = std::find_if(page_.begin(), page_.end(), [this](const LogEntry& e) { return e.seq > last_; });
  page_.erase(later, page_.end());
  if (page_.empty()) return false;
  // The next page starts after the last entry kept. Entries the log drops in between are skipped,
  // not waited for.
  read_to_ = page_.back().seq;
  return true;
}

std::string LogFilePieces::next() {
  if (done_) return {};
  std::string piece;
  // The extra sixteenth makes room for the one line that may carry a piece past the limit.
  piece.reserve(LOG_FILE_PIECE_BYTES + LOG_FILE_PIECE_BYTES / 16);
  if (!begun_) {
    begun_ = true;
    if (csv_) piece += csv_header();
  }
  // Size is checked only before each line, so a piece can end up to one line over the limit.
  while (piece.size() < LOG_FILE_PIECE_BYTES) {
    if (at_ == page_.size() && !turn_page()) {
      done_ = true;
      if (!csv_ && !wrote_line_) piece = "\r\n";  // as for an empty log above
      break;
    }
    append(piece, page_[at_++], csv_);
    wrote_line_ = true;
  }
  if (done_) page_ = {};  // given back now rather than when the reply is destroyed
  return piece;
}

std::string log_file_text(const TrafficLog& log, bool csv) {
  LogFilePieces pieces(log, csv);
  std::string text;
  // Only the call after the end returns an empty piece, because every earlier piece holds a
  // header, a line or the lone CR LF.
  for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) text += piece;
  return text;
}

}  // namespace tolvane::api
