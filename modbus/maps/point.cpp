/*
 * Reads, judges and writes the points of register maps. JSON points come in through
 * read_json_point, which records type and member faults on each point's Origin. detail::map_faults
 * then runs check_point on every point through a Sink that skips columns already faulted, adds
 * duplicate-name and overlap faults across the map, and returns all the faults in point order.
 * check_map, map_from_json and point_from_json throw MapFaults when there is any fault. point_json
 * writes members in the same order as MEMBERS, and its "enum" and "bits" text parses back through
 * parse_named_values.
 */
#include "maps/point.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "decode.hpp"
#include "maps/map_check.hpp"
#include "maps/point_value.hpp"
#include "protocol/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tolvane::maps {

namespace {

// Indexed by the Table value: table_name and table_from rely on this order matching the enum.
constexpr std::array<std::string_view, 4> TABLES{"coils", "discrete", "holding", "inputs"};
// set_text_member upper-cases the text before matching against these; check_point rejects anything
// left unmatched.
constexpr std::array<std::string_view, 4> ORDERS{"ABCD", "CDAB", "BADC", "DCBA"};
// Text for messages only; it must name the same tables as TABLES.
constexpr std::string_view TABLE_LIST = "coils, discrete, holding, inputs";
constexpr std::string_view FORMAT_LIST = "u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64";
constexpr std::string_view NAME_RULE = "1 to 64 letters, digits, '_', '.' or '-'";

// The members of a point in JSON, in the order replies write them.
constexpr std::array<std::string_view, 15> MEMBERS{"name",  "table",    "address", "format",      "order",
                                                   "scale", "decimals", "unit",    "description", "access",
                                                   "low",   "high",     "enum",    "bits",        "initial"};
constexpr std::string_view MEMBER_LIST =
    "name, table, address, format, order, scale, decimals, unit, description, access, low, high, enum, bits, initial";

// Changes ASCII letters only, like lowered, so the process locale has no effect.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Registers of a register format, 0 for a text that is none.
int format_words(std::string_view format) {
  // Looks the format up in WORDS; a format not listed there gives 0.
  for (const auto& [name, words] : WORDS) {
    if (name == format) return words;
  }
  return 0;
}

bool is_float(std::string_view format) { return format == "f32" || format == "f64"; }

// For example, a two-register point at 100 in holding gives "holding 100-101", and a one-register
// point gives just "holding 100".
std::string range_text(const Point& point) {
  std::string text = std::string(table_name(point.table)) + " " + std::to_string(point.address);
  if (point.width() > 1) text += "-" + std::to_string(point.last_address());
  return text;
}

// Points read from a file with lines are cited by line; others by their position, counted from 1.
std::string where_defined(const detail::Origin& origin) {
  return origin.line > 0 ? "on line " + std::to_string(origin.line) : "as point " + std::to_string(origin.position);
}

// The faults of one point, each once: a column its reader already faulted is not judged again.
class Sink {
 public:
  // The reader's faults are copied first, so they come ahead of the checks' faults in the point's
  // list.
  Sink(const detail::Origin& origin, std::vector<Fault>& out) : origin_(origin), out_(out) {
    out_.insert(out_.end(), origin.read.begin(), origin.read.end());
  }

  // Columns the reader could not read at all (origin.unread) count as already faulted too.
  bool read_fault(std::string_view column) const {
    return std::any_of(origin_.read.begin(), origin_.read.end(), [&](const Fault& f) { return f.column == column; }) ||
           std::find(origin_.unread.begin(), origin_.unread.end(), column) != origin_.unread.end();
  }

  // Adds the fault unless its column had one from its reader already.
  void add(std::string_view column, const std::string& sentence) {
    if (!read_fault(column)) out_.push_back(detail::fault_at(origin_, column, sentence));
  }

 private:
  // References only: each Sink must not outlive the Origin and list it was made with, as in
  // map_faults' loop.
  const detail::Origin& origin_;
  std::vector<Fault>& out_;
};

// Returns whether the format can be used to work out the point's width and address span.
bool check_format(const Point& point, Sink& sink) {
  // With the table unknown, only whether the text names any format is judged. For example, "u32"
  // raises no fault here but still returns false, so the point is not placed.
  if (sink.read_fault("table")) {
    if (point.format == "bool" || format_words(point.format) > 0) return false;
    sink.add("format", detail::quoted(point.format) + " is not one of " + std::string(FORMAT_LIST) + ", nor bool.");
    return false;
  }
  // Coils and discrete inputs take only bool; for example, a coil given u16 is faulted.
  if (holds_bits(point.table)) {
    if (point.format == "bool") return true;
    const std::string_view what = point.table == Table::coils ? "a coil" : "a discrete input";
    sink.add("format", detail::quoted(point.format) + " is not a format of " + std::string(table_name(point.table)) +
                           ": " + std::string(what) + " is one bit, read as bool.");
    return false;
  }
  if (format_words(point.format) > 0) return true;
  sink.add("format", detail::quoted(point.format) + " is not one of " + std::string(FORMAT_LIST) + ".");
  return false;
}

// A missing value passes; only NaN or an infinity is faulted, which covers points that reach
// check_map without the JSON reader.
bool check_finite(const std::optional<double>& value, std::string_view column, Sink& sink) {
  if (!value || std::isfinite(*value)) return true;
  sink.add(column, "the " + std::string(column) + " must be a finite number.");
  return false;
}

// Counts UTF-8 characters rather than bytes, through detail::characters.
void check_text(const std::string& text, std::string_view column, Sink& sink) {
  const std::size_t count = detail::characters(text);
  if (count > TEXT_LENGTH_MAX) {
    sink.add(column,
             std::to_string(count) + " characters are too many: at most " + std::to_string(TEXT_LENGTH_MAX) + ".");
  }
}

// A list of names must come back unchanged from its own text, or an export would change it.
bool check_names(const std::vector<NamedValue>& names, std::string_view column, Sink& sink) {
  // The count limit is checked before the round trip below, which would reject the same list.
  if (names.size() > MAX_NAMED_VALUES) {
    sink.add(column,
             std::to_string(names.size()) + " names are too many: at most " + std::to_string(MAX_NAMED_VALUES) + ".");
    return false;
  }
  // For example, a name " auto" with a leading blank comes back as "auto" after parsing, so the
  // lists differ and the point is faulted.
  const std::string text = named_values_text(names);
  try {
    if (parse_named_values(text) != names) {
      sink.add(column, "a name has blanks at either end or a ';' in it, which separates the names.");
      return false;
    }
  } catch (const BadInput& e) {
    // For example, a name "a;b" splits on export into "…=a" and "b", and "b" has no '=', so the
    // parse throws.
    sink.add(column, e.what());
    return false;
  }
  // The length limit applies to the joined text, as it would be exported.
  check_text(text, column, sink);
  return true;
}

void check_value_names(const Point& point, Sink& sink) {
  if (!check_names(point.value_names, "enum", sink)) return;
  if (point.format == "ascii") {
    sink.add("enum", "ascii text has no numbered values to name.");
    return;
  }
  // The dereference relies on check_format having accepted the format, since raw_range returns
  // nothing for a format it does not know.
  const auto range = detail::raw_range(point.format);
  for (const auto& [number, name] : point.value_names) {
    // Compared as doubles: for example, 70000 named on a u16 exceeds 65535 and is faulted. Only
    // the first number out of range is reported.
    const auto value = static_cast<double>(number);
    if (value < range->low || value > range->high) {
      sink.add("enum", std::to_string(number) + " does not fit the format " + point.format + " (" + range->text + ").");
      return;
    }
  }
}

void check_bit_names(const Point& point, Sink& sink) {
  if (!check_names(point.bit_names, "bits", sink)) return;
  if (point.format == "bool") {
    sink.add("bits", "a bit has no bits of its own to name.");
    return;
  }
  if (is_float(point.format) || point.format == "ascii") {
    sink.add("bits", "the format " + point.format +
                         " has no bits to name; bit names go with u16, s16, hex, bin, u32, s32, u64 or s64.");
    return;
  }
  // Sixteen bits per register: a two-register format allows bits 0 to 31.
  const std::int64_t bits = point.width() * 16;
  for (const auto& [bit, name] : point.bit_names) {
    if (bit < 0 || bit >= bits) {
      sink.add("bits", "bit " + std::to_string(bit) + " is outside 0 to " + std::to_string(bits - 1) +
                           " of the format " + point.format + ".");
      return;
    }
  }
}

// Judges the point on its own; true when its table, address and format are sound, so that it
// can take part in the search for overlaps.
bool check_point(const Point& point, Sink& sink) {
  if (point.name.empty()) {
    sink.add("name", "a point needs a name.");
  } else if (!valid_name(point.name)) {
    sink.add("name", detail::quoted(point.name) + " is not a name: use " + std::string(NAME_RULE) + ".");
  }

  // A point whose table, address or format is faulted is left out of the overlap search, so one
  // bad column causes no false overlaps.
  bool placed = !sink.read_fault("table") && !sink.read_fault("address") && !sink.read_fault("format");
  // check_format still runs when placed is already false, so that a bad format is reported.
  const bool format_ok = check_format(point, sink);
  if (point.address < 0 || point.address > 65535) {
    sink.add("address", std::to_string(point.address) + " is outside 0 to 65535.");
    placed = false;
  } else if (format_ok && point.last_address() > 65535) {
    sink.add("address", "a " + point.format + " at " + std::to_string(point.address) + " would end at " +
                            std::to_string(point.last_address()) + ", past the last address 65535.");
    placed = false;
  }
  placed = placed && format_ok;

  if (std::find(ORDERS.begin(), ORDERS.end(), point.order) == ORDERS.end()) {
    sink.add("order", detail::quoted(point.order) + " is not one of ABCD, CDAB, BADC, DCBA.");
  }
  bool scale_ok = check_finite(point.scale, "scale", sink);
  // A zero scale also sets scale_ok to false, so the initial value below is not tried with it.
  if (scale_ok && point.scale && *point.scale == 0.0) {
    sink.add("scale", "a scale of 0 would make every value 0.");
    scale_ok = false;
  }
  if (point.decimals && (*point.decimals < 0 || *point.decimals > DECIMALS_MAX)) {
    sink.add("decimals", std::to_string(*point.decimals) + " is outside 0 to " + std::to_string(DECIMALS_MAX) + ".");
  }
  check_text(point.unit, "unit", sink);
  check_text(point.description, "description", sink);
  // Checked only when the table is known, because a faulted table would give a misleading message.
  if (point.writable && !sink.read_fault("table") && (point.table == Table::discrete || point.table == Table::inputs)) {
    sink.add("access", std::string(point.table == Table::discrete ? "discrete inputs" : "input registers") +
                           " are read only: use read.");
  }

  // The limits are compared only when both are finite; for example, low 10 with high 5 is faulted
  // on "high".
  const bool limits_ok = check_finite(point.low, "low", sink) && check_finite(point.high, "high", sink);
  if (limits_ok && point.low && point.high && *point.low > *point.high) {
    sink.add("high",
             detail::number_text(*point.high) + " is below the low limit " + detail::number_text(*point.low) + ".");
  }
  // Enum and bit names are judged only with a usable format, since their allowed ranges depend on
  // it.
  if (format_ok && !point.value_names.empty()) check_value_names(point, sink);
  if (format_ok && !point.bit_names.empty()) check_bit_names(point, sink);

  // The initial value is tried by encoding it as a write would, only once the format and scale
  // pass; a BadInput from encoding becomes the fault.
  if (check_finite(point.initial, "initial", sink) && point.initial && format_ok && scale_ok) {
    try {
      encode_point(point, Json(*point.initial));
    } catch (const BadInput& e) {
      sink.add("initial", e.what());
    }
  }
  // The result says only whether the point can be placed, not whether it had no faults.
  return placed;
}

void add_duplicate_names(const DeviceMap& map, const std::vector<detail::Origin>& origins,
                         std::vector<std::vector<Fault>>& faults) {
  // Keys view names inside map.points, which stay unchanged during the loop. The first point with
  // a name keeps it, and each later one is faulted, citing the first.
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(map.points.size());
  for (std::size_t i = 0; i < map.points.size(); ++i) {
    const std::string& name = map.points[i].name;
    // An unnamed point already has its own fault from check_point and is not counted as a
    // duplicate.
    if (name.empty()) continue;
    const auto [seen, inserted] = first.emplace(name, i);
    if (inserted) continue;
    // Added directly rather than through a Sink, so it appears even when the name column has other
    // faults.
    faults[i].push_back(Fault{origins[i].line, "name",
                              detail::fault_prefix(origins[i], "") + detail::quoted(name) + " is already defined " +
                                  where_defined(origins[seen->second]) + "."});
  }
}

// One sort by table and address, then one sweep: a point overlaps another when it starts at
// or before the furthest last address reached so far in its table.
void add_overlaps(const DeviceMap& map, const std::vector<detail::Origin>& origins, const std::vector<char>& placed,
                  std::vector<std::vector<Fault>>& faults) {
  const auto& points = map.points;
  // Only placed points take part, since an unplaced point's span cannot be trusted.
  std::vector<std::size_t> order;
  order.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (placed[i]) order.push_back(i);
  }
  // The index tiebreak keeps the order fixed among points at the same address, with the
  // earlier-defined point first.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Point& p = points[a];
    const Point& q = points[b];
    if (p.table != q.table) return p.table < q.table;
    if (p.address != q.address) return p.address < q.address;
    return a < b;
  });
  // reach holds the index of the point that reaches furthest so far in the current table; a new
  // table resets it.
  std::optional<std::size_t> reach;
  for (std::size_t i : order) {
    const Point& point = points[i];
    const bool same_table = reach && points[*reach].table == point.table;
    if (same_table && point.address <= points[*reach].last_address()) {
      // The fault goes to the later-defined point of the pair and names the earlier one. For
      // example, A at holding 10-11 and B at holding 11 give B the fault.
      const std::size_t later = std::max(i, *reach);
      const std::size_t other = std::min(i, *reach);
      faults[later].push_back(Fault{origins[later].line, "address",
                                    detail::fault_prefix(origins[later], "") + range_text(points[later]) +
                                        " overlaps " + detail::quoted(points[other].name) + " (" +
                                        range_text(points[other]) + ")."});
    }
    // reach moves only when a point extends further. For example, with A at 10-13, B at 11 and C
    // at 12, B and C are each faulted against A, not against each other.
    if (!same_table || point.last_address() > points[*reach].last_address()) reach = i;
  }
}

// A non-string value is shown as its JSON text; for example, true appears as 'true'.
std::string shown(const Json& value) {
  if (value.is_string()) return detail::quoted(value.get_ref<const std::string&>());
  return detail::quoted(dump_json(value));
}

// Strings are parsed as whole numbers, and floats are accepted only with no fraction: 5.0 gives 5,
// while 5.5 gives nothing.
std::optional<std::int64_t> json_whole(const Json& value) {
  if (value.is_number_integer() || value.is_string()) {
    return value.is_string() ? detail::whole_from(value.get_ref<const std::string&>()) : whole_number(value);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number) return whole_number(value);
  }
  return std::nullopt;
}

// Numbers in strings go through number_from, which trims the text and accepts a leading '+'.
std::optional<double> json_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return detail::number_from(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Throws only when the item is not an object; every other fault is recorded in origin.read, so all
// of a map's faults can be reported together.
Point read_json_point(const Json& data, detail::Origin& origin) {
  if (!data.is_object()) {
    throw BadInput("Point " + std::to_string(origin.position) +
                   " is not an object: a point is {\"name\": ..., \"table\": ..., \"address\": ...}.");
  }
  const auto fault = [&origin](std::string_view column, const std::string& sentence) {
    origin.read.push_back(detail::fault_at(origin, column, sentence));
  };
  // Unknown members are recorded with an empty column, so they block no column's later checks.
  for (const auto& item : data.items()) {
    if (std::find(MEMBERS.begin(), MEMBERS.end(), item.key()) == MEMBERS.end()) {
      fault("", detail::quoted(item.key()) + " is not a member of a point; the members are " +
                    std::string(MEMBER_LIST) + ".");
    }
  }
  // A null member counts as absent, so "scale": null is the same as leaving scale out.
  const auto member = [&data](std::string_view key) -> const Json* {
    const auto found = data.find(std::string(key));
    return found == data.end() || found->is_null() ? nullptr : &*found;
  };

  Point point;
  // Text members are handed to set_text_member, which normalises the table, format, order and
  // access, and parses the named-value lists.
  for (std::string_view key : {"name", "table", "format", "order", "unit", "description", "access", "enum", "bits"}) {
    const Json* value = member(key);
    if (!value) continue;
    if (!value->is_string()) {
      fault(key, shown(*value) + " is not text.");
    } else if (auto sentence = detail::set_text_member(point, key, value->get_ref<const std::string&>())) {
      fault(key, *sentence);
    }
  }
  // A missing table is faulted, and point.table keeps its default, which then decides the default
  // format below.
  if (!member("table")) fault("table", "a point needs a table: coils, discrete, holding or inputs.");
  // A missing format defaults to bool for coils and discrete inputs, and to u16 for registers.
  if (!member("format")) point.format = holds_bits(point.table) ? "bool" : "u16";

  if (const Json* value = member("address")) {
    if (auto address = json_whole(*value)) {
      point.address = *address;
    } else {
      fault("address", shown(*value) + " is not a whole number.");
    }
  } else {
    fault("address", "a point needs an address, 0 to 65535.");
  }
  if (const Json* value = member("decimals")) {
    if (auto decimals = json_whole(*value)) {
      point.decimals = *decimals;
    } else {
      fault("decimals", shown(*value) + " is not a whole number.");
    }
  }
  // Pointers into the point let one loop fill all four optional numbers.
  const std::array<std::pair<std::string_view, std::optional<double>*>, 4> numbers{
      {{"scale", &point.scale}, {"low", &point.low}, {"high", &point.high}, {"initial", &point.initial}}};
  for (const auto& [key, target] : numbers) {
    const Json* value = member(key);
    if (!value) continue;
    if (auto number = json_number(*value)) {
      *target = *number;
    } else {
      fault(key, shown(*value) + " is not a number.");
    }
  }
  return point;
}

// Becomes what() of MapFaults; the fixed text is used only for an empty list.
std::string first_message(const std::vector<Fault>& faults) {
  return faults.empty() ? std::string("The map has faults.") : faults.front().message;
}

}  // namespace

// Indexes TABLES by the enum value, so the value must lie within the four tables.
std::string_view table_name(Table table) { return TABLES[static_cast<std::size_t>(table)]; }

std::optional<Table> table_from(std::string_view name) {
  for (std::size_t i = 0; i < TABLES.size(); ++i) {
    if (TABLES[i] == name) return static_cast<Table>(i);
  }
  return std::nullopt;
}

bool holds_bits(Table table) { return table == Table::coils || table == Table::discrete; }

// The Modbus read function codes: 1 coils, 2 discrete inputs, 3 holding registers, 4 input
// registers.
int read_function(Table table) {
  switch (table) {
    case Table::coils: return 1;
    case Table::discrete: return 2;
    case Table::holding: return 3;
    case Table::inputs: return 4;
  }
  // Reached only by a value outside the enum, which is read as holding registers.
  return 3;
}

// An unknown register format counts as one register, so width is never 0.
int Point::width() const {
  if (holds_bits(table)) return 1;
  const int words = format_words(format);
  return words > 0 ? words : 1;
}

// total_ keeps the full count before the list is cut to MAX_FAULTS; the message is the first
// fault.
MapFaults::MapFaults(std::vector<Fault> faults)
    : std::runtime_error(first_message(faults)), faults_(std::move(faults)), total_(faults_.size()) {
  if (faults_.size() > MAX_FAULTS) faults_.resize(MAX_FAULTS);
}

// Splits on ';', trims each entry and drops empty ones: "1=auto; 2=manual;" gives two pairs, and
// empty text gives none.
std::vector<NamedValue> parse_named_values(std::string_view text) {
  std::vector<std::string_view> entries;
  // Testing start <= size makes the text after the last ';' get examined as well.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string_view entry = trimmed(text.substr(start, end - start));
    if (!entry.empty()) entries.push_back(entry);
    start = end + 1;
  }
  // The count limit is checked before any entry is parsed.
  if (entries.size() > MAX_NAMED_VALUES) {
    throw BadInput(std::to_string(entries.size()) + " names are too many: at most " + std::to_string(MAX_NAMED_VALUES) +
                   ".");
  }
  std::vector<NamedValue> values;
  for (std::string_view entry : entries) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      throw BadInput(detail::quoted(entry) + " is not a number and its name, such as 1=auto.");
    }
    const auto number = detail::whole_from(entry.substr(0, equals));
    if (!number) throw BadInput(detail::quoted(entry) + " does not start with a whole number, as 1=auto does.");
    const std::string name(trimmed(entry.substr(equals + 1)));
    if (name.empty()) throw BadInput(detail::quoted(entry) + " gives " + std::to_string(*number) + " no name.");
    // A number or a name used twice throws; the quadratic scan is bounded by MAX_NAMED_VALUES.
    for (const auto& [other_number, other_name] : values) {
      if (other_number == *number) throw BadInput(std::to_string(*number) + " is named twice.");
      if (other_name == name) throw BadInput(detail::quoted(name) + " names two values.");
    }
    values.emplace_back(*number, name);
  }
  return values;
}

// The inverse of parse_named_values, with no blanks: {1,"auto"},{2,"manual"} gives
// "1=auto;2=manual".
std::string named_values_text(const std::vector<NamedValue>& values) {
  std::string text;
  for (const auto& [number, name] : values) {
    if (!text.empty()) text += ';';
    text += std::to_string(number) + "=" + name;
  }
  return text;
}

// Since only ASCII is accepted, the byte limit NAME_LENGTH_MAX is also the character limit.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > NAME_LENGTH_MAX) return false;
  // ASCII only, whatever the process's locale calls a letter.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

void check_map(const DeviceMap& map, const std::vector<std::int64_t>* lines) {
  std::vector<detail::Origin> origins(map.points.size());
  for (std::size_t i = 0; i < origins.size(); ++i) {
    origins[i].position = i + 1;
    // With line numbers given, faults cite lines; points past the end of the list fall back to
    // their position.
    if (lines && i < lines->size()) origins[i].line = (*lines)[i];
  }
  std::vector<Fault> faults = detail::map_faults(map, origins);
  if (!faults.empty()) throw MapFaults(std::move(faults));
}

Json point_json(const Point& point) {
  Json json = Json::object();
  json["name"] = point.name;
  json["table"] = table_name(point.table);
  json["address"] = point.address;
  json["format"] = point.format;
  json["order"] = point.order;
  if (point.scale) json["scale"] = *point.scale;
  if (point.decimals) json["decimals"] = *point.decimals;
  if (!point.unit.empty()) json["unit"] = point.unit;
  if (!point.description.empty()) json["description"] = point.description;
  json["access"] = point.writable ? "read-write" : "read";
  if (point.low) json["low"] = *point.low;
  if (point.high) json["high"] = *point.high;
  if (!point.value_names.empty()) json["enum"] = named_values_text(point.value_names);
  if (!point.bit_names.empty()) json["bits"] = named_values_text(point.bit_names);
  if (point.initial) json["initial"] = *point.initial;
  return json;
}

Json map_json(const DeviceMap& map) {
  Json points = Json::array();
  for (const Point& point : map.points) points.push_back(point_json(point));
  return Json{{"name", map.name}, {"points", std::move(points)}};
}

DeviceMap map_from_json(const std::string& name, const Json& data) {
  // The single test below covers data that is not an object, has no "points", or has "points" that
  // is not an array.
  const auto found = data.is_object() ? data.find("points") : data.end();
  if (!data.is_object() || found == data.end() || !found->is_array()) {
    throw BadInput("No list of points in the request: a map is sent as {\"points\": [<point>...]}.");
  }
  DeviceMap map{name, {}};
  std::vector<detail::Origin> origins(found->size());
  map.points.reserve(found->size());
  for (std::size_t i = 0; i < origins.size(); ++i) {
    origins[i].position = i + 1;
    // The reader's faults are kept in origins[i] until map_faults merges them with the checks'
    // faults.
    map.points.push_back(read_json_point((*found)[i], origins[i]));
  }
  std::vector<Fault> faults = detail::map_faults(map, origins);
  if (!faults.empty()) throw MapFaults(std::move(faults));
  return map;
}

// A lone point is judged in a map of its own, so the map-wide checks find nothing, and any fault
// it has throws MapFaults.
Point point_from_json(const Json& data, std::size_t position) {
  std::vector<detail::Origin> origins(1);
  origins[0].position = position;
  DeviceMap map{"", {read_json_point(data, origins[0])}};
  std::vector<Fault> faults = detail::map_faults(map, origins);
  if (!faults.empty()) throw MapFaults(std::move(faults));
  return map.points.front();
}

namespace detail {

std::string fault_prefix(const Origin& origin, std::string_view column) {
  std::string where =
      origin.line > 0 ? "Line " + std::to_string(origin.line) : "Point " + std::to_string(origin.position);
  return column.empty() ? where + ": " : where + ", " + std::string(column) + ": ";
}

Fault fault_at(const Origin& origin, std::string_view column, std::string_view sentence) {
  return Fault{origin.line, std::string(column), fault_prefix(origin, column) + std::string(sentence)};
}

// Output order: the map-size fault first, then each point's faults in point order. Within a point
// come reader faults, then its own checks, then duplicate and overlap faults.
std::vector<Fault> map_faults(const DeviceMap& map, const std::vector<Origin>& origins) {
  const std::size_t count = map.points.size();
  std::vector<std::vector<Fault>> per_point(count);
  std::vector<char> placed(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    Sink sink(origins[i], per_point[i]);
    placed[i] = check_point(map.points[i], sink) ? 1 : 0;
  }
  add_duplicate_names(map, origins, per_point);
  add_overlaps(map, origins, placed, per_point);

  std::vector<Fault> faults;
  if (count > MAX_POINTS) {
    faults.push_back(Fault{
        0, "",
        "The map has " + std::to_string(count) + " points; at most " + std::to_string(MAX_POINTS) + " are allowed."});
  }
  for (auto& point_faults : per_point) {
    std::move(point_faults.begin(), point_faults.end(), std::back_inserter(faults));
  }
  return faults;
}

// Returns a message on a fault, or nothing when the text was taken.
std::optional<std::string> set_text_member(Point& point, std::string_view column, std::string_view text) {
  if (column == "name") {
    point.name = text;
  } else if (column == "table") {
    const auto table = table_from(lowered(trimmed(text)));
    if (!table) return quoted(text) + " is not one of " + std::string(TABLE_LIST) + ".";
    point.table = *table;
  } else if (column == "format") {
    const std::string name = lowered(trimmed(text));
    // An unknown format is kept exactly as given, so check_point can quote it: " F32 " becomes
    // "f32", but "float" stays "float" and is faulted there.
    point.format = format_words(name) > 0 || name == "bool" ? name : std::string(text);
  } else if (column == "order") {
    const std::string name = upper(trimmed(text));
    // The same holds for the order: " cdab " becomes "CDAB", and anything else is kept as given.
    point.order = std::find(ORDERS.begin(), ORDERS.end(), name) != ORDERS.end() ? name : std::string(text);
  } else if (column == "unit") {
    point.unit = text;
  } else if (column == "description") {
    point.description = text;
  } else if (column == "access") {
    const std::string access = lowered(trimmed(text));
    if (access != "read" && access != "read-write") return quoted(text) + " is not one of read, read-write.";
    point.writable = access == "read-write";
  } else if (column == "enum" || column == "bits") {
    // Parsing fills the value names for "enum" and the bit names for "bits"; a parse error becomes
    // this column's message.
    try {
      (column == "enum" ? point.value_names : point.bit_names) = parse_named_values(text);
    } catch (const BadInput& e) {
      return std::string(e.what());
    }
  } else {
    return quoted(column) + " is not a member of a point.";
  }
  return std::nullopt;
}

std::optional<std::int64_t> whole_from(std::string_view text) { return whole_number_text(text); }

// A comma becomes the decimal point only when the text has no '.': "3,5" gives 3.5, while
// "1,000.5" is left as is and fails.
std::optional<double> number_from(std::string_view text, bool decimal_comma) {
  text = trimmed(text);
  std::string copy;
  if (decimal_comma && text.find(',') != std::string_view::npos && text.find('.') == std::string_view::npos) {
    copy = text;
    std::replace(copy.begin(), copy.end(), ',', '.');
    text = copy;
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // After one '+' has been dropped, a second is rejected, so "++1" gives nothing.
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, out-of-range results such as "1e400", and "inf" or "nan" all give
  // nothing.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// to_chars without a precision writes the shortest text that reads back as the same double; the
// result is empty if it fails.
std::string number_text(double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// Each result gives the lowest and highest raw value of the format, a flag that is true for the
// integer formats and false for the floats, and the range as text for messages.
std::optional<RawRange> raw_range(std::string_view format) {
  constexpr double FLOAT_MAX = std::numeric_limits<float>::max();
  constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();
  if (format == "bool") return RawRange{0, 1, true, "0 to 1"};
  if (format == "u16" || format == "hex" || format == "bin" || format == "ascii")
    return RawRange{0, 65535, true, "0 to 65535"};
  if (format == "s16") return RawRange{-32768, 32767, true, "-32768 to 32767"};
  if (format == "u32") return RawRange{0, 4294967295.0, true, "0 to 4294967295"};
  if (format == "s32") return RawRange{-2147483648.0, 2147483647.0, true, "-2147483648 to 2147483647"};
  if (format == "u64") return RawRange{0, 18446744073709551615.0, true, "0 to 18446744073709551615"};
  if (format == "s64") {
    return RawRange{-9223372036854775808.0, 9223372036854775807.0, true, "-9223372036854775808 to 9223372036854775807"};
  }
  if (format == "f32") return RawRange{-FLOAT_MAX, FLOAT_MAX, false, "-3.4028235e+38 to 3.4028235e+38"};
  if (format == "f64") {
    return RawRange{-DOUBLE_MAX, DOUBLE_MAX, false, "-1.7976931348623157e+308 to 1.7976931348623157e+308"};
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  constexpr std::size_t SHOWN = 40;
  // Texts over 40 characters are cut to their first 40, with "..." inside the quotes.
  if (characters(text) <= SHOWN) return "'" + std::string(text) + "'";
  return "'" + utf8_prefix(text, SHOWN) + "...'";
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // By hand rather than std::tolower, which follows the process's locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx); for example, the two bytes of "é"
// count as one character.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace detail

}  // namespace tolvane::maps
