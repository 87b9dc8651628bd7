#pragma once

// What the map's two readers (CSV rows, JSON points) and check_map share: where a point came
// from, so that every fault names that line or place; how a text cell becomes a point's
// member; the ranges raw values of each format hold; and the faults of a whole map in the
// order of its points. Internal to modbus/maps. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maps/point.hpp"

namespace tolvane::maps::detail {

// Where a point was read from: a row of a file ("Line 14, format: ...") or a place in a list
// ("Point 3, format: ...", `line` 0).
struct Origin {
  std::int64_t line = 0;     // the line the row starts on, 1-based; 0 for a list
  std::size_t position = 0;  // the point's place in its list, counted from 1
  std::vector<Fault> read;   // what its reader could not read; those columns are not judged again
  // Columns left unread because of a fault in another one (an address whose notation is not
  // known): not judged either. A point whose table, address or format is unread or faulty takes
  // no part in the search for overlaps, and without a table its format is judged only by name.
  std::vector<std::string> unread;
};

// "Line 14, format: ", "Line 14: " (no column), "Point 3, format: ", "Point 3: ".
std::string fault_prefix(const Origin& origin, std::string_view column);
Fault fault_at(const Origin& origin, std::string_view column, std::string_view sentence);

// Every fault of the map, point by point in their order: a point's read faults, then what is
// wrong with it on its own, then a duplicate name or an overlap, each reported on the later of
// the two points. A map with more than MAX_POINTS points has that as its first fault.
// `origins` has one entry per point.
std::vector<Fault> map_faults(const DeviceMap& map, const std::vector<Origin>& origins);

// The point's member `column` (name, table, format, order, unit, description, access, enum or
// bits) set from `text`: the sentence of a fault when the text cannot be one (a table, access
// or list of names that is not), else nothing. Names of tables, formats, orders and access are
// taken in any case. Texts are kept as they are and judged by map_faults.
std::optional<std::string> set_text_member(Point& point, std::string_view column, std::string_view text);

// An integer in decimal digits with an optional sign and blanks around it.
std::optional<std::int64_t> whole_from(std::string_view text);
// A finite decimal number in C notation ("0.1", "-2e-3"); with `decimal_comma`, a comma
// instead of the point is taken too ("0,1").
std::optional<double> number_from(std::string_view text, bool decimal_comma = false);
// The shortest text that reads back as the same double: 0.1, 1e-05, 230.5.
std::string number_text(double value);

// The raw values a format holds: an integer format's bounds, a float's finite range; "bool"
// 0 to 1; ascii, hex and bin take a number as u16 does. Nothing for a format that is none.
struct RawRange {
  double low = 0;
  double high = 0;
  bool whole = true;  // integers only
  std::string text;   // "0 to 65535"
};
std::optional<RawRange> raw_range(std::string_view format);

// `text` in single quotes for a message, cut after 40 characters: 'float'.
std::string quoted(std::string_view text);
// ASCII letters in lower case; other bytes as they are.
std::string lowered(std::string_view text);
// Characters (not bytes) of UTF-8 text.
std::size_t characters(std::string_view text);

}  // namespace tolvane::maps::detail
