#pragma once

// One table of a simulated device (its coils, discrete inputs, holding or input registers) as
// a CSV file, to take its contents out and to put them back or fill them from a spreadsheet.
//
// The file: a header row naming the columns, in any order and any case, then one row per
// value:
//   address   required; 0 to 65535, in decimal or as 0x hex (17 or 0x11)
//   value     required; in the row's format
//   format    registers only: u16 (an empty cell), s16, u32, s32, f32, u64, s64, f64, hex, bin,
//             ascii; a value in a format of 2 or 4 registers fills them all from its address
//   order     registers only: ABCD (an empty cell), CDAB, BADC or DCBA, as decode.hpp lays
//             the bytes of a value over its registers
// Bits take 0 or 1; true/false and on/off are taken too. Values of the formats:
//   u16 ... s64  a whole number in digits, with a sign when negative, within the format's range
//   f32, f64     a number, inf, -inf or nan; in a semicolon file a decimal comma (12,5) too
//   hex          up to four hex digits, with or without 0x: 0x1A2B
//   bin          up to sixteen binary digits, with or without 0b: 0000000000000101
//   ascii        one or two ASCII characters, the first in the high byte; put the cell in
//                quotes to keep a blank at either end
// Lines starting with '#' (after blanks, outside a quoted cell) are comments; they and rows
// whose cells are all empty or blank are passed over. The text is UTF-8 with or without a byte-order mark, cut as
// util/csv_rows.hpp says, with a semicolon as separator when the header row holds more
// semicolons than commas. The cells themselves are read and written by table_cells.hpp.
//
// Pure functions on values; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maps/point.hpp"
#include "protocol/errors.hpp"

namespace tolvane::plant {

// Addresses of a table: 0 to 65535.
inline constexpr std::int64_t TABLE_ADDRESSES = 65536;

// The most text one import reads: every address of a table with a long comment each.
inline constexpr std::size_t TABLE_CSV_MAX_BYTES = 16 * 1024 * 1024;

// The most faults one import lists; the rest are counted.
inline constexpr std::size_t TABLE_FAULTS_LISTED = 100;

// Values to put in one table from `address` on, one per address: what the simulator's fill
// takes as a SimValues.
struct TableValues {
  std::string table;         // "coils", "discrete", "holding" or "inputs"
  std::int64_t address = 0;  // of the first value
  std::vector<int> values;   // bits 0 or 1; registers 0 to 65535
};

// A file refused with every fault found. Each fault has its line and its column ("" for the
// row or the file as a whole) and a sentence that names both: "Line 14, value: '12,5' is not a
// number.", "Line 20: address 4 is written twice (lines 3 and 20).". `faults()` keeps the first
// TABLE_FAULTS_LISTED in the order of the file, total() counts them all, and what() is the
// first one's sentence. A BadInput, so that whoever does not list faults still refuses the file
// with the first.
class TableFaults : public BadInput {
 public:
  // `total`: how many were found, when more than `faults` holds.
  explicit TableFaults(std::vector<maps::Fault> faults, std::size_t total = 0);
  const std::vector<maps::Fault>& faults() const { return faults_; }
  std::size_t total() const { return total_; }

 private:
  std::vector<maps::Fault> faults_;
  std::size_t total_ = 0;
};

// The values `text` gives `table`, as runs of consecutive addresses in address order, ready to
// be put in the table at once. All or nothing: throws TableFaults when any row, or the header,
// has a fault: a cell that cannot be read, an address past 65535 or a value that spans past it,
// an address two rows write (a wide value's registers included), a cell under no column.
// Throws BadInput for text that is no such file at all: empty, larger than
// TABLE_CSV_MAX_BYTES. A header alone gives no values.
std::vector<TableValues> read_table_csv(maps::Table table, std::string_view text);

// How the registers from `address` on are read, as a map's point says.
struct KnownFormat {
  std::int64_t address = 0;
  std::string format = "u16";  // a format of decode.hpp
  std::string order = "ABCD";
};

// `values` (the table from address 0; anything past address 65535 left out) as the canonical
// file: a header "address,value", then ",format" when a row needs one and ",order" when a row
// needs one; a row per address in order, CR LF line ends, no byte-order mark. Bits are 0 or 1,
// registers u16, except where `formats` gives a known format: there one row holds the value of
// all its registers, its format and, when not ABCD, its order; empty cells stand for u16 and
// ABCD. A known format that is none of decode.hpp's, whose order is none of the four, that
// reaches past the table or onto an earlier one's registers, or whose value's text would not
// read back to the same registers (a NaN with a payload, ascii of an unprintable byte), is
// passed over and its registers written as u16. Formats are passed over for bits tables.
// read_table_csv of the text gives back `values` (bits as 0 or 1, registers as their low 16
// bits), and writing what it gives with the same formats gives the same bytes.
std::string write_table_csv(maps::Table table, std::span<const int> values, std::span<const KnownFormat> formats = {});

// The formats `map` gives the registers of `table`: one per point there, in the map's order.
std::vector<KnownFormat> known_formats(const maps::DeviceMap& map, maps::Table table);

}  // namespace tolvane::plant
