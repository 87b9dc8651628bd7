/*
 * Prints each read or write transaction as a table, JSON Lines or CSV, and prints the failure to
 * open a line. Output keeps its style, whether lines carry a time, and whether the header has been
 * printed. transaction() prints the header just before the first successful transaction's rows, so
 * a poll that starts with failures still gets it later. In table and CSV style, failures go to the
 * standard error, so the standard output holds only data. result_json builds the one-line object
 * used under --json.
 */
#include "output.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "util/csv.hpp"

namespace tolvane::cli {

namespace {

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushed after every write, so a pipe following a long poll sees each transaction as it happens
  // rather than when a buffer fills.
  std::fflush(stdout);
}

void err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// "14:03:07.250", local time.
std::string clock_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same time point as the seconds, taken modulo 1000, so the
  // fraction matches the printed second.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, int(millis));
  return text;
}

std::string raw_text(const std::vector<int>& raw) {
  std::string text;
  // Values are separated by single spaces with no leading space: {10, 0, 255} gives "10 0 255".
  for (int value : raw) text += (text.empty() ? "" : " ") + std::to_string(value);
  return text;
}

std::string padded(std::string text, std::size_t width) {
  // Never truncates; a text longer than width comes back whole and shifts the columns after it on
  // that line.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string ms_text(const Result& result) {
  if (!result.ms) return "";
  std::ostringstream text;
  // With one fixed decimal, 12.345 prints as "12.3 ms".
  text.precision(1);
  text << std::fixed << *result.ms << " ms";
  return text.str();
}

constexpr std::size_t TIME_WIDTH = 14;
constexpr std::size_t ADDRESS_WIDTH = 9;
constexpr std::size_t RAW_WIDTH = 24;

}  // namespace

Json result_json(const Result& result, const std::vector<Row>& rows) {
  Json values = Json::array();
  Json decoded = Json::array();
  for (const Row& row : rows) {
    // The raw registers of all rows are flattened into one array, in row order, while decoded
    // holds one entry per row.
    for (int raw : row.raw) values.push_back(raw);
    decoded.push_back(row.value);
  }
  Json body = {{"ok", result.ok}};
  // On failure, values and decoded are null rather than empty arrays, so a script can tell "no
  // data" from "zero values".
  body["values"] = result.ok ? values : Json(nullptr);
  body["decoded"] = result.ok ? decoded : Json(nullptr);
  // Rounded to one decimal: 12.36 becomes 123.6, which rounds to 124, giving 12.4.
  body["ms"] = result.ms ? Json(std::round(*result.ms * 10) / 10) : Json(nullptr);
  if (!result.ok) {
    body["error"] = result.error;
    body["hint"] = result.hint;
    body["kind"] = result.kind;
    if (result.code) body["code"] = *result.code;
  }
  return body;
}

void Output::header() {
  // headed_ makes the header a one-time print per Output, however many polls follow.
  if (headed_) return;
  headed_ = true;
  if (style_ == Style::csv) {
    std::vector<std::string> names{"address", "raw", "decoded"};
    if (timed_) names.insert(names.begin(), "time");
    out(csv_record(names));
  } else if (style_ == Style::table) {
    out((timed_ ? padded("time", TIME_WIDTH) : "") + padded("address", ADDRESS_WIDTH) + padded("raw", RAW_WIDTH) +
        "decoded\n");
  }
}

void Output::transaction(const Result& result, const std::vector<Row>& rows) {
  if (style_ == Style::json) {
    out(result_json(result, rows).dump() + "\n");
    return;
  }
  if (!result.ok) {
    // A failed transaction prints no rows and does not call header(), so the header waits for the
    // first success.
    err((timed_ ? clock_text() + "  " : "") + result.error + "\n" + (result.hint.empty() ? "" : result.hint + "\n"));
    return;
  }
  header();
  // Taken once per transaction, so every row of one reply carries the same stamp. CSV gets
  // local_time_stamp's form, the table gets clock_text's.
  const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string time = !timed_ ? "" : style_ == Style::csv ? local_time_stamp(wall) : clock_text();
  std::string text;
  for (const Row& row : rows) {
    if (style_ == Style::csv) {
      std::vector<std::string> cells;
      if (timed_) cells.push_back(time);
      cells.push_back(std::to_string(row.address));
      cells.push_back(raw_text(row.raw));
      cells.push_back(row.text);
      text += csv_record(cells);
    } else {
      text += (timed_ ? padded(time, TIME_WIDTH) : "") + padded(std::to_string(row.address), ADDRESS_WIDTH) +
              padded(raw_text(row.raw), RAW_WIDTH) + row.text + "\n";
    }
  }
  // Only the untimed table ends with the duration in parentheses; polled output leaves it out.
  if (style_ == Style::table && !timed_) text += "(" + ms_text(result) + ")\n";
  out(text);
}

void Output::failure(const std::string& error, const std::string& hint) {
  if (style_ == Style::json) {
    // Has the same shape as result_json's failure object, with kind "transport" and no code, so
    // scripts parse one form for both.
    out(Json({{"ok", false}, {"values", nullptr}, {"decoded", nullptr}, {"ms", nullptr}, {"error", error}, {"hint", hint},
              {"kind", "transport"}})
            .dump() +
        "\n");
    return;
  }
  err(error + "\n" + (hint.empty() ? "" : hint + "\n"));
}

}  // namespace tolvane::cli
