/*
 * Turns plant configs into JSON and reads JSON back into them. Writing packs each table into runs
 * of addresses (runs_from) and fills any line key a server lacks from sim_defaults(). Reading goes
 * top down: read_server reads the line, the connection options and the faults, then hands each
 * device to read_device, which reads its tables and generators. One Totals is shared across a
 * whole plant read so addresses and generators count against the plant-wide limits. Place carries
 * the server, device and register being read, so every BadInput opens with its location; Members
 * reads one JSON object's keys with those messages. check_plant applies the same limits and
 * check_apart's clashes to configs already in memory.
 */
#include "plant/plant_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include "maps/map_check.hpp"
#include "maps/point.hpp"
#include "protocol/errors.hpp"
#include "util/closest.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tolvane::plant {

namespace {

using maps::Table;

// valid_id counts ID_LENGTH_MAX in bytes, and since it admits only single-byte characters, bytes
// and characters agree. short_text counts DEVICE_NAME_MAX in UTF-8 characters.
constexpr std::size_t ID_LENGTH_MAX = 40;
constexpr std::size_t DEVICE_NAME_MAX = 64;
// Up to this many zeros in a row stay inside a run, as in the simulator's kept file: writing
// them costs less than starting a new run.
constexpr std::size_t ZEROS_IN_A_RUN = 5;

// Members::only refuses any key that is not in these lists, with closest() offering a near one.
// SERVER_KEYS is LINE_KEYS plus the server's options, faults and devices.
const std::vector<std::string> PLANT_KEYS{"servers"};
const std::vector<std::string> LINE_KEYS{"mode", "port", "baud", "dataBits", "parity", "stopBits", "tcpPort", "listen"};
const std::vector<std::string> SERVER_KEYS{"id",     "mode",   "port",    "baud",       "dataBits",
                                           "parity", "stopBits", "tcpPort", "listen",   "gateway",
                                           "maxClients", "beyondMax", "idleCloseMs", "refuseFromMs",
                                           "refuseToMs", "faults", "devices"};
const std::vector<std::string> DEVICE_KEYS{"unit", "name", "size", "on", "map", "faults", "generators", "tables"};
const std::vector<std::string> SERVER_FAULT_KEYS{"delayMs", "dropPercent", "exceptionPercent", "exceptionCode", "anyUnit", "rules"};
const std::vector<std::string> DEVICE_FAULT_KEYS{"delayMs", "dropPercent", "exceptionPercent", "exceptionCode", "rules"};
// A copy of TABLES as strings, so that only() can check and list a device's table keys.
const std::vector<std::string> TABLE_KEYS{TABLES.begin(), TABLES.end()};

// What a message quotes of a value: text in quotes, numbers and the rest as JSON, cut short.
std::string shown(const Json& value) {
  // Floats go through number_text so they read as the map code writes numbers. Other non-strings
  // are dumped and cut at QUOTED_CHARACTERS_MAX bytes, with an ellipsis added.
  if (value.is_string()) return quoted_input(value.get_ref<const std::string&>());
  if (value.is_number_float()) return maps::detail::number_text(value.get<double>());
  const std::string text = dump_json(value);
  return text.size() > QUOTED_CHARACTERS_MAX ? text.substr(0, QUOTED_CHARACTERS_MAX) + "\u2026" : text;
}

// {"a", "b", "c"} gives "a, b and c", one name gives itself, and an empty list gives "".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// An integer given as a JSON integer, a float with nothing after the point, or decimal text.
std::optional<std::int64_t> whole(const Json& value) {
  // An unsigned value above the int64 maximum has no signed form and is refused rather than
  // wrapped.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 3.0 gives 3, while 3.5 and 1e19 give nothing. The 9e18 bound keeps the cast inside int64.
    if (std::trunc(number) == number && std::fabs(number) < 9e18) return static_cast<std::int64_t>(number);
    return std::nullopt;
  }
  if (value.is_string()) return whole_number_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Besides true and false, 0 or 1 in any form whole() reads is taken, so "1" and 1.0 read as true.
// 2 is refused.
std::optional<bool> flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (const auto number = whole(value); number && (*number == 0 || *number == 1)) return *number == 1;
  return std::nullopt;
}

// "The slave ID must ..." continues a place as "Server 'main', unit 3: the slave ID must ...".
std::string continued(std::string sentence) {
  // Only the first letter is lowered, and only when the second is not a capital. "The slave ID"
  // becomes "the slave ID", but "TCP port" and a one-character sentence stay as they are.
  if (sentence.size() > 1 && std::isupper(static_cast<unsigned char>(sentence[0])) &&
      !std::isupper(static_cast<unsigned char>(sentence[1]))) {
    sentence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[0])));
  }
  return sentence;
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// Where a fault is: "Server 'main'" (or "Server 2" before its id is known), then the device
// ("unit 3", or "device 3" before its unit is known), then a register ("holding 10"). Either
// of the first two may be unknown when a server or device is read on its own.
struct Place {
  std::string server;
  std::string device;
  std::string spot;

  // Non-empty parts are joined by ", ". {"server 'main'", "unit 3", "holding 10"} gives "Server
  // 'main', unit 3, holding 10". With no server it gives "Unit 3, holding 10", and with nothing at
  // all it gives "".
  std::string text() const {
    std::string out = server;
    for (const std::string* part : {&device, &spot}) {
      if (part->empty()) continue;
      out += out.empty() ? *part : ", " + *part;
    }
    return capitalised(out);
  }
  // A copy with only the register part replaced, so a value's message still names its server and
  // device.
  Place at(std::string where) const {
    Place inner = *this;
    inner.spot = std::move(where);
    return inner;
  }
  // With no place, the sentence is thrown as given, capital kept; otherwise it is lowered to
  // follow the place.
  [[noreturn]] void fail(const std::string& sentence) const {
    const std::string where = text();
    throw BadInput(where.empty() ? sentence : where + ": " + continued(sentence));
  }
  // A sentence about the server itself: "Server 'main' has two devices with unit 17."
  [[noreturn]] void say(const std::string& rest) const {
    // "The server" stands in when the server is not known, as with a lone server that has no id.
    throw BadInput((server.empty() ? std::string("The server") : capitalised(server)) + " " + rest);
  }
};

std::string spot_name(Table table, std::int64_t address) {
  return std::string(maps::table_name(table)) + " " + std::to_string(address);
}

// The members of one JSON object, each fault naming its key (with `prefix`, "faults." for a
// fault's) at `place`.
class Members {
 public:
  Members(const Json& data, const Place& place, std::string prefix = "") : data_(data), place_(place), prefix_(std::move(prefix)) {}

  // A null member counts as absent, so "key": null leaves the config's default in place.
  const Json* find(const std::string& key) const {
    const auto it = data_.find(key);
    return it == data_.end() || it->is_null() ? nullptr : &*it;
  }
  // The prefix gives names such as 'faults.delayMs', so a message points at the nested key.
  std::string named(const std::string& key) const { return "'" + prefix_ + key + "'"; }
  [[noreturn]] void fail(const std::string& key, const std::string& rule, const Json& value) const {
    place_.fail(named(key) + " must be " + rule + ", not " + shown(value) + ".");
  }

  // A key that is none of `known` is refused: a slip in a plant file must not drop a value.
  void only(const std::vector<std::string>& known, const std::string& what) const {
    // Throws at the first unknown key. Without a near match, the message lists every key the
    // object takes.
    for (const auto& [key, value] : data_.items()) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      const std::string near = closest(key, known);
      place_.fail(quoted_input(prefix_ + key) + " is not a key of " + what +
                  (near.empty() ? "; it takes " + listed(known) + "." : " - did you mean '" + near + "'?"));
    }
  }

  // An absent key gives nothing rather than a default. Both bounds are inclusive.
  std::optional<std::int64_t> whole_in(const std::string& key, std::int64_t low, std::int64_t high) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    const auto number = whole(*value);
    if (!number || *number < low || *number > high) {
      fail(key, "a whole number from " + std::to_string(low) + " to " + std::to_string(high), *value);
    }
    return number;
  }
  // Like whole_in, but any decimal_number is taken, so 12.5 passes a 0 to 100 range.
  std::optional<double> number_in(const std::string& key, double low, double high) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    const auto number = decimal_number(*value);
    if (!number || *number < low || *number > high) {
      fail(key, "a number from " + maps::detail::number_text(low) + " to " + maps::detail::number_text(high), *value);
    }
    return number;
  }
  std::optional<bool> yes_no(const std::string& key) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    const auto answer = flag(*value);
    if (!answer) fail(key, "true or false", *value);
    return answer;
  }
  // Only an exact string from `words` is taken, so case matters: "n" is not a parity.
  std::optional<std::string> one_of(const std::string& key, const std::vector<std::string>& words,
                                    const std::string& rule) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    if (value->is_string() && std::find(words.begin(), words.end(), value->get<std::string>()) != words.end()) {
      return value->get<std::string>();
    }
    fail(key, rule, *value);
  }
  // An absent key gives the shared empty object, so the reader then finds no members and keeps
  // every default.
  const Json& object(const std::string& key, const std::string& example) const {
    const Json* value = find(key);
    if (value && !value->is_object()) fail(key, "an object such as " + example, *value);
    return value ? *value : EMPTY_OBJECT;
  }
  const Json& list(const std::string& key, const std::string& rule) const {
    const Json* value = find(key);
    if (value && !value->is_array()) fail(key, rule, *value);
    return value ? *value : EMPTY_LIST;
  }

 private:
  // Static, so the references object() and list() return stay valid after the call.
  inline static const Json EMPTY_OBJECT = Json::object();
  inline static const Json EMPTY_LIST = Json::array();
  // References, not copies: a Members must not outlive its JSON or its Place. Because place_ is a
  // reference, a place.device set later is seen in this object's messages.
  const Json& data_;
  const Place& place_;
  std::string prefix_;
};

[[noreturn]] void addresses_past(const Place& place) {
  place.fail("past the plant's limit of " + std::to_string(PLANT_ADDRESSES_MAX) + " table addresses over all devices.");
}
[[noreturn]] void generators_past(const Place& place) {
  place.fail("past the plant's limit of " + std::to_string(PLANT_GENERATORS_MAX) + " generators.");
}

// Used for checks on configs, where the id is known and no device is placed yet.
Place server_place(const ServerConfig& server) { return Place{"server '" + server.id + "'", "", ""}; }

// What a plant or one server has used so far of the plant's limits.
struct Totals {
  std::int64_t addresses = 0;
  std::size_t generators = 0;
};

// ---- Writing ----

Json runs_json(const std::vector<TableRun>& runs) {
  // Each run is written as [address, [values...]], the shape read_runs reads back.
  Json out = Json::array();
  for (const TableRun& run : runs) out.push_back(Json::array({run.address, run.values}));
  return out;
}

// A null rule set is written as an empty list, so the document always carries "rules".
Json device_faults_json(const SimFaults& faults) {
  return {{"delayMs", faults.delay_ms},
          {"dropPercent", faults.drop_percent},
          {"exceptionPercent", faults.exception_percent},
          {"exceptionCode", faults.exception_code},
          {"rules", faults.rules ? faults::rules_json(faults.rules->rules()) : Json::array()}};
}

template <typename Value>
std::vector<TableRun> runs_from(const std::vector<Value>& table) {
  std::vector<TableRun> runs;
  const std::size_t size = table.size();
  for (std::size_t at = 0; at < size;) {
    if (table[at] == 0) {
      ++at;
      continue;
    }
    std::size_t last = at;  // the run's last value that is not zero
    // next - last <= 6 lets the scan look past at most five zeros for another non-zero value to
    // extend the run.
    for (std::size_t next = at + 1; next < size && next - last <= ZEROS_IN_A_RUN + 1; ++next) {
      if (table[next] != 0) last = next;
    }
    TableRun run{static_cast<std::int64_t>(at), {}};
    run.values.assign(table.begin() + static_cast<std::ptrdiff_t>(at), table.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    runs.push_back(std::move(run));
    // The next search starts just past the run; its trailing zeros are skipped by the loop's zero
    // test.
    at = last + 1;
  }
  return runs;
}

// ---- Reading ----

std::string unit_name(int unit) { return "Unit " + std::to_string(unit); }

// Well-formed UTF-8 of at most `characters` characters.
bool short_text(std::string_view text, std::size_t characters) {
  // Fails on a malformed sequence (length 0) or on reaching a character past the limit. Empty text
  // passes.
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const std::size_t length = utf8_sequence(text, at);
    if (length == 0 || count == characters) return false;
    at += length;
  }
  return true;
}

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > ID_LENGTH_MAX) return false;
  // isalnum is given an unsigned char, so bytes above 127 are not passed as negative values.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// Absent keys keep SimConnections' defaults. The order test runs on the values after those
// defaults, so a lone refuseToMs is compared with the default refuseFromMs.
SimConnections read_connections(const Members& in, const Place& place) {
  SimConnections connections;
  if (const auto v = in.whole_in("maxClients", 1, static_cast<std::int64_t>(MAX_CLIENTS))) {
    connections.max_clients = static_cast<int>(*v);
  }
  if (const auto v = in.one_of("beyondMax", {"refuse", "evict"}, "\"refuse\" or \"evict\"")) {
    connections.refuse_beyond = *v == "refuse";
  }
  if (const auto v = in.whole_in("idleCloseMs", 0, CONNECTION_MS_MAX)) connections.idle_close_ms = static_cast<int>(*v);
  if (const auto v = in.whole_in("refuseFromMs", 0, CONNECTION_MS_MAX)) connections.refuse_from_ms = static_cast<int>(*v);
  if (const auto v = in.whole_in("refuseToMs", 0, CONNECTION_MS_MAX)) connections.refuse_to_ms = static_cast<int>(*v);
  if (connections.refuse_to_ms < connections.refuse_from_ms) {
    place.fail("'refuseToMs' must not come before 'refuseFromMs' (" + std::to_string(connections.refuse_from_ms) + ").");
  }
  return connections;
}

// `server` picks which fault keys are allowed and whether anyUnit is read; a device's faults have
// no anyUnit.
SimFaults read_faults(const Json& data, const Place& place, bool server) {
  const Members in(data, place, "faults.");
  in.only(server ? SERVER_FAULT_KEYS : DEVICE_FAULT_KEYS, server ? "a server's faults" : "a device's faults");
  SimFaults faults;
  if (const auto v = in.whole_in("delayMs", 0, 10000)) faults.delay_ms = static_cast<int>(*v);
  if (const auto v = in.number_in("dropPercent", 0, 100)) faults.drop_percent = *v;
  if (const auto v = in.number_in("exceptionPercent", 0, 100)) faults.exception_percent = *v;
  // The code's range is checked here, 1 to 255; whether a master accepts that code is not checked.
  if (const auto v = in.whole_in("exceptionCode", 1, 255)) faults.exception_code = static_cast<int>(*v);
  if (server) {
    if (const auto v = in.yes_no("anyUnit")) faults.any_unit = *v;
  }
  // Errors from parse_rules are thrown again at this place, with their first letter lowered so
  // they follow it.
  if (const Json* rules = in.find("rules")) {
    try {
      faults.rules = std::make_shared<faults::RuleSet>(faults::parse_rules(*rules));
    } catch (const BadInput& error) {
      // "Rule 2: ..." becomes "Server 'main', unit 3: fault rule 2: ...".
      std::string sentence = error.what();
      if (!sentence.empty()) sentence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[0])));
      place.fail("fault " + sentence);
    }
    // An empty rule set is kept as null, which device_faults_json writes as an empty list.
    if (faults.rules->empty()) faults.rules = nullptr;
  }
  return faults;
}

// The server's line settings, each named in its own sentence; what checked_sim_settings then
// refuses (a port name too long, a TCP server without a TCP port) in its words.
Json read_line(const Members& in, const Place& place, int unit, std::size_t size) {
  Json raw = Json::object();
  // These results are dropped. The calls only check each key's type and word so the message names
  // that key; the raw values then go to checked_sim_settings.
  in.one_of("mode", {"serial", "tcp", "rtu-tcp"}, "serial, tcp or rtu-tcp");
  in.one_of("parity", {"N", "E", "O"}, "N, E or O");
  in.one_of("listen", {"0.0.0.0", "127.0.0.1"}, "0.0.0.0 or 127.0.0.1");
  in.whole_in("stopBits", 1, 2);
  // Only checked to fit a 32-bit integer here; their real ranges are left to checked_sim_settings.
  for (const char* key : {"baud", "dataBits", "tcpPort"}) {
    in.whole_in(key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  }
  for (const std::string& key : LINE_KEYS) {
    if (const Json* value = in.find(key)) raw[key] = *value;
  }
  // checked_sim_settings also takes the unit and size, so the caller's values are passed in with
  // the line.
  raw["unit"] = unit;
  raw["size"] = size;
  try {
    return checked_sim_settings(sim_defaults(), raw);
  } catch (const BadInput& error) {
    place.fail(error.what());
  }
}

// Values must be 0 or 1 in bit tables and 0 to 65535 in register tables. Each run's start is
// checked, then its end against `size`, then each value.
std::vector<TableRun> read_runs(const Json& runs, Table table, std::size_t size, const Place& place) {
  const std::string name(maps::table_name(table));
  const bool bits = maps::holds_bits(table);
  const std::int64_t largest = bits ? 1 : 0xFFFF;
  const std::string holds = table == Table::coils      ? "a coil holds 0 or 1"
                            : table == Table::discrete ? "a discrete input holds 0 or 1"
                            : table == Table::holding  ? "a holding register holds 0 to 65535"
                                                       : "an input register holds 0 to 65535";
  std::vector<TableRun> out;
  out.reserve(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Json& run = runs[r];
    const std::string which = "run " + std::to_string(r + 1) + " of " + name;
    if (!run.is_array() || run.size() != 2 || !run[1].is_array()) {
      place.fail(which + " must be [first address, [value, ...]], not " + shown(run) + ".");
    }
    const auto first = whole(run[0]);
    if (!first || *first < 0 || *first > 65535) {
      place.fail(which + " must start at a whole number from 0 to 65535, not " + shown(run[0]) + ".");
    }
    const Json& values = run[1];
    // With size 1000, a run at 998 with three values gives 998 + 3 = 1001 > 1000, and the message
    // is "holding 998 to 1000 is past the table's 1000 addresses".
    if (static_cast<std::size_t>(*first) + values.size() > size) {
      place.fail(name + " " + std::to_string(*first) + " to " + std::to_string(*first + static_cast<std::int64_t>(values.size()) - 1) +
                 " is past the table's " + std::to_string(size) + " addresses.");
    }
    TableRun read{*first, {}};
    read.values.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto value = whole(values[i]);
      if (!value || *value < 0 || *value > largest) {
        // at() names the exact address of the bad value, such as "holding 12".
        place.at(name + " " + std::to_string(*first + static_cast<std::int64_t>(i))).fail(holds + ", not " + shown(values[i]) + ".");
      }
      read.values.push_back(static_cast<int>(*value));
    }
    out.push_back(std::move(read));
  }
  // Two runs over one address would keep only one of the values: refused rather than lost.
  std::vector<const TableRun*> sorted;
  for (const TableRun& run : out) {
    // Empty runs hold no address, so they cannot overlap and are left out of the check.
    if (!run.values.empty()) sorted.push_back(&run);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const TableRun* a, const TableRun* b) { return a->address < b->address; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const TableRun& before = *sorted[i - 1];
    // After sorting by start, comparing neighbours is enough. [10,[1,2,3]] then [12,[4]] gives 10
    // + 3 = 13 > 12, so both hold holding 12 and the read is refused.
    if (before.address + static_cast<std::int64_t>(before.values.size()) > sorted[i]->address) {
      place.fail("two runs of " + name + " both hold " + name + " " + std::to_string(sorted[i]->address) + ".");
    }
  }
  return out;
}

// A missing table reads as an empty list. out[t] follows TABLES' order, the same order device_json
// writes in.
std::array<std::vector<TableRun>, 4> read_tables(const Json& tables, std::size_t size, const Place& place) {
  const Members in(tables, place, "tables.");
  in.only(TABLE_KEYS, "a device's tables");
  std::array<std::vector<TableRun>, 4> out;
  for (std::size_t t = 0; t < TABLES.size(); ++t) {
    const Json& runs = in.list(TABLES[t], "a list of runs such as [[0, [1, 2]]]");
    out[t] = read_runs(runs, *maps::table_from(TABLES[t]), size, place);
  }
  return out;
}

// Where a generator's faults are told: at its table and address when those read, else by its
// place in the list.
Place generator_place(const Json& data, std::size_t position, const Place& device) {
  if (data.is_object()) {
    const auto table = data.find("table");
    const auto address = data.find("address");
    if (table != data.end() && table->is_string() && address != data.end()) {
      const auto parsed = maps::table_from(table->get<std::string>());
      const auto at = whole(*address);
      if (parsed && at && *at >= 0 && *at <= 65535) return device.at(spot_name(*parsed, *at));
    }
  }
  return device.at("generator " + std::to_string(position + 1));
}

// Bits take one address. Registers take as many as the generator's format needs, found from a
// Point with that table and format.
int span_of(const GeneratorConfig& config) {
  if (maps::holds_bits(config.table)) return 1;
  maps::Point point;
  point.table = config.table;
  point.format = config.format;
  return point.width();
}

// The generators of one device, in their order, as spans of a table.
struct Span {
  Table table;
  std::int64_t first;
  std::int64_t last;
  std::size_t index;
};

// No two spans share an address; every span, and every follow's source, lies within the table.
std::vector<Span> check_spans(const std::vector<GeneratorConfig>& generators, std::size_t size, const Place& place) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < generators.size(); ++i) {
    const GeneratorConfig& g = generators[i];
    const Span span{g.table, g.address, g.address + span_of(g) - 1, i};
    if (span.last >= static_cast<std::int64_t>(size)) {
      place.fail("the generator at " + spot_name(g.table, g.address) + " spans " + spot_name(g.table, span.first) + " to " +
                 std::to_string(span.last) + ", past the table's " + std::to_string(size) + " addresses.");
    }
    if (const auto* follow = std::get_if<Follow>(&g.shape)) {
      GeneratorConfig source;
      source.table = follow->source.table;
      source.format = follow->source.format.value_or(g.format);
      const std::int64_t last = follow->source.address + span_of(source) - 1;
      if (last >= static_cast<std::int64_t>(size)) {
        place.fail("the follow at " + spot_name(g.table, g.address) + " reads " + spot_name(source.table, follow->source.address) +
                   " to " + std::to_string(last) + ", past the table's " + std::to_string(size) + " addresses.");
      }
    }
    spans.push_back(span);
  }
  // Sorted by table, then by first address. Any overlap then shows between neighbours: if a
  // overlaps a later c, it also overlaps b in between.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::pair(a.table, a.first) < std::pair(b.table, b.first);
  });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const Span& a = spans[i - 1];
    const Span& b = spans[i];
    if (a.table == b.table && a.last >= b.first) {
      place.fail("the generators at " + spot_name(a.table, a.first) + " and " + spot_name(b.table, b.first) + " share " +
                 spot_name(b.table, b.first) + ".");
    }
  }
  return spans;
}

// A follow whose source is a generator that follows, and so on, must not come back to itself:
// its value would wait on its own.
void check_follows(const std::vector<GeneratorConfig>& generators, const std::vector<Span>& spans, const Place& place) {
  // A follow reads the generator whose span starts at its source (spans are sorted); a source
  // inside another span reads the registers as they stand, which waits on nothing.
  const auto owner = [&](Table table, std::int64_t address) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(spans.begin(), spans.end(), std::pair(table, address),
                                     [](const Span& s, const std::pair<Table, std::int64_t>& key) {
                                       return std::pair(s.table, s.first) < key;
                                     });
    if (it == spans.end() || it->table != table || it->first != address) return std::nullopt;
    return it->index;
  };
  // From each follow, the walk goes from source to owning generator. It stops at a source that is
  // not a span start, at a generator that does not follow, or back at `start`. If 0 follows
  // holding 20 (owned by 1) and 1 follows holding 10 (0's start), the path is [0, 1] and the
  // message shows "holding 10 -> holding 20 -> holding 10".
  for (std::size_t start = 0; start < generators.size(); ++start) {
    if (!std::holds_alternative<Follow>(generators[start].shape)) continue;
    std::vector<std::size_t> path{start};
    std::set<std::size_t> seen{start};
    std::size_t at = start;
    for (;;) {
      const auto* follow = std::get_if<Follow>(&generators[at].shape);
      if (!follow) break;
      const auto next = owner(follow->source.table, follow->source.address);
      if (!next) break;
      if (*next == start) {
        std::string chain;
        for (const std::size_t i : path) chain += spot_name(generators[i].table, generators[i].address) + " -> ";
        chain += spot_name(generators[start].table, generators[start].address);
        place.fail("the follow at " + spot_name(generators[start].table, generators[start].address) +
                   " follows itself (" + chain + ").");
      }
      // `seen` also limits a walk to one visit per generator, so a loop that never reaches `start`
      // cannot spin forever.
      if (!seen.insert(*next).second) break;  // a loop that does not pass here: told from its own members
      path.push_back(*next);
      at = *next;
    }
  }
}

std::vector<GeneratorConfig> read_generators(const Json& list, std::size_t size, const Place& place, Totals& totals) {
  std::vector<GeneratorConfig> generators;
  generators.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Counted before parsing, so the first generator past the plant-wide limit fails even if it
    // would not parse.
    if (++totals.generators > PLANT_GENERATORS_MAX) generators_past(place);
    try {
      generators.push_back(generator_from_json(list[i]));
    } catch (const BadInput& error) {
      generator_place(list[i], i, place).fail(error.what());
    }
  }
  // Spans are checked first because check_follows looks up owners in the sorted spans that
  // check_spans returns.
  check_follows(generators, check_spans(generators, size, place), place);
  return generators;
}

// Position 0 (a lone device) leaves out the "device N" part. `server` is the place text of the
// server read so far, or empty.
DeviceConfig read_device(const Json& data, std::size_t position, const std::string& server, Totals& totals) {
  Place place{server, position > 0 ? "device " + std::to_string(position) : "", ""};
  if (!data.is_object()) {
    place.fail("a device must be an object such as {\"unit\": 1, \"size\": 1000}, not " + shown(data) + ".");
  }
  DeviceConfig device;
  {
    const Members in(data, place);
    const Json* unit = in.find("unit");
    if (!unit) place.fail("'unit' is missing: a device needs its slave ID, 1 to 247.");
    const auto number = whole(*unit);
    if (!number) in.fail("unit", "a whole number from 1 to 247", *unit);
    // From here on, messages say "unit U" rather than "device N", including the range error just
    // below and any later unknown-key error.
    place.device = "unit " + std::to_string(*number);
    if (*number < 1 || *number > PLANT_DEVICES_MAX) place.fail("The slave ID must be between 1 and 247.");
    device.unit = static_cast<int>(*number);
  }
  const Members in(data, place);
  in.only(DEVICE_KEYS, "a device");
  // A name that is blank after trimming keeps "Unit N". The length is checked on the untrimmed
  // text.
  device.name = unit_name(device.unit);
  if (const Json* name = in.find("name")) {
    if (!name->is_string() || !short_text(name->get<std::string>(), DEVICE_NAME_MAX)) {
      in.fail("name", "text of at most " + std::to_string(DEVICE_NAME_MAX) + " characters", *name);
    }
    const std::string text(trimmed(name->get<std::string>()));
    if (!text.empty()) device.name = text;
  }
  // Absent, the size stays at DeviceConfig's default. The tables and generators read below are
  // checked against this size.
  if (const Json* size = in.find("size")) {
    const auto number = whole(*size);
    if (!number) in.fail("size", "a whole number", *size);
    if (*number < 1 || *number > 65536) place.fail("Each table holds 1 to 65536 addresses.");
    device.size = static_cast<std::size_t>(*number);
  }
  // Counted even when the size is the default, so every device adds to the plant's address total.
  totals.addresses += static_cast<std::int64_t>(device.size);
  if (totals.addresses > PLANT_ADDRESSES_MAX) {
    addresses_past(place);
  }
  if (const auto on = in.yes_no("on")) device.on = *on;
  if (const Json* map = in.find("map")) {
    // An empty string or a valid map name is taken; null is dropped by find() and leaves the map
    // as it is.
    if (!map->is_string() || !(map->get<std::string>().empty() || maps::valid_name(map->get<std::string>()))) {
      in.fail("map", "the name of a register map, or null for none", *map);
    }
    device.map = map->get<std::string>();
  }
  device.faults = read_faults(in.object("faults", "{\"delayMs\": 0}"), place, false);
  device.tables = read_tables(in.object("tables", "{\"holding\": [[0, [1, 2]]]}"), device.size, place);
  device.generators = read_generators(in.list("generators", "a list of generators"), device.size, place, totals);
  return device;
}

ServerConfig read_server(const Json& data, std::size_t position, Totals& totals) {
  // Position 0 is a lone server read by server_from_json. For it the id may be absent, while
  // inside a plant it is required.
  Place place{position > 0 ? "server " + std::to_string(position) : "", "", ""};
  if (!data.is_object()) {
    place.fail("a server must be an object such as {\"id\": \"main\", \"devices\": [...]}, not " + shown(data) + ".");
  }
  ServerConfig server;
  {
    const Members in(data, place);
    if (const Json* id = in.find("id")) {
      if (!id->is_string() || !valid_id(id->get<std::string>())) {
        in.fail("id", "1 to " + std::to_string(ID_LENGTH_MAX) + " letters, digits, '_', '-' or '.'", *id);
      }
      server.id = id->get<std::string>();
      place.server = "server '" + server.id + "'";
    } else if (position > 0) {
      place.fail("'id' is missing: a server needs one, such as \"main\".");
    }
  }
  const Members in(data, place);
  in.only(SERVER_KEYS, "a server");
  const Json& devices = in.list("devices", "a list of devices");
  // The device count is refused before any device is read, so a long list costs nothing.
  if (devices.size() > static_cast<std::size_t>(PLANT_DEVICES_MAX)) {
    place.say("holds at most " + std::to_string(PLANT_DEVICES_MAX) + " devices, not " + std::to_string(devices.size()) + ".");
  }
  // Line settings first: they name no device, and the first device's unit and size join them
  // once the devices are read.
  read_line(in, place, 1, 1);
  if (const auto gateway = in.yes_no("gateway")) server.gateway = *gateway;
  server.connections = read_connections(in, place);
  server.faults = read_faults(in.object("faults", "{\"delayMs\": 0}"), place, true);
  std::set<int> units;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Duplicate units are caught here as devices come in. check_plant repeats this test for
    // configs made in memory.
    DeviceConfig device = read_device(devices[i], i + 1, place.server, totals);
    if (!units.insert(device.unit).second) {
      place.say("has two devices with unit " + std::to_string(device.unit) + ".");
    }
    server.devices.push_back(std::move(device));
  }
  // With no devices (allowed for a lone server), a default DeviceConfig gives the unit and size
  // that the line check needs.
  const DeviceConfig first = server.devices.empty() ? DeviceConfig{} : server.devices.front();
  server.settings = read_line(in, place, first.unit, first.size);
  return server;
}

// A missing key gives "". Non-strings are dumped, so a tcpPort of 502 compares as "502".
std::string setting(const ServerConfig& server, const char* key) {
  const auto value = server.settings.find(key);
  if (value == server.settings.end()) return "";
  return value->is_string() ? value->get<std::string>() : dump_json(*value);
}

// Why two servers cannot both run: the rest of a sentence that names them, or nothing.
std::optional<std::string> line_clash(const ServerConfig& a, const ServerConfig& b) {
  const bool serial_a = setting(a, "mode") == "serial";
  const bool serial_b = setting(b, "mode") == "serial";
  if (serial_a && serial_b) {
    // A server not given a port yet takes none from another.
    const std::string port = setting(a, "port");
    if (!port.empty() && port == setting(b, "port")) return "both use serial port " + quoted_input(port) + ".";
    return std::nullopt;
  }
  if (serial_a || serial_b || setting(a, "tcpPort") != setting(b, "tcpPort")) return std::nullopt;
  const std::string listen_a = setting(a, "listen");
  const std::string listen_b = setting(b, "listen");
  if (listen_a == listen_b || listen_a == "0.0.0.0" || listen_b == "0.0.0.0") {
    return "both listen on TCP port " + setting(a, "tcpPort") + ".";
  }
  return std::nullopt;
}

// No two servers share an id, a serial port, or a TCP port they listen on.
void check_apart(const PlantConfig& plant) {
  // Ids are checked over the whole plant before any line. Each pair is then tried once, the
  // earlier server named first, and the first clash found is thrown.
  std::set<std::string> ids;
  for (const ServerConfig& server : plant.servers) {
    if (!ids.insert(server.id).second) throw BadInput("The plant has two servers with id '" + server.id + "'.");
  }
  for (std::size_t i = 0; i < plant.servers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (const auto clash = line_clash(plant.servers[j], plant.servers[i])) {
        throw BadInput("Servers '" + plant.servers[j].id + "' and '" + plant.servers[i].id + "' " + *clash);
      }
    }
  }
}

}  // namespace

// One for 16-bit register tables and one for 8-bit bit tables, both packed the same way.
std::vector<TableRun> runs_of(const std::vector<std::uint16_t>& values) { return runs_from(values); }
std::vector<TableRun> runs_of(const std::vector<std::uint8_t>& values) { return runs_from(values); }

Json device_json(const DeviceConfig& device) {
  Json tables = Json::object();
  for (std::size_t t = 0; t < TABLES.size(); ++t) tables[TABLES[t]] = runs_json(device.tables[t]);
  Json generators = Json::array();
  for (const GeneratorConfig& generator : device.generators) generators.push_back(generator_json(generator));
  // An empty name is written as "Unit N" and an empty map as null; reading null leaves the map
  // unset, so both round-trip.
  return {{"unit", device.unit},
          {"name", device.name.empty() ? unit_name(device.unit) : device.name},
          {"size", device.size},
          {"on", device.on},
          {"map", device.map.empty() ? Json(nullptr) : Json(device.map)},
          {"faults", device_faults_json(device.faults)},
          {"generators", std::move(generators)},
          {"tables", std::move(tables)}};
}

Json server_json(const ServerConfig& server) {
  Json out{{"id", server.id}};
  const Json defaults = sim_defaults();
  // Line keys the settings lack are filled from sim_defaults(), so a written server always carries
  // every line key.
  for (const std::string& key : LINE_KEYS) {
    const auto value = server.settings.find(key);
    out[key] = value == server.settings.end() ? defaults[key] : *value;
  }
  out["gateway"] = server.gateway;
  server.connections.put_into(out);
  out["faults"] = server.faults.as_json();
  Json devices = Json::array();
  for (const DeviceConfig& device : server.devices) devices.push_back(device_json(device));
  out["devices"] = std::move(devices);
  return out;
}

Json plant_json(const PlantConfig& plant) {
  Json servers = Json::array();
  for (const ServerConfig& server : plant.servers) servers.push_back(server_json(server));
  return {{"servers", std::move(servers)}};
}

// Its own Totals, so only this device's size and generators count against the plant's limits.
DeviceConfig device_from_json(const Json& data) {
  Totals totals;
  return read_device(data, 0, "", totals);
}

ServerConfig server_from_json(const Json& data) {
  Totals totals;
  return read_server(data, 0, totals);
}

PlantConfig plant_from_json(const Json& data) {
  const Place plant;
  // With an empty Place the messages carry no location, so they are written with their own
  // capital.
  if (!data.is_object()) plant.fail("A plant must be an object such as {\"servers\": [...]}, not " + shown(data) + ".");
  const Members in(data, plant);
  in.only(PLANT_KEYS, "a plant");
  const Json& servers = in.list("servers", "a list of servers");
  // Emptiness and the server count are refused before any server is read.
  if (servers.empty()) plant.fail("A plant needs at least one server.");
  if (servers.size() > PLANT_SERVERS_MAX) {
    plant.fail("A plant holds at most " + std::to_string(PLANT_SERVERS_MAX) + " servers, not " + std::to_string(servers.size()) + ".");
  }
  PlantConfig out;
  Totals totals;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ServerConfig server = read_server(servers[i], i + 1, totals);
    // read_server allows a server with no devices; inside a plant one device is required.
    if (server.devices.empty()) server_place(server).say("needs at least one device.");
    out.servers.push_back(std::move(server));
  }
  // Runs last, once every server's id and line have been read.
  check_apart(out);
  return out;
}

// Works on configs rather than JSON. It checks counts, ids, duplicate units, the plant-wide totals
// and check_apart, but does not look again at line values, tables or generators.
void check_plant(const PlantConfig& plant) {
  if (plant.servers.empty()) throw BadInput("A plant needs at least one server.");
  if (plant.servers.size() > PLANT_SERVERS_MAX) {
    throw BadInput("A plant holds at most " + std::to_string(PLANT_SERVERS_MAX) + " servers, not " +
                   std::to_string(plant.servers.size()) + ".");
  }
  Totals totals;
  for (const ServerConfig& server : plant.servers) {
    const Place place = server_place(server);
    if (!valid_id(server.id)) {
      // The id is quoted in the message itself, since a place built from a bad id would repeat it.
      throw BadInput("'id' must be 1 to " + std::to_string(ID_LENGTH_MAX) + " letters, digits, '_', '-' or '.', not " +
                     quoted_input(server.id) + ".");
    }
    if (server.devices.empty()) place.say("needs at least one device.");
    if (server.devices.size() > static_cast<std::size_t>(PLANT_DEVICES_MAX)) {
      place.say("holds at most " + std::to_string(PLANT_DEVICES_MAX) + " devices, not " + std::to_string(server.devices.size()) + ".");
    }
    std::set<int> units;
    for (const DeviceConfig& device : server.devices) {
      if (!units.insert(device.unit).second) place.say("has two devices with unit " + std::to_string(device.unit) + ".");
      // The limit messages name the server and unit where the running total first passed the
      // limit.
      const Place at{place.server, "unit " + std::to_string(device.unit), ""};
      totals.addresses += static_cast<std::int64_t>(device.size);
      if (totals.addresses > PLANT_ADDRESSES_MAX) addresses_past(at);
      totals.generators += device.generators.size();
      if (totals.generators > PLANT_GENERATORS_MAX) generators_past(at);
    }
  }
  check_apart(plant);
}

// One server, "main", with sim_defaults() settings and one device, unit 1, with 1000 addresses per
// table.
PlantConfig default_plant() {
  ServerConfig server;
  server.id = "main";
  server.settings = sim_defaults();
  // Modbus TCP answers a unit it does not serve with 0x0B, as the simulator always has.
  server.gateway = true;
  DeviceConfig device;
  device.unit = 1;
  device.name = unit_name(1);
  device.size = 1000;
  server.devices.push_back(std::move(device));
  return {{std::move(server)}};
}

}  // namespace tolvane::plant
