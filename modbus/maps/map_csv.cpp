/*
 * Reads a map from CSV text and writes it back. Reading strips a byte-order mark, refuses text
 * that is not UTF-8, finds the separator and parses the rows, then drops blank ones. The first row
 * left is read as the header, which maps each known column to its cell. RowReader then reads every
 * later row into a Point, putting what it cannot read, and columns left unread, into that row's
 * Origin. map_faults judges the whole map against those origins, and the header's faults and the
 * rows' faults are thrown together, so any fault means no map. Writing gives the header and one
 * row per point in COLUMNS order, without notation.
 */
#include "maps/map_csv.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <variant>

#include "maps/map_check.hpp"
#include "protocol/errors.hpp"
#include "util/csv.hpp"
#include "util/csv_rows.hpp"
#include "util/text.hpp"

namespace tolvane::maps {

namespace {

// The columns a map's file may have, in the order an export writes them (all but `notation`).
constexpr std::array<std::string_view, 16> COLUMNS{"name",     "table", "address",     "format",  "order", "scale",
                                                   "decimals", "unit",  "description", "access",  "low",   "high",
                                                   "enum",     "bits",  "initial",     "notation"};
// The same names as COLUMNS, in the same order, for the header's fault message; a new column means
// changing both and the array's size.
constexpr std::string_view COLUMN_LIST =
    "name, table, address, format, order, scale, decimals, unit, description, access, low, high, enum, bits, initial, "
    "notation";
// notation is last in COLUMNS, so dropping the final entry leaves the exported columns;
// write_map_csv's cell array depends on that order.
constexpr std::size_t EXPORTED_COLUMNS = COLUMNS.size() - 1;

// A header cell that names no column: its cells must stay empty. One that named a column
// wrongly was a fault of the header already, and its cells are passed over.
constexpr std::string_view UNNAMED = "";
// Neither placeholder is in COLUMNS, so neither gets an entry in Header::at.
constexpr std::string_view REFUSED = "?";

void refuse_unless_utf8(std::string_view text) {
  // The message names the first line holding bytes that are not UTF-8.
  if (const auto line = first_non_utf8_line(text)) {
    throw BadInput("Line " + std::to_string(*line) + " is not UTF-8 text: save the file as CSV UTF-8 and import it again.");
  }
}

using Row = CsvRow;

// A quote out of place is the file's one fault: nothing after it can be read.
std::vector<Row> parse_rows(std::string_view text, char separator) {
  try {
    return csv_rows(text, separator);
  } catch (const CsvSyntaxError& e) {
    // A syntax error becomes a map fault with no column, so it is reported like the row faults.
    throw MapFaults({Fault{e.line(), "", "Line " + std::to_string(e.line()) + ": " + e.what()}});
  }
}

bool blank(const Row& row) {
  // A row of separators only, such as ",,,", counts as blank too.
  return std::all_of(row.cells.begin(), row.cells.end(), [](const std::string& cell) { return trimmed(cell).empty(); });
}

// What each cell of the header names, and the header's faults.
struct Header {
  std::int64_t line = 1;
  std::vector<std::string_view> columns;  // COLUMNS entries, UNNAMED or REFUSED
  std::vector<Fault> faults;
  bool complete = true;  // every required column is there

  // Indexed like COLUMNS.
  std::array<std::size_t, COLUMNS.size()> at{};  // each column's cell in a row, or npos

  bool has(std::string_view column) const { return std::find(columns.begin(), columns.end(), column) != columns.end(); }
};

Header read_header(const Row& row, Notation notation) {
  Header header;
  header.line = row.line;
  const std::string where = "Line " + std::to_string(row.line) + ": ";
  for (const std::string& cell : row.cells) {
    // Names are compared trimmed and in lower case, so " Name " is name.
    const std::string name = detail::lowered(trimmed(cell));
    const auto known = std::find(COLUMNS.begin(), COLUMNS.end(), name);
    if (name.empty()) {
      header.columns.push_back(UNNAMED);
    } else if (known == COLUMNS.end()) {
      header.faults.push_back(Fault{row.line, "",
                                    where + detail::quoted(trimmed(cell)) +
                                        " is not a column of a map; the columns are " + std::string(COLUMN_LIST) +
                                        "."});
      // A placeholder keeps each header entry at the index of its cell. stray_cells treats REFUSED
      // as named, so cells under a bad header are passed over, not reported again.
      header.columns.push_back(REFUSED);
    } else if (header.has(*known)) {
      header.faults.push_back(Fault{row.line, "", where + "the column '" + name + "' is there twice."});
      // The first cell naming the column keeps it; only the repeat is refused.
      header.columns.push_back(REFUSED);
    } else {
      header.columns.push_back(*known);
    }
  }
  // Columns the header lacks stay npos, and cell() then gives an empty text for them.
  header.at.fill(std::string_view::npos);
  for (std::size_t i = 0; i < header.columns.size(); ++i) {
    const auto known = std::find(COLUMNS.begin(), COLUMNS.end(), header.columns[i]);
    if (known != COLUMNS.end()) header.at[static_cast<std::size_t>(known - COLUMNS.begin())] = i;
  }
  // table is left to the check below, since it may be missing.
  for (std::string_view column : {"name", "address"}) {
    if (header.has(column)) continue;
    header.faults.push_back(Fault{
        row.line, "",
        where + "the column '" + std::string(column) + "' is missing; a map needs at least name, table and address."});
    header.complete = false;
  }
  if (!header.has("table") && notation != Notation::register_number && !header.has("notation")) {
    header.faults.push_back(Fault{row.line, "",
                                  where + "the column 'table' is missing; it may be left out only when the "
                                          "addresses are in register notation, such as 40001."});
    // An incomplete header stops the import before any row is read.
    header.complete = false;
  }
  return header;
}

// A number as typed: digits bare, anything else quoted.
std::string shown(std::string_view text) {
  // "17" is shown bare and "1.5" quoted; an empty text is quoted as well.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return digits ? std::string(text) : detail::quoted(text);
}

std::string_view kind_of(Table table) {
  switch (table) {
    case Table::coils: return "a coil";
    case Table::discrete: return "a discrete input";
    case Table::holding: return "a holding register";
    case Table::inputs: return "an input register";
  }
  return "";
}

std::optional<Table> table_of_digit(char digit) {
  switch (digit) {
    case '0': return Table::coils;
    case '1': return Table::discrete;
    case '3': return Table::inputs;
    case '4': return Table::holding;
    default: return std::nullopt;
  }
}

struct Place {
  Table table;
  std::int64_t address;
};

// A register-notation address: the table digit, then the number counted from 1 in four
// digits (40001) or five (400001). `table` is the row's table cell, when it has one.
std::variant<Place, std::string> register_address(std::string_view text, std::optional<Table> table) {
  const bool digits =
      std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!digits) return detail::quoted(text) + " is not a register number such as 40001 or 400001.";
  std::string full(text);
  // Fewer than five characters is accepted only when the table cell says coils: "17" becomes
  // "00017", coil address 16.
  if (full.size() < 5) {
    // Spreadsheets drop a coil's leading zeros: 00017 comes back as 17.
    if (table != Table::coils) {
      return full +
             " is not in register notation: give the table digit and the number, such as 40001 or 400001 for "
             "holding address 0.";
    }
    full.insert(0, 5 - full.size(), '0');
  }
  // A six-digit number such as 400001 is accepted; seven digits are not.
  if (full.size() > 6) return full + " has too many digits for register notation: 40001 or 400001.";
  const auto digit_table = table_of_digit(full[0]);
  if (!digit_table) return full + " does not start with a table digit: 4 holding, 3 inputs, 1 discrete, 0 coils.";
  // At most five digits remain, so the conversion cannot overflow; "40001" gives 1 and "400005"
  // gives 5.
  const std::int64_t number = std::stoll(full.substr(1));
  // The first number of the same width: "40005" gives "40001", "400005" gives "400001".
  const std::string first = full.substr(0, 1) + std::string(full.size() - 2, '0') + "1";
  if (number == 0) return full + " is not a register number: they count from 1, and " + first + " is address 0.";
  // Only the six-digit form can reach 65536, address 65535.
  if (number > 65536) return full + " is past the last register number, " + full.substr(0, 1) + "65536.";
  if (table && *table != *digit_table) {
    return full + " is " + std::string(kind_of(*digit_table)) + ", but the table is " +
           std::string(table_name(*table)) + ".";
  }
  // Numbers count from 1 and addresses from 0, so 40001 is holding address 0.
  return Place{*digit_table, number - 1};
}

class RowReader {
 public:
  RowReader(const Header& header, Notation notation, bool decimal_comma)
      : header_(header), notation_(notation), decimal_comma_(decimal_comma) {}

  // Fills a Point from one row. Every fault goes into origin.read with its column, and columns
  // this row cannot judge go into origin.unread.
  Point read(const Row& row, detail::Origin& origin) const {
    origin.line = row.line;
    Point point;
    const auto fault = [&origin](std::string_view column, const std::string& sentence) {
      origin.read.push_back(detail::fault_at(origin, column, sentence));
    };
    stray_cells(row, fault);

    for (std::string_view column : {"name", "format", "order", "unit", "description", "access", "enum", "bits"}) {
      const std::string_view text = cell(row, column);
      if (text.empty()) continue;
      if (auto sentence = detail::set_text_member(point, column, text)) fault(column, *sentence);
    }

    std::optional<Table> table;
    // The table is read before the address, which in register notation must agree with it; `table`
    // stays empty when the cell is empty or faulty.
    const std::string_view table_text = cell(row, "table");
    if (!table_text.empty()) {
      if (auto sentence = detail::set_text_member(point, "table", table_text)) {
        fault("table", *sentence);
      } else {
        table = point.table;
      }
    }
    // A row's notation cell overrides the import's notation. An unknown name leaves the address
    // unread, and marks it so, instead of guessing a notation.
    Notation notation = notation_;
    const std::string_view notation_text = trimmed(cell(row, "notation"));
    bool address_readable = true;
    if (!notation_text.empty()) {
      if (auto named = notation_from(detail::lowered(notation_text))) {
        notation = *named;
      } else {
        fault("notation", detail::quoted(notation_text) + " is not one of 0-based, 1-based, register.");
        origin.unread.emplace_back("address");
        address_readable = false;
      }
    }
    // In register notation this also sets point.table from the table digit.
    const bool address_read =
        address_readable && read_address(trimmed(cell(row, "address")), notation, table, point, fault);
    if (!table && table_text.empty()) {
      if (notation != Notation::register_number) {
        fault("table", "a point needs a table: coils, discrete, holding or inputs.");
      } else if (!address_read) {
        // Without an address, a register-notation row has no table to judge, so the table is
        // marked unread instead of faulted.
        origin.unread.emplace_back("table");  // the address's table digit would have given it
      }
    }
    // The default format depends on the table as read so far: bool for bit tables, u16 for
    // register tables.
    if (cell(row, "format").empty()) point.format = holds_bits(point.table) ? "bool" : "u16";

    if (const std::string_view text = trimmed(cell(row, "decimals")); !text.empty()) {
      if (auto decimals = detail::whole_from(text)) {
        point.decimals = *decimals;
      } else {
        fault("decimals", shown(text) + " is not a whole number.");
      }
    }
    // Pointers into the point let one loop fill all four optional numbers.
    const std::array<std::pair<std::string_view, std::optional<double>*>, 4> numbers{
        {{"scale", &point.scale}, {"low", &point.low}, {"high", &point.high}, {"initial", &point.initial}}};
    for (const auto& [column, target] : numbers) {
      const std::string_view text = trimmed(cell(row, column));
      if (text.empty()) continue;
      if (auto number = detail::number_from(text, decimal_comma_)) {
        *target = *number;
      } else {
        fault(column, detail::quoted(text) + " is not a number.");
      }
    }
    return point;
  }

 private:
  std::string_view cell(const Row& row, std::string_view column) const {
    // Looks the column up in COLUMNS, then finds its cell index in the header; a missing column
    // (npos) or a short row gives empty text.
    const std::size_t i =
        header_.at[static_cast<std::size_t>(std::find(COLUMNS.begin(), COLUMNS.end(), column) - COLUMNS.begin())];
    return i < row.cells.size() ? std::string_view(row.cells[i]) : std::string_view();
  }

  template <typename Report>
  void stray_cells(const Row& row, const Report& fault) const {
    // Only non-empty cells under an empty header cell, or past the header's last cell, are faults.
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const bool named = i < header_.columns.size() && header_.columns[i] != UNNAMED;
      const std::string_view text = trimmed(row.cells[i]);
      if (named || text.empty()) continue;
      fault("", "cell " + std::to_string(i + 1) + " (" + detail::quoted(text) + ") is under no column of the header.");
    }
  }

  // False when the address could not be read.
  template <typename Report>
  bool read_address(std::string_view text, Notation notation, std::optional<Table> table, Point& point,
                    const Report& fault) const {
    if (text.empty()) {
      fault("address", "a point needs an address.");
      return false;
    }
    // Register notation carries its table, so the point's table comes from the address here.
    if (notation == Notation::register_number) {
      auto place = register_address(text, table);
      if (const auto* sentence = std::get_if<std::string>(&place)) {
        fault("address", *sentence);
        return false;
      }
      point.table = std::get<Place>(place).table;
      point.address = std::get<Place>(place).address;
      return true;
    }
    const auto number = detail::whole_from(text);
    if (!number) {
      fault("address", shown(text) + " is not a whole number.");
      return false;
    }
    if (notation == Notation::zero_based) {
      point.address = *number;
      return true;
    }
    // Counted from 1: 1 becomes address 0 and 65536 becomes 65535.
    if (*number < 1 || *number > 65536) {
      fault("address", std::to_string(*number) + " is outside 1 to 65536, the numbers counted from 1.");
      return false;
    }
    point.address = *number - 1;
    return true;
  }

  const Header& header_;
  const Notation notation_;
  const bool decimal_comma_;
};

// An unset number is written as an empty cell, which reads back as unset.
std::string optional_number(const std::optional<double>& value) { return value ? detail::number_text(*value) : ""; }

}  // namespace

std::optional<Notation> notation_from(std::string_view name) {
  if (name == "0-based") return Notation::zero_based;
  if (name == "1-based") return Notation::one_based;
  if (name == "register") return Notation::register_number;
  return std::nullopt;
}

DeviceMap read_map_csv(const std::string& name, std::string_view text, Notation notation) {
  // Checked before anything else is read; the message gives 8 MB.
  if (text.size() > CSV_MAX_BYTES) {
    throw BadInput("The file is larger than " + std::to_string(CSV_MAX_BYTES / (1024 * 1024)) +
                   " MB, the most a map's CSV may hold.");
  }
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  refuse_unless_utf8(text);
  // The separator is found before parsing, so a semicolon file is split on semicolons.
  const char separator = csv_separator(text);
  std::vector<Row> rows = parse_rows(text, separator);
  // Blank rows go before the header is read, so leading blank lines are skipped, and positions
  // count only the rows kept.
  std::erase_if(rows, blank);
  if (rows.empty()) {
    throw BadInput(
        "The file is empty: a map's CSV starts with a header row naming its columns, such as "
        "name,table,address,format.");
  }

  const Header header = read_header(rows.front(), notation);
  if (!header.complete) throw MapFaults(header.faults);
  // Semicolon files come from locales that write a decimal comma: there "0,1" is a tenth.
  const RowReader reader(header, notation, separator == ';');
  DeviceMap map{name, {}};
  // One Origin per data row, as map_faults requires.
  std::vector<detail::Origin> origins(rows.size() - 1);
  map.points.reserve(origins.size());
  for (std::size_t i = 0; i < origins.size(); ++i) {
    origins[i].position = i + 1;
    map.points.push_back(reader.read(rows[i + 1], origins[i]));
  }
  // Header faults come first, then the rows' faults in point order.
  std::vector<Fault> faults = header.faults;
  std::vector<Fault> found = detail::map_faults(map, origins);
  faults.insert(faults.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  // Any fault at all means no map.
  if (!faults.empty()) throw MapFaults(std::move(faults));
  return map;
}

std::string write_map_csv(const DeviceMap& map) {
  std::string text;
  for (std::size_t i = 0; i < EXPORTED_COLUMNS; ++i) {
    if (i > 0) text += ',';
    text += COLUMNS[i];
  }
  text += "\r\n";
  for (const Point& point : map.points) {
    // The cells follow COLUMNS order. Addresses are 0-based, matching read_map_csv's default
    // notation, so reading the text back gives the same addresses.
    const std::array<std::string, EXPORTED_COLUMNS> cells{
        point.name,
        std::string(table_name(point.table)),
        std::to_string(point.address),
        point.format,
        point.order,
        optional_number(point.scale),
        point.decimals ? std::to_string(*point.decimals) : "",
        point.unit,
        point.description,
        point.writable ? "read-write" : "read",
        optional_number(point.low),
        optional_number(point.high),
        named_values_text(point.value_names),
        named_values_text(point.bit_names),
        optional_number(point.initial),
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += ',';
      text += csv_cell(cells[i]);
    }
    text += "\r\n";
  }
  return text;
}

}  // namespace tolvane::maps
