#pragma once

// A register map as a CSV file: one row per point under a header row naming the columns in
// any order. Read with libcsv (RFC 4180: quoted fields, doubled quotes, line breaks inside
// quotes), UTF-8 with or without a byte-order mark, the separator found from the header row
// (a semicolon when the header holds more semicolons than commas outside quotes, as
// spreadsheets in many locales write, else a comma).
//
// Columns (names in any case; only `name`, `address` and, except in register notation,
// `table` are required):
//   name, table, address, format, order, scale, decimals, unit, description, access, low, high,
//   enum, bits, initial, notation
// An unknown column is a fault of the header row. Empty cells take the defaults of Point.
//
// Address notation, chosen by the import (Notation) or per row by a `notation` cell:
//   0-based   the protocol address as it goes on the wire: 0 to 65535;
//   1-based   the register or coil number counted from 1: 1 to 65536;
//   register  a leading table digit (4 holding, 3 inputs, 1 discrete, 0 coils) and the 1-based
//             number: 40001 (five digits, numbers 1 to 9999) or 400001 (six digits, 1 to 65536).
//             A coil's leading zeros are often lost in spreadsheets, so an address of fewer
//             than five characters in a row whose table is coils is taken as 0xxxx. When the
//             table cell is empty, the digit gives the table; when both are there they must
//             agree.
//
// Reading is all or nothing: a file with faults gives no map. Pure functions; any thread.

#include <string>
#include <string_view>

#include "maps/point.hpp"

namespace tolvane::maps {

enum class Notation { zero_based, one_based, register_number };

// "0-based", "1-based", "register".
std::optional<Notation> notation_from(std::string_view name);

// The most text one import reads: 10 000 points at 200 characters each, with room to spare.
inline constexpr std::size_t CSV_MAX_BYTES = 8 * 1024 * 1024;

// The map named `name` that `text` describes. Throws MapFaults with every fault found (up to
// MAX_FAULTS), each with its 1-based line in the file (the line a row starts on, counting the
// line breaks inside quoted cells) and its column: "Line 14, format: 'float' is not one of u16,
// s16, ..."; "Line 20: 'pv' is already defined on line 3."; "Line 31: holding 100-101 overlaps
// 'setpoint' (holding 101)."; a quote out of place or a quoted cell left open is the one fault
// of the line its row starts on, since nothing after it can be read. Throws BadInput for text
// that is not CSV at all (not UTF-8, longer than CSV_MAX_BYTES, no header row).
DeviceMap read_map_csv(const std::string& name, std::string_view text, Notation notation = Notation::zero_based);

// The canonical CSV of `map`: a header row with every column but `notation` in the order of the
// list above, comma separated, CR LF line ends, no byte-order mark, addresses 0-based, numbers
// in their shortest text that reads back to the same double. read_map_csv of this text gives
// the same map, and writing that again gives the same bytes.
std::string write_map_csv(const DeviceMap& map);

}  // namespace tolvane::maps
