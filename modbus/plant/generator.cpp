/*
 * Turns generator JSON into a checked GeneratorConfig, writes a config back as JSON, and runs a
 * Generator that turns monotonic time into register values. generator_from_json checks the kind,
 * rejects unknown keys through Reader::only, then reads the span (read_span) before the shape
 * (read_shape), so table, format and address faults are reported before the kind's own. The
 * Generator constructor sends its config through generator_json and back, derives the raw bounds
 * used for encoding, and calls restart to set the moving state. A read goes value, then encoded,
 * then encode_point, unless a write has left held registers, which are returned as they are.
 * randomWalk and follow carry state from read to read in level_, last_ and steps_done_; preview
 * runs on a copy so that state stays unchanged.
 */
#include "plant/generator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "decode.hpp"
#include "maps/map_check.hpp"
#include "maps/point_value.hpp"
#include "protocol/errors.hpp"
#include "util/closest.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane::plant {

namespace {

using maps::Table;

// kind_name indexes this array by Shape::index(), so the order must match the alternatives of
// Shape: constant is 0, follow is 8.
constexpr std::array<std::string_view, 9> KINDS{"constant", "ramp",    "sine", "square", "randomWalk",
                                                "noise",    "counter", "time", "follow"};
// Written out by hand for messages; it must name the same kinds as KINDS.
constexpr std::string_view KIND_LIST = "constant, ramp, sine, square, randomWalk, noise, counter, time or follow";
// Keys every kind accepts. generator_from_json appends the kind's own keys from kind_keys, and
// only() refuses anything else.
const std::vector<std::string> COMMON_KEYS{"kind", "table", "address", "format", "order", "scale", "onWrite", "seed"};
// A follow's source object takes only these keys: no kind, onWrite or seed of its own.
const std::vector<std::string> SOURCE_KEYS{"table", "address", "format", "order", "scale"};
constexpr std::array<std::string_view, 8> FORMATS{"u16", "s16", "u32", "s32", "f32", "u64", "s64", "f64"};
constexpr std::array<std::string_view, 4> ORDERS{"ABCD", "CDAB", "BADC", "DCBA"};
// Converts the milliseconds of the JSON keys (periodMs, dwellMs, lagMs) into the seconds the clock
// gives.
constexpr double MS = 0.001;

// The keys each kind takes besides the common ones, in the order generator_json writes them;
// the first `required` must be given.
struct KindKeys {
  std::vector<std::string> keys;
  std::size_t required;
};
// "time" and any other name fall through to no keys. Counter and follow list 0 required keys
// because read_shape checks their rules by hand: ratePerSecond or perRead for a counter, source
// and lagMs for a follow.
KindKeys kind_keys(std::string_view kind) {
  if (kind == "constant") return {{"value"}, 1};
  if (kind == "ramp") return {{"from", "to", "periodMs"}, 3};
  if (kind == "sine") return {{"centre", "amplitude", "periodMs"}, 3};
  if (kind == "square") return {{"values", "dwellMs"}, 2};
  if (kind == "randomWalk") return {{"start", "step", "low", "high"}, 4};
  if (kind == "noise") return {{"value", "spread"}, 2};
  if (kind == "counter") return {{"start", "ratePerSecond", "perRead", "wrap"}, 0};
  if (kind == "follow") return {{"source", "gain", "offset", "lagMs", "start"}, 0};
  return {{}, 0};
}

// Renders a rejected value for a message: text goes through quoted_input, floats through
// number_text, and anything else is dumped as JSON and cut at QUOTED_CHARACTERS_MAX characters
// with an ellipsis.
std::string shown(const Json& value) {
  if (value.is_string()) return quoted_input(value.get_ref<const std::string&>());
  if (value.is_number_float()) return maps::detail::number_text(value.get<double>());
  const std::string text = dump_json(value);
  return text.size() > QUOTED_CHARACTERS_MAX ? text.substr(0, QUOTED_CHARACTERS_MAX) + "\u2026" : text;
}

std::string number_text(double value) { return maps::detail::number_text(value); }

// Joins names with ", " but puts last_joint before the final one: {"from", "to", "periodMs"} with
// " and " gives "from, to and periodMs". One name gives itself; none gives "".
template <typename Names>
std::string listed(const Names& names, std::string_view last_joint) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? std::string(last_joint) : std::string(", ");
    text += names[i];
  }
  return text;
}

// Reads the members of one JSON object, each fault a BadInput naming its key (with `prefix`,
// "source." for the source's own members).
class Reader {
 public:
  // data_ is a reference, so the Json must outlive the Reader. The source Reader in read_shape
  // points into a member of the outer object, which stays alive for the call.
  Reader(const Json& data, std::string what, std::string prefix = "")
      : data_(data), what_(std::move(what)), prefix_(std::move(prefix)) {}

  // A null value counts as absent, so {"wrap": null} reads the same as leaving wrap out.
  const Json* find(const std::string& key) const {
    const auto it = data_.find(key);
    return it == data_.end() || it->is_null() ? nullptr : &*it;
  }

  // Marked noreturn, so word() can end on a call to fail without a return.
  [[noreturn]] void fail(const std::string& key, const std::string& rule, const Json& value) const {
    throw BadInput(named(key) + " must be " + rule + ", not " + shown(value) + ".");
  }

  std::string named(const std::string& key) const { return "'" + prefix_ + key + "'"; }

  // Throws at the first key not in `known`. It suggests the nearest known key when closest finds
  // one; otherwise it lists every key the object takes.
  void only(const std::vector<std::string>& known) const {
    for (const auto& [key, value] : data_.items()) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      const std::string near = closest(key, known);
      throw BadInput(quoted_input(prefix_ + key) + " is not a key of " + what_ +
                     (near.empty() ? "; it takes " + listed(known, " and ") + "." : " - did you mean '" + near + "'?"));
    }
  }

  // Absent gives nullopt. A value decimal_number cannot read fails, so the key does not silently
  // fall back to a default.
  std::optional<double> number(const std::string& key) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    const auto number = decimal_number(*value);
    if (!number) fail(key, "a number", *value);
    return number;
  }

  // `needs` is the ready-made list from needs_text, so the message names every required key of the
  // kind and not only the one that is missing.
  double needed(const std::string& key, const std::string& needs) const {
    const auto value = number(key);
    if (!value) throw BadInput(named(key) + " is missing: " + what_ + " needs " + needs + ".");
    return *value;
  }

  double above_zero(const std::string& key, const std::string& needs) const {
    const double value = needed(key, needs);
    // Written as !(value > 0) so that zero, negatives and a NaN, if one reached here, all fail.
    // find cannot return null here because needed already found the key.
    if (!(value > 0)) fail(key, "a number above 0", *find(key));
    return value;
  }

  double not_negative(const std::string& key, const std::string& needs) const {
    const double value = needed(key, needs);
    if (value < 0) fail(key, "a number of 0 or more", *find(key));
    return value;
  }

  // Accepts a JSON integer, a float with no fraction under 9e18 in size (so the cast stays within
  // int64), or whole-number text. For example 3.0 gives 3, while 3.5 or "x" fails with `rule`.
  std::optional<std::int64_t> whole(const std::string& key, std::int64_t low, std::int64_t high,
                                    const std::string& rule) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    std::optional<std::int64_t> number;
    if (value->is_number_integer()) {
      number = value->get<std::int64_t>();
    } else if (value->is_number_float()) {
      const double d = value->get<double>();
      if (std::trunc(d) == d && std::fabs(d) < 9e18) number = static_cast<std::int64_t>(d);
    } else if (value->is_string()) {
      number = whole_number_text(value->get_ref<const std::string&>());
    }
    // An unsigned value above INT64_MAX would wrap in get<int64_t>, so it is dropped and fails
    // below instead of passing as a negative number.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      number.reset();
    if (!number || *number < low || *number > high) fail(key, rule, *value);
    return number;
  }

  // Only an exact, case-sensitive string from `words` passes. A number or a misspelt word fails
  // with `rule`.
  std::optional<std::string> word(const std::string& key, std::span<const std::string_view> words,
                                  const std::string& rule) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      if (std::find(words.begin(), words.end(), text) != words.end()) return text;
    }
    fail(key, rule, *value);
  }

  // With required false, an absent table means holding; every caller here passes true.
  Table table(const std::string& key, bool required) const {
    static constexpr std::array<std::string_view, 4> TABLES{"coils", "discrete", "holding", "inputs"};
    const auto name = word(key, TABLES, "coils, discrete, holding or inputs");
    if (!name) {
      if (required) throw BadInput(named(key) + " is missing: " + what_ + " needs table and address.");
      return Table::holding;
    }
    // table_from is given a name already checked against TABLES, so dereferencing its result is
    // taken to hold a value.
    return *maps::table_from(*name);
  }

  // Checks only the address itself; read_span then checks that the format's whole width fits below
  // 65536.
  std::int64_t address(const std::string& key) const {
    const auto value = whole(key, 0, 65535, "a whole number from 0 to 65535");
    if (!value) throw BadInput(named(key) + " is missing: " + what_ + " needs table and address.");
    return *value;
  }

  std::optional<std::string> format(const std::string& key) const {
    return word(key, FORMATS, "u16, s16, u32, s32, f32, u64, s64 or f64");
  }
  std::optional<std::string> order(const std::string& key) const {
    return word(key, ORDERS, "ABCD, CDAB, BADC or DCBA");
  }
  // Zero is refused because encoded() divides each value by the scale.
  std::optional<double> scale(const std::string& key) const {
    const auto value = number(key);
    if (value && *value == 0) fail(key, "a number other than 0", *find(key));
    return value;
  }

 private:
  const Json& data_;
  std::string what_;
  std::string prefix_;
};

// Looks up the format's register count in WORDS. A name not found counts as 1 register.
int words_of(std::string_view format) {
  for (const auto& [name, words] : WORDS) {
    if (name == format) return words;
  }
  return 1;
}

// Lists the first `required` keys of the kind: a ramp gives "from, to and periodMs"; counter,
// follow and time give "".
std::string needs_text(std::string_view kind) {
  const KindKeys keys = kind_keys(kind);
  return listed(std::vector<std::string>(keys.keys.begin(), keys.keys.begin() + static_cast<std::ptrdiff_t>(keys.required)),
                " and ");
}

// generator_from_json has already checked the kind against KINDS, so the final fallback handles
// only "time".
Shape read_shape(std::string_view kind, const Reader& in, const std::string& what) {
  const std::string needs = needs_text(kind);
  if (kind == "constant") return Constant{in.needed("value", needs)};
  if (kind == "ramp") return Ramp{in.needed("from", needs), in.needed("to", needs), in.above_zero("periodMs", needs)};
  if (kind == "sine") {
    return Sine{in.needed("centre", needs), in.needed("amplitude", needs), in.above_zero("periodMs", needs)};
  }
  if (kind == "square") {
    // An absent values key gets its own message; everything else about it is checked below.
    const Json* list = in.find("values");
    if (!list) throw BadInput("'values' is missing: " + what + " needs " + needs + ".");
    Square square;
    if (list->is_array()) {
      for (const Json& item : *list) {
        const auto number = decimal_number(item);
        // Stops at the first item that is not a number, so the size comparison below catches it:
        // [1, "x", 3] keeps {1}, and 1 != 3 fails.
        if (!number) break;
        square.values.push_back(*number);
      }
    }
    if (!list->is_array() || square.values.size() != list->size() || square.values.size() < 2)
      in.fail("values", "a list of two or more numbers", *list);
    square.dwell_ms = in.above_zero("dwellMs", needs);
    return square;
  }
  if (kind == "randomWalk") {
    RandomWalk walk{in.needed("start", needs), in.above_zero("step", needs), in.needed("low", needs),
                    in.needed("high", needs)};
    // low must be strictly below high. start may equal either end: low 0, high 10 accepts a start
    // from 0 to 10 inclusive.
    if (!(walk.low < walk.high)) in.fail("low", "below 'high' (" + number_text(walk.high) + ")", *in.find("low"));
    if (walk.start < walk.low || walk.start > walk.high) {
      in.fail("start", "from 'low' to 'high' (" + number_text(walk.low) + " to " + number_text(walk.high) + ")",
              *in.find("start"));
    }
    return walk;
  }
  if (kind == "noise") return Noise{in.needed("value", needs), in.not_negative("spread", needs)};
  if (kind == "counter") {
    Counter counter;
    // An absent start counts from 0.
    counter.start = in.number("start").value_or(0);
    counter.rate_per_second = in.number("ratePerSecond");
    if (const Json* per_read = in.find("perRead")) {
      if (!per_read->is_boolean()) in.fail("perRead", "true or false", *per_read);
      counter.per_read = per_read->get<bool>();
    }
    if (counter.rate_per_second && counter.per_read) {
      // what.substr(1) turns "a counter generator" into "A counter generator" so the message can
      // begin a sentence.
      throw BadInput("A" + what.substr(1) + " counts by time or by read: give 'ratePerSecond' or 'perRead': true, not both.");
    }
    // A counter with neither ratePerSecond nor perRead true has no way to count and is refused.
    if (!counter.rate_per_second && !counter.per_read) {
      throw BadInput("'ratePerSecond' is missing: " + what + " needs ratePerSecond, or perRead: true.");
    }
    if (counter.rate_per_second && !(*counter.rate_per_second > 0))
      in.fail("ratePerSecond", "a number above 0", *in.find("ratePerSecond"));
    counter.wrap = in.number("wrap");
    // wrap must be strictly above start: start 10 with wrap 10 fails, because the counter would
    // have only one value.
    if (counter.wrap && !(*counter.wrap > counter.start))
      in.fail("wrap", "above 'start' (" + number_text(counter.start) + ")", *in.find("wrap"));
    return counter;
  }
  if (kind == "follow") {
    const Json* source = in.find("source");
    // Written by hand because kind_keys marks none of a follow's keys as required.
    if (!source) throw BadInput("'source' is missing: " + what + " needs source and lagMs.");
    if (!source->is_object()) in.fail("source", "a register such as {\"table\": \"holding\", \"address\": 1}", *source);
    // A Reader of its own with prefix "source.", so faults read as 'source.address' and the
    // source's keys are judged against SOURCE_KEYS.
    const Reader from(*source, "'source'", "source.");
    from.only(SOURCE_KEYS);
    Follow follow;
    follow.source.table = from.table("table", true);
    follow.source.address = from.address("address");
    follow.source.format = from.format("format");
    follow.source.order = from.order("order");
    follow.source.scale = from.scale("scale");
    follow.gain = in.number("gain").value_or(1);
    follow.offset = in.number("offset").value_or(0);
    // lagMs is required; gain, offset and start fall back to 1, 0 and none.
    follow.lag_ms = in.not_negative("lagMs", "source and lagMs");
    follow.start = in.number("start");
    return follow;
  }
  return Time{};
}

// The span's own keys, judged after the kind's: a time needs a register table and a wide format.
void read_span(GeneratorConfig& config, const Reader& in, std::string_view kind) {
  // Read first, because the format and scale checks below depend on whether the table holds bits.
  config.table = in.table("table", true);
  const std::string table = std::string(maps::table_name(config.table));
  const bool bits = maps::holds_bits(config.table);
  if (kind == "time" && bits) in.fail("table", "holding or inputs for a time generator", *in.find("table"));
  // Defaults fill in before the bit checks, so a bit table given no format or scale passes as u16
  // with scale 1.
  config.format = in.format("format").value_or("u16");
  config.order = in.order("order").value_or("ABCD");
  config.scale = in.scale("scale").value_or(1);
  if (bits && config.format != "u16") in.fail("format", "u16 on " + table + ": a bit holds 0 or 1", *in.find("format"));
  if (bits && config.scale != 1) in.fail("scale", "1 on " + table + ": a bit holds 0 or 1", *in.find("scale"));
  // A time generator is never given the default u16: the format must be stated, and u16, s16 and
  // f32 are refused even when stated.
  if (kind == "time" && !in.find("format")) {
    throw BadInput("'format' is missing: a time generator needs one of u32, s32, u64, s64 or f64.");
  }
  if (kind == "time" && (config.format == "u16" || config.format == "s16" || config.format == "f32")) {
    in.fail("format", "u32, s32, u64, s64 or f64 for a time generator", *in.find("format"));
  }
  config.address = in.address("address");
  // For example, a 2-register format at address 65535 ends at 65536 and fails, and the message
  // says at most 65534.
  const int width = bits ? 1 : words_of(config.format);
  if (config.address + width - 1 > 65535) {
    in.fail("address",
            "at most " + std::to_string(65536 - width) + " to leave room for the " + std::to_string(width) +
                " registers of " + config.format,
            *in.find("address"));
  }
  // An absent onWrite leaves the default, pause.
  if (const auto on_write = in.word("onWrite", std::array<std::string_view, 2>{"pause", "ignore"}, "pause or ignore")) {
    config.on_write = *on_write == "pause" ? OnWrite::pause : OnWrite::ignore;
  }
  // An unsigned JSON number is taken whole up to 2^64 - 1. Anything else must pass whole() from 0
  // to INT64_MAX, so decimal text works and a negative seed fails. The dereference is safe because
  // find already saw the key.
  if (const Json* seed = in.find("seed")) {
    if (seed->is_number_unsigned()) {
      config.seed = seed->get<std::uint64_t>();
    } else {
      config.seed = static_cast<std::uint64_t>(*in.whole("seed", 0, INT64_MAX, "a whole number of 0 or more"));
    }
  }
}

// Writes only the source fields that are set, so reading the JSON back leaves the others unset and
// they default to the follow's own.
Json source_json(const Source& source) {
  Json out{{"table", maps::table_name(source.table)}, {"address", source.address}};
  if (source.format) out["format"] = *source.format;
  if (source.order) out["order"] = *source.order;
  if (source.scale) out["scale"] = *source.scale;
  return out;
}

// Writes each kind's keys in kind_keys order; Time has none. A counter writes only the optional
// keys that are set, so the JSON reads back to the same config.
void add_shape(const Shape& shape, Json& out) {
  std::visit(
      [&out](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Constant>) {
          out["value"] = s.value;
        } else if constexpr (std::is_same_v<S, Ramp>) {
          out["from"] = s.from;
          out["to"] = s.to;
          out["periodMs"] = s.period_ms;
        } else if constexpr (std::is_same_v<S, Sine>) {
          out["centre"] = s.centre;
          out["amplitude"] = s.amplitude;
          out["periodMs"] = s.period_ms;
        } else if constexpr (std::is_same_v<S, Square>) {
          out["values"] = s.values;
          out["dwellMs"] = s.dwell_ms;
        } else if constexpr (std::is_same_v<S, RandomWalk>) {
          out["start"] = s.start;
          out["step"] = s.step;
          out["low"] = s.low;
          out["high"] = s.high;
        } else if constexpr (std::is_same_v<S, Noise>) {
          out["value"] = s.value;
          out["spread"] = s.spread;
        } else if constexpr (std::is_same_v<S, Counter>) {
          out["start"] = s.start;
          if (s.rate_per_second) out["ratePerSecond"] = *s.rate_per_second;
          if (s.per_read) out["perRead"] = true;
          if (s.wrap) out["wrap"] = *s.wrap;
        } else if constexpr (std::is_same_v<S, Follow>) {
          out["source"] = source_json(s.source);
          out["gain"] = s.gain;
          out["offset"] = s.offset;
          out["lagMs"] = s.lag_ms;
          if (s.start) out["start"] = *s.start;
        }
      },
      shape);
}

// The largest whole value a format shows, for a counter without a wrap of its own.
double format_top(const GeneratorConfig& config, const maps::detail::RawRange& range) {
  // The f32 and f64 limits are 2^24 and 2^53. For integer formats it takes the larger scaled end,
  // floored: u16 at scale 0.1 gives floor(6553.5) = 6553.
  if (config.format == "f32") return 16777216.0;
  if (config.format == "f64") return 9007199254740992.0;
  return std::floor(std::max(range.low * config.scale, range.high * config.scale));
}

// The fraction of the period that has passed at `t` seconds: 0 up to 1. fmod first, so that a
// tiny period after a long run still gives a fraction, not infinity.
double phase(double t, double period) { return std::clamp(std::fmod(t, period) / period, 0.0, 1.0); }

// A seed for a generator given none: the same for the same span, different for its neighbours.
std::uint64_t default_seed(const GeneratorConfig& config) {
  // The table goes above bit 32 and the address (0 to 65535) into the low bits, so they never
  // overlap: two neighbouring addresses, or one address on two tables, get different seeds.
  return 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(config.table) << 32) ^
         static_cast<std::uint64_t>(config.address);
}

}  // namespace

// Correct only while KINDS keeps Shape's order.
std::string_view kind_name(const Shape& shape) { return KINDS[shape.index()]; }

// Every span key is written, defaults included. Only seed is left out when unset, so an unseeded
// generator keeps its address-based default seed.
Json generator_json(const GeneratorConfig& config) {
  Json out{{"kind", kind_name(config.shape)},
           {"table", maps::table_name(config.table)},
           {"address", config.address},
           {"format", config.format},
           {"order", config.order},
           {"scale", config.scale},
           {"onWrite", config.on_write == OnWrite::pause ? "pause" : "ignore"}};
  add_shape(config.shape, out);
  if (config.seed) out["seed"] = *config.seed;
  return out;
}

GeneratorConfig generator_from_json(const Json& data) {
  // Reported before the kind, since there is nothing to look a kind up in.
  if (!data.is_object()) throw BadInput("A generator must be an object such as {\"kind\": \"sine\", ...}, not " + shown(data) + ".");
  const auto kind_at = data.find("kind");
  if (kind_at == data.end() || kind_at->is_null()) throw BadInput("'kind' is missing: use " + std::string(KIND_LIST) + ".");
  // A kind that is not a string becomes "" so it fails the lookup below; a suggestion is offered
  // only for strings.
  const std::string kind = kind_at->is_string() ? kind_at->get<std::string>() : std::string();
  if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end()) {
    const std::string near =
        kind_at->is_string() ? closest(kind, std::vector<std::string>(KINDS.begin(), KINDS.end())) : "";
    throw BadInput("'kind' must be " + std::string(KIND_LIST) + ", not " + shown(*kind_at) +
                   (near.empty() ? "." : " - did you mean '" + near + "'?"));
  }
  const std::string what = "a " + kind + " generator";
  const Reader in(data, what);
  // Known keys are the common ones plus the kind's own, so a key of another kind, such as periodMs
  // on a counter, is refused here.
  std::vector<std::string> known = COMMON_KEYS;
  for (const auto& key : kind_keys(kind).keys) known.push_back(key);
  in.only(known);

  GeneratorConfig config;
  // The span goes first, so a bad table or address is reported before any fault in the shape.
  read_span(config, in, kind);
  config.shape = read_shape(kind, in, what);
  return config;
}

// The config goes through the JSON rules: one built in code is held to the same checks.
Generator::Generator(GeneratorConfig config, double now, double wall_now)
    : config_(generator_from_json(generator_json(config))) {
  // point_ holds the span without its scale; encoded() divides by the scale itself before
  // encode_point.
  point_.name = "generator";
  point_.table = config_.table;
  point_.address = config_.address;
  point_.format = config_.format;
  point_.order = config_.order;
  width_ = maps::holds_bits(config_.table) ? 1 : point_.width();
  // Bit tables take the "bool" range. The dereference relies on the format having passed
  // generator_from_json.
  const auto range = *maps::detail::raw_range(maps::holds_bits(config_.table) ? "bool" : config_.format);
  raw_low_ = range.low;
  // u64 and s64 bounds round up to a power of two in a double, which is one past what they
  // hold; the largest double below it is the largest value that encodes.
  raw_high_ = range.whole && range.high + 1 == range.high ? std::nextafter(range.high, 0.0) : range.high;
  // Only a time in an integer format is floored; an f64 time keeps its fraction of a second.
  floor_raw_ = std::holds_alternative<Time>(config_.shape) && range.whole;
  // Only a counter uses wrap_; its default is the largest whole value the format shows.
  if (const auto* counter = std::get_if<Counter>(&config_.shape)) wrap_ = counter->wrap.value_or(format_top(config_, range));
  restart(now, wall_now);
}

void Generator::restart(double now, double wall_now) {
  start_ = now;
  // For example, wall_now 5000 at monotonic 100 gives an offset of 4900, so a time read at
  // monotonic 110 shows 5010.
  wall_offset_ = wall_now - now;
  // The state is seeded afresh, so noise and randomWalk repeat the same draws after every restart.
  random_ = config_.seed.value_or(default_seed(config_));
  held_.reset();
  reads_ = 0;
  last_ = now;
  steps_done_ = 0;
  target_.reset();
  begun_ = false;
  // randomWalk starts at its start value here; a follow sets level_ on its first read through
  // begun_.
  if (const auto* walk = std::get_if<RandomWalk>(&config_.shape)) level_ = walk->start;
}

double Generator::uniform() {
  // splitmix64, whose whole state is one word: a Mersenne twister would add 2.5 kB to each of
  // a plant's generators. Its top 53 bits make the fraction, the same on every compiler.
  std::uint64_t z = (random_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // z >> 11 keeps 53 bits (at most 2^53 - 1), and multiplying by 2^-53 gives a fraction in [0, 1).
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double Generator::walk_to(double now) {
  const auto& walk = std::get<RandomWalk>(config_.shape);
  // due counts whole seconds since the start. A time before the last step gives due <=
  // steps_done_, so the loop applies nothing.
  const auto due = static_cast<std::int64_t>(std::floor(std::max(0.0, now - start_)));
  // Bounds one read's work: after 10000 s of silence with no steps done, steps_done_ jumps to 9400
  // and only the last 600 steps are drawn.
  if (due - steps_done_ > static_cast<std::int64_t>(CATCH_UP)) steps_done_ = due - static_cast<std::int64_t>(CATCH_UP);
  for (; steps_done_ < due; ++steps_done_) {
    // 2u - 1 lies in [-1, 1), so each step moves less than `step` either way, and the clamp keeps
    // the level within low to high.
    level_ = std::clamp(level_ + walk.step * (2 * uniform() - 1), walk.low, walk.high);
  }
  return level_;
}

double Generator::follow_to(double now, const SourceAt& source) {
  const auto& follow = std::get<Follow>(config_.shape);
  const auto target_at = [&](double t) {
    // With no source callback, the follow's input is 0, so it moves toward the offset.
    const double input = source ? source(t) : 0.0;
    // A source that reads as no number (an f32 register holding NaN) holds the follow where it is.
    if (!std::isfinite(input)) return level_;
    return follow.gain * input + follow.offset;
  };
  if (!begun_) {
    // Without a start value, the first read begins at the target the source gives at start_, not
    // at the time of that read.
    level_ = follow.start ? *follow.start : target_at(start_);
    begun_ = true;
  }
  // A lag of 0 jumps straight to the target. A time before last_ returns the held level, so the
  // source is never asked about an earlier time.
  if (follow.lag_ms == 0) {
    if (now >= last_) level_ = target_at(now);
    last_ = std::max(last_, now);
    return level_;
  }
  if (now <= last_) return level_;
  // A gap longer than CATCH_UP keeps level_ but restarts the integration CATCH_UP seconds before
  // now on the matching grid cell. target_ is cleared so that cell's target is sampled afresh.
  if (now - last_ > CATCH_UP) {
    last_ = now - CATCH_UP;
    steps_done_ = static_cast<std::int64_t>(std::floor((last_ - start_) / FOLLOW_STEP));
    target_.reset();
  }
  // Cell k of the grid runs from start + k * FOLLOW_STEP; its target is sampled at its
  // beginning and held, so the lag over any part of the cell is exact and pieces of a cell
  // compose to the whole: the value does not depend on where the reads fell.
  const double tau = follow.lag_ms * MS;
  while (last_ < now) {
    if (!target_) target_ = target_at(start_ + static_cast<double>(steps_done_) * FOLLOW_STEP);
    const double cell_end = start_ + static_cast<double>(steps_done_ + 1) * FOLLOW_STEP;
    const double until = std::min(now, cell_end);
    // The exact solution of the first-order lag over the piece. For tau 1 s, target 10 and level 0
    // over 0.1 s, the result is 10 - 10e^-0.1, about 0.952.
    level_ = *target_ + (level_ - *target_) * std::exp(-(until - last_) / tau);
    last_ = until;
    // A cell that a read ends inside keeps its target for the next read; only a finished cell
    // moves to the next one. 600 s at 0.1 s per cell bounds a read to 6000 pieces.
    if (until >= cell_end) {
      ++steps_done_;
      target_.reset();
    }
  }
  return level_;
}

double Generator::value(double now, const SourceAt& source, bool is_read) {
  // While paused, every kind reads as the written registers decode, and no state moves.
  if (held_) return read_back(*held_);
  // A time before the start counts as the start itself.
  const double t = std::max(0.0, now - start_);
  return std::visit(
      [&](const auto& s) -> double {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Constant>) {
          return s.value;
        } else if constexpr (std::is_same_v<S, Ramp>) {
          // Climbs from `from` to `to` over each period, then starts again at `from`.
          const double f = phase(t, s.period_ms * MS);
          return s.from * (1 - f) + s.to * f;  // never to - from, which can overflow
        } else if constexpr (std::is_same_v<S, Sine>) {
          return s.centre + s.amplitude * std::sin(2 * std::numbers::pi * phase(t, s.period_ms * MS));
        } else if constexpr (std::is_same_v<S, Square>) {
          const double dwell = s.dwell_ms * MS;
          // For example, values {1, 2, 3}, dwell 0.5 s and t 1.2 s give a cycle of 1.5 s and index
          // 2, so the value is 3. The min guards against an index equal to the size through
          // rounding.
          const double in_cycle = std::fmod(t, dwell * static_cast<double>(s.values.size()));
          const auto index = std::min(static_cast<std::size_t>(in_cycle / dwell), s.values.size() - 1);
          return s.values[index];
        } else if constexpr (std::is_same_v<S, RandomWalk>) {
          return walk_to(now);
        } else if constexpr (std::is_same_v<S, Noise>) {
          // A fresh draw on every call, within less than spread either side of the value.
          return s.value + s.spread * (2 * uniform() - 1);
        } else if constexpr (std::is_same_v<S, Counter>) {
          // The number of whole values from start to wrap: start 0 and wrap 9 give 10 counts (0 to
          // 9). The max keeps at least 1 count, so the fmod below never divides by 0.
          const double counts = std::max(1.0, std::floor(wrap_ - s.start) + 1);
          double n = 0;
          if (s.per_read) {
            // The count taken before the increment, so the first read shows start. preview passes
            // is_read false, so the counter stands still.
            n = static_cast<double>(reads_);
            if (is_read) ++reads_;
          } else {
            n = std::floor(*s.rate_per_second * t);
          }
          // For example, n 23 with 10 counts gives start + 3.
          return s.start + std::fmod(n, counts);
        } else if constexpr (std::is_same_v<S, Time>) {
          // Wall seconds carried forward by the monotonic clock from the offset taken at restart.
          return wall_offset_ + now;
        } else {
          return follow_to(now, source);
        }
      },
      config_.shape);
}

std::vector<int> Generator::encoded(double value) const {
  // A bit table takes the value unscaled; any other table divides by the scale to get the raw
  // value.
  double raw = maps::holds_bits(config_.table) ? value : value / config_.scale;
  // A NaN value encodes as raw 0.
  if (std::isnan(raw)) raw = 0;
  // A clock shows the second that has begun, not the nearest one.
  if (floor_raw_) raw = std::floor(raw);
  // A value beyond the format's range reads as its nearest end: 70000 in u16 at scale 1 encodes as
  // 65535.
  raw = std::clamp(raw, raw_low_, raw_high_);
  return maps::encode_point(point_, Json(raw));
}

// Passes is_read true, so this call draws noise and counts a perRead counter like registers_at
// does.
double Generator::value_at(double now, const SourceAt& source) { return value(now, source, true); }

std::vector<int> Generator::registers_at(double now, const SourceAt& source) {
  // Returns the held registers without calling value(), so a pause stops counters, walks and draws
  // from advancing.
  if (held_) return *held_;
  return encoded(value(now, source, true));
}

double Generator::read_back(std::span<const int> registers) const {
  // On a bit table, any nonzero first bit reads as 1; an empty span reads as 0.
  if (maps::holds_bits(config_.table)) return registers.empty() || registers[0] == 0 ? 0.0 : 1.0;
  const Decoded decoded = decode(registers, config_.format, config_.order);
  double raw = 0;
  if (const auto* i = std::get_if<std::int64_t>(&decoded)) raw = static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&decoded)) raw = static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&decoded)) raw = *d;
  // Multiplying by the scale undoes the division in encoded(). If the decoded value is none of the
  // three types, the result is 0.
  return raw * config_.scale;
}

void Generator::write(double now, std::span<const int> registers) {
  // The count is checked before the ignore case, so a write of the wrong width fails even when it
  // would be ignored.
  if (registers.size() != static_cast<std::size_t>(width_)) {
    throw BadInput("A write to a generator of " + counted(width_, "register") + " must give " + std::to_string(width_) +
                   ", not " + std::to_string(registers.size()) + ".");
  }
  if (config_.on_write == OnWrite::ignore) return;
  std::vector<int> held;
  // Bits become 0 or 1 and registers keep their low 16 bits: -1 is held as 65535.
  for (int word : registers) held.push_back(maps::holds_bits(config_.table) ? (word != 0 ? 1 : 0) : word & 0xFFFF);
  (void)now;  // a paused generator holds still whenever it is read; restart takes the time
  // Held until restart; the reads, level and grid position stay as they were and restart resets
  // them.
  held_ = std::move(held);
}

std::vector<PreviewPoint> Generator::preview(double from, double to, double step, const SourceAt& source) const {
  // Also refuses a NaN or infinite step, which the !(step > 0) test and the isfinite test catch.
  if (!std::isfinite(step) || !(step > 0)) throw BadInput("The preview's step must be above 0 seconds, not " + number_text(step) + ".");
  if (!std::isfinite(from) || !std::isfinite(to)) throw BadInput("The preview's beginning and end must be numbers of seconds.");
  if (to < from) {
    throw BadInput("The preview must end at or after its beginning, not " + number_text(from - to) + " s before it.");
  }
  // Both ends are included: from 0 to 1 every 0.25 s gives floor(4) + 1 = 5 points.
  const double count = std::floor((to - from) / step) + 1;
  if (count > static_cast<double>(PREVIEW_POINTS_MAX)) {
    throw BadInput("A preview of " + number_text(to - from) + " s every " + number_text(step) + " s would have " +
                   number_text(count) + " points; at most " + std::to_string(PREVIEW_POINTS_MAX) + ".");
  }
  // Walks, follows, random draws and counts advance only in the copy; the generator a device reads
  // stays unchanged.
  Generator copy = *this;
  std::vector<PreviewPoint> points;
  points.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const double t = from + static_cast<double>(i) * step;
    // is_read is false, so a perRead counter stands still; a paused copy shows the written
    // registers throughout.
    const std::vector<int> registers = copy.held_ ? *copy.held_ : copy.encoded(copy.value(t, source, false));
    points.push_back({t, read_back(registers)});
  }
  return points;
}

}  // namespace tolvane::plant
