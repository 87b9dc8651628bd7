#pragma once

// Reading the CSV files users bring (register maps, device tables): rows as libcsv cuts them
// (RFC 4180: quoted fields, doubled quotes, line breaks inside quotes), each with the line it
// starts on, so that every fault a reader finds can name its line. Strict: a quote out of
// place stops the reading with its line rather than slipping into a cell, where it would
// surface later as a puzzling name or number. Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct CsvRow {
  std::int64_t line = 0;  // 1-based, counting the line breaks inside quoted cells before it
  std::vector<std::string> cells;
};

// Text libcsv cannot cut into rows: the line the row at fault starts on and a sentence
// without a line prefix ("a quoted cell is not closed: the file ends inside it.").
class CsvSyntaxError : public std::runtime_error {
 public:
  CsvSyntaxError(std::int64_t line, const std::string& sentence) : std::runtime_error(sentence), line_(line) {}
  std::int64_t line() const noexcept { return line_; }

 private:
  std::int64_t line_;
};

// Line breaks in `text`: LF, CR LF and a lone CR each count once.
std::int64_t line_breaks(std::string_view text);

// The 1-based line of the first byte that is not well-formed UTF-8, or nothing.
std::optional<std::int64_t> first_non_utf8_line(std::string_view text);

// The separator of a file whose first row names its columns: a semicolon when that row holds
// more semicolons than commas outside quotes, as spreadsheets write in locales with a decimal
// comma, else a comma. Column names hold neither.
char csv_separator(std::string_view text);

// The rows of `text` cut at `separator`, in order. Empty lines give no row; a row of empty
// cells is kept. Unquoted cells lose the blanks at their ends; quoted ones keep them. Throws
// CsvSyntaxError for a quote out of place or a quoted cell left open at the end of the text.
std::vector<CsvRow> csv_rows(std::string_view text, char separator);

// The same rows handed to `on_row` one by one as they are cut, so that a reader of a long
// file need not hold them all; a CsvSyntaxError comes after the rows before it. `on_row` is
// called from inside libcsv, which is C: it must not throw.
void each_csv_row(std::string_view text, char separator, const std::function<void(CsvRow&&)>& on_row);

// `text` as a cell these readers give back unchanged: csv_field's quoting (a separator, a
// quote or a line break), and also quoted when it starts or ends with a blank, which the
// reader trims from unquoted cells.
std::string csv_cell(std::string_view text);

}  // namespace tolvane
