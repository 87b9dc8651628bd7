#pragma once

// The pieces the plan reader is made of, shared by its source files and by nothing else:
// the state of one reading (its faults, its variables, the maps the plan brings), the typed
// reading of YAML scalars with `${var}` replaced, and the checking of keys. Every function
// here reports what is wrong as a fault at its place and goes on, so one reading finds every
// fault; none throws.
//
// yaml-cpp is the engine's private dependency: only the reader's sources include this header.
// Its nodes are graphs, not trees (an alias may point at its own ancestor), so nothing here
// walks a node without a bound: the reader recurses only through `repeat`, which is bounded
// by MAX_NESTING.
//
// Used by one thread: the one reading the plan.

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plan.hpp"
#include "plan/plan_reader.hpp"
#include "util/json.hpp"

namespace tolvane::plan::reading {

// Most levels of `repeat` inside `repeat`.
inline constexpr int MAX_NESTING = 16;
// Most faults one reading lists; the rest are counted.
inline constexpr std::size_t MAX_LISTED_FAULTS = 100;
// Most steps a plan holds as written (aliases counted at every use, repeats once). A step
// takes some 3 KB in memory with its targets, and an alias of an alias of a list of steps
// would otherwise multiply them past any memory; longer runs are written with `repeat`.
inline constexpr std::int64_t MAX_WRITTEN_STEPS = 20000;
// Most text all `${var}` replacements of one plan make together.
inline constexpr std::size_t MAX_EXPANDED_BYTES = 4 * MAX_PLAN_BYTES;
// Longest duration anything in a plan may take: a week.
inline constexpr double MAX_DURATION_MS = 7 * 24 * 3600 * 1000.0;

// A plan map with the name the plan calls it by.
struct NamedMap {
  std::shared_ptr<const maps::DeviceMap> map;
  std::vector<std::int64_t> slaves;
  Where where;
};

// One key of a YAML mapping with its value, as written.
struct Field {
  std::string key;
  Where where;  // of the key
  YAML::Node value;
};
// The keys of one mapping, each once, with the place of the mapping itself.
struct Fields {
  Where where;
  std::map<std::string, Field> by_key;

  const Field* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
};

class Reading {
 public:
  explicit Reading(const ReadOptions& options) : options_(options) {}

  const ReadOptions& options() const { return options_; }

  void fault(Where where, std::string message);
  std::size_t fault_count() const { return total_faults_; }
  // Counts a step read; false (after one fault at `at`) once MAX_WRITTEN_STEPS are passed.
  bool count_written_step(Where at);
  // The faults in the order of their places, each once, at most MAX_LISTED_FAULTS.
  std::vector<PlanFault> faults() const;

  // --- variables ---
  void set_vars(std::map<std::string, std::string> vars) { vars_ = std::move(vars); }
  const std::map<std::string, std::string>& vars() const { return vars_; }

  // --- scalars (the node's text with `${name}` replaced; null for any other node) ---
  // `what` names the value in messages: "'address'". `expected` says what it must be: "a whole
  // number from 0 to 65535".
  std::optional<std::string> text(const YAML::Node& node, Where at, std::string_view what,
                                  std::string_view expected = "a text");
  std::optional<std::int64_t> whole(const YAML::Node& node, Where at, std::string_view what, std::int64_t low,
                                    std::int64_t high);
  std::optional<double> number(const YAML::Node& node, Where at, std::string_view what,
                               std::optional<double> low = {}, std::optional<double> high = {});
  std::optional<bool> flag(const YAML::Node& node, Where at, std::string_view what);
  // A duration from `low_ms` to MAX_DURATION_MS.
  std::optional<double> duration(const YAML::Node& node, Where at, std::string_view what, double low_ms = 0);
  // A scalar as JSON: true/false, a whole number (signed or unsigned 64 bits), a finite
  // number, else the text. `as_text` keeps it a text whatever it looks like.
  std::optional<Json> scalar_json(const YAML::Node& node, Where at, std::string_view what, bool as_text = false);
  // A mapping of scalars as a JSON object, keys as written (settings, faults).
  std::optional<Json> flat_object(const Fields& fields);

  // --- keys ---
  // The keys of a mapping, each given once, and when `known` is not empty each one of them
  // (check_keys). Nothing when `node` is not a mapping (a fault saying `what` must be one,
  // with `shape` as an example).
  std::optional<Fields> fields(const YAML::Node& node, Where at, std::string_view what, std::string_view shape,
                               const std::vector<std::string>& known = {});
  // A fault for every key of `fields` not in `known`: "'expext' is not a key of a read step -
  // did you mean 'expect'?", or the keys it takes when nothing is close.
  void check_keys(const Fields& fields, std::string_view what, const std::vector<std::string>& known);

  // --- maps ---
  std::vector<NamedMap>& plan_maps() { return plan_maps_; }
  // A map by name: the plan's own, else a kept one; null when neither has it.
  std::shared_ptr<const maps::DeviceMap> map_named(const std::string& name) const;
  // The map bound to `slave`: the plan's own, else the slave map of the options.
  std::shared_ptr<const maps::DeviceMap> map_of_slave(std::int64_t slave) const;

 private:
  std::optional<std::string> substituted(const std::string& raw, Where at);

  const ReadOptions& options_;
  std::map<std::string, std::string> vars_;
  std::vector<PlanFault> faults_;
  std::size_t total_faults_ = 0;
  std::vector<NamedMap> plan_maps_;
  std::int64_t written_steps_ = 0;
  std::size_t expanded_bytes_ = 0;
};

// The place of a node, 1-based; `fallback` for a node without one (null values).
Where where_of(const YAML::Node& node, Where fallback);
// "a list", "a mapping", "an empty value" or the scalar in quotes, for messages.
std::string shown(const YAML::Node& node);
// "a, b or c" of the names in quotes-free form.
std::string one_of(const std::vector<std::string>& names, std::string_view last = "or");
// A duration as a person writes it: "500 ms", "2 s", "1.5 min", "2 h".
std::string duration_text(double ms);
// A number in its shortest form: 1, 1.5, 1e+20.
std::string number_text(double value);

// Whether a key of `fields` that is not in `known` looks like a slip for `key`: then the fault
// of that key says all, and a second one saying `key` is missing would only repeat it.
bool misspelt(const Fields& fields, const std::string& key, const std::vector<std::string>& known);

// The steps of a `steps:` list at `depth` repeats deep; `count` adds the steps as they run
// (each repetition of each step), at most MAX_STEPS + 1 (plan_steps.cpp).
Steps read_steps(Reading& reading, const Field& field, int depth, std::int64_t& count);

// --- targets and expectations (plan_targets.cpp) ---

enum class TargetUse { read, write, poll, simulator };
inline const std::vector<std::string> TARGET_KEYS = {"slave", "table", "address", "count", "point",
                                                     "map",   "format", "order", "scale"};

// The target keys of `fields`, checked for `use`, with table, address, count, format, order
// and scale filled in from a point. Nothing when a fault was found.
std::optional<Target> read_target(Reading& reading, const Fields& fields, std::string_view what, TargetUse use);
// The values of a write or a set (`values:` or `value:`), as JSON, each checked to fit the
// target with the point encoder; sets the target's count to the registers or bits they fill.
// Nothing when a fault was found.
std::optional<Json> read_values(Reading& reading, const Fields& fields, Target& target,
                                std::string_view what);
// Checks the request the target makes with the request builders' own rules; `values` is the
// number of values written (0 for a read).
void check_request(Reading& reading, const Target& target, std::size_t values, Where at, TargetUse use);
// The number of decoded values a read of the target gives.
std::int64_t value_count(const Target& target);

// `expect:` of a read or until (every key), or of a write (exception, noReply, maxMs only).
Expectation read_expectation(Reading& reading, const Field& field, const Target& target, bool write);
PollExpectation read_poll_expectation(Reading& reading, const Field& field);

// "inputs 0 on slave 1", "L1_voltage on slave 1", "holding 0-9 on slave 2"; without the
// slave for the simulator's own tables.
std::string target_text(const Target& target, bool with_slave = true);

}  // namespace tolvane::plan::reading
