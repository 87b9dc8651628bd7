// Targets, values and expectations of a plan's steps (plan_reading.hpp).

#include <algorithm>
#include <cmath>

#include "decode.hpp"
#include "maps/point_value.hpp"
#include "plan/plan_reading.hpp"
#include "protocol/errors.hpp"
#include "protocol/request.hpp"
#include "util/text.hpp"

namespace tolvane::plan::reading {

namespace {

// The table names a target's 'table' may take, in the order shown in fault messages.
const std::vector<std::string> TABLE_NAMES = {"holding", "inputs", "coils", "discrete"};
// The word orders accepted for 'order'. They are compared after upper-casing, so "cdab" is
// accepted too.
const std::vector<std::string> ORDERS = {"ABCD", "CDAB", "BADC", "DCBA"};
// The keys that compare a read's values; a write's 'expect' refuses them, and 'exception' or
// 'noReply' cannot go with them.
const std::vector<std::string> VALUE_KEYS = {"equals", "between", "within", "bits"};
const std::vector<std::string> READ_EXPECT_KEYS = {"equals", "between", "within", "bits",
                                                   "exception", "noReply", "maxMs"};
const std::vector<std::string> WRITE_EXPECT_KEYS = {"exception", "noReply", "maxMs"};
// Passed to reading.fields as the allowed keys, so unknown keys in a poll's 'expect' are reported
// there.
const std::vector<std::string> POLL_EXPECT_KEYS = {"failed", "timeouts", "crcErrors", "exceptions",
                                                   "p50Ms",  "p95Ms",    "maxMs",     "between"};

std::vector<std::string> format_names() {
  std::vector<std::string> names;
  for (const auto& [name, words] : WORDS) names.emplace_back(name);
  return names;
}

// Gives the number of 16-bit registers that one value of a format spans. An unknown or empty
// format counts as one register.
int format_width(std::string_view format) {
  for (const auto& [name, words] : WORDS) {
    if (name == format) return words;
  }
  return 1;
}

// " - did you mean 'x'?" when something is close, else "".
std::string suggestion(std::string_view typed, const std::vector<std::string>& known) {
  // Gives "" when closest finds nothing, so callers can always append the result to a message.
  const std::string near = closest(typed, known);
  return near.empty() ? "" : " - did you mean '" + near + "'?";
}

// The point a table target stands for, so values are encoded by the same rules as a map's.
maps::Point point_of(const Target& target) {
  // A map point keeps its names and other fields, but takes format, order and scale from the
  // target, which resolve_point already filled from the point unless the step set them itself.
  if (target.resolved) {
    maps::Point point = *target.resolved;
    point.format = target.format;
    point.order = target.order.empty() ? "ABCD" : target.order;
    point.scale = target.scale;
    return point;
  }
  maps::Point point;
  point.name = target_text(target);
  point.table = target.table.value_or(maps::Table::holding);
  point.address = target.address;
  // Coils and discrete inputs are always encoded as "bool", whatever format the step left in the
  // target.
  point.format = maps::holds_bits(point.table) ? "bool" : target.format;
  point.order = target.order.empty() ? "ABCD" : target.order;
  point.scale = target.scale;
  return point;
}

struct Choice {
  std::optional<std::string> text;
  bool given = false;
};

// A text key that must be one of `names`; nothing (and a fault) when it is not.
std::optional<std::string> one_of_names(Reading& reading, const Field& field, const std::vector<std::string>& names,
                                        bool upper = false) {
  // The fault quotes the text as typed, but the match uses the trimmed and maybe upper-cased key,
  // so " holding " matches "holding".
  const std::string what = "'" + field.key + "'";
  auto value = reading.text(field.value, field.where, what, "one of " + one_of(names));
  if (!value) return std::nullopt;
  std::string key = std::string(trimmed(*value));
  if (upper) std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  if (std::find(names.begin(), names.end(), key) != names.end()) return key;
  reading.fault(where_of(field.value, field.where),
                what + " must be " + one_of(names) + ", not " + quoted_input(*value) + suggestion(*value, names));
  return std::nullopt;
}

// Finds the point a target names and fills the target from it.
bool resolve_point(Reading& reading, Target& target, const Fields& fields, bool format_given, bool order_given,
                   bool count_given) {
  const Field& point_field = *fields.find("point");
  std::shared_ptr<const maps::DeviceMap> map;
  // A 'map' key picks the map by name. Without one, the map tied to the target's slave is used.
  if (!target.map.empty()) {
    map = reading.map_named(target.map);
    if (!map) {
      const Field& map_field = *fields.find("map");
      std::vector<std::string> names;
      for (const NamedMap& named : reading.plan_maps()) names.push_back(named.map->name);
      reading.fault(where_of(map_field.value, map_field.where),
                    "there is no map named " + quoted_input(target.map) + suggestion(target.map, names));
      return false;
    }
  } else {
    map = reading.map_of_slave(target.slave);
    if (!map) {
      reading.fault(where_of(point_field.value, point_field.where),
                    "slave " + std::to_string(target.slave) + " has no map - add one under 'maps' or use table and address");
      return false;
    }
  }
  const auto found = std::find_if(map->points.begin(), map->points.end(),
                                  [&](const maps::Point& point) { return point.name == target.point; });
  if (found == map->points.end()) {
    std::vector<std::string> names;
    for (const maps::Point& point : map->points) names.push_back(point.name);
    reading.fault(where_of(point_field.value, point_field.where),
                  quoted_input(target.point) + " is not a point of " + quoted_input(map->name) +
                      suggestion(target.point, names));
    return false;
  }
  // Table and address always come from the point. Format, order and count come from it only when
  // the step did not set them, and scale only when none was set.
  target.resolved = *found;
  target.map = map->name;
  target.table = found->table;
  target.address = found->address;
  if (!format_given) target.format = found->format;
  if (!order_given) target.order = found->order;
  if (!target.scale) target.scale = found->scale;
  // For a point two registers wide, a step without 'count' reads 2 registers, which is one value.
  if (!count_given) target.count = found->width();
  return true;
}

// `between` of a read and of a poll: two numbers, low first.
std::optional<std::pair<double, double>> pair_of(Reading& reading, const Field& field, std::string_view shape,
                                                 bool tolerance) {
  const std::string what = "'" + field.key + "'";
  const Where here = where_of(field.value, field.where);
  // Anything other than a two-item list is refused before either item is read.
  if (!field.value.IsSequence() || field.value.size() != 2) {
    reading.fault(here, what + " must be " + (tolerance ? "a value and a tolerance" : "two numbers, low and high") +
                            ", such as " + std::string(shape) + ", not " + shown(field.value));
    return std::nullopt;
  }
  const auto first = reading.number(field.value[0], here, what);
  const auto second = reading.number(field.value[1], here, tolerance ? "the tolerance of " + what : what);
  if (!first || !second) return std::nullopt;
  // In the tolerance form, [230, 5] means 230 plus or minus 5, so only the second item must be 0
  // or more. In the range form, [253, 207] is refused because its low is above its high.
  if (tolerance && *second < 0) {
    reading.fault(where_of(field.value[1], here), "the tolerance of " + what + " must be 0 or more, not " +
                                                      number_text(*second));
    return std::nullopt;
  }
  if (!tolerance && *first > *second) {
    reading.fault(here, what + " has its low " + number_text(*first) + " above its high " + number_text(*second));
    return std::nullopt;
  }
  return std::pair{*first, *second};
}

std::optional<Json> equals_value(Reading& reading, const YAML::Node& node, Where at, const Target& target) {
  const bool ascii = target.format == "ascii";
  auto value = reading.scalar_json(node, at, "'equals'", ascii);
  if (!value) return std::nullopt;
  // A YAML true or false becomes 1 or 0, which is the value a coil or a bit reads back as.
  if (value->is_boolean()) return Json(value->get<bool>() ? 1 : 0);
  // Numbers, and any value of an ascii target, pass as they stand. Other texts must be a value
  // name of the resolved point.
  if (!value->is_string() || ascii) return value;
  const std::string& name = value->get_ref<const std::string&>();
  std::vector<std::string> names;
  if (target.resolved) {
    for (const auto& [number, known] : target.resolved->value_names) names.push_back(known);
  }
  // A raw table target, or a point without value names, has no names to match, so a text is
  // refused.
  if (names.empty()) {
    reading.fault(where_of(node, at), "'equals' must be a number here, not " + quoted_input(name));
    return std::nullopt;
  }
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    const std::string near = closest(name, names);
    reading.fault(where_of(node, at), quoted_input(name) + " is not a value of " + quoted_input(target.point) +
                                          (near.empty() ? "; it has " + one_of(names) : " - did you mean '" + near + "'?"));
    return std::nullopt;
  }
  return value;
}

std::optional<Json> read_equals(Reading& reading, const Field& field, const Target& target) {
  const Where here = where_of(field.value, field.where);
  const std::int64_t expected = value_count(target);
  if (field.value.IsSequence()) {
    Json list = Json::array();
    bool good = true;
    // Every item is checked before returning, so one pass reports each bad item and not just the
    // first.
    for (const YAML::Node& item : field.value) {
      auto value = equals_value(reading, item, here, target);
      if (value) {
        list.push_back(std::move(*value));
      } else {
        good = false;
      }
    }
    if (!good) return std::nullopt;
    // The list must have exactly value_count items: reading 4 registers of a format two registers
    // wide needs 2 items.
    if (static_cast<std::int64_t>(list.size()) != expected) {
      reading.fault(here, "'equals' lists " + counted(static_cast<long long>(list.size()), "value") + " but " +
                              target_text(target) + " reads " + counted(expected, "value"));
      return std::nullopt;
    }
    return list;
  }
  auto value = equals_value(reading, field.value, field.where, target);
  // A single number for a multi-value read is refused, but a single text is not held to the count.
  if (value && expected > 1 && !value->is_string()) {
    reading.fault(here, "'equals' is one value but " + target_text(target) + " reads " + counted(expected, "value") +
                            " - list them all: [a, b, ...]");
    return std::nullopt;
  }
  return value;
}

std::vector<BitExpectation> read_bits(Reading& reading, const Field& field, const Target& target) {
  std::vector<BitExpectation> out;
  // Coils and discrete inputs hold one bit per address, so 'bits' is refused for them.
  if (target.table && maps::holds_bits(*target.table)) {
    reading.fault(field.where, "'bits' is for registers; " + std::string(maps::table_name(*target.table)) +
                                   " hold one bit each - use 'equals: 1' or 'equals: 0'");
    return out;
  }
  const auto fields = reading.fields(field.value, field.where, "'bits'", "{running: 1, \"3\": 0}");
  if (!fields) return out;
  // The highest bit number: a format two registers wide gives 16 * 2 - 1 = 31.
  const std::int64_t highest = 16LL * format_width(target.format) - 1;
  std::vector<std::string> names;
  if (target.resolved) {
    for (const auto& [bit, name] : target.resolved->bit_names) names.push_back(name);
  }
  for (const auto& [key, bit_field] : fields->by_key) {
    // A key made only of digits is a bit number; any other key must be a bit name of the resolved
    // point.
    const bool number = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
    if (number) {
      // A key of more than 3 digits is refused before stoll runs, so very long digit strings
      // cannot overflow it.
      if (key.size() > 3 || std::stoll(key) > highest) {
        reading.fault(bit_field.where, "bit " + quoted_input(key) + " is past the value's bits: 0 to " +
                                           std::to_string(highest));
        continue;
      }
    } else if (std::find(names.begin(), names.end(), key) == names.end()) {
      reading.fault(bit_field.where, quoted_input(key) + " is not a bit number" +
                                         (names.empty() ? std::string(" - write the bit's number from 0 to ") +
                                                              std::to_string(highest)
                                                        : " nor a bit of " + quoted_input(target.point) +
                                                              suggestion(key, names)));
      continue;
    }
    // A bit whose flag is unreadable is left out; reading.flag is assumed to report the fault
    // itself.
    const auto set = reading.flag(bit_field.value, bit_field.where, "bit " + quoted_input(key));
    if (set) out.push_back(BitExpectation{key, *set});
  }
  return out;
}

}  // namespace

// Counts the values a target reads: one per address for bit tables, and count divided by the
// format's width for registers.
std::int64_t value_count(const Target& target) {
  if (target.table && maps::holds_bits(*target.table)) return target.count;
  const int width = format_width(target.format);
  // Never fewer than 1 value, even when count is smaller than the width.
  return std::max<std::int64_t>(1, target.count / width);
}

std::string target_text(const Target& target, bool with_slave) {
  std::string out;
  if (!target.point.empty()) {
    out = target.point;
  } else {
    // A raw target reads as "holding 100", or as "holding 100-103" when 4 registers of a
    // one-register format are read (100 + 4 - 1 = 103).
    out = std::string(maps::table_name(target.table.value_or(maps::Table::holding))) + " " +
          std::to_string(target.address);
    const std::int64_t width = target.table && maps::holds_bits(*target.table) ? 1 : format_width(target.format);
    if (target.count > width) out += "-" + std::to_string(target.address + target.count - 1);
  }
  return with_slave ? out + " on slave " + std::to_string(target.slave) : out;
}

// Each field is read even after an earlier one failed, so that one pass reports every fault. The
// target is returned only when all fields were good.
std::optional<Target> read_target(Reading& reading, const Fields& fields, std::string_view what, TargetUse use) {
  Target target;
  bool good = true;
  const bool writes = use == TargetUse::write;
  const bool sets = use == TargetUse::simulator;
  if (const Field* f = fields.find("slave")) {
    // Slave addresses from 0 to 247 are accepted.
    const auto slave = reading.whole(f->value, f->where, "'slave'", 0, 247);
    good = good && slave.has_value();
    if (slave) target.slave = *slave;
  }
  const Field* point = fields.find("point");
  const Field* table = fields.find("table");
  const Field* address = fields.find("address");
  if (point) {
    const auto name = reading.text(point->value, point->where, "'point'", "the name of a point");
    good = good && name.has_value();
    if (name) target.point = *name;
    // With 'point', any 'table' or 'address' is reported separately, but the point's name is still
    // read.
    for (const Field* f : {table, address}) {
      if (f) {
        reading.fault(f->where, quoted_input(f->key) + " cannot go with 'point': the point says where it is");
        good = false;
      }
    }
    if (const Field* f = fields.find("map")) {
      const auto name_of_map = reading.text(f->value, f->where, "'map'", "the name of a map");
      good = good && name_of_map.has_value();
      if (name_of_map) target.map = *name_of_map;
    }
  } else {
    if (!table && !address) {
      reading.fault(fields.where, std::string(what) + " needs 'point', or 'table' and 'address'");
      good = false;
    } else if (!table) {
      reading.fault(fields.where, std::string(what) + " needs 'table' with 'address': holding, inputs, coils or discrete");
      good = false;
    } else if (!address) {
      reading.fault(fields.where, std::string(what) + " needs 'address' with 'table'");
      good = false;
    }
    if (const Field* f = fields.find("map")) {
      reading.fault(f->where, "'map' goes with 'point': it names the map the point is in");
      good = false;
    }
    if (table) {
      const auto name = one_of_names(reading, *table, TABLE_NAMES);
      good = good && name.has_value();
      if (name) target.table = maps::table_from(*name);
    }
    if (address) {
      const auto value = reading.whole(address->value, address->where, "'address'", 0, 65535);
      good = good && value.has_value();
      if (value) target.address = *value;
    }
  }
  const Field* count = fields.find("count");
  if (count && (writes || sets)) {
    reading.fault(count->where, "'count' does not go with " + std::string(what) + ": the values say how many");
    good = false;
  } else if (count) {
    // A count from 1 to 65536 registers or bits is accepted here. The request checks in
    // check_request bound it further.
    const auto value = reading.whole(count->value, count->where, "'count'", 1, 65536);
    good = good && value.has_value();
    if (value) target.count = *value;
  }
  const Field* format = fields.find("format");
  if (format) {
    const auto value = one_of_names(reading, *format, format_names());
    good = good && value.has_value();
    if (value) target.format = *value;
  }
  const Field* order = fields.find("order");
  if (order) {
    const auto value = one_of_names(reading, *order, ORDERS, true);
    good = good && value.has_value();
    if (value) target.order = *value;
  }
  if (const Field* f = fields.find("scale")) {
    const auto value = reading.number(f->value, f->where, "'scale'");
    if (value && *value == 0) reading.fault(where_of(f->value, f->where), "'scale' must be a number other than 0");
    // A scale of 0 fails the target; it is kept in the target anyway so that later checks see the
    // typed value.
    good = good && value && *value != 0;
    if (value) target.scale = *value;
  }
  if (!good) return std::nullopt;

  // Point targets are resolved only after every field is read well, because resolving needs the
  // slave, the map and the point's name.
  if (!target.point.empty() && !resolve_point(reading, target, fields, format != nullptr, order != nullptr,
                                              count != nullptr)) {
    return std::nullopt;
  }
  // Reached with a table set: a raw target had a valid 'table', and resolve_point copies one from
  // the point.
  const bool bits = maps::holds_bits(*target.table);
  // Only raw bit targets refuse 'format'; on a point target, 'format' has already been merged from
  // the point.
  if (bits && format && target.point.empty()) {
    reading.fault(format->where, "'format' does not apply to " + std::string(maps::table_name(*target.table)) +
                                     ": bits read as 0 or 1");
    return std::nullopt;
  }
  // A register target with no format, or with the bool format a bit point carries, reads as u16.
  if (!bits && (target.format.empty() || target.format == "bool")) target.format = "u16";
  if (writes && (*target.table == maps::Table::inputs || *target.table == maps::Table::discrete)) {
    reading.fault(table ? table->where : fields.where,
                  std::string(maps::table_name(*target.table)) +
                      " cannot be written by a master - write holding registers or coils");
    return std::nullopt;
  }
  const int width = bits ? 1 : format_width(target.format);
  // count counts registers: 3 registers of a format two registers wide is refused, but 4 is
  // accepted.
  if (count && !bits && target.count % width != 0) {
    reading.fault(count->where, "'count' counts registers and " + target.format + " values take " +
                                    std::to_string(width) + " each: it must be a multiple of " + std::to_string(width) +
                                    ", not " + std::to_string(target.count));
    return std::nullopt;
  }
  // With no count given, one value is read: 1 bit, or the format's width in registers.
  if (target.count == 0) target.count = width;
  return target;
}

std::optional<Json> read_values(Reading& reading, const Fields& fields, Target& target, std::string_view what) {
  const Field* values = fields.find("values");
  const Field* value = fields.find("value");
  if (values && value) {
    reading.fault(value->where, std::string(what) + " takes 'values' or 'value', not both");
    return std::nullopt;
  }
  if (!values && !value) {
    reading.fault(fields.where, std::string(what) + " needs 'values', such as [700], or 'value'");
    return std::nullopt;
  }
  // 'value' and 'values' are read the same way; the key only decides whether the result is a
  // single value or a list.
  const Field& field = values ? *values : *value;
  const Where here = where_of(field.value, field.where);
  std::vector<std::pair<YAML::Node, Where>> items;
  if (field.value.IsSequence()) {
    for (const YAML::Node& item : field.value) items.emplace_back(item, where_of(item, here));
  } else {
    items.emplace_back(field.value, here);
  }
  // Only an empty list can get here, such as 'values: []'.
  if (items.empty()) {
    reading.fault(here, "'" + field.key + "' must hold at least one value");
    return std::nullopt;
  }
  const maps::Point point = point_of(target);
  Json list = Json::array();
  bool good = true;
  for (const auto& [node, at] : items) {
    auto one = reading.scalar_json(node, at, "a value of '" + field.key + "'");
    if (!one) {
      good = false;
      continue;
    }
    try {
      // Each value is encoded by the map's rules only to check it. The encoded words are dropped,
      // and the BadInput message becomes a fault at that item.
      maps::encode_point(point, *one);
    } catch (const BadInput& e) {
      reading.fault(at, e.what());
      good = false;
      continue;
    }
    list.push_back(std::move(*one));
  }
  if (!good) return std::nullopt;
  const bool bits = maps::holds_bits(*target.table);
  const std::int64_t width = bits ? 1 : format_width(target.format);
  // The values decide the count: 3 values of a format two registers wide write 6 registers, and 3
  // coil values write 3 coils.
  target.count = static_cast<std::int64_t>(list.size()) * width;
  // A list stays a list even with one item, while a single value stays a scalar.
  if (field.value.IsSequence()) return list;
  return list[0];
}

void check_request(Reading& reading, const Target& target, std::size_t values, Where at, TargetUse use) {
  const maps::Table table = target.table.value_or(maps::Table::holding);
  try {
    if (use == TargetUse::read || use == TargetUse::poll) {
      read_request(target.slave, maps::read_function(table), target.address, target.count);
    } else if (use == TargetUse::write && maps::holds_bits(table)) {
      // One coil value uses the single-coil request, and more use the multi-coil request with that
      // many values.
      if (values == 1) {
        write_coil(target.slave, target.address, true);
      } else {
        write_coils(target.slave, target.address, std::vector<std::int64_t>(values, 0));
      }
    } else if (use == TargetUse::write) {
      // A one-register target uses the single-register request, and a wider one writes all count
      // registers at once.
      if (target.count == 1) {
        write_register(target.slave, target.address, 0);
      } else {
        write_registers(target.slave, target.address, std::vector<std::int64_t>(static_cast<std::size_t>(target.count), 0));
      }
    } else if (target.address + target.count > 65536) {
      throw BadInput("The range runs past address 65535.");
    }
  } catch (const BadInput& e) {
    reading.fault(at, e.what());
  }
}

Expectation read_expectation(Reading& reading, const Field& field, const Target& target, bool write) {
  Expectation out;
  out.where = field.where;
  const auto fields = reading.fields(field.value, field.where, "'expect'", "{between: [207, 253], maxMs: 200}");
  if (!fields) return out;
  // Write steps accept only exception, noReply and maxMs; read steps also accept the value keys.
  std::vector<std::string> known = write ? WRITE_EXPECT_KEYS : READ_EXPECT_KEYS;
  for (const auto& [key, f] : fields->by_key) {
    // Value keys in a write's 'expect' get a fault that points to readBack or a read step. They
    // are then dropped from rest, so check_keys does not report them a second time as unknown
    // keys.
    if (write && std::find(VALUE_KEYS.begin(), VALUE_KEYS.end(), key) != VALUE_KEYS.end()) {
      reading.fault(f.where, quoted_input(key) + " is not an expectation of a write - it takes exception, noReply and "
                                                 "maxMs; to check the value, add 'readBack: true' or a read step");
    }
  }
  Fields rest = *fields;
  if (write) {
    for (const std::string& key : VALUE_KEYS) rest.by_key.erase(key);
  }
  reading.check_keys(rest, "'expect'", known);
  if (const Field* f = fields->find("equals"); f && !write) out.equals = read_equals(reading, *f, target);
  if (const Field* f = fields->find("between"); f && !write) out.between = pair_of(reading, *f, "[207, 253]", false);
  if (const Field* f = fields->find("within"); f && !write) out.within = pair_of(reading, *f, "[230, 5]", true);
  if (const Field* f = fields->find("bits"); f && !write) out.bits = read_bits(reading, *f, target);
  if (const Field* f = fields->find("exception")) {
    // Exception codes from 1 to 255 are accepted; an invalid code leaves out.exception unset.
    if (const auto code = reading.whole(f->value, f->where, "'exception'", 1, 255)) out.exception = static_cast<int>(*code);
  }
  // An unreadable noReply counts as false.
  if (const Field* f = fields->find("noReply")) out.no_reply = reading.flag(f->value, f->where, "'noReply'").value_or(false);
  if (const Field* f = fields->find("maxMs")) out.max_ms = reading.number(f->value, f->where, "'maxMs'", 0.0);
  if (fields->has("exception") && fields->has("noReply")) {
    reading.fault(fields->find("noReply")->where, "'exception' and 'noReply' cannot both be expected: a reply is one or the other");
  }
  // When both are present, 'exception' is the key named in the fault.
  const Field* failure = fields->find("exception") ? fields->find("exception") : fields->find("noReply");
  if (failure && !write) {
    for (const std::string& key : VALUE_KEYS) {
      if (const Field* f = fields->find(key)) {
        reading.fault(f->where, quoted_input(key) + " cannot go with '" + failure->key +
                                    "': a step that expects no good reply has no values to compare");
      }
    }
  }
  return out;
}

PollExpectation read_poll_expectation(Reading& reading, const Field& field) {
  PollExpectation out;
  out.where = field.where;
  const auto fields = reading.fields(field.value, field.where, "'expect' of a poll", "{timeouts: 0, p95Ms: 200}",
                                     POLL_EXPECT_KEYS);
  if (!fields) return out;
  // Upper bound for counts in a poll's expectations.
  constexpr std::int64_t MOST = 1000000000000LL;
  const auto count = [&](std::string_view key, std::optional<std::int64_t>& into) {
    // Counts are whole numbers from 0 to MOST; durations are numbers of 0 or more.
    if (const Field* f = fields->find(key)) into = reading.whole(f->value, f->where, "'" + f->key + "'", 0, MOST);
  };
  const auto ms = [&](std::string_view key, std::optional<double>& into) {
    if (const Field* f = fields->find(key)) into = reading.number(f->value, f->where, "'" + f->key + "'", 0.0);
  };
  count("failed", out.failed);
  count("timeouts", out.timeouts);
  count("crcErrors", out.crc_errors);
  count("exceptions", out.exceptions);
  ms("p50Ms", out.p50_ms);
  ms("p95Ms", out.p95_ms);
  ms("maxMs", out.max_ms);
  // Only the range form of 'between' is allowed here, not the tolerance form.
  if (const Field* f = fields->find("between")) out.values_between = pair_of(reading, *f, "[207, 253]", false);
  return out;
}

}  // namespace tolvane::plan::reading
