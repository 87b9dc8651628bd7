// Reading and writing fault rules as JSON. Every message names the rule by its number from 1 and
// the key as the user spelt it, so that a list of twenty rules can be mended from the message.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "faults/fault_rules.hpp"
#include "faults/rule_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/hex.hpp"
#include "util/closest.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane::faults {

// The order must match enum Fault: read_fault() turns a position here into a Fault, and
// read_rule() and rules_json() index this list by a Fault.
const std::vector<std::string> FAULT_NAMES{
    "noReply",   "late",     "exception",  "badCrc",  "wrongUnit",     "wrongFunction", "wrongByteCount",
    "truncate",  "trailing", "leading",    "echo",    "split",         "slowChars",     "twice",
    "wrongTid",  "wrongProtocol", "wrongLength", "closeBefore", "closeAfter", "reset",
};

namespace detail {

// The shortest text that reads back as the same double, as std::to_chars gives it; -0 and 0 both
// become "0", and std::to_string is the fallback if the buffer were too short.
std::string number_text(double value) {
  if (value == 0) return "0";  // no "-0"
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// Whole values below 2^53 in size go out as JSON integers, so 1000.0 is written as 1000; fractions
// and larger values stay doubles.
Json number_json(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 0x1.0p53) return static_cast<std::int64_t>(value);
  return value;
}

// English ordinals: 1st, 2nd, 23rd, but 11th, 12th and 113th, since last two digits from 11 to 13
// take "th".
std::string ordinal(std::int64_t n) {
  const std::int64_t tens = n % 100;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) {
    switch (n % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return std::to_string(n) + suffix;
}

}  // namespace detail

namespace {

using detail::number_json;
using detail::number_text;

// Seeds stop at 2^53, so a JSON number read as a double holds every one of them exactly.
constexpr std::int64_t SEED_MAX = std::int64_t{1} << 53;
constexpr std::int64_t COUNT_MAX = 1'000'000'000;
constexpr std::size_t SEQUENCE_MAX = 10'000;
constexpr std::int64_t OFFSET_MAX = 1000;
constexpr std::size_t BYTES_MAX = 256;

// Keys that any rule may carry; read_rule() adds the fault's own keys from parameter_keys().
const std::vector<std::string> COMMON_KEYS{"fault", "functions", "addresses", "unit", "trigger"};
const std::vector<std::string> TRIGGER_KEYS{"percent", "seed", "every", "only", "sequence", "fromMs", "toMs"};
constexpr std::string_view TRIGGER_KINDS = "percent, every, only, sequence or fromMs/toMs";

// The parameters each fault takes besides the common keys, in the order rules_json writes them.
std::vector<std::string> parameter_keys(Fault fault) {
  switch (fault) {
    // This seed is the rule's top-level one, used for the minMs/maxMs draw, not the trigger's
    // seed.
    case Fault::late: return {"delayMs", "minMs", "maxMs", "seed"};
    case Fault::exception: return {"exceptionCode"};
    case Fault::wrongUnit: return {"unitId"};
    case Fault::wrongFunction: return {"functionCode"};
    case Fault::wrongByteCount: return {"delta"};
    case Fault::truncate: return {"afterBytes"};
    case Fault::trailing: return {"bytes"};
    case Fault::leading: return {"bytes"};
    case Fault::split: return {"atBytes", "gapChars"};
    case Fault::slowChars: return {"gapChars"};
    case Fault::twice: return {"gapMs"};
    case Fault::wrongTid: return {"tid"};
    case Fault::wrongProtocol: return {"protocolId"};
    case Fault::wrongLength: return {"delta"};
    default: return {};
  }
}

// Joins names with commas and puts `last_joint` before the last: {a, b, c} with " or " gives "a, b
// or c". One name stands alone, and none gives empty text.
std::string listed(const std::vector<std::string>& names, std::string_view last_joint) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? std::string(last_joint) : std::string(", ");
    text += names[i];
  }
  return text;
}

// Text longer than QUOTED_CHARACTERS_MAX is cut by utf8_prefix and ends in an ellipsis, so a huge
// value cannot swamp a message.
std::string cut(std::string text) {
  return text.size() > QUOTED_CHARACTERS_MAX ? utf8_prefix(text, QUOTED_CHARACTERS_MAX) + "\u2026" : text;
}

// A value as a message quotes it: text in quotes, numbers as typed, anything else as JSON cut short.
std::string shown(const Json& value) {
  if (value.is_string()) return quoted_input(value.get_ref<const std::string&>());
  // A float goes through number_text, so 2.5 appears as typed rather than with std::to_string's
  // six decimals; integers, lists and objects go through dump_json.
  if (value.is_number_float()) return number_text(value.get<double>());
  return cut(dump_json(value));
}

// Two 32-bit draws make 64 bits; taking them modulo 2^53 and adding one puts the seed in 1 to
// 2^53, inside the range whole() accepts for a given seed.
std::uint64_t made_up_seed() {
  std::random_device device;
  const std::uint64_t wide = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return wide % static_cast<std::uint64_t>(SEED_MAX) + 1;
}

// Reads the members of one rule, or of its trigger, each fault a BadInput starting "Rule n: ".
class Reader {
 public:
  // Every message thrown through this reader starts with the rule's number, counted from 1, such
  // as "Rule 2: ".
  Reader(const Json& data, std::size_t number) : data_(data), prefix_("Rule " + std::to_string(number) + ": ") {}
  // A reader of an object inside the rule, naming the same rule.
  Reader within(const Json& data) const { return Reader(data, prefix_); }

  const std::string& prefix() const { return prefix_; }

  // A key set to null counts as absent, so {"seed": null} behaves as if no seed were given and
  // takes the default.
  const Json* find(const std::string& key) const {
    const auto it = data_.find(key);
    return it == data_.end() || it->is_null() ? nullptr : &*it;
  }

  // Builds a message such as "Rule 2: 'gapChars' must be a number from 0.5 to 1000, not 2000." and
  // throws it; `rule` is the wanted form in words.
  [[noreturn]] void fail(const std::string& key, const std::string& rule, const Json& value) const {
    throw BadInput(prefix_ + "'" + key + "' must be " + rule + ", not " + shown(value) + ".");
  }
  [[noreturn]] void say(const std::string& sentence) const { throw BadInput(prefix_ + sentence); }

  // `what` names the object in the message without a near key ("a split rule"); `inside`
  // names where the key sits (" in 'trigger'") for keys below the rule's own.
  void only(const std::vector<std::string>& known, const std::string& what, const std::string& inside = "") const {
    // Throws at the first key not in `known`. When closest() finds a near key, the message
    // suggests it; otherwise it lists every key the object takes.
    for (const auto& [key, value] : data_.items()) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      const std::string near = closest(key, known);
      say("unknown key " + quoted_input(key) + inside +
          (near.empty() ? ": " + what + " takes " + listed(known, " and ") + "." : " - did you mean '" + near + "'?"));
    }
  }

  // An absent or null key gives nullopt, so callers apply their default with value_or; a value
  // that is present but wrong, or outside [low, high], throws.
  std::optional<std::int64_t> whole(const std::string& key, std::int64_t low, std::int64_t high) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    return whole_of(key, *value, low, high);
  }

  std::int64_t whole_of(const std::string& key, const Json& value, std::int64_t low, std::int64_t high) const {
    const auto number = exact_whole(value);
    if (!number || *number < low || *number > high) {
      fail(key, "a whole number from " + std::to_string(low) + " to " + std::to_string(high), value);
    }
    return *number;
  }

  // Like whole(), but it takes any number decimal_number() accepts; both bounds are included.
  std::optional<double> number(const std::string& key, double low, double high) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    const auto number = decimal_number(*value);
    if (!number || *number < low || *number > high) {
      fail(key, "a number from " + number_text(low) + " to " + number_text(high), *value);
    }
    return number;
  }

  // Used for the window's edges, which have no upper bound.
  std::optional<double> not_negative(const std::string& key) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    const auto number = decimal_number(*value);
    if (!number || *number < 0) fail(key, "a number of 0 or more", *value);
    return number;
  }

 private:
  // A whole number as typed: an integer, a float without a fraction, or decimal text; never
  // true/false, and never a fraction cut down to fit.
  static std::optional<std::int64_t> exact_whole(const Json& value) {
    // true and false are refused before whole_number() sees them. A float with a fraction, or one
    // beyond 9e18 in size, is refused rather than cut down; 3.0 passes as 3.
    if (value.is_boolean()) return std::nullopt;
    if (value.is_number_float()) {
      const double d = value.get<double>();
      if (std::trunc(d) != d || std::fabs(d) > 9e18) return std::nullopt;
    }
    return whole_number(value);
  }

  // Only within() builds a reader from a prefix that is already made.
  Reader(const Json& data, std::string prefix) : data_(data), prefix_(std::move(prefix)) {}

  // A reference, not a copy: the Json being read must stay alive while the reader is used.
  const Json& data_;
  std::string prefix_;
};

Fault read_fault(const Reader& in) {
  const Json* name = in.find("fault");
  const std::string all = listed(FAULT_NAMES, " or ");
  // A missing fault is refused first, with every name listed, because which other keys are allowed
  // depends on it.
  if (!name) in.say("'fault' is missing: use one of " + all + ".");
  if (name->is_string()) {
    const std::string& text = name->get_ref<const std::string&>();
    const auto at = std::find(FAULT_NAMES.begin(), FAULT_NAMES.end(), text);
    // A name's position in FAULT_NAMES is its Fault value.
    if (at != FAULT_NAMES.end()) return static_cast<Fault>(at - FAULT_NAMES.begin());
    const std::string near = closest(text, FAULT_NAMES);
    // A misspelt name gets a did-you-mean. A non-string, or a name with nothing close, falls
    // through to the general message below.
    if (!near.empty()) in.say("'fault' must be one of " + all + ", not " + shown(*name) + " - did you mean '" + near + "'?");
  }
  in.fail("fault", "one of " + all, *name);
}

void read_selection(const Reader& in, Rule& rule) {
  if (const Json* functions = in.find("functions")) {
    const std::string wanted = "a list of function codes from 1 to 127 such as [3, 4]";
    if (!functions->is_array() || functions->empty()) in.fail("functions", wanted, *functions);
    std::vector<int> codes;
    for (const Json& code : *functions) {
      // Booleans, floats and codes outside 1 to 127 are refused; the whole list is quoted back in
      // the message, not the single bad entry.
      if (code.is_boolean() || !code.is_number_integer() || code.get<std::int64_t>() < 1 || code.get<std::int64_t>() > 127) {
        in.fail("functions", wanted, *functions);
      }
      codes.push_back(code.get<int>());
    }
    rule.functions = std::move(codes);
  }
  if (const Json* addresses = in.find("addresses")) {
    const std::string wanted = "a first and a last address from 0 to 65535 such as [100, 199]";
    // The list must have exactly two integer entries from 0 to 65535. [100, 199] then selects
    // requests whose range overlaps 100 to 199, both ends included.
    if (!addresses->is_array() || addresses->size() != 2) in.fail("addresses", wanted, *addresses);
    for (const Json& address : *addresses) {
      if (!address.is_number_integer() || address.get<std::int64_t>() < 0 || address.get<std::int64_t>() > 65535) {
        in.fail("addresses", wanted, *addresses);
      }
    }
    const int low = (*addresses)[0].get<int>();
    const int high = (*addresses)[1].get<int>();
    // Reversed bounds such as [199, 100] are refused, not swapped.
    if (low > high) in.say("'addresses' must run from low to high, not " + shown(*addresses) + ".");
    rule.addresses = std::pair{low, high};
  }
  if (const auto unit = in.whole("unit", 0, 255)) rule.unit = static_cast<int>(*unit);
}

std::vector<bool> read_sequence(const Reader& in, const Json& list) {
  if (!list.is_array()) in.fail("sequence", "a list such as [\"ok\", \"fault\"]", list);
  if (list.empty()) in.say("a sequence needs at least one entry, \"ok\" or \"fault\".");
  if (list.size() > SEQUENCE_MAX) {
    in.say("a sequence holds at most " + std::to_string(SEQUENCE_MAX) + " entries, not " + std::to_string(list.size()) + ".");
  }
  std::vector<bool> strikes;
  strikes.reserve(list.size());
  for (const Json& entry : list) {
    // Only the exact strings "ok" and "fault" count; anything else is reported with its entry
    // number, counted from 1.
    const bool ok = entry.is_string() && entry.get_ref<const std::string&>() == "ok";
    const bool fault = entry.is_string() && entry.get_ref<const std::string&>() == "fault";
    if (!ok && !fault) {
      // A bad string is shown as JSON text, with its quotes and cut short; other values go through
      // shown().
      const std::string as_typed = entry.is_string() ? cut(dump_json(entry)) : shown(entry);
      in.say("a sequence holds \"ok\" and \"fault\" only (entry " + std::to_string(strikes.size() + 1) + " is " +
             as_typed + ").");
    }
    strikes.push_back(fault);
  }
  return strikes;
}

Trigger read_trigger(const Reader& rule_in) {
  Trigger trigger;
  const Json* raw = rule_in.find("trigger");
  // With no trigger, the default Trigger applies: kind every with n 1, which strikes every
  // selected request.
  if (!raw) return trigger;  // every selected request
  if (!raw->is_object()) rule_in.fail("trigger", "an object such as {\"every\": 2}", *raw);
  const Reader in = rule_in.within(*raw);
    // Unknown keys inside the trigger are caught first, so a misspelt kind gets a did-you-mean
    // rather than the "needs one of" message.
    in.only(TRIGGER_KEYS, "'trigger'", " in 'trigger'");
    std::vector<std::string> kinds;
    if (in.find("percent")) kinds.push_back("percent");
    if (in.find("every")) kinds.push_back("every");
    if (in.find("only")) kinds.push_back("only");
    if (in.find("sequence")) kinds.push_back("sequence");
    // fromMs and toMs together make one kind, so a window may give either edge or both.
    if (in.find("fromMs") || in.find("toMs")) kinds.push_back("fromMs/toMs");
    if (kinds.empty()) in.say("'trigger' needs one of " + std::string(TRIGGER_KINDS) + ".");
    // Exactly one kind is allowed: {"every": 2, "only": 3} is refused, and the message names both.
    if (kinds.size() > 1) {
      in.say("'trigger' takes one of " + std::string(TRIGGER_KINDS) + ", not " + listed(kinds, " and ") + " together.");
    }
    // The seed is checked before any value is read, so a seed beside every or only is refused, not
    // ignored.
    if (in.find("seed") && kinds[0] != "percent") in.say("'seed' in 'trigger' goes with 'percent' only.");
    if (kinds[0] == "percent") {
      trigger.kind = Trigger::Kind::percent;
      // The optional always holds a value here: percent was found above, and number() throws for a
      // present but bad value.
      trigger.percent = *in.number("percent", 0, 100);
      const auto seed = in.whole("seed", 0, SEED_MAX);
      // A missing seed is made up now and kept in the Trigger, so rules_json() writes it out and
      // the run can be repeated.
      trigger.seed = seed ? static_cast<std::uint64_t>(*seed) : made_up_seed();
    } else if (kinds[0] == "every" || kinds[0] == "only") {
      trigger.kind = kinds[0] == "every" ? Trigger::Kind::every : Trigger::Kind::only;
      trigger.n = *in.whole(kinds[0], 1, COUNT_MAX);
    } else if (kinds[0] == "sequence") {
      trigger.kind = Trigger::Kind::sequence;
      trigger.sequence = read_sequence(in, *in.find("sequence"));
    } else {
      trigger.kind = Trigger::Kind::window;
      trigger.from_ms = in.not_negative("fromMs").value_or(0);
      // A missing toMs means no end: infinity, which trigger_json() leaves out again.
      trigger.to_ms = in.not_negative("toMs").value_or(std::numeric_limits<double>::infinity());
      // fromMs equal to toMs is accepted; such a window holds no time, since it runs up to, but
      // not including, toMs.
      if (trigger.from_ms > trigger.to_ms) {
        in.say("'fromMs' (" + number_text(trigger.from_ms) + ") must not be above 'toMs' (" +
               number_text(trigger.to_ms) + ").");
      }
    }
    return trigger;
}

void read_late(const Reader& in, Rule& rule) {
  const auto delay = in.number("delayMs", 0, 600000);
  const auto low = in.number("minMs", 0, 600000);
  const auto high = in.number("maxMs", 0, 600000);
  // delayMs and a minMs/maxMs range are exclusive; with neither given, delay_ms keeps its default
  // of 1000.
  if (delay && (low || high)) in.say("a late rule takes 'delayMs' or 'minMs' and 'maxMs', not both.");
  if (low.has_value() != high.has_value()) in.say("'minMs' and 'maxMs' go together: give both, or 'delayMs' alone.");
  // The top-level seed only drives the delay draw, so it means nothing without a range.
  if (in.find("seed") && !low) in.say("'seed' draws the delay between 'minMs' and 'maxMs': give them too.");
  if (delay) rule.delay_ms = *delay;
  if (low) {
    if (*low > *high) {
      in.say("'minMs' (" + number_text(*low) + ") must not be above 'maxMs' (" + number_text(*high) + ").");
    }
    rule.delay_range_ms = std::pair{*low, *high};
    // The seed defaults to 1 when absent, so a range without a seed still repeats: minMs 200 and
    // maxMs 800 give the same delays on every run.
    rule.seed = static_cast<std::uint64_t>(in.whole("seed", 0, SEED_MAX).value_or(1));
  }
}

int read_delta(const Reader& in) {
  const Json* value = in.find("delta");
  if (!value) return 1;
  // whole() rejects out-of-range values first, so -300 gets the range message and only 0 gets the
  // "other than 0" message.
  const auto delta = in.whole("delta", -255, 255);
  if (*delta == 0) in.fail("delta", "a whole number from -255 to 255 other than 0", *value);
  return static_cast<int>(*delta);
}

Bytes read_bytes(const Reader& in) {
  const Json* value = in.find("bytes");
  if (!value) return {0x00};
  if (!value->is_string()) in.fail("bytes", "hex text such as \"00 FF\"", *value);
  Bytes bytes;
  try {
    bytes = parse_hex(value->get_ref<const std::string&>());
  } catch (const BadInput& error) {
    // parse_hex's own message is kept behind the rule's prefix, so the user learns which rule
    // holds the bad hex.
    in.say("'bytes' must be hex text such as \"00 FF\": " + std::string(error.what()));
  }
  // A parse that gives no bytes, or more than BYTES_MAX, is refused.
  if (bytes.empty() || bytes.size() > BYTES_MAX) {
    in.fail("bytes", "hex text of 1 to " + std::to_string(BYTES_MAX) + " bytes", *value);
  }
  return bytes;
}

std::vector<int> read_offsets(const Reader& in) {
  const Json* value = in.find("atBytes");
  // No atBytes gives an empty list, which means half the reply.
  if (!value) return {};
  const std::string wanted =
      "a byte offset from 1 to " + std::to_string(OFFSET_MAX) + ", or a list of increasing offsets such as [2, 5]";
  // A single number is taken as a one-offset list: 4 reads as {4}.
  if (!value->is_array()) return {static_cast<int>(*in.whole("atBytes", 1, OFFSET_MAX))};
  if (value->empty()) in.fail("atBytes", wanted, *value);
  std::vector<int> offsets;
  for (const Json& entry : *value) {
    // Entries must be integers from 1 to 1000 and strictly increasing: [2, 5] passes, but [5, 2]
    // and [5, 5] do not.
    if (!entry.is_number_integer() || entry.get<std::int64_t>() < 1 || entry.get<std::int64_t>() > OFFSET_MAX ||
        (!offsets.empty() && entry.get<std::int64_t>() <= offsets.back())) {
      in.fail("atBytes", wanted, *value);
    }
    offsets.push_back(entry.get<int>());
  }
  return offsets;
}

void read_parameters(const Reader& in, Rule& rule) {
  // Each fault reads only its own keys, with its own default; keys that belong to other faults
  // were already refused by only().
  switch (rule.fault) {
    case Fault::late: read_late(in, rule); break;
    case Fault::exception: rule.exception_code = static_cast<int>(in.whole("exceptionCode", 1, 255).value_or(4)); break;
    case Fault::wrongUnit:
      if (const auto unit = in.whole("unitId", 0, 255)) rule.unit_id = static_cast<int>(*unit);
      break;
    case Fault::wrongFunction:
      if (const auto code = in.whole("functionCode", 1, 127)) rule.function_code = static_cast<int>(*code);
      break;
    case Fault::wrongByteCount:
    case Fault::wrongLength: rule.delta = read_delta(in); break;
    case Fault::truncate: rule.after_bytes = static_cast<int>(in.whole("afterBytes", 1, 259).value_or(3)); break;
    case Fault::trailing:
    case Fault::leading: rule.bytes = read_bytes(in); break;
    case Fault::split:
      rule.at_bytes = read_offsets(in);
      rule.gap_chars = in.number("gapChars", 0.5, 1000).value_or(5);
      break;
    // slowChars reads gapChars with its own range, 0.1 to 100, and its own default of 1, unlike
    // split's default of 5.
    case Fault::slowChars: rule.gap_chars = in.number("gapChars", 0.1, 100).value_or(1); break;
    case Fault::twice: rule.gap_ms = in.number("gapMs", 0, 60000).value_or(0); break;
    case Fault::wrongTid:
      if (const Json* tid = in.find("tid")) {
        // Only the strings "next" and "previous" are accepted; tid_next stays true when the key is
        // absent.
        if (!tid->is_string() || (*tid != "next" && *tid != "previous")) in.fail("tid", "next or previous", *tid);
        rule.tid_next = *tid == "next";
      }
      break;
    case Fault::wrongProtocol: rule.protocol_id = static_cast<int>(in.whole("protocolId", 1, 65535).value_or(1)); break;
    default: break;
  }
}

Rule read_rule(const Json& raw, std::size_t number) {
  if (!raw.is_object()) {
    throw BadInput("Rule " + std::to_string(number) +
                   " must be an object such as {\"fault\": \"late\", \"trigger\": {\"every\": 2}}, not " + shown(raw) + ".");
  }
  const Reader in(raw, number);
  Rule rule;
  // The fault comes first because the keys a rule may hold depend on it: "seed" is known at the
  // top level only for a late rule.
  rule.fault = read_fault(in);
  std::vector<std::string> known = COMMON_KEYS;
  for (auto& key : parameter_keys(rule.fault)) known.push_back(std::move(key));
  // Unknown keys are refused before any value is read, so a misspelling is reported ahead of any
  // value error.
  in.only(known, "a " + FAULT_NAMES[static_cast<std::size_t>(rule.fault)] + " rule");
  read_selection(in, rule);
  // Each step throws on its first bad value, so a rule reports one problem at a time: selection,
  // then trigger, then parameters.
  rule.trigger = read_trigger(in);
  read_parameters(in, rule);
  return rule;
}

Json trigger_json(const Trigger& trigger) {
  switch (trigger.kind) {
    // The seed is always written, whether made up or given, so parse_rules() rebuilds the same
    // draws.
    case Trigger::Kind::percent: return {{"percent", number_json(trigger.percent)}, {"seed", trigger.seed}};
    case Trigger::Kind::every: return {{"every", trigger.n}};
    case Trigger::Kind::only: return {{"only", trigger.n}};
    case Trigger::Kind::sequence: {
      Json list = Json::array();
      for (const bool strike : trigger.sequence) list.push_back(strike ? "fault" : "ok");
      return {{"sequence", std::move(list)}};
    }
    case Trigger::Kind::window: {
      Json window{{"fromMs", number_json(trigger.from_ms)}};
      // An infinite toMs, meaning no end, is left out, since JSON cannot hold infinity; reading it
      // back gives infinity again.
      if (std::isfinite(trigger.to_ms)) window["toMs"] = number_json(trigger.to_ms);
      return window;
    }
  }
  return Json::object();
}

void add_parameters(const Rule& rule, Json& out) {
  switch (rule.fault) {
    case Fault::late:
      // Only one of the two delay forms is written, matching read_late(), which refuses both
      // together.
      if (rule.delay_range_ms) {
        out["minMs"] = number_json(rule.delay_range_ms->first);
        out["maxMs"] = number_json(rule.delay_range_ms->second);
        out["seed"] = rule.seed;
      } else {
        out["delayMs"] = number_json(rule.delay_ms);
      }
      break;
    case Fault::exception: out["exceptionCode"] = rule.exception_code; break;
    case Fault::wrongUnit:
      // An unset unitId or functionCode is left out, so the default taken from the request still
      // applies after reading back.
      if (rule.unit_id) out["unitId"] = *rule.unit_id;
      break;
    case Fault::wrongFunction:
      if (rule.function_code) out["functionCode"] = *rule.function_code;
      break;
    case Fault::wrongByteCount:
    case Fault::wrongLength: out["delta"] = rule.delta; break;
    case Fault::truncate: out["afterBytes"] = rule.after_bytes; break;
    case Fault::trailing:
    case Fault::leading: out["bytes"] = hexdump(rule.bytes); break;
    case Fault::split:
      // One offset goes out as a bare number and several as a list; none is left out. Each is a
      // form read_offsets() accepts.
      if (rule.at_bytes.size() == 1) out["atBytes"] = rule.at_bytes.front();
      if (rule.at_bytes.size() > 1) out["atBytes"] = rule.at_bytes;
      out["gapChars"] = number_json(rule.gap_chars);
      break;
    case Fault::slowChars: out["gapChars"] = number_json(rule.gap_chars); break;
    case Fault::twice: out["gapMs"] = number_json(rule.gap_ms); break;
    case Fault::wrongTid: out["tid"] = rule.tid_next ? "next" : "previous"; break;
    case Fault::wrongProtocol: out["protocolId"] = rule.protocol_id; break;
    default: break;
  }
}

}  // namespace

// Reads the list rule by rule; the first bad rule throws a BadInput, and no rules are returned.
std::vector<Rule> parse_rules(const Json& raw) {
  if (!raw.is_array()) {
    throw BadInput("Fault rules must be a list such as [{\"fault\": \"late\", \"trigger\": {\"every\": 2}}], not " +
                   shown(raw) + ".");
  }
  // The count is checked before any rule is read, so a list of 101 rules is refused whatever it
  // holds.
  if (raw.size() > MAX_RULES) {
    throw BadInput("A list holds at most " + std::to_string(MAX_RULES) + " fault rules, not " + std::to_string(raw.size()) + ".");
  }
  std::vector<Rule> rules;
  rules.reserve(raw.size());
  // Rules are numbered by position from 1: rules.size() + 1 at the time each one is read.
  for (const Json& rule : raw) rules.push_back(read_rule(rule, rules.size() + 1));
  return rules;
}

Json rules_json(const std::vector<Rule>& rules) {
  Json list = Json::array();
  for (const Rule& rule : rules) {
    // Nothing is checked here: a rule built in code with a value out of range is written as it is
    // and refused only when parse_rules() reads it back.
    Json out{{"fault", FAULT_NAMES[static_cast<std::size_t>(rule.fault)]}};
    if (rule.functions) out["functions"] = *rule.functions;
    if (rule.addresses) out["addresses"] = {rule.addresses->first, rule.addresses->second};
    if (rule.unit) out["unit"] = *rule.unit;
    out["trigger"] = trigger_json(rule.trigger);
    add_parameters(rule, out);
    list.push_back(std::move(out));
  }
  return list;
}

}  // namespace tolvane::faults
