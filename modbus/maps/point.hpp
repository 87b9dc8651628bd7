#pragma once

// A register map: the points of one kind of device, each named once with where it lives
// (table and 0-based protocol address), how its registers read as a value (the formats,
// orders, scale and decimals of decode.hpp), its unit, limits, and the names of its values or
// bits. A map bound to a slave ID on the line is a device; the page, the poller, the recorder,
// the simulator and the frame decoder all speak of its points by name.
//
// Values of these types are plain data: any thread, no locks. A DeviceMap that passed
// check_map holds only valid points with unique names that do not overlap.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tolvane::maps {

// The four Modbus data tables. Coils and discrete inputs hold bits; holding and input
// registers hold 16-bit words.
enum class Table { coils, discrete, holding, inputs };

inline constexpr std::size_t NAME_LENGTH_MAX = 64;          // characters of a point's or a map's name
inline constexpr std::size_t TEXT_LENGTH_MAX = 200;         // characters of a unit, description, names list
inline constexpr std::size_t MAX_POINTS = 20000;     // points in one map
inline constexpr std::size_t MAX_MAPS = 200;         // maps the engine keeps
inline constexpr std::size_t MAX_KEPT_POINTS = 100000;  // points over all the maps kept
inline constexpr std::size_t MAX_NAMED_VALUES = 64;  // entries of an enumeration or bit list

// "coils", "discrete", "holding", "inputs".
std::string_view table_name(Table table);
std::optional<Table> table_from(std::string_view name);
bool holds_bits(Table table);
// The read function of the table: 1, 2, 3 or 4.
int read_function(Table table);

// One named number-to-text pair of an enumeration ("1=auto") or of a bit list ("2=high alarm",
// bit 2 counted from the least significant bit of the value).
using NamedValue = std::pair<std::int64_t, std::string>;

struct Point {
  std::string name;           // letters, digits, '_', '.', '-'; 1 to NAME_LENGTH_MAX characters
  Table table = Table::holding;
  std::int64_t address = 0;   // 0-based protocol address of the first register or bit
  std::string format = "u16"; // a format of decode.hpp for registers; "bool" for bits
  std::string order = "ABCD"; // ABCD, CDAB, BADC or DCBA; meaningful for words over one register
  std::optional<double> scale;           // value = raw x scale; none is 1
  std::optional<std::int64_t> decimals;  // 0 to DECIMALS_MAX
  std::string unit;           // free text, such as "V" or "°C"
  std::string description;
  bool writable = false;      // access "read-write"; else "read"
  std::optional<double> low;  // limits of the scaled value, both included
  std::optional<double> high;
  std::vector<NamedValue> value_names;  // an enumeration: "0=off;1=auto;2=manual"
  std::vector<NamedValue> bit_names;    // bits of a register read as bits: "0=running;1=heating"
  std::optional<double> initial;        // the scaled value the simulator starts with

  // Registers (or bits) the point spans: the format's word count, 1 for a bit.
  int width() const;
  std::int64_t last_address() const { return address + width() - 1; }
};

struct DeviceMap {
  std::string name;  // as a point's name
  std::vector<Point> points;  // in the order given
};

// One fault found in a map's text or JSON: its line (1-based, 0 when not from a file), its
// column's name ("" when the fault is the row's), and the sentence a user reads.
struct Fault {
  std::int64_t line = 0;
  std::string column;
  std::string message;  // "Line 14, format: 'float' is not one of u16, s16, ..."
};

// The most faults one check reports; the rest are counted, not listed.
inline constexpr std::size_t MAX_FAULTS = 50;

// A map refused with every fault found, the first one as its message. `faults` (not empty, in
// the order a user reads them) keeps its first MAX_FAULTS; total() counts them all.
class MapFaults : public std::runtime_error {
 public:
  explicit MapFaults(std::vector<Fault> faults);
  const std::vector<Fault>& faults() const { return faults_; }
  std::size_t total() const { return total_; }

 private:
  std::vector<Fault> faults_;
  std::size_t total_ = 0;
};

// "0=off;1=auto" as pairs; throws BadInput with a sentence naming the first bad entry.
// Empty text gives an empty list.
std::vector<NamedValue> parse_named_values(std::string_view text);
// The pairs as the text parse_named_values reads: "0=off;1=auto".
std::string named_values_text(const std::vector<NamedValue>& values);

// A name as a point or a map may carry it.
bool valid_name(std::string_view name);

// Checks every point on its own and then the map as a whole (unique names, no two points on
// one register or bit of a table). Throws MapFaults listing what is wrong; `lines`, when given,
// holds the source line of each point for the messages.
void check_map(const DeviceMap& map, const std::vector<std::int64_t>* lines = nullptr);

// The map as the routes send it: {"name", "points": [{"name", "table", "address", "format",
// "order", "scale", "decimals", "unit", "description", "access", "low", "high", "enum",
// "bits", "initial"}]} with optional members left out when absent or empty.
Json map_json(const DeviceMap& map);
Json point_json(const Point& point);
// Reads what map_json writes ({"points": [...]}; members that are null count as absent);
// `name` is the map's name from the route. Throws MapFaults on any fault of the points, each
// with line 0 and the point's position counted from 1 in its message ("Point 3, format: ...";
// an unknown member is a fault too), and BadInput when the shape is wrong (no list of points, a
// point that is not an object).
DeviceMap map_from_json(const std::string& name, const Json& data);
// One point as map_from_json reads it and checks it on its own, its faults told as those of
// the point at `position`.
Point point_from_json(const Json& data, std::size_t position = 1);

}  // namespace tolvane::maps
