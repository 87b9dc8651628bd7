// Which requests a rule selects, and which of them its trigger strikes.

#include "faults/fault_rules.hpp"

#include <algorithm>
#include <cmath>

#include "faults/rule_text.hpp"

namespace tolvane::faults {

namespace {

using detail::number_text;
using detail::ordinal;

// The generator's top 53 bits as a fraction in [0, 1): the same on every compiler and library,
// which std::uniform_real_distribution does not promise.
double draw(std::mt19937_64& generator) { return static_cast<double>(generator() >> 11) * 0x1.0p-53; }

bool selects(const Rule& rule, const RequestInfo& request) {
  if (rule.unit && *rule.unit != request.unit) return false;
  if (rule.functions &&
      std::find(rule.functions->begin(), rule.functions->end(), request.function) == rule.functions->end()) {
    return false;
  }
  if (rule.addresses) {
    if (!request.range) return false;
    const long long first = request.range->first;
    // A range of no registers still names its first address.
    const long long last = first + std::max(request.range->second, 1) - 1;
    if (last < rule.addresses->first || first > rule.addresses->second) return false;
  }
  return true;
}

// Whether the trigger strikes selected request `n` (from 1), `elapsed_ms` after the start.
bool fires(const Trigger& trigger, std::mt19937_64& draws, std::int64_t n, double elapsed_ms) {
  switch (trigger.kind) {
    case Trigger::Kind::percent:
      // A draw for every selected request, so that the pattern of draws is the seed's alone.
      return draw(draws) * 100 < trigger.percent;
    case Trigger::Kind::every: return n % trigger.n == 0;
    case Trigger::Kind::only: return n == trigger.n;
    case Trigger::Kind::sequence:
      return trigger.sequence[static_cast<std::size_t>((n - 1) % static_cast<std::int64_t>(trigger.sequence.size()))];
    case Trigger::Kind::window: return elapsed_ms >= trigger.from_ms && elapsed_ms < trigger.to_ms;
  }
  return false;
}

// Why the trigger struck request `n`: "every 2nd request (request 4)".
std::string why(const Trigger& trigger, std::int64_t n, double elapsed_ms) {
  const std::string request = "request " + std::to_string(n);
  switch (trigger.kind) {
    case Trigger::Kind::percent:
      return number_text(trigger.percent) + "% (seed " + std::to_string(trigger.seed) + "), " + request;
    case Trigger::Kind::every:
      return (trigger.n == 1 ? std::string("every request") : "every " + ordinal(trigger.n) + " request") + " (" +
             request + ")";
    case Trigger::Kind::only: return request + " only";
    case Trigger::Kind::sequence: {
      const auto length = static_cast<std::int64_t>(trigger.sequence.size());
      const std::string entry = "request " + std::to_string((n - 1) % length + 1) + " of the sequence";
      return n > length ? entry + " (" + request + ")" : entry;
    }
    case Trigger::Kind::window: return std::to_string(std::llround(std::max(0.0, elapsed_ms))) + " ms after start";
  }
  return request;
}

}  // namespace

RuleSet::RuleSet(std::vector<Rule> rules, MonotonicClock clock)
    // The rules go through the JSON rules: a list built in code is held to the same checks.
    : rules_(parse_rules(rules_json(rules))), clock_(std::move(clock)), states_(rules_.size()) {
  restart();
}

void RuleSet::restart() {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    State& state = states_[i];
    state.matched = 0;
    state.fired = 0;
    state.trigger_draws.seed(rules_[i].trigger.seed);
    state.late_draws.seed(rules_[i].seed);
  }
  started_ = clock_();
}

std::vector<Strike> RuleSet::strike(const RequestInfo& request) {
  std::vector<Strike> strikes;
  const std::lock_guard lock(mutex_);
  // Read once for every rule, so that rules with windows judge one request by one time.
  std::optional<double> elapsed_ms;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    if (!selects(rule, request)) continue;
    State& state = states_[i];
    const std::int64_t n = ++state.matched;
    if (rule.trigger.kind == Trigger::Kind::window && !elapsed_ms) elapsed_ms = (clock_() - started_) * 1000;
    if (!fires(rule.trigger, state.trigger_draws, n, elapsed_ms.value_or(0))) continue;
    ++state.fired;
    Strike strike{i, rule.fault, &rule, 0, "rule " + std::to_string(i + 1) + ", " + why(rule.trigger, n, elapsed_ms.value_or(0))};
    if (rule.fault == Fault::late) {
      const auto range = rule.delay_range_ms;
      strike.late_ms = range ? range->first + draw(state.late_draws) * (range->second - range->first) : rule.delay_ms;
    }
    strikes.push_back(std::move(strike));
  }
  return strikes;
}

std::vector<RuleCount> RuleSet::counters() {
  const std::lock_guard lock(mutex_);
  std::vector<RuleCount> counts;
  counts.reserve(states_.size());
  for (const State& state : states_) counts.push_back({state.matched, state.fired});
  return counts;
}

const Strike* pre_device(const std::vector<Strike>& strikes) {
  for (const Strike& strike : strikes) {
    switch (strike.fault) {
      case Fault::noReply:
      case Fault::exception:
      case Fault::closeBefore:
      case Fault::reset: return &strike;
      default: break;
    }
  }
  return nullptr;
}

}  // namespace tolvane::faults
