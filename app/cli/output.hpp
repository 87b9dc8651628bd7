#pragma once

// How read and write print a transaction: a table for people (address, raw, decoded), one JSON
// object per transaction for scripts (JSON Lines under --poll), or CSV. Failures go to the
// standard error as the engine's sentence and hint, except under --json, where the object
// carries them.

#include <cstdint>
#include <string>
#include <vector>

#include "master/result.hpp"
#include "util/json.hpp"

namespace tolvane::cli {

enum class Style { table, json, csv };

// One decoded value: its first address, its raw registers (or bit), the value (number or
// text) and the text people read (with its enumeration name and unit).
struct Row {
  std::int64_t address = 0;
  std::vector<int> raw;
  Json value;
  std::string text;
};

class Output {
 public:
  // `timed`: each transaction's lines start with the local time (polling).
  Output(Style style, bool timed) : style_(style), timed_(timed) {}

  // A transaction's outcome: its rows when it succeeded, else its error.
  void transaction(const Result& result, const std::vector<Row>& rows);
  // A failure before any transaction (the line could not be opened): the sentence and hint.
  void failure(const std::string& error, const std::string& hint);

 private:
  void header();

  Style style_;
  bool timed_;
  bool headed_ = false;
};

// {"ok", "values", "decoded", "ms"} and, on failure, "error", "hint", "kind" and "code".
Json result_json(const Result& result, const std::vector<Row>& rows);

}  // namespace tolvane::cli
