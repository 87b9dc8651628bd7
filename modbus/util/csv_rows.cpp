/*
 * Parses CSV text with libcsv and reports each row with the line it starts on, for error messages.
 * each_csv_row drives the parser through Rows' callbacks: on_cell collects cells and counts line
 * breaks inside them, and on_row_end hands over a finished row and counts the break that ended it,
 * taking CR LF as one. csv_separator guesses ',' or ';' from the first line that has either,
 * first_non_utf8_line finds where the encoding breaks, and csv_cell quotes a cell for writing
 * back.
 */
#include "util/csv_rows.hpp"

#include <csv.h>

#include <memory>
#include <new>

#include "util/csv.hpp"
#include "util/utf8.hpp"

namespace tolvane {

namespace {

// Rows as libcsv hands them over, with the line each starts on. With CSV_REPALL_NL every line
// break outside a quoted cell is reported on its own (a CR LF as a CR, then an LF with no
// cells), and the breaks inside quoted cells are counted from the cells' text.
struct Rows {
  explicit Rows(const std::function<void(CsvRow&&)>& handler) : on_row(handler) {}

  // A reference: the handler must outlive this object, as it does inside each_csv_row.
  const std::function<void(CsvRow&&)>& on_row;
  std::vector<std::string> cells;
  std::int64_t breaks = 0;
  std::int64_t row_line = 1;
  // Set by a CR row end, so the LF right after it is not counted a second time.
  bool after_cr = false;

  // The line the row being read started on.
  std::int64_t current_line() const { return cells.empty() ? 1 + breaks : row_line; }

  static void on_cell(void* data, std::size_t size, void* self) {
    auto& rows = *static_cast<Rows*>(self);
    // A null data pointer is taken as an empty cell.
    const std::string_view cell =
        data == nullptr ? std::string_view() : std::string_view(static_cast<char*>(data), size);
    if (rows.cells.empty()) rows.row_line = 1 + rows.breaks;
    rows.breaks += line_breaks(cell);
    rows.cells.emplace_back(cell);
    rows.after_cr = false;
  }

  static void on_row_end(int c, void* self) {
    auto& rows = *static_cast<Rows*>(self);
    // Line ends with no cells, such as blank lines, reach the handler as nothing.
    if (!rows.cells.empty()) rows.on_row(CsvRow{rows.row_line, std::move(rows.cells)});
    rows.cells.clear();
    const bool second_half = c == '\n' && rows.after_cr;
    if ((c == '\r' || c == '\n') && !second_half) ++rows.breaks;
    rows.after_cr = c == '\r';
  }
};

}  // namespace

std::int64_t line_breaks(std::string_view text) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR LF counts once and a lone CR or LF once each: "x\r\ny\rz\n" gives 3.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++count;
  }
  return count;
}

std::optional<std::int64_t> first_non_utf8_line(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence(text, at);
    // A zero length marks an invalid sequence; its line is one more than the breaks before it.
    if (length == 0) return 1 + line_breaks(text.substr(0, at));
    at += length;
  }
  return std::nullopt;
}

char csv_separator(std::string_view text) {
  std::size_t commas = 0;
  std::size_t semicolons = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    // Stops at the end of the first line holding a separator; earlier lines without one are passed
    // over.
    if ((c == '\n' || c == '\r') && commas + semicolons > 0) break;
    if (c == ',') ++commas;
    if (c == ';') ++semicolons;
  }
  // A tie goes to the comma: "a;b;c,d" gives ';', "a;b,c" gives ','.
  return semicolons > commas ? ';' : ',';
}

std::vector<CsvRow> csv_rows(std::string_view text, char separator) {
  std::vector<CsvRow> rows;
  each_csv_row(text, separator, [&rows](CsvRow&& row) { rows.push_back(std::move(row)); });
  return rows;
}

void each_csv_row(std::string_view text, char separator, const std::function<void(CsvRow&&)>& on_row) {
  csv_parser parser;
  // CSV_STRICT makes a misplaced quote stop the parse early, which is caught below.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL) != 0) throw std::bad_alloc();
  // csv_free runs on every exit, including a throw from the row handler.
  const std::unique_ptr<csv_parser, void (*)(csv_parser*)> owned(&parser, csv_free);
  csv_set_delim(&parser, static_cast<unsigned char>(separator));
  Rows rows(on_row);
  const std::size_t parsed = csv_parse(&parser, text.data(), text.size(), Rows::on_cell, Rows::on_row_end, &rows);
  if (parsed != text.size()) {
    if (csv_error(&parser) == CSV_ENOMEM) throw std::bad_alloc();
    throw CsvSyntaxError(rows.current_line(),
                         "a double quote stands where it cannot: a cell with quotes in it is put in quotes whole, "
                         "each of its own quotes doubled (\"\").");
  }
  // Taken before csv_fini, whose callbacks may hand over the last row and clear the cells.
  const std::int64_t last_line = rows.current_line();
  if (csv_fini(&parser, Rows::on_cell, Rows::on_row_end, &rows) != 0) {
    throw CsvSyntaxError(last_line, "a quoted cell is not closed: the file ends inside it.");
  }
}

std::string csv_cell(std::string_view text) {
  // Cells with a leading or trailing space or tab are quoted whole, so those blanks stand inside
  // the quotes; anything else follows csv_field.
  const bool edge_blank =
      !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t');
  if (!edge_blank) return csv_field(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace tolvane
