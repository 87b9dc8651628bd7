#include "plant/table_csv.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include "decode.hpp"
#include "device/packing.hpp"
#include "util/csv.hpp"
#include "util/csv_rows.hpp"
#include "util/text.hpp"

namespace tolvane::plant {

namespace {

using maps::Fault;
using maps::Table;

// The columns of the file, in the order an export writes them.
enum Column : std::size_t { ADDRESS, VALUE, FORMAT, ORDER, COLUMN_COUNT };
constexpr std::array<std::string_view, COLUMN_COUNT> COLUMNS{"address", "value", "format", "order"};
constexpr std::array<std::string_view, 4> ORDERS{"ABCD", "CDAB", "BADC", "DCBA"};

// What a cell reads as, or the sentence saying why it reads as nothing.
template <typename T>
using Read = std::variant<T, std::string>;

std::string lowered(std::string_view text) {
  std::string out(text);
  // By hand rather than std::tolower, which follows the process's locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The user's text as a sentence shows a number that is one but out of range: bare while it is
// short, else quoted and cut.
std::string shown(std::string_view text) {
  constexpr std::size_t BARE_MAX = 40;
  return text.size() <= BARE_MAX ? std::string(text) : quoted_input(text);
}

std::string format_list() {
  std::string list;
  for (const auto& [name, words] : WORDS) list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}

int words_of(std::string_view format) {
  for (const auto& [name, words] : WORDS) {
    if (name == format) return words;
  }
  return 0;
}

// "coils", "discrete inputs", for sentences about bits tables.
std::string_view bits_table_name(Table table) { return table == Table::coils ? "coils" : "discrete inputs"; }

bool all_of_digits(std::string_view text, int base) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [base](char c) {
    const bool decimal = c >= '0' && c <= '9' && c - '0' < base;
    const bool hex = base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    return decimal || hex;
  });
}

// The value of digits in `base` (checked by all_of_digits), or nothing when it is past 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits, int base) {
  std::uint64_t value = 0;
  const auto step = static_cast<std::uint64_t>(base);
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / step) return std::nullopt;
    value = value * step + digit;
  }
  return value;
}

// `text` after a leading 0x or 0b (either case), or nothing when it has none.
std::optional<std::string_view> after_prefix(std::string_view text, char letter) {
  if (text.size() < 2 || text[0] != '0' || (text[1] | 0x20) != letter) return std::nullopt;
  return text.substr(2);
}

Read<std::int64_t> address_of(std::string_view text) {
  if (text.empty()) return std::string("a row needs an address.");
  const auto hex = after_prefix(text, 'x');
  const std::string_view digits = hex ? *hex : text;
  const int base = hex ? 16 : 10;
  if (!all_of_digits(digits, base)) {
    if (text.front() == '-' && all_of_digits(text.substr(1), 10)) {
      return shown(text) + " is not an address: they run from 0 to 65535.";
    }
    return quoted_input(text) + " is not an address: a whole number such as 17, or 0x11 in hex.";
  }
  const std::optional<std::uint64_t> address = digits_value(digits, base);
  if (!address || *address >= static_cast<std::uint64_t>(TABLE_ADDRESSES)) {
    return shown(text) + " is past the last address " + std::to_string(TABLE_ADDRESSES - 1) + ".";
  }
  return static_cast<std::int64_t>(*address);
}

// How a row's value lies over its registers: a format of decode.hpp and an order, or "bool"
// for a bit.
struct Layout {
  std::string format = "u16";
  std::string order = "ABCD";
  int width = 1;
};

// The registers of a number's big-endian image of `layout.width` words, laid in its order. One
// register reads the same in every order (decode.hpp), so it is laid the same way.
std::vector<int> laid(std::uint64_t image, const Layout& layout) {
  Bytes bytes(static_cast<std::size_t>(layout.width) * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[bytes.size() - 1 - i] = static_cast<std::uint8_t>(image >> (8 * i));
  }
  const Words words = pack_words(bytes, layout.width == 1 ? "ABCD" : layout.order);
  return std::vector<int>(words.begin(), words.end());
}

Read<std::vector<int>> bit_of(std::string_view text) {
  const std::string word = lowered(text);
  if (word == "1" || word == "true" || word == "on") return std::vector<int>{1};
  if (word == "0" || word == "false" || word == "off") return std::vector<int>{0};
  return quoted_input(text) + " is not a bit: 0 or 1 (true or false, on or off).";
}

// u16, s16, u32, s32, u64 and s64 take digits only: "1.000" means a thousand in the locales
// that write a decimal comma, so a whole number in any other spelling is refused, not guessed.
Read<std::vector<int>> whole_of(std::string_view text, const Layout& layout, bool decimal_comma) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!all_of_digits(digits, 10)) {
    std::string number(text);
    if (decimal_comma) std::replace(number.begin(), number.end(), ',', '.');
    double ignored = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), ignored);
    if (error == std::errc() && end == number.data() + number.size()) {
      return quoted_input(text) + " is not a whole number: " + layout.format + " takes digits only, such as 1200.";
    }
    return quoted_input(text) + " is not a number.";
  }
  const std::optional<std::uint64_t> magnitude = digits_value(digits, 10);
  const int bits = layout.width * 16;
  const bool is_signed = layout.format.front() == 's';
  const std::uint64_t top = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  const std::uint64_t half = top / 2;  // the largest positive signed value
  const bool fits = magnitude && (is_signed ? *magnitude <= (negative ? half + 1 : half)
                                            : (!negative || *magnitude == 0) && *magnitude <= top);
  if (!fits) {
    const std::string range = is_signed ? "-" + std::to_string(half + 1) + " to " + std::to_string(half)
                                        : "0 to " + std::to_string(top);
    return shown(text) + " is outside what " + layout.format + " holds: " + range + ".";
  }
  const std::uint64_t image = negative ? (0 - *magnitude) & top : *magnitude;
  return laid(image, layout);
}

template <typename Floating>
std::string floating_text(Floating value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// A number, inf or nan in the float of `layout`, read straight into that type, so that an f32
// is rounded once, as a device would round it, and its shortest text reads back to the same bits.
template <typename Floating>
Read<std::vector<int>> floating_of(std::string_view text, const Layout& layout, bool decimal_comma) {
  std::string number(text);
  if (decimal_comma && number.find('.') == std::string::npos) std::replace(number.begin(), number.end(), ',', '.');
  const bool plus = number.size() > 1 && number[0] == '+' && number[1] != '-' && number[1] != '+';
  const char* begin = number.data() + (plus ? 1 : 0);
  const char* const end = number.data() + number.size();
  Floating value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    return quoted_input(text) + " is not a number.";
  }
  if (error == std::errc::result_out_of_range) {
    using Limits = std::numeric_limits<Floating>;
    return shown(text) + " is outside what " + layout.format + " holds: 0 and numbers of size " +
           floating_text(Limits::denorm_min()) + " to " + floating_text(Limits::max()) + ", either sign.";
  }
  if constexpr (sizeof(Floating) == 4) {
    return laid(std::bit_cast<std::uint32_t>(value), layout);
  } else {
    return laid(std::bit_cast<std::uint64_t>(value), layout);
  }
}

Read<std::vector<int>> hex_of(std::string_view text) {
  const std::string_view digits = after_prefix(text, 'x').value_or(text);
  if (!all_of_digits(digits, 16)) return quoted_input(text) + " is not a hex number such as 0x1A2B.";
  const std::optional<std::uint64_t> value = digits_value(digits, 16);
  if (!value || *value > 0xFFFF) return shown(text) + " is outside what hex holds: 0x0000 to 0xFFFF.";
  return std::vector<int>{static_cast<int>(*value)};
}

Read<std::vector<int>> bin_of(std::string_view text) {
  const std::string_view digits = after_prefix(text, 'b').value_or(text);
  if (!all_of_digits(digits, 2)) return quoted_input(text) + " is not a binary number such as 0000000000000101.";
  const std::optional<std::uint64_t> value = digits_value(digits, 2);
  if (!value || *value > 0xFFFF) return shown(text) + " is outside what bin holds: 16 binary digits.";
  return std::vector<int>{static_cast<int>(*value)};
}

// The characters as they are, blanks included: decode.hpp reads a register of two blanks as
// two blanks.
Read<std::vector<int>> ascii_of(std::string_view text) {
  const bool printable =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
  if (text.empty() || text.size() > 2 || !printable) {
    return quoted_input(text) + " is not one or two ASCII characters, such as AB.";
  }
  const int high = static_cast<unsigned char>(text[0]);
  const int low = text.size() == 2 ? static_cast<unsigned char>(text[1]) : 0;
  return std::vector<int>{(high << 8) | low};
}

// The registers (or the one bit) `cell` stands for in `layout`. Every format but ascii reads the
// cell without the blanks at its ends.
Read<std::vector<int>> encoded(std::string_view cell, const Layout& layout, bool decimal_comma) {
  const std::string_view text = trimmed(cell);
  if (layout.format == "ascii" ? cell.empty() : text.empty()) return std::string("a row needs a value.");
  if (layout.format == "bool") return bit_of(text);
  if (layout.format == "f32") return floating_of<float>(text, layout, decimal_comma);
  if (layout.format == "f64") return floating_of<double>(text, layout, decimal_comma);
  if (layout.format == "hex") return hex_of(text);
  if (layout.format == "bin") return bin_of(text);
  if (layout.format == "ascii") return ascii_of(cell);
  return whole_of(text, layout, decimal_comma);
}

// The text of the value `registers` hold in `layout`, as encoded() reads it. Floats are
// written in their shortest form that reads back to the same number; decode.hpp's f32 of
// seven digits would not.
std::string value_text(std::span<const int> registers, const Layout& layout) {
  if (layout.format == "bool") return registers[0] != 0 ? "1" : "0";
  if (layout.format == "f32" || layout.format == "f64") {
    std::uint64_t image = 0;
    for (std::uint8_t byte : ordered_bytes(registers, layout.order)) image = (image << 8) | byte;
    if (layout.format == "f32") return floating_text(std::bit_cast<float>(static_cast<std::uint32_t>(image)));
    return floating_text(std::bit_cast<double>(image));
  }
  const Decoded value = decode(registers, layout.format, layout.width == 1 ? "ABCD" : layout.order);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return std::to_string(*u);
  return std::get<std::string>(value);
}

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
    const auto value = encoded(cell(row, VALUE), *layout, decimal_comma_);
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

// A field as libcsv reads it back unchanged: quoted when it holds a comma, a quote or a line
// break, and also when it starts or ends with a blank, which libcsv trims from unquoted fields.
std::string field(std::string_view text) {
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
    const auto back = encoded(value_text(span, *layout), *layout, false);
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
    text += field(value_text(registers.subspan(at, width), layout));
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
