// Scalars, keys, durations and faults of a plan's text (plan_reading.hpp).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <tuple>

#include "plan/plan_reading.hpp"
#include "util/closest.hpp"
#include "util/text.hpp"

namespace tolvane::plan {

namespace {

// Reads an optionally signed decimal or "0x"-prefixed hex integer by parsing the magnitude as
// uint64 and checking the int64 range afterwards. For example, "-0x10" gives -16. A stray
// character, an empty body or a bare "0x" yields nullopt, because from_chars must consume the
// whole text.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side holds one value more than the positive side, so a magnitude of exactly 2^63
  // is allowed only with a '-'.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  // Negating 2^63 as an int64 would overflow, so that one magnitude maps straight to min().
  if (negative) return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Tries the integer reader first, so hex and whole values keep their exact reading. It then falls
// back to from_chars for decimals and exponents, so "1.5e3" gives 1500.
std::optional<double> parse_number(std::string_view text) {
  text = trimmed(text);
  if (const auto whole = parse_whole(text)) return static_cast<double>(*whole);
  std::string_view digits = text;
  // from_chars accepts a leading '-' but not a '+', hence the strip. "inf" and "nan" do parse, and
  // the isfinite check below refuses them.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Two faults count as the same when both the position and the message match.
bool same_fault(const PlanFault& a, const PlanFault& b) {
  return a.where.line == b.where.line && a.where.column == b.where.column && a.message == b.message;
}

}  // namespace

// Splits the text into a leading run of digits and dots and a unit name, with optional space
// between. For example, "1.5 min" gives 1.5 × 60000 = 90000 ms. No sign is accepted, so negative
// durations never parse. A missing or unknown unit yields nullopt, and Reading::duration words
// that case itself.
std::optional<double> duration_ms(std::string_view text) {
  text = trimmed(text);
  std::size_t split = 0;
  while (split < text.size() && (std::isdigit(static_cast<unsigned char>(text[split])) || text[split] == '.')) {
    ++split;
  }
  if (split == 0) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + split, value);
  // For "1.2.3", from_chars stops after "1.2" while split is 5, so the end check rejects it.
  if (error != std::errc() || end != text.data() + split || !std::isfinite(value)) return std::nullopt;
  const std::string unit = folded(trimmed(text.substr(split)));
  static const std::vector<std::pair<std::string_view, double>> UNITS = {
      {"ms", 1}, {"s", 1000}, {"sec", 1000}, {"min", 60000}, {"h", 3600000}};
  for (const auto& [name, factor] : UNITS) {
    if (unit == name) {
      const double ms = value * factor;
      // Checked again because a huge but finite value times the factor can overflow to infinity.
      return std::isfinite(ms) ? std::optional<double>(ms) : std::nullopt;
    }
  }
  return std::nullopt;
}

namespace reading {

// by_key is keyed by std::string, so the view is copied for the lookup. The returned pointer
// points into the map and holds only while by_key is unchanged.
const Field* Fields::find(std::string_view key) const {
  const auto found = by_key.find(std::string(key));
  return found == by_key.end() ? nullptr : &found->second;
}

// yaml-cpp marks are zero-based and reported positions are one-based. Undefined, null or
// unpositioned nodes (negative mark) take the caller's fallback, so every fault still has a place.
Where where_of(const YAML::Node& node, Where fallback) {
  if (!node.IsDefined() || node.IsNull()) return fallback;
  const YAML::Mark mark = node.Mark();
  if (mark.line < 0 || mark.column < 0) return fallback;
  return Where{mark.line + 1, mark.column + 1};
}

// Non-scalar values are named by their kind in messages; only scalars are quoted.
std::string shown(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return "an empty value";
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  return quoted_input(node.Scalar());
}

// With {"a", "b", "c"} and "or" this gives "a, b or c". A single name comes back alone, and no
// names gives an empty string.
std::string one_of(const std::vector<std::string>& names, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " " + std::string(last) + " " : ", ";
    out += names[i];
  }
  return out;
}

// %.10g keeps ten significant digits: 0.1 gives "0.1", and 1e12 gives "1e+12".
std::string number_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

// Uses the largest unit the value reaches: 1500 gives "1.5 s", and 90000 gives "1.5 min".
std::string duration_text(double ms) {
  if (ms < 1000) return number_text(ms) + " ms";
  if (ms < 60000) return number_text(ms / 1000) + " s";
  if (ms < 3600000) return number_text(ms / 60000) + " min";
  return number_text(ms / 3600000) + " h";
}

// A repeat is dropped before it is counted, so total_faults_ counts distinct faults. Past KEPT, a
// fault is still counted but no longer stored.
void Reading::fault(Where where, std::string message) {
  // Far more than anyone reads; the count goes on so the total stays true.
  constexpr std::size_t KEPT = 10 * MAX_LISTED_FAULTS;
  PlanFault next{where, std::move(message)};
  for (const PlanFault& known : faults_) {
    if (same_fault(known, next)) return;  // an alias used twice shows its fault once
  }
  ++total_faults_;
  if (faults_.size() < KEPT) faults_.push_back(std::move(next));
}

// Sorts a copy by line, then column. The stable sort keeps the order of report for faults at the
// same place. At most MAX_LISTED_FAULTS come back, while total_faults_ keeps the full count.
std::vector<PlanFault> Reading::faults() const {
  std::vector<PlanFault> sorted = faults_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const PlanFault& a, const PlanFault& b) {
    return std::tuple(a.where.line, a.where.column) < std::tuple(b.where.line, b.where.column);
  });
  if (sorted.size() > MAX_LISTED_FAULTS) sorted.resize(MAX_LISTED_FAULTS);
  return sorted;
}

// Every step past MAX_WRITTEN_STEPS returns false, but the fault is raised only for the first step
// over the limit, so it appears once.
bool Reading::count_written_step(Where at) {
  if (++written_steps_ <= MAX_WRITTEN_STEPS) return true;
  if (written_steps_ == MAX_WRITTEN_STEPS + 1) {
    fault(at, "the plan holds more than " + std::to_string(MAX_WRITTEN_STEPS) +
                  " steps as written - use 'repeat' for steps that run many times");
  }
  return false;
}

// Expands "${name}" from vars_. For example, with unit set to "7", "id ${unit}" gives "id 7", and
// "$${unit}" gives the literal "${unit}". Inserted values are not scanned again. An unknown name
// is reported and scanning goes on, so each unknown name gets its own fault before nullopt is
// returned.
std::optional<std::string> Reading::substituted(const std::string& raw, Where at) {
  if (raw.find('$') == std::string::npos) return raw;
  std::string out;
  bool good = true;
  std::size_t i = 0;
  while (i < raw.size()) {
    // Must be tested before "${": otherwise the first '$' would be copied and the "${" one place
    // later would be expanded.
    if (raw.compare(i, 3, "$${") == 0) {  // written to keep a literal "${"
      out += "${";
      i += 3;
      continue;
    }
    // A '$' not followed by '{' is copied as it stands.
    if (raw.compare(i, 2, "${") != 0) {
      out += raw[i++];
      continue;
    }
    const std::size_t close = raw.find('}', i + 2);
    // Scanning stops at once here, because the rest of the text cannot be split into names.
    if (close == std::string::npos) {
      fault(at, quoted_input(raw.substr(i)) + " opens a variable but has no '}' to close it");
      return std::nullopt;
    }
    const std::string name = raw.substr(i + 2, close - i - 2);
    const auto found = vars_.find(name);
    if (found == vars_.end()) {
      std::vector<std::string> names;
      for (const auto& [known, value] : vars_) names.push_back(known);
      const std::string near = closest(name, names);
      fault(at, quoted_input("${" + name + "}") + " is not a variable" +
                    (near.empty() ? " - define it under 'vars' or give it when the plan is run"
                                  : " - did you mean '${" + near + "}'?"));
      good = false;
    } else {
      out += found->second;
      // expanded_bytes_ is a member, so the limit covers every substitution made by this reading,
      // not just this string.
      expanded_bytes_ += found->second.size();
      if (expanded_bytes_ > MAX_EXPANDED_BYTES) {
        fault(at, "the plan's variables make it longer than " +
                      std::to_string(MAX_EXPANDED_BYTES / (1024 * 1024)) + " MB here");
        return std::nullopt;
      }
    }
    i = close + 1;
  }
  if (!good) return std::nullopt;
  return out;
}

// Only scalar nodes are accepted. The typed readers below all come through here, so a value such
// as "${port}" is substituted before it is parsed as a number, flag or duration.
std::optional<std::string> Reading::text(const YAML::Node& node, Where at, std::string_view what,
                                         std::string_view expected) {
  const Where here = where_of(node, at);
  if (!node.IsDefined() || !node.IsScalar()) {
    fault(here, std::string(what) + " must be " + std::string(expected) + ", not " + shown(node));
    return std::nullopt;
  }
  return substituted(node.Scalar(), here);
}

std::optional<std::int64_t> Reading::whole(const YAML::Node& node, Where at, std::string_view what,
                                           std::int64_t low, std::int64_t high) {
  // The range phrase is built once and serves both the wrong-type message and the out-of-range
  // message.
  const std::string expected = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  const auto value = text(node, at, what, expected);
  if (!value) return std::nullopt;
  const auto parsed = parse_whole(*value);
  // An unparsable value and an out-of-range value get the same message, which quotes the
  // substituted text.
  if (!parsed || *parsed < low || *parsed > high) {
    fault(where_of(node, at), std::string(what) + " must be " + expected + ", not " + quoted_input(*value));
    return std::nullopt;
  }
  return parsed;
}

std::optional<double> Reading::number(const YAML::Node& node, Where at, std::string_view what,
                                      std::optional<double> low, std::optional<double> high) {
  // The phrase follows whichever bounds are open. For example, low = 0 alone gives "a number of at
  // least 0".
  std::string expected = "a number";
  if (low && high) {
    expected += " from " + number_text(*low) + " to " + number_text(*high);
  } else if (low) {
    expected += " of at least " + number_text(*low);
  } else if (high) {
    expected += " of at most " + number_text(*high);
  }
  const auto value = text(node, at, what, expected);
  if (!value) return std::nullopt;
  const auto parsed = parse_number(*value);
  if (!parsed || (low && *parsed < *low) || (high && *parsed > *high)) {
    fault(where_of(node, at), std::string(what) + " must be " + expected + ", not " + quoted_input(*value));
    return std::nullopt;
  }
  return parsed;
}

std::optional<bool> Reading::flag(const YAML::Node& node, Where at, std::string_view what) {
  const auto value = text(node, at, what, "true or false");
  if (!value) return std::nullopt;
  // Accepted words are true, yes, on and 1, and false, no, off and 0, compared after folded;
  // anything else is a fault.
  const std::string word = folded(*value);
  if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
  if (word == "false" || word == "no" || word == "off" || word == "0") return false;
  fault(where_of(node, at), std::string(what) + " must be true or false, not " + quoted_input(*value));
  return std::nullopt;
}

// Checks run in a fixed order: the form, then low_ms, then MAX_DURATION_MS. A bare number such as
// "500" parses as a number, so it gets the missing-unit hint instead of the general form message.
std::optional<double> Reading::duration(const YAML::Node& node, Where at, std::string_view what, double low_ms) {
  const auto value = text(node, at, what, "a duration such as '500ms' or '5s'");
  if (!value) return std::nullopt;
  const Where here = where_of(node, at);
  const auto ms = duration_ms(*value);
  if (!ms) {
    if (parse_number(*value)) {
      fault(here, std::string(what) + " is " + quoted_input(*value) + " without a unit - write a unit: '500ms' or '5s'");
    } else {
      fault(here, std::string(what) + " must be a duration such as '500ms', '5s', '1.5 min' or '2h', not " +
                      quoted_input(*value));
    }
    return std::nullopt;
  }
  if (*ms < low_ms) {
    fault(here, std::string(what) + " must be at least " + duration_text(low_ms) + ", not " + quoted_input(*value));
    return std::nullopt;
  }
  if (*ms > MAX_DURATION_MS) {
    fault(here, std::string(what) + " must be at most 7 days, not " + quoted_input(*value));
    return std::nullopt;
  }
  return ms;
}

// Chooses the JSON type in order: the text when as_text is set; exact "true" or "false"; int64,
// hex included; all-digit values beyond int64 as uint64, such as "18446744073709551615"; any other
// finite number as a double. Otherwise the untrimmed text is kept.
std::optional<Json> Reading::scalar_json(const YAML::Node& node, Where at, std::string_view what, bool as_text) {
  const auto value = text(node, at, what, "a number or a text");
  if (!value) return std::nullopt;
  if (as_text) return Json(*value);
  const std::string_view bare = trimmed(*value);
  if (bare == "true") return Json(true);
  if (bare == "false") return Json(false);
  if (const auto whole = parse_whole(bare)) return Json(*whole);
  if (!bare.empty() && bare.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t big = 0;
    const auto [end, error] = std::from_chars(bare.data(), bare.data() + bare.size(), big);
    if (error == std::errc() && end == bare.data() + bare.size()) return Json(big);
  }
  if (const auto number = parse_number(bare)) return Json(*number);
  return Json(*value);
}

// Every field is read before failing, so all bad fields are reported in one pass.
std::optional<Json> Reading::flat_object(const Fields& fields) {
  Json out = Json::object();
  bool good = true;
  for (const auto& [key, field] : fields.by_key) {
    const auto value = scalar_json(field.value, field.where, "'" + key + "'");
    if (value) {
      out[key] = *value;
    } else {
      good = false;
    }
  }
  if (!good) return std::nullopt;
  return out;
}

// Keys are substituted before the duplicate test, so a "${...}" key that expands to an existing
// name is a duplicate. The first occurrence is kept. Unknown keys are checked only when known is
// non-empty.
std::optional<Fields> Reading::fields(const YAML::Node& node, Where at, std::string_view what,
                                      std::string_view shape, const std::vector<std::string>& known) {
  const Where here = where_of(node, at);
  if (!node.IsDefined() || !node.IsMap()) {
    fault(here, std::string(what) + " must be a mapping such as " + std::string(shape) + ", not " + shown(node));
    return std::nullopt;
  }
  Fields out;
  out.where = here;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const Where key_where = where_of(it->first, here);
    if (!it->first.IsScalar()) {
      fault(key_where, "a key of " + std::string(what) + " must be a name, not " + shown(it->first));
      continue;
    }
    const auto key = substituted(it->first.Scalar(), key_where);
    if (!key) continue;
    if (const Field* first = out.find(*key)) {
      fault(key_where, quoted_input(*key) + " is given twice - the first is on line " + std::to_string(first->where.line));
      continue;
    }
    out.by_key.emplace(*key, Field{*key, key_where, it->second});
  }
  if (!known.empty()) check_keys(out, what, known);
  return out;
}

// Each unknown key gets the nearest known key as a suggestion, or the full list of keys when
// closest gives an empty string.
void Reading::check_keys(const Fields& fields, std::string_view what, const std::vector<std::string>& known) {
  for (const auto& [key, field] : fields.by_key) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string near = closest(key, known);
    if (!near.empty()) {
      fault(field.where, quoted_input(key) + " is not a key of " + std::string(what) + " - did you mean '" + near + "'?");
    } else {
      fault(field.where, quoted_input(key) + " is not a key of " + std::string(what) + "; it takes " + one_of(known, "and"));
    }
  }
}

// True when a key outside known has key as its closest match. For example, typed "adress" with
// known {"address"} and key "address" gives true.
bool misspelt(const Fields& fields, const std::string& key, const std::vector<std::string>& known) {
  for (const auto& [typed, field] : fields.by_key) {
    if (std::find(known.begin(), known.end(), typed) == known.end() && closest(typed, known) == key) return true;
  }
  return false;
}


// Maps defined in the plan come before the kept_map callback. The result is nullptr when neither
// has the name.
std::shared_ptr<const maps::DeviceMap> Reading::map_named(const std::string& name) const {
  for (const NamedMap& named : plan_maps_) {
    if (named.map->name == name) return named.map;
  }
  return options_.kept_map ? options_.kept_map(name) : nullptr;
}

// The first plan map that lists the slave wins, then the slave_map callback.
std::shared_ptr<const maps::DeviceMap> Reading::map_of_slave(std::int64_t slave) const {
  for (const NamedMap& named : plan_maps_) {
    if (std::find(named.slaves.begin(), named.slaves.end(), slave) != named.slaves.end()) return named.map;
  }
  return options_.slave_map ? options_.slave_map(slave) : nullptr;
}

}  // namespace reading
}  // namespace tolvane::plan
