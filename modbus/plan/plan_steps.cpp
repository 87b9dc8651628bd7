// Reading a plan's steps: one kind key per step, each kind's keys, targets, values and
// expectations, and repeats with the steps they run (plan_reading.hpp).

#include <algorithm>

#include "plan/plan_reading.hpp"
#include "protocol/errors.hpp"
#include "simulator.hpp"
#include "util/text.hpp"

namespace tolvane::plan::reading {

namespace {

// Order matters: kind_of turns a key's index in this list straight into a Step::Kind, so the list
// must follow the enum's order. The loop in step also walks it to find which kind keys a mapping
// has.
const std::vector<std::string> KINDS = {"read", "write", "wait", "until", "poll", "simulator", "repeat"};
// Every key a step may carry. It is used only when a step has no kind key at all, to report the
// stray keys and to tell a misspelt kind from a missing one.
const std::vector<std::string> STEP_KEYS = {"name", "read", "write", "wait", "until", "poll", "simulator", "repeat",
                                            "expect"};
// The keys of the mapping under 'until'. 'expect' lives inside it, not beside it as in a read
// step.
const std::vector<std::string> UNTIL_KEYS = {"read", "expect", "within", "every"};
const std::vector<std::string> POLL_KEYS = {"reads", "for", "every"};
const std::vector<std::string> REPEAT_KEYS = {"times", "steps"};
// The simulator actions. A simulator step takes exactly one of them, and sim_expect is reached for
// any action key that is not one of the first five.
const std::vector<std::string> SIM_ACTIONS = {"start", "stop", "fill", "set", "faults", "expect"};
const std::vector<std::string> SIM_FAULT_KEYS = {"delayMs", "dropPercent", "exceptionPercent", "exceptionCode",
                                                 "anyUnit"};
const std::vector<std::string> SIM_EXPECTS = {"requests", "written"};
const std::vector<std::string> REQUESTS_KEYS = {"function", "unit", "addresses", "atLeast", "within"};

// A target written out in full, used as the example in messages about targets.
constexpr std::string_view TARGET_SHAPE = "{slave: 1, table: inputs, address: 0}";

// Takes `keys` by value, so the constant lists stay as they are and each caller gets its own
// longer copy, e.g. TARGET_KEYS plus "values" and "value".
std::vector<std::string> with(std::vector<std::string> keys, std::initializer_list<std::string> more) {
  keys.insert(keys.end(), more);
  return keys;
}

// Picks the article from the kind: until gives "an until step", read gives "a read step".
std::string kind_phrase(Step::Kind kind) {
  const std::string name(kind_name(kind));
  return (kind == Step::Kind::until ? "an " : "a ") + name + " step";
}

// The index of `key` in KINDS as a kind, e.g. "wait" is index 2. Callers pass only keys taken from
// KINDS, so the index is always in range.
Step::Kind kind_of(const std::string& key) {
  return static_cast<Step::Kind>(std::find(KINDS.begin(), KINDS.end(), key) - KINDS.begin());
}

// Multiplies run counts but never past MAX_STEPS + 1, so a plan that runs too many steps is still
// seen as one over the limit and the int64 never overflows. A zero factor gives zero.
std::int64_t saturated_product(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t CAP = MAX_STEPS + 1;
  if (a == 0 || b == 0) return 0;
  // When a > CAP / b, then a * b > CAP, so CAP is returned without multiplying. Otherwise a * b is
  // at most CAP. Example: 3 times 4 inner steps gives 12 while 12 is under the cap.
  if (a > CAP / b) return CAP;
  return std::min(a * b, CAP);
}

// Reads step lists for one Reading. It holds no state of its own: faults, counters and maps live
// in the Reading, and repeat recurses through the same instance.
class StepReader {
 public:
  explicit StepReader(Reading& reading) : reading_(reading) {}

  // The steps of a `steps:` list; `count` adds the steps as run.
  Steps steps(const Field& field, int depth, std::int64_t& count) {
    // Returns whatever steps were read; an empty list after a fault. The caller finds out about
    // faults through the Reading, not from the result.
    Steps out;
    const Where here = where_of(field.value, field.where);
    if (!field.value.IsSequence()) {
      reading_.fault(here, "'steps' must be a list of steps, each starting with '- ', not " + shown(field.value));
      return out;
    }
    if (field.value.size() == 0) {
      reading_.fault(here, "'steps' must list at least one step");
      return out;
    }
    for (const YAML::Node& node : field.value) {
      // Stops reading the list once the plan has more written steps than allowed.
      // count_written_step has already reported that fault once, so later steps would only pile up
      // work.
      if (!reading_.count_written_step(where_of(node, here))) break;
      // Each step reports how many steps it runs. It starts at 0 so a step rejected before its
      // kind is known adds nothing.
      std::int64_t inner = 0;
      // A faulty step is dropped but the loop goes on, so the faults of later steps are still
      // found.
      if (auto next = step(node, here, depth, inner)) out.push_back(std::move(*next));
      // Capped at MAX_STEPS + 1, like saturated_product, so long lists cannot overflow the count.
      count = std::min<std::int64_t>(count + inner, MAX_STEPS + 1);
    }
    return out;
  }

 private:
  std::optional<Step> step(const YAML::Node& node, Where at, int depth, std::int64_t& count) {
    const auto fields =
        reading_.fields(node, at, "a step", "{name: L1 voltage, read: {slave: 1, table: inputs, address: 0}}");
    if (!fields) return std::nullopt;
    std::vector<const Field*> kinds;
    for (const std::string& kind : KINDS) {
      if (const Field* f = fields->find(kind)) kinds.push_back(f);
    }
    std::sort(kinds.begin(), kinds.end(), [](const Field* a, const Field* b) {
      return std::pair(a->where.line, a->where.column) < std::pair(b->where.line, b->where.column);
    });
    if (kinds.empty()) {
      reading_.check_keys(*fields, "a step", STEP_KEYS);
      // If a stray key looks like a slip for a kind, such as 'raed', its own did-you-mean fault
      // already says what is wrong, so "needs one of ..." is left out.
      const bool slip = std::any_of(KINDS.begin(), KINDS.end(),
                                    [&](const std::string& kind) { return misspelt(*fields, kind, STEP_KEYS); });
      if (!slip) reading_.fault(fields->where, "a step needs one of " + one_of(KINDS) + ": what it does");
      return std::nullopt;
    }
    if (kinds.size() > 1) {
      reading_.fault(kinds[1]->where, "a step does exactly one thing: it has both '" + kinds[0]->key + "' and '" +
                                          kinds[1]->key + "'");
      return std::nullopt;
    }
    Step out;
    out.kind = kind_of(kinds[0]->key);
    out.where = fields->where;
    // Only read, write and poll take 'expect' beside the kind key. An until step carries its
    // expect inside its own mapping, so here it is reported as an unknown key.
    const bool expects = out.kind == Step::Kind::read || out.kind == Step::Kind::write || out.kind == Step::Kind::poll;
    std::vector<std::string> known = {"name", kinds[0]->key};
    if (expects) known.push_back("expect");
    reading_.check_keys(*fields, kind_phrase(out.kind), known);
    std::string default_name;
    bool good = false;
    const Field& body = *kinds[0];
    // Every kind but repeat runs once. repeat overwrites this with its times multiplied by its
    // inner count.
    count = 1;
    // Each kind reader fills its own member of `out` and a default name, and returns false after
    // reporting a fault. The other members of `out` keep their defaults.
    switch (out.kind) {
      case Step::Kind::read: good = read(out, body, *fields, default_name); break;
      case Step::Kind::write: good = write(out, body, *fields, default_name); break;
      case Step::Kind::wait: good = wait(out, body, default_name); break;
      case Step::Kind::until: good = until(out, body, default_name); break;
      case Step::Kind::poll: good = poll(out, body, *fields, default_name); break;
      case Step::Kind::simulator: good = simulator(out, body, default_name); break;
      case Step::Kind::repeat: good = repeat(out, body, depth, count, default_name); break;
    }
    // The default name is set first, and 'name' is read even when the body failed, so a bad 'name'
    // is reported in the same reading. A name that is only blanks keeps the default.
    out.name = default_name;
    if (const Field* f = fields->find("name")) {
      if (const auto name = reading_.text(f->value, f->where, "'name'", "the step's name")) {
        if (!trimmed(*name).empty()) out.name = std::string(trimmed(*name));
      }
    }
    if (!good) return std::nullopt;
    return out;
  }

  // `fields` is handed back so callers can read their extra keys, such as 'values' or 'readBack',
  // from the same mapping the target came from.
  std::optional<Target> target(const Field& field, std::string_view what, TargetUse use,
                               const std::vector<std::string>& known, std::optional<Fields>& fields) {
    fields = reading_.fields(field.value, field.where, what, TARGET_SHAPE, known);
    if (!fields) return std::nullopt;
    return read_target(reading_, *fields, what, use);
  }

  bool read(Step& out, const Field& body, const Fields& step, std::string& name) {
    std::optional<Fields> fields;
    auto found = target(body, "'read'", TargetUse::read, TARGET_KEYS, fields);
    if (!found) return false;
    check_request(reading_, *found, 0, out.where, TargetUse::read);
    out.read.target = std::move(*found);
    // The expectation is read after the target is moved into the step because read_expectation
    // checks it against that target.
    if (const Field* f = step.find("expect")) out.read.expect = read_expectation(reading_, *f, out.read.target, false);
    name = "read " + target_text(out.read.target);
    return true;
  }

  bool write(Step& out, const Field& body, const Fields& step, std::string& name) {
    std::optional<Fields> fields;
    auto found = target(body, "'write'", TargetUse::write, with(TARGET_KEYS, {"values", "value", "readBack"}), fields);
    if (!found) return false;
    // Values come before check_request because read_values sets the target's count to what the
    // values fill. A single value counts as one, an array as its size.
    auto values = read_values(reading_, *fields, *found, "'write'");
    if (!values) return false;
    check_request(reading_, *found, values->is_array() ? values->size() : 1, out.where, TargetUse::write);
    out.write.target = std::move(*found);
    out.write.values = std::move(*values);
    // A 'readBack' that is not a flag is reported by flag and then taken as false. The fault is
    // still counted, so the plan is refused all the same.
    if (const Field* f = fields->find("readBack")) {
      out.write.read_back = reading_.flag(f->value, f->where, "'readBack'").value_or(false);
    }
    if (const Field* f = step.find("expect")) out.write.expect = read_expectation(reading_, *f, out.write.target, true);
    name = "write " + target_text(out.write.target);
    return true;
  }

  bool wait(Step& out, const Field& body, std::string& name) {
    const auto ms = reading_.duration(body.value, body.where, "'wait'");
    if (!ms) return false;
    out.wait.ms = *ms;
    name = "wait " + duration_text(*ms);
    return true;
  }

  bool until(Step& out, const Field& body, std::string& name) {
    const auto fields = reading_.fields(body.value, body.where, "'until'",
                                        "{read: {...}, expect: {equals: 700}, within: 5s, every: 200ms}", UNTIL_KEYS);
    if (!fields) return false;
    bool good = true;
    // 'within' and 'every' are optional. 'every' must be at least 1 ms. A bad duration makes the
    // step fail but reading goes on, so the target's faults are found too.
    if (const Field* f = fields->find("within")) {
      const auto ms = reading_.duration(f->value, f->where, "'within'");
      good = good && ms.has_value();
      if (ms) out.until.within_ms = *ms;
    }
    if (const Field* f = fields->find("every")) {
      const auto ms = reading_.duration(f->value, f->where, "'every'", 1);
      good = good && ms.has_value();
      if (ms) out.until.every_ms = *ms;
    }
    const Field* read_field = fields->find("read");
    const Field* expect = fields->find("expect");
    // Both missing keys are reported before returning, so one reading names each of them.
    if (!read_field) reading_.fault(fields->where, "'until' needs 'read': what to read, such as " + std::string(TARGET_SHAPE));
    if (!expect) reading_.fault(fields->where, "'until' needs 'expect': what to wait for, such as {equals: 700}");
    if (!read_field || !expect) return false;
    std::optional<Fields> target_fields;
    auto found = target(*read_field, "'read'", TargetUse::read, TARGET_KEYS, target_fields);
    if (!found) return false;
    check_request(reading_, *found, 0, out.where, TargetUse::read);
    out.until.read.target = std::move(*found);
    out.until.read.expect = read_expectation(reading_, *expect, out.until.read.target, false);
    name = "wait for " + target_text(out.until.read.target);
    // Returns `good` rather than true, so a faulty 'within' or 'every' still rejects a step whose
    // target was fine.
    return good;
  }

  bool poll(Step& out, const Field& body, const Fields& step, std::string& name) {
    const auto fields = reading_.fields(body.value, body.where, "'poll'",
                                        "{reads: [{table: holding, address: 0, count: 10}], for: 1min, every: 1s}",
                                        POLL_KEYS);
    if (!fields) return false;
    bool good = true;
    // 'for' is required and at least 1 ms. Its absence is a fault, but the other keys are still
    // checked.
    if (const Field* f = fields->find("for")) {
      const auto ms = reading_.duration(f->value, f->where, "'for'", 1);
      good = good && ms.has_value();
      if (ms) out.poll.duration_ms = *ms;
    } else {
      reading_.fault(fields->where, "'poll' needs 'for': how long to poll, such as '1min'");
      good = false;
    }
    if (const Field* f = fields->find("every")) {
      const auto ms = reading_.duration(f->value, f->where, "'every'", 1);
      good = good && ms.has_value();
      if (ms) out.poll.every_ms = *ms;
    }
    const Field* reads = fields->find("reads");
    if (!reads) {
      reading_.fault(fields->where, "'poll' needs 'reads': a list of what to read, such as [" + std::string(TARGET_SHAPE) + "]");
      return false;
    }
    // The list's place, used as the place of items that have none of their own.
    const Where here = where_of(reads->value, reads->where);
    if (!reads->value.IsSequence() || reads->value.size() == 0) {
      reading_.fault(here, "'reads' must be a list of at least one read, such as [" + std::string(TARGET_SHAPE) +
                               "], not " + shown(reads->value));
      return false;
    }
    // A bad item is skipped and marked, and the remaining items are still read so their faults are
    // reported too.
    for (const YAML::Node& item : reads->value) {
      const auto item_fields = reading_.fields(item, here, "a read of 'poll'", TARGET_SHAPE, TARGET_KEYS);
      if (!item_fields) {
        good = false;
        continue;
      }
      auto found = read_target(reading_, *item_fields, "a read of 'poll'", TargetUse::poll);
      if (!found) {
        good = false;
        continue;
      }
      check_request(reading_, *found, 0, item_fields->where, TargetUse::poll);
      out.poll.targets.push_back(std::move(*found));
    }
    // Read even when an item failed, so faults in 'expect' surface in the same reading.
    if (const Field* f = step.find("expect")) out.poll.expect = read_poll_expectation(reading_, *f);
    if (!good) return false;
    // Named after the one target when there is one, else by how many reads: "poll 3 reads for 1
    // min".
    name = "poll " + (out.poll.targets.size() == 1 ? target_text(out.poll.targets[0])
                                                   : std::to_string(out.poll.targets.size()) + " reads") +
           " for " + duration_text(out.poll.duration_ms);
    return true;
  }

  bool simulator(Step& out, const Field& body, std::string& name) {
    const auto fields =
        reading_.fields(body.value, body.where, "'simulator'", "{start: {mode: tcp, tcpPort: 5020}}", SIM_ACTIONS);
    if (!fields) return false;
    std::vector<const Field*> actions;
    for (const std::string& action : SIM_ACTIONS) {
      if (const Field* f = fields->find(action)) actions.push_back(f);
    }
    if (actions.empty()) {
      reading_.fault(fields->where, "'simulator' needs one of " + one_of(SIM_ACTIONS) + ": what to do");
      return false;
    }
    if (actions.size() > 1) {
      reading_.fault(actions[1]->where, "a simulator step does exactly one thing: it has both '" + actions[0]->key +
                                            "' and '" + actions[1]->key + "'");
      return false;
    }
    const Field& action = *actions[0];
    SimulatorStep& sim = out.simulator;
    const std::string key = action.key;
    if (key == "start") return sim_start(sim, action, name);
    if (key == "stop") {
      sim.action = SimulatorStep::Action::stop;
      name = "simulator: stop";
      // 'stop' is only ever written 'stop: true'. A false value is a fault here, a non-flag value
      // is reported by flag, and both return false.
      const auto stop = reading_.flag(action.value, action.where, "'stop'");
      if (stop && !*stop) reading_.fault(where_of(action.value, action.where), "'stop' is written 'stop: true'");
      return stop.value_or(false);
    }
    if (key == "fill") return sim_fill(sim, action, name);
    if (key == "set") return sim_set(sim, action, name);
    if (key == "faults") return sim_faults(sim, action, name);
    // Only 'expect' is left, since 'actions' holds exactly one of the six keys.
    return sim_expect(sim, action, name);
  }

  bool sim_start(SimulatorStep& sim, const Field& action, std::string& name) {
    sim.action = SimulatorStep::Action::start;
    name = "simulator: start";
    sim.settings = Json::object();
    // An empty 'start:' leaves the settings as an empty object, meaning the kept settings are
    // used.
    if (action.value.IsNull()) return true;  // `start:` alone: the kept settings
    std::vector<std::string> keys;
    const Json defaults = sim_defaults();  // items() refers into it: keep it alive
    // The keys 'start' accepts are exactly the keys of the simulator's default settings.
    for (const auto& [key, value] : defaults.items()) keys.push_back(key);
    const auto fields = reading_.fields(action.value, action.where, "'start'", "{mode: tcp, tcpPort: 5020}", keys);
    if (!fields) return false;
    const auto settings = reading_.flat_object(*fields);
    if (!settings) return false;
    // checked_sim_settings is used only for its check. Its result is discarded, and its BadInput
    // message becomes one fault at the action's place.
    try {
      checked_sim_settings(sim_defaults(), *settings);
    } catch (const BadInput& e) {
      reading_.fault(action.where, e.what());
      return false;
    }
    sim.settings = *settings;
    return true;
  }

  bool sim_fill(SimulatorStep& sim, const Field& action, std::string& name) {
    sim.action = SimulatorStep::Action::fill;
    const auto map = reading_.text(action.value, action.where, "'fill'", "the name of a map");
    if (!map) return false;
    // The name must resolve to a plan map or a kept one. Suggestions come from the plan's own maps
    // only.
    if (!reading_.map_named(*map)) {
      std::vector<std::string> names;
      for (const NamedMap& named : reading_.plan_maps()) names.push_back(named.map->name);
      const std::string near = closest(*map, names);
      reading_.fault(where_of(action.value, action.where),
                     "there is no map named " + quoted_input(*map) +
                         (near.empty() ? " - add it under 'maps' or keep it in the Maps view" : " - did you mean '" + near + "'?"));
      return false;
    }
    sim.map = *map;
    name = "simulator: fill from " + *map;
    return true;
  }

  bool sim_set(SimulatorStep& sim, const Field& action, std::string& name) {
    sim.action = SimulatorStep::Action::set;
    std::optional<Fields> fields;
    auto found = target(action, "'set'", TargetUse::simulator, with(TARGET_KEYS, {"values", "value"}), fields);
    if (!found) return false;
    auto values = read_values(reading_, *fields, *found, "'set'");
    if (!values) return false;
    // The values are counted the same way as for a write, and the check is made for the
    // simulator's own tables.
    check_request(reading_, *found, values->is_array() ? values->size() : 1, action.where, TargetUse::simulator);
    sim.target = std::move(*found);
    sim.values = std::move(*values);
    name = "simulator: set " + target_text(sim.target, false);
    return true;
  }

  bool sim_faults(SimulatorStep& sim, const Field& action, std::string& name) {
    sim.action = SimulatorStep::Action::faults;
    name = "simulator: faults";
    const auto fields =
        reading_.fields(action.value, action.where, "'faults'", "{delayMs: 200, dropPercent: 10}", SIM_FAULT_KEYS);
    if (!fields) return false;
    auto settings = reading_.flat_object(*fields);
    if (!settings) return false;
    // 'anyUnit' is read with flag, and the flag's value replaces what flat_object stored for it.
    if (const Field* f = fields->find("anyUnit")) {
      const auto any = reading_.flag(f->value, f->where, "'anyUnit'");
      if (!any) return false;
      (*settings)["anyUnit"] = *any;
    }
    try {
      // Merging into default faults is only a check. Its BadInput is reported as a fault and the
      // result is not kept.
      merged_faults(SimFaults{}, *settings);
    } catch (const BadInput& e) {
      reading_.fault(action.where, e.what());
      return false;
    }
    sim.settings = *settings;
    return true;
  }

  bool sim_expect(SimulatorStep& sim, const Field& action, std::string& name) {
    const auto fields = reading_.fields(action.value, action.where, "'expect' of the simulator",
                                        "{requests: {function: 3, atLeast: 5, within: 10s}}", SIM_EXPECTS);
    if (!fields) return false;
    const Field* requests = fields->find("requests");
    const Field* written = fields->find("written");
    // 'requests' and 'written' check different things, so each needs its own step.
    if (requests && written) {
      reading_.fault(written->where, "the simulator's 'expect' takes 'requests' or 'written', not both: use two steps");
      return false;
    }
    if (requests) return sim_requests(sim, *requests, name);
    if (written) return sim_written(sim, *written, name);
    reading_.fault(fields->where, "the simulator's 'expect' needs 'requests' or 'written'");
    return false;
  }

  bool sim_requests(SimulatorStep& sim, const Field& field, std::string& name) {
    sim.action = SimulatorStep::Action::expect_requests;
    name = "simulator: expect requests";
    const auto fields = reading_.fields(field.value, field.where, "'requests'",
                                        "{function: 3, unit: 1, addresses: [0, 9], atLeast: 5, within: 10s}",
                                        REQUESTS_KEYS);
    if (!fields) return false;
    // The step is good only if no fault was added while reading it. Keys that are not given keep
    // the defaults of RequestsExpectation, and a bad 'atLeast' is reported and then taken as 1.
    const std::size_t before = reading_.fault_count();
    RequestsExpectation& expect = sim.requests;
    if (const Field* f = fields->find("function")) {
      if (const auto v = reading_.whole(f->value, f->where, "'function'", 1, 127)) expect.function = static_cast<int>(*v);
    }
    if (const Field* f = fields->find("unit")) expect.unit = reading_.whole(f->value, f->where, "'unit'", 0, 247);
    if (const Field* f = fields->find("atLeast")) {
      expect.at_least = reading_.whole(f->value, f->where, "'atLeast'", 1, 1000000000).value_or(1);
    }
    if (const Field* f = fields->find("within")) {
      expect.within_ms = reading_.duration(f->value, f->where, "'within'").value_or(expect.within_ms);
    }
    if (const Field* f = fields->find("addresses")) {
      const Where here = where_of(f->value, f->where);
      // Two items give a range: [0, 9] sets first 0 and last 9, while [9, 0] is a fault. A scalar
      // 5 sets both ends to 5. Any other shape, such as a one-item list, is a fault.
      if (f->value.IsSequence() && f->value.size() == 2) {
        const auto first = reading_.whole(f->value[0], here, "'addresses'", 0, 65535);
        const auto last = reading_.whole(f->value[1], here, "'addresses'", 0, 65535);
        if (first && last && *first > *last) {
          reading_.fault(here, "'addresses' has its first " + std::to_string(*first) + " after its last " +
                                   std::to_string(*last));
        } else if (first && last) {
          expect.first = *first;
          expect.last = *last;
        }
      } else if (f->value.IsScalar()) {
        if (const auto one = reading_.whole(f->value, here, "'addresses'", 0, 65535)) expect.first = expect.last = *one;
      } else {
        reading_.fault(here, "'addresses' must be a first and a last address, such as [0, 9], not " + shown(f->value));
      }
    }
    return reading_.fault_count() == before;
  }

  bool sim_written(SimulatorStep& sim, const Field& field, std::string& name) {
    sim.action = SimulatorStep::Action::expect_written;
    std::optional<Fields> fields;
    // 'written' takes a single 'value'. read_values checks it against the target just as it does
    // for a write.
    auto found = target(field, "'written'", TargetUse::simulator, with(TARGET_KEYS, {"value", "within"}), fields);
    if (!found) return false;
    auto value = read_values(reading_, *fields, *found, "'written'");
    if (!value) return false;
    if (const Field* f = fields->find("within")) {
      const auto ms = reading_.duration(f->value, f->where, "'within'");
      if (!ms) return false;
      sim.written.within_ms = *ms;
    }
    sim.written.target = std::move(*found);
    sim.written.value = std::move(*value);
    name = "simulator: expect a write to " + target_text(sim.written.target, false);
    return true;
  }

  bool repeat(Step& out, const Field& body, int depth, std::int64_t& count, std::string& name) {
    const auto fields = reading_.fields(body.value, body.where, "'repeat'", "{times: 3, steps: [...]}", REPEAT_KEYS);
    if (!fields) return false;
    // Checked after the mapping, so a repeat that is not a mapping gets that fault first. The step
    // lists of repeats at MAX_NESTING depth are never read, which bounds the recursion.
    if (depth >= MAX_NESTING) {
      reading_.fault(body.where, "repeats nest at most " + std::to_string(MAX_NESTING) + " deep");
      return false;
    }
    const Field* times = fields->find("times");
    const Field* steps = fields->find("steps");
    if (!times) reading_.fault(fields->where, "'repeat' needs 'times': how often, from 1 to " + std::to_string(MAX_REPEAT));
    if (!steps) reading_.fault(fields->where, "'repeat' needs 'steps': the steps to repeat");
    if (!times || !steps) return false;
    // 'steps' is read even when 'times' is bad, so faults inside the repeated steps are found in
    // the same reading.
    const auto n = reading_.whole(times->value, times->where, "'times'", 1, MAX_REPEAT);
    std::int64_t inner = 0;
    // `this->` is needed because the parameter `steps` hides the member function.
    auto inner_steps = this->steps(*steps, depth + 1, inner);
    if (!n || inner_steps.empty()) return false;
    out.repeat.times = *n;
    out.repeat.steps = std::make_shared<const Steps>(std::move(inner_steps));
    // The steps run are times multiplied by the inner count, capped. For example, 3 times 4 steps
    // gives 12, and a repeat of 10 around that gives 120.
    count = saturated_product(*n, inner);
    name = "repeat " + std::to_string(*n) + (*n == 1 ? " time" : " times");
    return true;
  }

  Reading& reading_;
};

}  // namespace

// A new StepReader for each call. All lasting state, such as faults and written-step counts, stays
// in `reading`.
Steps read_steps(Reading& reading, const Field& field, int depth, std::int64_t& count) {
  return StepReader(reading).steps(field, depth, count);
}

}  // namespace tolvane::plan::reading
