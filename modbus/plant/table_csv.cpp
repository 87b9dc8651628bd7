#include "plant/table_csv.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "plant/table_cells.hpp"
#include "util/csv.hpp"
#include "util/csv_rows.hpp"
#include "util/text.hpp"

namespace tolvane::plant {

namespace {

using cells::address_of;
using cells::format_list;
using cells::Layout;
using cells::lowered;
using cells::registers_of;
using cells::uppered;
using cells::value_text;
using cells::words_of;
using maps::Fault;
using maps::Table;

// The columns of the file, in the order an export writes them.
enum Column : std::size_t { ADDRESS, VALUE, FORMAT, ORDER, COLUMN_COUNT };
constexpr std::array<std::string_view, COLUMN_COUNT> COLUMNS{"address", "value", "format", "order"};
constexpr std::array<std::string_view, 4> ORDERS{"ABCD", "CDAB", "BADC", "DCBA"};

// "coils", "discrete inputs", for sentences about bits tables.
std::string_view bits_table_name(Table table) { return table == Table::coils ? "coils" : "discrete inputs"; }

// Faults in the order found: the first TABLE_FAULTS_LISTED kept, all counted, so that a file
// of a million bad rows does not make a million sentences.
class Faults {
 public:
  void add(std::int64_t line, std::string_view column, const std::string& sentence) {
    ++total_;
    if (kept_.size() >= TABLE_FAULTS_LISTED) return;
    const std::string where =
        "Line " + std::to_string(line) + (column.empty() ? ": " : ", " + std::string(column) + ": ");
    kept_.push_back(Fault{line, std::string(column), where + sentence});
  }
  bool empty() const { return total_ == 0; }
  [[noreturn]] void refuse() { throw TableFaults(std::move(kept_), total_); }

 private:
  std::vector<Fault> kept_;
  std::size_t total_ = 0;
};

// Lines starting with '#' (after blanks, outside a quoted cell) emptied, their line breaks kept
// so that every later row keeps its line number. Done before libcsv cuts the text, since a
// comment may hold quotes that are not CSV's.
std::string without_comments(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  bool quoted = false;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (line_start && !quoted) {
      const std::size_t first = text.find_first_not_of(" \t", i);
      if (first != std::string_view::npos && text[first] == '#') {
        i = text.find_first_of("\r\n", first);
        if (i == std::string_view::npos) break;
      }
    }
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    line_start = !quoted && (c == '\n' || c == '\r');
    kept += c;
  }
  return kept;
}

// Reads the rows of one file as libcsv cuts them: the first row that is not blank as the
// header, every later one as a value. Faults are gathered, never thrown, since rows arrive from
// inside libcsv.
class TableReader {
 public:
  TableReader(Table table, bool decimal_comma)
      : table_(table),
        decimal_comma_(decimal_comma),
        values_(static_cast<std::size_t>(TABLE_ADDRESSES)),
        written_on_(static_cast<std::size_t>(TABLE_ADDRESSES)) {
    at_.fill(std::string_view::npos);
  }

  void take(CsvRow&& row) {
    const bool blank = std::all_of(row.cells.begin(), row.cells.end(),
                                   [](const std::string& cell) { return trimmed(cell).empty(); });
    if (blank) return;
    if (!header_read_) {
      header_read_ = true;
      read_header(row);
    } else if (header_complete_) {
      read_row(row);
    }
  }

  bool header_read() const { return header_read_; }
  Faults& faults() { return faults_; }

  // Runs of consecutive written addresses, in order.
  std::vector<TableValues> runs() const {
    std::vector<TableValues> runs;
    for (std::size_t at = 0; at < written_on_.size(); ++at) {
      if (written_on_[at] == 0) continue;
      if (runs.empty() || runs.back().address + static_cast<std::int64_t>(runs.back().values.size()) !=
                              static_cast<std::int64_t>(at)) {
        runs.push_back(TableValues{std::string(maps::table_name(table_)), static_cast<std::int64_t>(at), {}});
      }
      runs.back().values.push_back(values_[at]);
    }
    return runs;
  }

 private:
  void read_header(const CsvRow& row) {
    named_.assign(row.cells.size(), false);
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const std::string name = lowered(trimmed(row.cells[i]));
      if (name.empty()) continue;
      named_[i] = true;  // a refused name's cells are passed over: its fault is the header's
      const auto known = std::find(COLUMNS.begin(), COLUMNS.end(), name);
      if (known == COLUMNS.end()) {
        unknown.push_back(quoted_input(trimmed(row.cells[i])) + " is not a column of a table's file; the columns are " +
                          "address, value, format, order.");
      } else if (at_[static_cast<std::size_t>(known - COLUMNS.begin())] != std::string_view::npos) {
        unknown.push_back("the column '" + name + "' is there twice.");
      } else {
        at_[static_cast<std::size_t>(known - COLUMNS.begin())] = i;
      }
    }
    const bool any_known = std::any_of(at_.begin(), at_.end(), [](std::size_t i) { return i != std::string_view::npos; });
    if (!any_known) {
      // Most likely values without a header: one sentence says so better than one per cell.
      faults_.add(row.line, "",
                  "this row names none of the columns address, value, format, order: a table's file starts with a "
                  "header row such as address,value,format.");
      header_complete_ = false;
      return;
    }
    for (const std::string& sentence : unknown) faults_.add(row.line, "", sentence);
    for (Column column : {ADDRESS, VALUE}) {
      if (at_[column] != std::string_view::npos) continue;
      faults_.add(row.line, "",
                  "the column '" + std::string(COLUMNS[column]) +
                      "' is missing; a table's file needs at least address and value.");
      header_complete_ = false;
    }
  }

  std::string_view cell(const CsvRow& row, Column column) const {
    const std::size_t i = at_[column];
    return i < row.cells.size() ? std::string_view(row.cells[i]) : std::string_view();
  }

  void read_row(const CsvRow& row) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const std::string_view text = trimmed(row.cells[i]);
      if ((i < named_.size() && named_[i]) || text.empty()) continue;
      faults_.add(row.line, "",
                  "cell " + std::to_string(i + 1) + " (" + quoted_input(text) + ") is under no column of the header.");
    }
    const auto address = address_of(trimmed(cell(row, ADDRESS)));
    if (const auto* sentence = std::get_if<std::string>(&address)) faults_.add(row.line, "address", *sentence);
    const std::optional<Layout> layout = layout_of(row);
    if (!layout) return;
    const auto value = registers_of(cell(row, VALUE), *layout, decimal_comma_);
    if (const auto* sentence = std::get_if<std::string>(&value)) faults_.add(row.line, "value", *sentence);
    if (const auto* first = std::get_if<std::int64_t>(&address)) {
      place(row.line, *first, *layout, std::get_if<std::vector<int>>(&value));
    }
  }

  std::optional<Layout> layout_of(const CsvRow& row) {
    const std::string format = lowered(trimmed(cell(row, FORMAT)));
    const std::string order = uppered(trimmed(cell(row, ORDER)));
    if (maps::holds_bits(table_)) {
      const std::string bits(bits_table_name(table_));
      bool fine = true;
      if (!format.empty() && format != "bool") {
        faults_.add(row.line, "format", bits + " are bits, which take no format: leave the cell empty.");
        fine = false;
      }
      if (!order.empty()) {
        faults_.add(row.line, "order", bits + " are bits, which take no order: leave the cell empty.");
        fine = false;
      }
      return fine ? std::optional(Layout{"bool", "ABCD", 1}) : std::nullopt;
    }
    Layout layout;
    bool fine = true;
    if (!format.empty()) {
      layout.format = format;
      layout.width = words_of(format);
      if (layout.width == 0) {
        faults_.add(row.line, "format",
                    quoted_input(trimmed(cell(row, FORMAT))) + " is not one of " + format_list() + ".");
        fine = false;
      }
    }
    if (!order.empty()) {
      layout.order = order;
      if (std::find(ORDERS.begin(), ORDERS.end(), order) == ORDERS.end()) {
        faults_.add(row.line, "order", quoted_input(trimmed(cell(row, ORDER))) + " is not one of ABCD, CDAB, BADC, DCBA.");
        fine = false;
      }
    }
    return fine ? std::optional(layout) : std::nullopt;
  }

  // Claims the registers from `first` on for the row on `line`, or says why it cannot: they
  // reach past the table, or a row before wrote one of them. `registers` is null when the value
  // had a fault; the registers are claimed all the same, so that a later row on them is told.
  void place(std::int64_t line, std::int64_t first, const Layout& layout, const std::vector<int>* registers) {
    const std::int64_t last = first + layout.width - 1;
    if (last >= TABLE_ADDRESSES) {
      faults_.add(line, "address",
                  std::to_string(first) + " with format " + layout.format + " spans " + std::to_string(first) + " to " +
                      std::to_string(last) + ", past the last address " + std::to_string(TABLE_ADDRESSES - 1) + ".");
      return;
    }
    for (std::int64_t at = first; at <= last; ++at) {
      const std::int64_t earlier = written_on_[static_cast<std::size_t>(at)];
      if (earlier == 0) continue;
      faults_.add(line, "",
                  "address " + std::to_string(at) + " is written twice (lines " + std::to_string(earlier) + " and " +
                      std::to_string(line) + ").");
      return;
    }
    for (std::int64_t at = first; at <= last; ++at) {
      const auto i = static_cast<std::size_t>(at);
      written_on_[i] = line;
      if (registers != nullptr) values_[i] = (*registers)[static_cast<std::size_t>(at - first)];
    }
  }

  const Table table_;
  const bool decimal_comma_;
  bool header_read_ = false;
  bool header_complete_ = true;
  std::array<std::size_t, COLUMN_COUNT> at_{};  // each column's cell in a row, or npos
  std::vector<bool> named_;                     // header cells that name a column, known or not
  std::vector<int> values_;                     // by address
  std::vector<std::int64_t> written_on_;        // by address: the line that wrote it, 0 for none
  Faults faults_;
};

// The layout a known format gives, or nothing when it names none.
std::optional<Layout> layout_of(const KnownFormat& known) {
  Layout layout{lowered(known.format), uppered(known.order), 0};
  layout.width = words_of(layout.format);
  if (layout.width == 0 || std::find(ORDERS.begin(), ORDERS.end(), layout.order) == ORDERS.end()) return std::nullopt;
  if (layout.width == 1) layout.order = "ABCD";
  return layout;
}

// The layout each address of the table starts, by address: what `formats` gives where it
// applies, nothing elsewhere (a plain u16, or a bit).
std::vector<std::optional<Layout>> known_layouts(std::span<const int> registers, std::span<const KnownFormat> formats) {
  std::vector<std::optional<Layout>> starts(registers.size());
  std::vector<bool> claimed(registers.size());
  for (const KnownFormat& known : formats) {
    const std::optional<Layout> layout = layout_of(known);
    if (!layout || known.address < 0) continue;
    const auto first = static_cast<std::size_t>(known.address);
    const auto width = static_cast<std::size_t>(layout->width);
    if (first + width > registers.size()) continue;
    if (std::any_of(claimed.begin() + static_cast<std::ptrdiff_t>(first),
                    claimed.begin() + static_cast<std::ptrdiff_t>(first + width), [](bool c) { return c; })) {
      continue;
    }
    const auto span = registers.subspan(first, width);
    const auto back = registers_of(value_text(span, *layout), *layout, false);
    const auto* read = std::get_if<std::vector<int>>(&back);
    const auto same = [](int read_back, int held) { return read_back == (held & 0xFFFF); };
    if (read == nullptr || !std::equal(read->begin(), read->end(), span.begin(), same)) continue;
    std::fill_n(claimed.begin() + static_cast<std::ptrdiff_t>(first), width, true);
    starts[first] = layout;
  }
  return starts;
}

}  // namespace

TableFaults::TableFaults(std::vector<maps::Fault> faults, std::size_t total)
    : BadInput(faults.empty() ? std::string() : faults.front().message),
      faults_(std::move(faults)),
      total_(std::max(total, faults_.size())) {
  if (faults_.size() > TABLE_FAULTS_LISTED) faults_.resize(TABLE_FAULTS_LISTED);
}

std::vector<TableValues> read_table_csv(Table table, std::string_view text) {
  if (text.size() > TABLE_CSV_MAX_BYTES) {
    throw BadInput("The file is larger than " + std::to_string(TABLE_CSV_MAX_BYTES / (1024 * 1024)) +
                   " MB, the most a table's CSV may hold.");
  }
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  if (const auto line = first_non_utf8_line(text)) {
    throw TableFaults({Fault{*line, "",
                             "Line " + std::to_string(*line) +
                                 " is not UTF-8 text: save the file as CSV UTF-8 and import it again."}});
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Text saved as UTF-16 is mostly ASCII bytes with a NUL after each.
    const std::int64_t line = 1 + line_breaks(text.substr(0, nul));
    throw TableFaults({Fault{line, "",
                             "Line " + std::to_string(line) +
                                 " holds a NUL character, which text never does (a file saved as UTF-16 is full of "
                                 "them): save the file as CSV UTF-8 and import it again."}});
  }
  const std::string kept = without_comments(text);
  const char separator = csv_separator(kept);
  // Semicolon files come from locales that write a decimal comma: there "12,5" is twelve and a half.
  TableReader reader(table, separator == ';');
  try {
    each_csv_row(kept, separator, [&reader](CsvRow&& row) { reader.take(std::move(row)); });
  } catch (const CsvSyntaxError& e) {
    reader.faults().add(e.line(), "", e.what());
    reader.faults().refuse();
  }
  if (!reader.header_read()) {
    throw BadInput(
        "The file is empty: a table's CSV starts with a header row naming its columns, such as "
        "address,value,format.");
  }
  if (!reader.faults().empty()) reader.faults().refuse();
  return reader.runs();
}

std::string write_table_csv(Table table, std::span<const int> values, std::span<const KnownFormat> formats) {
  const auto registers = values.first(std::min(values.size(), static_cast<std::size_t>(TABLE_ADDRESSES)));
  const bool bits = maps::holds_bits(table);
  const std::vector<std::optional<Layout>> known =
      bits ? std::vector<std::optional<Layout>>(registers.size()) : known_layouts(registers, formats);
  const bool any_format = std::any_of(known.begin(), known.end(), [](const auto& l) { return l && l->format != "u16"; });
  const bool any_order = std::any_of(known.begin(), known.end(), [](const auto& l) { return l && l->order != "ABCD"; });

  std::string text = "address,value";
  if (any_format) text += ",format";
  if (any_order) text += ",order";
  text += "\r\n";
  const Layout plain{bits ? "bool" : "u16", "ABCD", 1};
  for (std::size_t at = 0; at < registers.size();) {
    const Layout& layout = known[at] ? *known[at] : plain;
    const auto width = static_cast<std::size_t>(layout.width);
    text += std::to_string(at);
    text += ',';
    text += csv_cell(value_text(registers.subspan(at, width), layout));
    if (any_format) text += "," + (layout.format == plain.format ? std::string() : layout.format);
    if (any_order) text += "," + (layout.order == "ABCD" ? std::string() : layout.order);
    text += "\r\n";
    at += width;
  }
  return text;
}

std::vector<KnownFormat> known_formats(const maps::DeviceMap& map, Table table) {
  std::vector<KnownFormat> formats;
  for (const maps::Point& point : map.points) {
    if (point.table == table) formats.push_back(KnownFormat{point.address, point.format, point.order});
  }
  return formats;
}

}  // namespace tolvane::plant
