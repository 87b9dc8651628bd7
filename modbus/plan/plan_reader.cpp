// Reading a plan: the text's checks, the YAML, the top level, maps and steps. Scalars and keys
// are read in plan_text.cpp, targets and expectations in plan_targets.cpp.

#include "plan/plan_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "maps/map_csv.hpp"
#include "plan/plan_reading.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "simulator.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tolvane::plan {

using namespace reading;

namespace {

const std::vector<std::string> TOP_KEYS = {"name", "line", "maps", "vars", "steps"};
const std::vector<std::string> LINE_KEYS = {"mode", "port", "baud", "dataBits", "parity", "stopBits", "host",
                                            "tcpPort", "timeoutMs", "retries", "gapMs", "echo", "noise"};
const std::vector<std::string> MAP_KEYS = {"file", "kept", "notation", "name", "slaves"};
const std::vector<std::string> KINDS = {"read", "write", "wait", "until", "poll", "simulator", "repeat"};
const std::vector<std::string> STEP_KEYS = {"name", "read", "write", "wait", "until", "poll", "simulator", "repeat",
                                            "expect"};
const std::vector<std::string> UNTIL_KEYS = {"read", "expect", "within", "every"};
const std::vector<std::string> POLL_KEYS = {"reads", "for", "every"};
const std::vector<std::string> REPEAT_KEYS = {"times", "steps"};
const std::vector<std::string> SIM_ACTIONS = {"start", "stop", "fill", "set", "faults", "expect"};
const std::vector<std::string> SIM_FAULT_KEYS = {"delayMs", "dropPercent", "exceptionPercent", "exceptionCode",
                                                 "anyUnit"};
const std::vector<std::string> SIM_EXPECTS = {"requests", "written"};
const std::vector<std::string> REQUESTS_KEYS = {"function", "unit", "addresses", "atLeast", "within"};

constexpr std::string_view TARGET_SHAPE = "{slave: 1, table: inputs, address: 0}";

std::vector<std::string> with(std::vector<std::string> keys, std::initializer_list<std::string> more) {
  keys.insert(keys.end(), more);
  return keys;
}

std::string kind_phrase(Step::Kind kind) {
  const std::string name(kind_name(kind));
  return (kind == Step::Kind::until ? "an " : "a ") + name + " step";
}

Step::Kind kind_of(const std::string& key) {
  return static_cast<Step::Kind>(std::find(KINDS.begin(), KINDS.end(), key) - KINDS.begin());
}

std::int64_t saturated_product(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t CAP = MAX_STEPS + 1;
  if (a == 0 || b == 0) return 0;
  if (a > CAP / b) return CAP;
  return std::min(a * b, CAP);
}

// The file's text, or the operating system's reason it cannot be had.
std::optional<std::string> file_text(const std::filesystem::path& path, std::size_t limit, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, got);
    if (text.size() > limit) {
      std::fclose(file);
      reason = "it is larger than " + std::to_string(limit / (1024 * 1024)) + " MB";
      return std::nullopt;
    }
    if (got < sizeof buffer) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) {
    reason = std::strerror(error);
    return std::nullopt;
  }
  return text;
}

// The first place where `text` is not UTF-8 or holds a control character YAML does not allow,
// with what is there; nothing when the text is clean.
std::optional<PlanFault> text_fault(std::string_view text) {
  int line = 1;
  int column = 1;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8_sequence(text, at);
    if (length == 0) return PlanFault{{line, column}, "the plan is not UTF-8 text: this byte is not part of a character"};
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
      return PlanFault{{line, column}, "the plan holds a control character (" + std::to_string(c) +
                                           ") that a plan's text cannot hold"};
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    at += length;
  }
  return std::nullopt;
}

class StepReader {
 public:
  explicit StepReader(Reading& reading) : reading_(reading) {}

  // The steps of a `steps:` list; `count` adds the steps as run.
  Steps steps(const Field& field, int depth, std::int64_t& count) {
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
      std::int64_t inner = 0;
      if (auto next = step(node, here, depth, inner)) out.push_back(std::move(*next));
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
      reading_.fault(fields->where, "a step needs one of " + one_of(KINDS) + ": what it does");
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
    const bool expects = out.kind == Step::Kind::read || out.kind == Step::Kind::write || out.kind == Step::Kind::poll;
    std::vector<std::string> known = {"name", kinds[0]->key};
    if (expects) known.push_back("expect");
    reading_.check_keys(*fields, kind_phrase(out.kind), known);
    std::string default_name;
    bool good = false;
    const Field& body = *kinds[0];
    count = 1;
    switch (out.kind) {
      case Step::Kind::read: good = read(out, body, *fields, default_name); break;
      case Step::Kind::write: good = write(out, body, *fields, default_name); break;
      case Step::Kind::wait: good = wait(out, body, default_name); break;
      case Step::Kind::until: good = until(out, body, default_name); break;
      case Step::Kind::poll: good = poll(out, body, *fields, default_name); break;
      case Step::Kind::simulator: good = simulator(out, body, default_name); break;
      case Step::Kind::repeat: good = repeat(out, body, depth, count, default_name); break;
    }
    out.name = default_name;
    if (const Field* f = fields->find("name")) {
      if (const auto name = reading_.text(f->value, f->where, "'name'", "the step's name")) {
        if (!trimmed(*name).empty()) out.name = std::string(trimmed(*name));
      }
    }
    if (!good) return std::nullopt;
    return out;
  }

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
    if (const Field* f = step.find("expect")) out.read.expect = read_expectation(reading_, *f, out.read.target, false);
    name = "read " + target_text(out.read.target);
    return true;
  }

  bool write(Step& out, const Field& body, const Fields& step, std::string& name) {
    std::optional<Fields> fields;
    auto found = target(body, "'write'", TargetUse::write, with(TARGET_KEYS, {"values", "value", "readBack"}), fields);
    if (!found) return false;
    auto values = read_values(reading_, *fields, *found, "'write'");
    if (!values) return false;
    check_request(reading_, *found, values->is_array() ? values->size() : 1, out.where, TargetUse::write);
    out.write.target = std::move(*found);
    out.write.values = std::move(*values);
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
    return good;
  }

  bool poll(Step& out, const Field& body, const Fields& step, std::string& name) {
    const auto fields = reading_.fields(body.value, body.where, "'poll'",
                                        "{reads: [{table: holding, address: 0, count: 10}], for: 1min, every: 1s}",
                                        POLL_KEYS);
    if (!fields) return false;
    bool good = true;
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
    const Where here = where_of(reads->value, reads->where);
    if (!reads->value.IsSequence() || reads->value.size() == 0) {
      reading_.fault(here, "'reads' must be a list of at least one read, such as [" + std::string(TARGET_SHAPE) +
                               "], not " + shown(reads->value));
      return false;
    }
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
    if (const Field* f = step.find("expect")) out.poll.expect = read_poll_expectation(reading_, *f);
    if (!good) return false;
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
      const auto stop = reading_.flag(action.value, action.where, "'stop'");
      if (stop && !*stop) reading_.fault(where_of(action.value, action.where), "'stop' is written 'stop: true'");
      return stop.value_or(false);
    }
    if (key == "fill") return sim_fill(sim, action, name);
    if (key == "set") return sim_set(sim, action, name);
    if (key == "faults") return sim_faults(sim, action, name);
    return sim_expect(sim, action, name);
  }

  bool sim_start(SimulatorStep& sim, const Field& action, std::string& name) {
    sim.action = SimulatorStep::Action::start;
    name = "simulator: start";
    sim.settings = Json::object();
    if (action.value.IsNull()) return true;  // `start:` alone: the kept settings
    std::vector<std::string> keys;
    const Json defaults = sim_defaults();  // items() refers into it: keep it alive
    for (const auto& [key, value] : defaults.items()) keys.push_back(key);
    const auto fields = reading_.fields(action.value, action.where, "'start'", "{mode: tcp, tcpPort: 5020}", keys);
    if (!fields) return false;
    const auto settings = reading_.flat_object(*fields);
    if (!settings) return false;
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
    if (const Field* f = fields->find("anyUnit")) {
      const auto any = reading_.flag(f->value, f->where, "'anyUnit'");
      if (!any) return false;
      (*settings)["anyUnit"] = *any;
    }
    try {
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
    if (depth >= MAX_NESTING) {
      reading_.fault(body.where, "repeats nest at most " + std::to_string(MAX_NESTING) + " deep");
      return false;
    }
    const Field* times = fields->find("times");
    const Field* steps = fields->find("steps");
    if (!times) reading_.fault(fields->where, "'repeat' needs 'times': how often, from 1 to " + std::to_string(MAX_REPEAT));
    if (!steps) reading_.fault(fields->where, "'repeat' needs 'steps': the steps to repeat");
    if (!times || !steps) return false;
    const auto n = reading_.whole(times->value, times->where, "'times'", 1, MAX_REPEAT);
    std::int64_t inner = 0;
    auto inner_steps = this->steps(*steps, depth + 1, inner);
    if (!n || inner_steps.empty()) return false;
    out.repeat.times = *n;
    out.repeat.steps = std::make_shared<const Steps>(std::move(inner_steps));
    count = saturated_product(*n, inner);
    name = "repeat " + std::to_string(*n) + (*n == 1 ? " time" : " times");
    return true;
  }

  Reading& reading_;
};

class PlanReader {
 public:
  explicit PlanReader(Reading& reading) : reading_(reading) {}

  Plan read(const YAML::Node& root) {
    Plan plan;
    plan.file = reading_.options().file;
    const std::string stem = std::filesystem::path(plan.file).stem().string();
    plan.name = stem.empty() ? "plan" : stem;
    const auto fields = reading_.fields(root, Where{1, 1}, "a plan", "{name: ..., steps: [...]}", TOP_KEYS);
    if (!fields) return plan;
    vars(fields->find("vars"));
    if (const Field* f = fields->find("name")) {
      if (const auto name = reading_.text(f->value, f->where, "'name'", "the plan's name")) {
        if (!trimmed(*name).empty()) plan.name = std::string(trimmed(*name));
      }
    }
    if (const Field* f = fields->find("line")) plan.line = line(*f);
    if (const Field* f = fields->find("maps")) maps_of(*f, plan);
    const Field* steps = fields->find("steps");
    if (!steps) {
      reading_.fault(fields->where, "the plan has no 'steps' - add a list of steps");
      return plan;
    }
    std::int64_t count = 0;
    plan.steps = StepReader(reading_).steps(*steps, 0, count);
    if (count > MAX_STEPS) {
      reading_.fault(steps->where, "the plan runs more than " + std::to_string(MAX_STEPS) +
                                       " steps with its repeats - repeat fewer times");
    }
    plan.step_count = count;
    return plan;
  }

 private:
  void vars(const Field* field) {
    std::map<std::string, std::string> values;
    if (field) {
      const auto fields = reading_.fields(field->value, field->where, "'vars'", "{slave: 1, low: 207}");
      if (fields) {
        for (const auto& [name, f] : fields->by_key) {
          if (!maps::valid_name(name)) {
            reading_.fault(f.where, quoted_input(name) + " cannot name a variable: use letters, digits, '_', '.' and '-'");
          } else if (!f.value.IsScalar()) {
            reading_.fault(where_of(f.value, f.where), "the variable '" + name + "' must be a text or a number, not " +
                                                           shown(f.value));
          } else {
            values[name] = f.value.Scalar();  // as written: a variable's value is not read for variables
          }
        }
      }
    }
    for (const auto& [name, value] : reading_.options().vars) values[name] = value;
    reading_.set_vars(std::move(values));
  }

  std::optional<Json> line(const Field& field) {
    const auto fields =
        reading_.fields(field.value, field.where, "'line'", "{mode: tcp, host: 192.168.1.20, tcpPort: 502}", LINE_KEYS);
    if (!fields) return std::nullopt;
    auto settings = reading_.flat_object(*fields);
    if (!settings) return std::nullopt;
    try {
      normalize(*settings);
    } catch (const BadInput& e) {
      reading_.fault(field.where, e.what());
      return std::nullopt;
    }
    return settings;
  }

  void maps_of(const Field& field, Plan& plan) {
    const Where here = where_of(field.value, field.where);
    if (!field.value.IsSequence()) {
      reading_.fault(here, "'maps' must be a list of maps, such as - {file: meter.csv, slaves: [1]}, not " +
                               shown(field.value));
      return;
    }
    for (const YAML::Node& item : field.value) {
      const auto fields = reading_.fields(item, here, "a map entry", "{file: meter.csv, slaves: [1]}", MAP_KEYS);
      if (!fields) continue;
      auto map = map_entry(*fields);
      if (!map) continue;
      std::vector<std::int64_t> slaves;
      if (const Field* f = fields->find("slaves")) slaves = slaves_of(*f, map->name);
      if (!add(NamedMap{map, slaves, fields->where})) continue;
      plan.maps.push_back(PlanMap{map, slaves});
    }
  }

  // The map an entry names, read and checked; null after a fault.
  std::shared_ptr<const maps::DeviceMap> map_entry(const Fields& fields) {
    const Field* file = fields.find("file");
    const Field* kept = fields.find("kept");
    if (file && kept) {
      reading_.fault(kept->where, "a map entry takes 'file' or 'kept', not both");
      return nullptr;
    }
    if (!file && !kept) {
      reading_.fault(fields.where, "a map entry needs 'file' (a CSV file) or 'kept' (the name of a kept map)");
      return nullptr;
    }
    std::optional<std::string> rename;
    if (const Field* f = fields.find("name")) {
      rename = reading_.text(f->value, f->where, "'name'", "the map's name");
      if (!rename) return nullptr;
      if (!maps::valid_name(*rename)) {
        reading_.fault(f->where, quoted_input(*rename) + " cannot name a map: use letters, digits, '_', '.' and '-'");
        return nullptr;
      }
    }
    if (kept) {
      if (const Field* f = fields.find("notation")) {
        reading_.fault(f->where, "'notation' goes with 'file': a kept map's addresses are read already");
      }
      const auto name = reading_.text(kept->value, kept->where, "'kept'", "the name of a kept map");
      if (!name) return nullptr;
      auto map = reading_.options().kept_map ? reading_.options().kept_map(*name) : nullptr;
      if (!map) {
        reading_.fault(where_of(kept->value, kept->where), "there is no kept map named " + quoted_input(*name));
        return nullptr;
      }
      if (!rename) return map;
      auto copy = std::make_shared<maps::DeviceMap>(*map);
      copy->name = *rename;
      return copy;
    }
    maps::Notation notation = maps::Notation::zero_based;
    if (const Field* f = fields.find("notation")) {
      const auto text = reading_.text(f->value, f->where, "'notation'", "0-based, 1-based or register");
      if (!text) return nullptr;
      const auto found = maps::notation_from(*text);
      if (!found) {
        reading_.fault(where_of(f->value, f->where),
                       "'notation' must be 0-based, 1-based or register, not " + quoted_input(*text));
        return nullptr;
      }
      notation = *found;
    }
    return csv_map(*file, rename, notation);
  }

  std::shared_ptr<const maps::DeviceMap> csv_map(const Field& file, const std::optional<std::string>& rename,
                                                 maps::Notation notation) {
    const auto name = reading_.text(file.value, file.where, "'file'", "a CSV file's name");
    if (!name) return nullptr;
    const Where here = where_of(file.value, file.where);
    const std::filesystem::path path = reading_.options().folder / *name;
    const std::string map_name = rename ? *rename : path.stem().string();
    if (!maps::valid_name(map_name)) {
      reading_.fault(here, quoted_input(map_name) + " cannot name a map: use letters, digits, '_', '.' and '-' - "
                                                    "give the entry a 'name'");
      return nullptr;
    }
    std::string reason;
    const auto text = file_text(path, maps::CSV_MAX_BYTES, reason);
    if (!text) {
      reading_.fault(here, "Could not read the map " + *name + ": " + reason + ".");
      return nullptr;
    }
    try {
      return std::make_shared<const maps::DeviceMap>(maps::read_map_csv(map_name, *text, notation));
    } catch (const maps::MapFaults& e) {
      for (const maps::Fault& fault : e.faults()) reading_.fault(here, *name + ": " + fault.message);
      if (e.total() > e.faults().size()) {
        reading_.fault(here, *name + ": and " + std::to_string(e.total() - e.faults().size()) + " more faults");
      }
    } catch (const BadInput& e) {
      reading_.fault(here, *name + ": " + e.what());
    }
    return nullptr;
  }

  std::vector<std::int64_t> slaves_of(const Field& field, const std::string& map) {
    std::vector<std::int64_t> out;
    const Where here = where_of(field.value, field.where);
    std::vector<YAML::Node> items;
    if (field.value.IsSequence()) {
      for (const YAML::Node& item : field.value) items.push_back(item);
    } else {
      items.push_back(field.value);
    }
    for (const YAML::Node& item : items) {
      const auto slave = reading_.whole(item, here, "a slave of '" + map + "'", 1, 247);
      if (slave && std::find(out.begin(), out.end(), *slave) == out.end()) out.push_back(*slave);
    }
    return out;
  }

  // Adds a plan map unless its name or one of its slaves is taken already.
  bool add(const NamedMap& next) {
    for (const NamedMap& known : reading_.plan_maps()) {
      if (known.map->name == next.map->name) {
        reading_.fault(next.where, "the plan has a map named " + quoted_input(next.map->name) + " already, on line " +
                                       std::to_string(known.where.line) + " - give this one another 'name'");
        return false;
      }
      for (const std::int64_t slave : next.slaves) {
        if (std::find(known.slaves.begin(), known.slaves.end(), slave) != known.slaves.end()) {
          reading_.fault(next.where, "slave " + std::to_string(slave) + " has a map already: " +
                                         quoted_input(known.map->name) + " on line " + std::to_string(known.where.line));
          return false;
        }
      }
    }
    reading_.plan_maps().push_back(next);
    return true;
  }

  Reading& reading_;
};

// The YAML document of the text, or nothing after a fault.
std::optional<YAML::Node> document(Reading& reading, const std::string& text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::DeepRecursion& e) {
    reading.fault(Where{e.mark.line + 1, e.mark.column + 1}, "the plan nests lists and mappings too deep to read");
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    const Where where = e.mark.line < 0 ? Where{} : Where{e.mark.line + 1, e.mark.column + 1};
    reading.fault(where, "this is not YAML a plan can be read from: " + e.msg);
    return std::nullopt;
  }
  if (documents.empty() || documents[0].IsNull()) {
    reading.fault(Where{}, "the plan is empty - it needs at least 'steps', a list of steps");
    return std::nullopt;
  }
  if (documents.size() > 1) {
    reading.fault(where_of(documents[1], Where{}), "a plan is one YAML document, but a second one starts here after '---'");
    return std::nullopt;
  }
  return documents[0];
}

Plan read_checked(std::string_view text, const ReadOptions& options) {
  Reading reading(options);
  const auto fail = [&] { throw PlanFaults(options.file, reading.faults(), reading.fault_count()); };
  if (text.size() > MAX_PLAN_BYTES) {
    reading.fault(Where{}, "the plan is larger than " + std::to_string(MAX_PLAN_BYTES / (1024 * 1024)) + " MB");
    fail();
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto fault = text_fault(text)) {
    reading.fault(fault->where, fault->message);
    fail();
  }
  const auto root = document(reading, std::string(text));
  if (!root) fail();
  Plan plan = PlanReader(reading).read(*root);
  if (reading.fault_count() > 0) fail();
  return plan;
}

}  // namespace

std::string PlanFault::text(std::string_view file) const {
  if (where.line <= 0) return message;
  const std::string place = std::to_string(where.line) + ":" + std::to_string(where.column) + ": ";
  return file.empty() ? place + message : std::string(file) + ":" + place + message;
}

PlanFaults::PlanFaults(std::string file, std::vector<PlanFault> faults, std::size_t total)
    : std::runtime_error(faults.empty() ? std::string("The plan has faults.") : faults.front().text(file)),
      file_(std::move(file)),
      faults_(std::move(faults)),
      total_(std::max(total, faults_.size())) {}

Json PlanFaults::as_json() const {
  Json list = Json::array();
  for (const PlanFault& fault : faults_) {
    list.push_back({{"line", fault.where.line},
                    {"column", fault.where.column},
                    {"message", fault.message},
                    {"text", fault.text("")}});
  }
  const std::string count = total_ == 1 ? "1 fault" : std::to_string(total_) + " faults";
  return {{"error", "The plan has " + count + "; nothing was run."},
          {"hint", "Mend the plan at the lines shown and run it again."},
          {"faults", std::move(list)}};
}

Plan read_plan(std::string_view text, const ReadOptions& options) {
  try {
    return read_checked(text, options);
  } catch (const PlanFaults&) {
    throw;
  } catch (const std::exception& e) {
    // The reader's own checks report every fault; anything else escaping is a fault of the
    // reader, told as one fault rather than as a failure of whoever asked.
    throw PlanFaults(options.file, {PlanFault{Where{}, std::string("The plan could not be read: ") + e.what()}});
  }
}

Plan read_plan_file(const std::filesystem::path& file, ReadOptions options) {
  options.file = file.string();
  options.folder = file.parent_path();
  std::string reason;
  const auto text = file_text(file, MAX_PLAN_BYTES, reason);
  if (!text) {
    throw PlanFaults(options.file, {PlanFault{Where{}, "Could not read the plan " + options.file + ": " + reason + "."}});
  }
  return read_plan(*text, options);
}

}  // namespace tolvane::plan
