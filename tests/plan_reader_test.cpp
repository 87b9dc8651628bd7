// Reading plans: the example plan into its model, every kind of step, variables and their
// precedence, maps from CSV files and from the kept maps, point targets filled from their
// points, durations, every class of fault at its line and column with its sentence, and text
// of any kind giving faults and nothing else.

#include "plan/plan_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "maps/demo_maps.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::plan {
namespace {

// Finds a demo device by its map's name and gives a shared copy of that map. The result is nullptr
// when no demo device has that name, which the reader reports as a missing map.
std::shared_ptr<const maps::DeviceMap> demo_map_named(const std::string& name) {
  for (const maps::DemoDevice& device : maps::demo_devices()) {
    if (device.map.name == name) return std::make_shared<const maps::DeviceMap>(device.map);
  }
  return nullptr;
}

// Same lookup by slave number. The tests below read the energy meter's points on slave 1 and the
// temperature controller's on slave 2, while slave 30 has no map.
std::shared_ptr<const maps::DeviceMap> demo_map_of(std::int64_t slave) {
  for (const maps::DemoDevice& device : maps::demo_devices()) {
    if (device.slave == slave) return std::make_shared<const maps::DeviceMap>(device.map);
  }
  return nullptr;
}

// The options the engine gives: the demo instruments' maps kept and bound to their slaves.
ReadOptions demo_options() {
  ReadOptions options;
  // Faults carry this name as their file, as in "plan.yaml:3:5: ...".
  options.file = "plan.yaml";
  options.kept_map = demo_map_named;
  options.slave_map = demo_map_of;
  return options;
}

// Every fault's text, or nothing when the plan reads.
std::vector<std::string> faults_of(std::string_view text, const ReadOptions& options = demo_options()) {
  // read_plan either returns a plan or throws PlanFaults. Any other exception passes through to
  // the calling test.
  try {
    read_plan(text, options);
  } catch (const PlanFaults& e) {
    std::vector<std::string> texts;
    for (const PlanFault& fault : e.faults()) texts.push_back(fault.text(e.file()));
    return texts;
  }
  return {};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // Every line ends with "\n", so one fault compares as fault + "\n" and several faults show up as
  // separate lines in a diff.
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A plan of one step, its lines indented under "steps:" as a list item.
std::string one_step(const std::string& step) { return "name: one\nsteps:\n  - " + step + "\n"; }

Step only_step(const std::string& step, const ReadOptions& options = demo_options()) {
  const Plan plan = read_plan(one_step(step), options);
  // When the plan has no step, at(0) throws std::out_of_range, which no case loop catches, so
  // gtest reports the test as failed.
  EXPECT_EQ(plan.steps.size(), 1u);
  return plan.steps.at(0);
}

// This plan is also the seed text that the garbling loop at the end mutates.
const char* const EXAMPLE = R"(name: energy meter acceptance
line: {mode: demo}            # or tcp/rtu-tcp/serial with the line settings' keys
steps:
  - name: L1 voltage in range
    read: {slave: 1, table: inputs, address: 0, format: f32}
    expect: {between: [207, 253], maxMs: 200}
  - name: setpoint accepted
    write: {slave: 2, table: holding, address: 1, values: [700]}
  - name: controller follows
    until: {read: {slave: 2, table: holding, address: 1}, expect: {equals: 700}, within: 5s, every: 200ms}
  - name: no such register
    read: {slave: 1, table: inputs, address: 100}
    expect: {exception: 2}
)";

TEST(PlanReader, ReadsTheExamplePlanIntoItsModel) {
  const Plan plan = read_plan(EXAMPLE, demo_options());
  EXPECT_EQ(plan.name, "energy meter acceptance");
  EXPECT_EQ(plan.file, "plan.yaml");
  ASSERT_TRUE(plan.line.has_value());
  EXPECT_EQ(*plan.line, Json({{"mode", "demo"}}));
  EXPECT_TRUE(plan.maps.empty());
  // step_count counts the steps as they run. With no repeats it equals the four written steps.
  EXPECT_EQ(plan.step_count, 4);
  ASSERT_EQ(plan.steps.size(), 4u);

  const Step& voltage = plan.steps[0];
  EXPECT_EQ(voltage.kind, Step::Kind::read);
  EXPECT_EQ(voltage.name, "L1 voltage in range");
  EXPECT_EQ(voltage.where.line, 4);
  EXPECT_EQ(voltage.where.column, 5);
  EXPECT_EQ(voltage.read.target.slave, 1);
  EXPECT_EQ(voltage.read.target.table, maps::Table::inputs);
  EXPECT_EQ(voltage.read.target.address, 0);
  EXPECT_EQ(voltage.read.target.count, 2);  // an f32 spans two registers
  EXPECT_EQ(voltage.read.target.format, "f32");
  EXPECT_EQ(voltage.read.expect.between, std::pair(207.0, 253.0));
  EXPECT_EQ(voltage.read.expect.max_ms, 200.0);
  EXPECT_FALSE(voltage.read.expect.expects_failure());
  EXPECT_EQ(voltage.read.expect.where.line, 6);

  const Step& setpoint = plan.steps[1];
  EXPECT_EQ(setpoint.kind, Step::Kind::write);
  EXPECT_EQ(setpoint.write.target.slave, 2);
  EXPECT_EQ(setpoint.write.target.table, maps::Table::holding);
  EXPECT_EQ(setpoint.write.target.address, 1);
  // A write without a format is one u16 register, and readBack is false unless it is given.
  EXPECT_EQ(setpoint.write.target.count, 1);
  EXPECT_EQ(setpoint.write.target.format, "u16");
  EXPECT_EQ(setpoint.write.values, Json::array({700}));
  EXPECT_FALSE(setpoint.write.read_back);

  const Step& follows = plan.steps[2];
  EXPECT_EQ(follows.kind, Step::Kind::until);
  EXPECT_EQ(follows.until.read.target.slave, 2);
  EXPECT_EQ(follows.until.read.target.address, 1);
  EXPECT_EQ(follows.until.read.expect.equals, Json(700));
  // The "5s" and "200ms" durations are kept as milliseconds.
  EXPECT_EQ(follows.until.within_ms, 5000);
  EXPECT_EQ(follows.until.every_ms, 200);

  const Step& missing = plan.steps[3];
  EXPECT_EQ(missing.read.target.address, 100);
  EXPECT_EQ(missing.read.expect.exception, 2);
  // Expecting an exception counts as expecting the request to fail, unlike the value expectation
  // of the first step.
  EXPECT_TRUE(missing.read.expect.expects_failure());
}

TEST(PlanReader, ReadsEveryKindOfStep) {
  struct Case {
    std::string_view name;
    std::string step;
    std::function<void(const Step&)> check;
  };
  const std::vector<Case> cases{
      {"read with a default name", "read: {table: inputs, address: 0}",
       [](const Step& s) {
         EXPECT_EQ(s.kind, Step::Kind::read);
         // The default name is made from the table, the address and the slave, and the slave is 1
         // when none is given.
         EXPECT_EQ(s.name, "read inputs 0 on slave 1");
         EXPECT_EQ(s.read.target.count, 1);
         EXPECT_EQ(s.read.target.format, "u16");
       }},
      {"read of several values, every expectation",
       "read: {slave: 3, table: holding, address: 10, count: 4, format: s32, order: cdab, scale: 0.1}\n"
       "    expect: {equals: [1, -2], within: [0, 5], bits: {\"3\": 1, 0: false}, maxMs: 150}",
       [](const Step& s) {
         // A count of 4 from address 10 is named by its range 10-13. The lower-case order "cdab"
         // is kept in upper case.
         EXPECT_EQ(s.name, "read holding 10-13 on slave 3");
         EXPECT_EQ(s.read.target.order, "CDAB");
         EXPECT_EQ(s.read.target.scale, 0.1);
         EXPECT_EQ(s.read.expect.equals, Json::array({1, -2}));
         EXPECT_EQ(s.read.expect.within, std::pair(0.0, 5.0));
         // Bit keys become text whether quoted ("3") or not (0). Here they come out with "0"
         // before "3", the other way round from how they are written, and 1 and false become set
         // flags.
         ASSERT_EQ(s.read.expect.bits.size(), 2u);
         EXPECT_EQ(s.read.expect.bits[0].bit, "0");
         EXPECT_FALSE(s.read.expect.bits[0].set);
         EXPECT_EQ(s.read.expect.bits[1].bit, "3");
         EXPECT_TRUE(s.read.expect.bits[1].set);
         EXPECT_EQ(s.read.expect.max_ms, 150.0);
       }},
      {"read of coils expecting no reply", "read: {slave: 9, table: coils, address: 5, count: 16}\n    expect: {noReply: true}",
       [](const Step& s) {
         EXPECT_EQ(s.read.target.table, maps::Table::coils);
         // A single read of 16 coils keeps the count as written.
         EXPECT_EQ(s.read.target.count, 16);
         EXPECT_TRUE(s.read.expect.no_reply);
       }},
      {"write of one value, read back", "write: {table: coils, address: 3, value: true, readBack: true}\n"
                                         "    expect: {maxMs: 100}",
       [](const Step& s) {
         EXPECT_EQ(s.kind, Step::Kind::write);
         EXPECT_EQ(s.name, "write coils 3 on slave 1");
         // A single `value` is kept as a scalar Json, not as a list of one.
         EXPECT_EQ(s.write.values, Json(true));
         EXPECT_TRUE(s.write.read_back);
         EXPECT_EQ(s.write.target.count, 1);
         EXPECT_EQ(s.write.expect.max_ms, 100.0);
       }},
      {"broadcast write of floats", "write: {slave: 0, table: holding, address: 0, format: f32, values: [1.5, -2]}",
       [](const Step& s) {
         EXPECT_EQ(s.write.target.slave, 0);
         // Two f32 values take 2 registers each, which makes 4. Slave 0 is accepted for a write,
         // while a read from slave 0 is a fault (see "a broadcast read").
         EXPECT_EQ(s.write.target.count, 4);
         EXPECT_EQ(s.write.values, Json::array({1.5, -2}));
       }},
      {"wait", "wait: 2s",
       [](const Step& s) {
         EXPECT_EQ(s.kind, Step::Kind::wait);
         // The default name of a wait writes the duration in seconds, with a space before the
         // unit.
         EXPECT_EQ(s.name, "wait 2 s");
         EXPECT_EQ(s.wait.ms, 2000);
       }},
      {"until with its defaults", "until: {read: {table: holding, address: 1}, expect: {between: [60, 70]}}",
       [](const Step& s) {
         EXPECT_EQ(s.name, "wait for holding 1 on slave 1");
         // The defaults of until are a limit of 10 s and a read every 500 ms.
         EXPECT_EQ(s.until.within_ms, 10000);
         EXPECT_EQ(s.until.every_ms, 500);
         EXPECT_EQ(s.until.read.expect.between, std::pair(60.0, 70.0));
       }},
      {"poll", "poll: {reads: [{table: holding, address: 0, count: 10}, {slave: 2, point: setpoint}], for: 1min, every: 1s}\n"
               "    expect: {failed: 0, timeouts: 1, crcErrors: 2, exceptions: 3, p50Ms: 20, p95Ms: 50.5, maxMs: 300, "
               "between: [-10, 10]}",
       [](const Step& s) {
         EXPECT_EQ(s.kind, Step::Kind::poll);
         EXPECT_EQ(s.name, "poll 2 reads for 1 min");
         ASSERT_EQ(s.poll.targets.size(), 2u);
         // The second read names only a point. Slave 2's map places setpoint at address 1.
         EXPECT_EQ(s.poll.targets[1].address, 1);
         // "1min" is 60000 ms, and the default name writes it as "1 min".
         EXPECT_EQ(s.poll.duration_ms, 60000);
         EXPECT_EQ(s.poll.every_ms, 1000);
         EXPECT_EQ(s.poll.expect.failed, 0);
         EXPECT_EQ(s.poll.expect.timeouts, 1);
         EXPECT_EQ(s.poll.expect.crc_errors, 2);
         EXPECT_EQ(s.poll.expect.exceptions, 3);
         EXPECT_EQ(s.poll.expect.p50_ms, 20.0);
         EXPECT_EQ(s.poll.expect.p95_ms, 50.5);
         EXPECT_EQ(s.poll.expect.max_ms, 300.0);
         EXPECT_EQ(s.poll.expect.values_between, std::pair(-10.0, 10.0));
       }},
      {"simulator start", "simulator: {start: {mode: tcp, tcpPort: 5020, listen: 127.0.0.1, unit: 3}}",
       [](const Step& s) {
         EXPECT_EQ(s.kind, Step::Kind::simulator);
         EXPECT_EQ(s.name, "simulator: start");
         EXPECT_EQ(s.simulator.action, SimulatorStep::Action::start);
         EXPECT_EQ(s.simulator.settings["tcpPort"], 5020);
         EXPECT_EQ(s.simulator.settings["mode"], "tcp");
         EXPECT_EQ(s.simulator.settings["listen"], "127.0.0.1");
       }},
      {"simulator stop", "simulator: {stop: true}",
       [](const Step& s) { EXPECT_EQ(s.simulator.action, SimulatorStep::Action::stop); }},
      {"simulator fill from a kept map", "simulator: {fill: energy-meter}",
       [](const Step& s) {
         EXPECT_EQ(s.simulator.action, SimulatorStep::Action::fill);
         EXPECT_EQ(s.simulator.map, "energy-meter");
         EXPECT_EQ(s.name, "simulator: fill from energy-meter");
       }},
      {"simulator set", "simulator: {set: {table: inputs, address: 4, values: [1, 2, 3]}}",
       [](const Step& s) {
         EXPECT_EQ(s.simulator.action, SimulatorStep::Action::set);
         EXPECT_EQ(s.simulator.target.table, maps::Table::inputs);
         EXPECT_EQ(s.simulator.target.count, 3);
         EXPECT_EQ(s.simulator.values, Json::array({1, 2, 3}));
         EXPECT_EQ(s.name, "simulator: set inputs 4-6");
       }},
      {"simulator faults", "simulator: {faults: {delayMs: 200, dropPercent: 12.5, anyUnit: yes}}",
       [](const Step& s) {
         EXPECT_EQ(s.simulator.action, SimulatorStep::Action::faults);
         EXPECT_EQ(s.simulator.settings["delayMs"], 200);
         EXPECT_EQ(s.simulator.settings["dropPercent"], 12.5);
         // The YAML word "yes" is read as the flag true.
         EXPECT_EQ(s.simulator.settings["anyUnit"], true);
       }},
      {"simulator expects requests",
       "simulator: {expect: {requests: {function: 3, unit: 1, addresses: [0, 9], atLeast: 5, within: 10s}}}",
       [](const Step& s) {
         const RequestsExpectation& r = s.simulator.requests;
         EXPECT_EQ(s.simulator.action, SimulatorStep::Action::expect_requests);
         EXPECT_EQ(r.function, 3);
         EXPECT_EQ(r.unit, 1);
         // The two-item addresses list becomes the first and the last address asked for.
         EXPECT_EQ(r.first, 0);
         EXPECT_EQ(r.last, 9);
         EXPECT_EQ(r.at_least, 5);
         EXPECT_EQ(r.within_ms, 10000);
       }},
      {"simulator expects a write to a point",
       "simulator: {expect: {written: {slave: 2, point: setpoint, value: 65, within: 30s}}}",
       [](const Step& s) {
         const WrittenExpectation& w = s.simulator.written;
         EXPECT_EQ(s.simulator.action, SimulatorStep::Action::expect_written);
         EXPECT_EQ(w.target.point, "setpoint");
         // The written point resolves through slave 2's map to holding address 1, as it does for a
         // read.
         EXPECT_EQ(w.target.address, 1);
         EXPECT_EQ(w.value, Json(65));
         EXPECT_EQ(w.within_ms, 30000);
         EXPECT_EQ(s.name, "simulator: expect a write to setpoint");
       }},
      {"repeat, nested", "repeat:\n      times: 3\n      steps:\n        - wait: 1s\n        - repeat: {times: 2, "
                         "steps: [{wait: 5ms}, {read: {table: holding, address: 0}}]}",
       [](const Step& s) {
         EXPECT_EQ(s.kind, Step::Kind::repeat);
         EXPECT_EQ(s.name, "repeat 3 times");
         EXPECT_EQ(s.repeat.times, 3);
         // Nested steps are reached through a pointer, so it is checked before it is followed.
         ASSERT_TRUE(s.repeat.steps);
         ASSERT_EQ(s.repeat.steps->size(), 2u);
         // The second step of the outer repeat is the inner repeat, and its first step is the 5 ms
         // wait.
         EXPECT_EQ(s.repeat.steps->at(1).repeat.steps->at(0).wait.ms, 5);
       }},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the case's name on every failure inside the check.
    SCOPED_TRACE(c.name);
    try {
      c.check(only_step(c.step));
    } catch (const PlanFaults& e) {
      // When the step does not read, the same plan is read again through faults_of, so the failure
      // prints the reader's faults and not a bare exception.
      ADD_FAILURE() << joined(faults_of(one_step(c.step)));
    }
  }
}

TEST(PlanReader, CountsStepsAsTheyRun) {
  const Plan plan = read_plan("steps:\n  - wait: 1s\n  - repeat: {times: 3, steps: [{wait: 1s}, "
                              "{repeat: {times: 4, steps: [{wait: 1ms}]}}]}\n",
                              demo_options());
  // 1 top wait + 3 × (1 wait + 4 × 1 inner wait) = 16 steps as run, where 4 steps are written.
  EXPECT_EQ(plan.step_count, 1 + 3 * (1 + 4));
  // With no name given, the plan is named after the stem of options.file: "plan.yaml" gives
  // "plan".
  EXPECT_EQ(plan.name, "plan");  // the file's stem
}

TEST(PlanReader, FillsPointTargetsFromTheirPoints) {
  const ReadOptions options = demo_options();
  // Slave 2 is the demo temperature controller; its setpoint is an s16 at holding 1, scale 0.1.
  const Step read = only_step("read: {slave: 2, point: setpoint}\n    expect: {within: [65, 0.5]}", options);
  EXPECT_EQ(read.name, "read setpoint on slave 2");
  const Target& t = read.read.target;
  EXPECT_EQ(t.map, "temperature-controller");
  EXPECT_EQ(t.table, maps::Table::holding);
  EXPECT_EQ(t.address, 1);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.format, "s16");
  EXPECT_EQ(t.scale, 0.1);
  ASSERT_TRUE(t.resolved.has_value());
  // resolved holds the point the target was filled from, including its unit.
  EXPECT_EQ(t.resolved->unit, "°C");

  // A point of a map named on the target, with its format overridden.
  const Step named = only_step("read: {slave: 7, map: energy-meter, point: voltage_l2, format: u32}", options);
  // Table and address come from energy-meter's point, while the overriding u32 format sets the
  // count to 2.
  EXPECT_EQ(named.read.target.table, maps::Table::inputs);
  EXPECT_EQ(named.read.target.address, 2);
  EXPECT_EQ(named.read.target.format, "u32");
  EXPECT_EQ(named.read.target.count, 2);

  // An enumeration's names and a bit list's names are checked against the point.
  const Step mode = only_step("read: {slave: 2, point: mode}\n    expect: {equals: auto}", options);
  // An enumeration's name is kept as the text "auto", after it has been checked against the
  // point's values.
  EXPECT_EQ(mode.read.expect.equals, Json("auto"));
  const Step status = only_step("read: {slave: 2, point: status}\n    expect: {bits: {running: 1, high alarm: 0}}", options);
  ASSERT_EQ(status.read.expect.bits.size(), 2u);

  // Writes encode through the point: 70.5 degrees fits the s16 at scale 0.1.
  const Step write = only_step("write: {slave: 2, point: setpoint, value: 70.5}", options);
  EXPECT_EQ(write.write.target.count, 1);
  EXPECT_EQ(write.write.values, Json(70.5));
}

TEST(PlanReader, ReplacesVariablesWithOverridesWinning) {
  const std::string text =
      "name: meter ${serial}\n"
      "vars: {slave: 4, low: 207, serial: A-1}\n"
      "steps:\n"
      "  - name: \"voltage of ${serial} on ${slave}, $${literal}\"\n"
      "    read: {slave: '${slave}', table: inputs, address: 0, format: f32}\n"
      "    expect:\n"
      "      between: ['${low}', 253]\n";
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> overrides;
    std::string plan_name;
    std::int64_t slave;
    double low;
  };
  // Each case gives the plan's name, slave and low bound after the overrides. An override of a
  // name the plan never uses changes nothing.
  const std::vector<Case> cases{
      {"the plan's own", {}, "meter A-1", 4, 207},
      {"overrides win", {{"slave", "9"}, {"low", "215.5"}}, "meter A-1", 9, 215.5},
      {"an override of a name the plan does not define", {{"serial", "B-2"}, {"unused", "x"}}, "meter B-2", 4, 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOptions options = demo_options();
    options.vars = c.overrides;
    // Overrides arrive as text, and "9" and "215.5" become the numbers 9 and 215.5 where the plan
    // wants numbers.
    const Plan plan = read_plan(text, options);
    EXPECT_EQ(plan.name, c.plan_name);
    const Step& step = plan.steps.at(0);
    EXPECT_EQ(step.read.target.slave, c.slave);
    EXPECT_EQ(step.read.expect.between->first, c.low);
    // substr(6) drops "meter " from the plan's name, leaving the serial: "meter A-1" gives "A-1".
    EXPECT_EQ(step.name, "voltage of " + std::string(c.plan_name.substr(6)) + " on " + std::to_string(c.slave) +
                             ", ${literal}");
  }
  // Only --var defines it: the plan reads; without it, the fault is at the scalar.
  // In flow style (inside braces) a variable is quoted, in block style it need not be.
  const std::string needs = "steps:\n  - read:\n      table: inputs\n      address: ${where}\n";
  ReadOptions options = demo_options();
  options.vars = {{"where", "12"}};
  // The override "12" becomes the number 12.
  EXPECT_EQ(read_plan(needs, options).steps.at(0).read.target.address, 12);
  EXPECT_EQ(faults_of(needs), std::vector<std::string>{"plan.yaml:4:16: '${where}' is not a variable - define it "
                                                       "under 'vars' or give it when the plan is run"});
}

TEST(PlanReader, ReadsDurations) {
  struct Case {
    std::string_view text;
    std::optional<double> ms;
  };
  // Accepted units are ms, s, sec, min and h, in any case (10MS) and with spaces around the text.
  // 1.5 min is 90000 ms. A bare number, a negative value, "m", an exponent, digits after the unit,
  // two dots or a word give no duration.
  const std::vector<Case> cases{
      {"500ms", 500},      {"5s", 5000},      {"1.5 min", 90000}, {"2h", 7200000}, {" 0.25 s ", 250},
      {"3 sec", 3000},     {"10MS", 10},      {"0s", 0},          {"500", {}},     {"5", {}},
      {"-5s", {}},         {"5 m", {}},       {"s", {}},          {"", {}},        {"1e3ms", {}},
      {"5s5", {}},         {"1.2.3s", {}},    {"soon", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // duration_ms returns optional<double>, so a refused text compares equal to {}.
    EXPECT_EQ(duration_ms(c.text), c.ms);
  }
}

TEST(PlanReader, SuggestsTheClosestKey) {
  const std::vector<std::string> keys = {"name", "read", "expect", "address", "maxMs", "slave", "table"};
  struct Case {
    std::string_view typed;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"expext", "expect"}, {"adress", "address"}, {"adderss", "address"}, {"max_ms", "maxMs"},
      {"MAXMS", "maxMs"},   {"slav", "slave"},     {"raed", "read"},       {"tabel", "table"},
      {"zzz", ""},          {"expectations", ""},  {"", ""},               {std::string(500, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The suggestion ignores case (MAXMS) and underscores (max_ms) and copes with swapped or
    // missing letters. Text with nothing close, empty text and 500 letters give "", the empty
    // string, meaning no suggestion.
    EXPECT_EQ(closest(c.typed, keys), c.expected);
  }
}

// One fault per plan: its place and its sentence, as the command line prints them.
TEST(PlanReader, TellsEachFaultAtItsPlace) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string fault;
  };
  // Columns count from 1 and point at the offending key or value. In "a key nothing is close to",
  // "  - read: {" is 11 characters, then "table: inputs, " and "address: 0, " follow, so "colour"
  // starts at column 39. Faults with no place, such as an empty plan or one larger than 4 MB,
  // print without "plan.yaml:".
  const std::vector<Case> cases{
      {"the example's misspelt key",
       "name: typo\nsteps:\n    - name: one\n      read: {table: inputs, address: 0}\n    - wait: 1s\n    - wait: 2s\n"
       "    - wait: 3s\n    - wait: 4s\n    - wait: 5s\n    - wait: 6s\n    - wait: 7s\n    - name: six\n"
       "      read: {table: inputs, address: 0}\n      expext: {between: [1, 2]}\n",
       "plan.yaml:14:7: 'expext' is not a key of a read step - did you mean 'expect'?"},
      {"a key nothing is close to", one_step("read: {table: inputs, address: 0, colour: red}"),
       "plan.yaml:3:39: 'colour' is not a key of 'read'; it takes slave, table, address, count, point, map, format, "
       "order and scale"},
      {"a misspelt top key", "name: x\nstpes:\n  - wait: 1s\n",
       "plan.yaml:2:1: 'stpes' is not a key of a plan - did you mean 'steps'?"},
      {"no steps", "name: x\n", "plan.yaml:1:1: the plan has no 'steps' - add a list of steps"},
      {"empty steps", "steps: []\n", "plan.yaml:1:8: 'steps' must list at least one step"},
      {"an empty plan", "# nothing yet\n", "the plan is empty - it needs at least 'steps', a list of steps"},
      {"a list for a plan", "- wait: 1s\n",
       "plan.yaml:1:1: a plan must be a mapping such as {name: ..., steps: [...]}, not a list"},
      {"a word for a number", one_step("read: {table: holding, address: ten}"),
       "plan.yaml:3:37: 'address' must be a whole number from 0 to 65535, not 'ten'"},
      {"a number out of range", one_step("read: {slave: 300, table: holding, address: 0}"),
       "plan.yaml:3:19: 'slave' must be a whole number from 0 to 247, not '300'"},
      {"a huge number", one_step("read: {table: holding, address: 123456789012345678901234567890}"),
       "plan.yaml:3:37: 'address' must be a whole number from 0 to 65535, not '123456789012345678901234567890'"},
      {"two kinds in a step", one_step("read: {table: holding, address: 0}\n    write: {table: holding, address: 0, value: 1}"),
       "plan.yaml:4:5: a step does exactly one thing: it has both 'read' and 'write'"},
      {"no kind in a step", one_step("name: nothing"),
       "plan.yaml:3:5: a step needs one of read, write, wait, until, poll, simulator or repeat: what it does"},
      {"a kind misspelt", one_step("raed: {table: holding, address: 0}"),
       "plan.yaml:3:5: 'raed' is not a key of a step - did you mean 'read'?"},
      {"a key given twice", one_step("read: {table: holding, address: 0, address: 1}"),
       "plan.yaml:3:40: 'address' is given twice - the first is on line 3"},
      {"a bare number for a duration", one_step("wait: 500"),
       "plan.yaml:3:11: 'wait' is '500' without a unit - write a unit: '500ms' or '5s'"},
      {"a word for a duration", one_step("wait: soon"),
       "plan.yaml:3:11: 'wait' must be a duration such as '500ms', '5s', '1.5 min' or '2h', not 'soon'"},
      {"too long a duration", one_step("wait: 200h"), "plan.yaml:3:11: 'wait' must be at most 7 days, not '200h'"},
      {"every of nothing", one_step("until: {read: {table: holding, address: 0}, expect: {equals: 1}, every: 0s}"),
       "plan.yaml:3:77: 'every' must be at least 1 ms, not '0s'"},
      {"a value expectation on a write", one_step("write: {table: holding, address: 0, value: 1}\n    expect: {equals: 1}"),
       "plan.yaml:4:14: 'equals' is not an expectation of a write - it takes exception, noReply and maxMs; to check "
       "the value, add 'readBack: true' or a read step"},
      {"a point on a slave with no map", one_step("read: {slave: 30, point: voltage}"),
       "plan.yaml:3:30: slave 30 has no map - add one under 'maps' or use table and address"},
      {"a point misspelt", one_step("read: {slave: 1, point: voltage_l}"),
       "plan.yaml:3:29: 'voltage_l' is not a point of 'energy-meter' - did you mean 'voltage_l1'?"},
      {"a map that is not there", one_step("read: {map: meter, point: voltage_l1}"),
       "plan.yaml:3:17: there is no map named 'meter'"},
      {"a point with an address", one_step("read: {slave: 1, point: voltage_l1, address: 3}"),
       "plan.yaml:3:41: 'address' cannot go with 'point': the point says where it is"},
      {"a read past the end", one_step("read: {table: holding, address: 65530, count: 10}"),
       "plan.yaml:3:5: The range runs past address 65535."},
      {"a read of too many", one_step("read: {table: holding, address: 0, count: 200}"),
       "plan.yaml:3:5: The quantity must be between 1 and 125 in one request."},
      {"a broadcast read", one_step("read: {slave: 0, table: holding, address: 0}"),
       "plan.yaml:3:5: Reads cannot be broadcast - pick a slave ID from 1 to 247."},
      {"a write to input registers", one_step("write: {table: inputs, address: 0, value: 1}"),
       "plan.yaml:3:13: inputs cannot be written by a master - write holding registers or coils"},
      {"a value too large for its format", one_step("write: {table: holding, address: 0, values: [1, 70000]}"),
       "plan.yaml:3:53: 70000 is outside what 'holding 0 on slave 1' holds: 0 to 65535."},
      {"a count that splits a value", one_step("read: {table: holding, address: 0, count: 3, format: f32}"),
       "plan.yaml:3:40: 'count' counts registers and f32 values take 2 each: it must be a multiple of 2, not 3"},
      {"an unknown format", one_step("read: {table: holding, address: 0, format: f23}"),
       "plan.yaml:3:48: 'format' must be u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64 or f64, not 'f23' - did you "
       "mean 'f32'?"},
      {"an unknown table", one_step("read: {table: holdings, address: 0}"),
       "plan.yaml:3:19: 'table' must be holding, inputs, coils or discrete, not 'holdings' - did you mean 'holding'?"},
      {"between upside down", one_step("read: {table: holding, address: 0}\n    expect: {between: [10, 1]}"),
       "plan.yaml:4:23: 'between' has its low 10 above its high 1"},
      {"values with an exception", one_step("read: {table: holding, address: 0}\n    expect: {equals: 1, exception: 2}"),
       "plan.yaml:4:14: 'equals' cannot go with 'exception': a step that expects no good reply has no values to compare"},
      {"an enumeration's name misspelt", one_step("read: {slave: 2, point: mode}\n    expect: {equals: atuo}"),
       "plan.yaml:4:22: 'atuo' is not a value of 'mode' - did you mean 'auto'?"},
      {"a list of the wrong length", one_step("read: {table: holding, address: 0, count: 3}\n    expect: {equals: [1, 2]}"),
       "plan.yaml:4:22: 'equals' lists 2 values but holding 0-2 on slave 1 reads 3 values"},
      {"a bit of the wrong name", one_step("read: {slave: 2, point: status}\n    expect: {bits: {runing: 1}}"),
       "plan.yaml:4:21: 'runing' is not a bit number nor a bit of 'status' - did you mean 'running'?"},
      {"line settings the line refuses", "line: {mode: tcp, tcpPort: 70000}\nsteps:\n  - wait: 1s\n",
       "plan.yaml:1:1: tcpPort must be between 1 and 65535."},
      {"a line key misspelt", "line: {mode: tcp, hots: 10.0.0.1}\nsteps:\n  - wait: 1s\n",
       "plan.yaml:1:19: 'hots' is not a key of 'line' - did you mean 'host'?"},
      {"simulator settings it refuses", one_step("simulator: {start: {mode: tcp, unit: 0}}"),
       "plan.yaml:3:17: The slave ID must be between 1 and 247."},
      {"two simulator actions", one_step("simulator: {stop: true, fill: energy-meter}"),
       "plan.yaml:3:29: a simulator step does exactly one thing: it has both 'stop' and 'fill'"},
      {"simulator faults that are not numbers", one_step("simulator: {faults: {delayMs: long}}"),
       "plan.yaml:3:17: delayMs must be a number."},
      {"a fill from no map", one_step("simulator: {fill: energy-meters}"),
       "plan.yaml:3:23: there is no map named 'energy-meters' - add it under 'maps' or keep it in the Maps view"},
      {"repeat too often", one_step("repeat: {times: 0, steps: [{wait: 1s}]}"),
       "plan.yaml:3:21: 'times' must be a whole number from 1 to 100000, not '0'"},
      {"too many steps", one_step("repeat: {times: 100000, steps: [{repeat: {times: 11, steps: [{wait: 1ms}]}}]}"),
       "plan.yaml:2:1: the plan runs more than 1000000 steps with its repeats - repeat fewer times"},
      {"a variable nobody defined", one_step("wait: ${pause}"),
       "plan.yaml:3:11: '${pause}' is not a variable - define it under 'vars' or give it when the plan is run"},
      {"a variable misspelt", "vars: {pause: 2s}\n" + one_step("wait: ${puase}"),
       "plan.yaml:4:11: '${puase}' is not a variable - did you mean '${pause}'?"},
      {"a variable left open", one_step("wait: ${pause"),
       "plan.yaml:3:11: '${pause' opens a variable but has no '}' to close it"},
      {"YAML that does not parse", "steps:\n  - read: {table: holding, address: 0\n",
       "plan.yaml:3:1: this is not YAML a plan can be read from: end of map flow not found"},
      {"two documents", "steps:\n  - wait: 1s\n---\nsteps:\n  - wait: 2s\n",
       "plan.yaml:4:1: a plan is one YAML document, but a second one starts here after '---'"},
      {"text that is not UTF-8", "steps:\n  - wait: \xff\xfe\n",
       "plan.yaml:2:11: the plan is not UTF-8 text: this byte is not part of a character"},
      {"a control character", "steps:\n  - wait: 1s\x01\n",
       "plan.yaml:2:13: the plan holds a control character (1) that a plan's text cannot hold"},
      {"nesting past what YAML reads", "steps: " + std::string(3000, '[') + std::string(3000, ']') + "\n",
       "plan.yaml:1:6008: the plan nests lists and mappings too deep to read"},
      {"a step that is a word", one_step("wait"),
       "plan.yaml:3:5: a step must be a mapping such as {name: L1 voltage, read: {slave: 1, table: inputs, address: 0}}, "
       "not 'wait'"},
      {"a key another kind of step has", one_step("wait: 1s\n    expect: {maxMs: 5}"),
       "plan.yaml:4:5: 'expect' is not a key of a wait step; it takes name and wait"},
      {"a poll without its length", one_step("poll: {reads: [{table: holding, address: 0}]}"),
       "plan.yaml:3:11: 'poll' needs 'for': how long to poll, such as '1min'"},
      {"no reply and an exception", one_step("read: {table: holding, address: 0}\n    expect: {exception: 2, noReply: true}"),
       "plan.yaml:4:28: 'exception' and 'noReply' cannot both be expected: a reply is one or the other"},
      {"both simulator expectations",
       one_step("simulator: {expect: {requests: {function: 3}, written: {table: holding, address: 0, value: 1}}}"),
       "plan.yaml:3:51: the simulator's 'expect' takes 'requests' or 'written', not both: use two steps"},
      {"a flag that is not one", one_step("write: {table: coils, address: 0, value: 1, readBack: maybe}"),
       "plan.yaml:3:59: 'readBack' must be true or false, not 'maybe'"},
      {"a variable that makes the text too long",
       "vars: {x: '" + std::string(3000000, 'x') + "'}\n" + one_step("name: '${x}${x}${x}${x}${x}${x}'\n    wait: 1s"),
       "plan.yaml:4:11: the plan's variables make it longer than 16 MB here"},
      {"too many steps as written", "steps:\n" + [] {
         std::string many;
         for (int i = 0; i <= 20000; ++i) many += "  - wait: 1ms\n";
         return many;
       }(),
       "plan.yaml:20002:5: the plan holds more than 20000 steps as written - use 'repeat' for steps that run many "
       "times"},
      {"a text far too long", "steps: [" + std::string(MAX_PLAN_BYTES, ' ') + "]", "the plan is larger than 4 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each plan must give exactly one fault, so its joined text is that fault and one newline.
    EXPECT_EQ(joined(faults_of(c.text)), c.fault + "\n");
  }
}

TEST(PlanReader, ReportsEveryFaultAtOnceInTheOrderOfTheText) {
  const std::string text =
      "name: many\n"
      "steps:\n"
      "  - read: {table: holding, adress: 0}\n"
      "    expect: {maxMs: fast}\n"
      "  - wait: 5\n"
      "  - write: {table: coils, address: 0, values: [1, 1]}\n"
      "  - until: {read: {table: holding, address: 0}}\n";
  // A plan that reads fails the test. The checks inside the catch handler only run when PlanFaults
  // is thrown.
  try {
    read_plan(text, demo_options());
    FAIL() << "the plan was read";
  } catch (const PlanFaults& e) {
    std::vector<std::string> texts;
    for (const PlanFault& fault : e.faults()) texts.push_back(fault.text(e.file()));
    EXPECT_EQ(joined(texts), joined({
                                 "plan.yaml:3:11: 'read' needs 'address' with 'table'",
                                 "plan.yaml:3:28: 'adress' is not a key of 'read' - did you mean 'address'?",
                                 "plan.yaml:5:11: 'wait' is '5' without a unit - write a unit: '500ms' or '5s'",
                                 "plan.yaml:7:12: 'until' needs 'expect': what to wait for, such as {equals: 700}",
                             }));
    EXPECT_EQ(e.total(), 4u);
    // what() is the first fault's full text, with its file, line and column.
    EXPECT_STREQ(e.what(), "plan.yaml:3:11: 'read' needs 'address' with 'table'");
    // as_json gives a summary with the number of faults, a hint, and each fault's line, column,
    // message and text. That text carries "line:column:" but no file name.
    const Json json = e.as_json();
    EXPECT_EQ(json["error"], "The plan has 4 faults; nothing was run.");
    EXPECT_EQ(json["hint"], "Mend the plan at the lines shown and run it again.");
    ASSERT_EQ(json["faults"].size(), 4u);
    EXPECT_EQ(json["faults"][1], Json({{"line", 3},
                                       {"column", 28},
                                       {"message", "'adress' is not a key of 'read' - did you mean 'address'?"},
                                       {"text", "3:28: 'adress' is not a key of 'read' - did you mean 'address'?"}}));
  }
}

TEST(PlanReader, ListsAHundredFaultsAndCountsTheRest) {
  std::string text = "steps:\n";
  for (int i = 0; i < 150; ++i) text += "  - wait: " + std::to_string(i) + "\n";
  try {
    read_plan(text, demo_options());
    FAIL() << "the plan was read";
  } catch (const PlanFaults& e) {
    // Only the first 100 faults are kept, while total() and the summary count all 150.
    EXPECT_EQ(e.faults().size(), 100u);
    EXPECT_EQ(e.total(), 150u);
    EXPECT_EQ(e.faults().back().where.line, 101);
    EXPECT_EQ(e.as_json()["error"], "The plan has 150 faults; nothing was run.");
  }
}

TEST(PlanReader, ReadsMapsFromCsvFilesBesideThePlan) {
  testing::TempDir dir;
  // A CSV map beside the plan. Its "scale" column may be empty, as in the voltage row.
  dir.write("maps/meter.csv", "name,table,address,format,scale,unit\n"
                              "voltage,inputs,1,f32,,V\n"
                              "setpoint,holding,40,s16,0.1,°C\n");
  // The file entry binds the CSV to slaves 1 and 2 with 1-based addresses. The kept entry takes
  // the demo temperature controller, renames it "tc" and binds it to slave 5.
  const auto plan_file = dir.write("acceptance.yaml",
                                   "maps:\n"
                                   "  - {file: maps/meter.csv, notation: 1-based, slaves: [1, 2]}\n"
                                   "  - {kept: temperature-controller, name: tc, slaves: 5}\n"
                                   "steps:\n"
                                   "  - read: {slave: 2, point: voltage}\n"
                                   "  - read: {slave: 5, point: mode}\n"
                                   "  - read: {slave: 2, map: tc, point: setpoint}\n"
                                   "  - simulator: {fill: meter}\n");
  ReadOptions options = demo_options();
  // Relative map paths such as maps/meter.csv resolve beside the plan file, and the plan takes its
  // name from the file's stem.
  const Plan plan = read_plan_file(plan_file, options);
  EXPECT_EQ(plan.name, "acceptance");
  EXPECT_EQ(plan.file, plan_file.string());
  ASSERT_EQ(plan.maps.size(), 2u);
  EXPECT_EQ(plan.maps[0].map->name, "meter");
  EXPECT_EQ(plan.maps[0].slaves, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(plan.maps[1].map->name, "tc");
  EXPECT_EQ(plan.maps[1].slaves, (std::vector<std::int64_t>{5}));
  // 1-based: the CSV's address 1 is protocol address 0.
  EXPECT_EQ(plan.steps[0].read.target.address, 0);
  EXPECT_EQ(plan.steps[0].read.target.format, "f32");
  EXPECT_EQ(plan.steps[0].read.target.map, "meter");
  EXPECT_EQ(plan.steps[1].read.target.map, "tc");
  // Slave 5's mode comes from tc, the renamed temperature controller, at address 3.
  EXPECT_EQ(plan.steps[1].read.target.address, 3);
  EXPECT_EQ(plan.steps[2].read.target.address, 1);  // tc's setpoint, not the plan map's of slave 2
  EXPECT_EQ(plan.steps[2].read.target.format, "s16");

  struct Case {
    std::string_view name;
    std::string maps;
    std::string fault;
  };
  dir.write("bad.csv", "name,table,address,format\nvoltage,inputs,0,float\nvoltage,inputs,9,u16\n");
  // The places are in case.yaml. "2:12" is the value after "  - {file: ", "2:5" is the entry's
  // opening brace, and "2:38" is the value after "notation: ". A CSV fault also names the file and
  // the CSV's own line.
  const std::vector<Case> cases{
      {"faults in the CSV, with the file's lines", "  - {file: bad.csv, slaves: [1]}\n",
       "2:12: bad.csv: Line 2, format: 'float' is not one of u16"},
      {"a file that is not there", "  - {file: nowhere.csv}\n",
       "2:12: Could not read the map nowhere.csv: No such file or directory."},
      {"a kept map that is not there", "  - {kept: no-such-map}\n", "2:12: there is no kept map named 'no-such-map'"},
      {"neither file nor kept", "  - {slaves: [1]}\n",
       "2:5: a map entry needs 'file' (a CSV file) or 'kept' (the name of a kept map)"},
      {"a slave bound twice", "  - {kept: energy-meter, slaves: [1]}\n  - {kept: breaker, slaves: [1]}\n",
       "3:5: slave 1 has a map already: 'energy-meter' on line 2"},
      {"a name given twice", "  - {kept: energy-meter}\n  - {file: maps/meter.csv, name: energy-meter}\n",
       "3:5: the plan has a map named 'energy-meter' already, on line 2 - give this one another 'name'"},
      {"a bad notation", "  - {file: maps/meter.csv, notation: 2-based}\n",
       "2:38: 'notation' must be 0-based, 1-based or register, not '2-based'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.write("case.yaml", "maps:\n" + c.maps + "steps:\n  - wait: 1s\n");
    std::vector<std::string> texts;
    try {
      read_plan_file(file, options);
    } catch (const PlanFaults& e) {
      for (const PlanFault& fault : e.faults()) texts.push_back(fault.text(""));
    }
    ASSERT_FALSE(texts.empty());
    // Only the start of the first fault is compared, so a longer sentence after it, such as the
    // full list of formats, still passes.
    EXPECT_EQ(texts[0].substr(0, c.fault.size()), c.fault) << joined(texts);
  }
}

TEST(PlanReader, TellsAPlanFileThatCannotBeRead) {
  testing::TempDir dir;
  struct Case {
    std::string_view name;
    std::filesystem::path file;
    std::string fault;
  };
  const std::vector<Case> cases{
      {"missing", dir.path() / "none.yaml", "Could not read the plan " + (dir.path() / "none.yaml").string() +
                                                ": No such file or directory."},
      {"a folder", dir.path(), "Could not read the plan " + dir.path().string() + ": Is a directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_plan_file(c.file, demo_options());
      ADD_FAILURE() << "read";
    } catch (const PlanFaults& e) {
      // A plan file that cannot be read gives a single fault with no line or column: the path as
      // given and the system's reason.
      ASSERT_EQ(e.faults().size(), 1u);
      EXPECT_EQ(e.faults()[0].text(e.file()), c.fault);
    }
  }
  // Faults of a file carry its name as given.
  const auto file = dir.write("typo.yaml", "steps:\n  - wiat: 1s\n");
  try {
    read_plan_file(file, demo_options());
    ADD_FAILURE() << "read";
  } catch (const PlanFaults& e) {
    // what() starts with the path exactly as it was passed to read_plan_file.
    EXPECT_EQ(std::string(e.what()), file.string() + ":2:5: 'wiat' is not a key of a step - did you mean 'wait'?");
  }
}

// Any text at all gives a plan or PlanFaults, never another exception, a crash or a hang.
TEST(PlanReader, GivesFaultsAndNothingElseForAnyText) {
  // Edge texts: empty, a byte-order mark alone, an empty document, self-referencing and recursive
  // aliases, a binary tag, wrong types for every top key, a complex key, out-of-range numbers, NaN
  // and infinity, 10^15 nested repeats, deep nesting and indentation, a NUL byte, and variables
  // among many '$'.
  std::vector<std::string> texts{
      "",
      "\xEF\xBB\xBF",
      "---\n...\n",
      "&a [*a]",
      "steps: &s [{repeat: {times: 2, steps: *s}}]\n",
      "a: &a {b: *a}\nsteps: [*a]\n",
      "steps: [&r {repeat: {times: 2, steps: [*r]}}]\n",
      "steps:\n  - read: &t {table: holding, address: 0, slave: *t}\n",
      "steps:\n  - {read: {table: holding, address: 0}, expect: {equals: &e [*e]}}\n",
      "steps:\n  - write: {table: holding, address: 0, values: &v [1, *v]}\n",
      "steps:\n  - poll: {reads: &r [*r], for: 1s}\n",
      "vars: &v {a: *v}\nsteps: [{wait: '${a}'}]\n",
      "steps: [{wait: !!binary aGVsbG8=}]\n",
      "steps: [{wait: 1s}]\nname: [1, 2]\nline: 5\nmaps: {a: 1}\nvars: [1]\n",
      "? [complex, key]\n: value\nsteps: [{wait: 1s}]\n",
      "steps: [{read: {table: holding, address: 1e999}}, {read: {table: holding, address: -1e999}}]\n",
      "steps: [{read: {table: holding, address: 0, scale: 1e400}}, {wait: 1e400s}, {wait: 99999999999999999999h}]\n",
      "steps: [{read: {table: holding, address: 0}, expect: {within: [nan, .inf], between: [-.inf, .nan]}}]\n",
      "steps: [{repeat: {times: 100000, steps: [{repeat: {times: 100000, steps: [{repeat: {times: 100000, steps: "
      "[{wait: 1ms}]}}]}}]}}]\n",
      std::string(100000, '{'),
      std::string(100000, '-') + " x",
      "steps:\n" + std::string(3000, ' ') + "- wait: 1s\n",
      std::string("steps:\n  - wait: \0\n", 19),
      "vars: {x: '" + std::string(100000, 'y') + "'}\nsteps: [{wait: '" + std::string(200, '$') + "${x}${x}${x}${x}'}]\n",
  };
  // Billion laughs: aliases of aliases, each level ten times the last.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 lists 10 scalars and each level lists the one below ten times, so a8 stands for 10^9
  // scalars if aliases are expanded.
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Every alias but the first is preceded by a comma: "[*a0, *a0, ...]".
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  texts.push_back(laughs + "steps: [{write: {table: holding, address: 0, values: *a8}}]\n");
  texts.push_back(laughs + "steps: [{read: {table: holding, address: 0, count: 2}, expect: {equals: *a8}}]\n");
  // Steps made of aliases of steps: a billion waits as written.
  std::string steps = "s0: &s0 {wait: 1ms}\n";
  // Each level is a repeat of one time over ten aliases of the level below, so s9 holds 10^9
  // written waits while its count as run stays the same.
  for (int i = 1; i < 10; ++i) {
    steps += "s" + std::to_string(i) + ": &s" + std::to_string(i) + " {repeat: {times: 1, steps: [";
    for (int j = 0; j < 10; ++j) steps += (j ? ", *s" : "*s") + std::to_string(i - 1);
    steps += "]}}\n";
  }
  texts.push_back(steps + "steps: [*s9]\n");

  // The example, garbled: bytes dropped, doubled, swapped and replaced, seeded so a failure
  // repeats.
  std::mt19937 random(20261216);
  const std::string example = EXAMPLE;
  for (int i = 0; i < 400; ++i) {
    std::string garbled = example;
    // Each garbled copy gets 1 to 6 edits.
    const int edits = 1 + static_cast<int>(random() % 6);
    // The empty check stops an edit when the text is gone, since the modulo by garbled.size()
    // needs a size above zero.
    for (int e = 0; e < edits && !garbled.empty(); ++e) {
      const std::size_t at = random() % garbled.size();
      switch (random() % 4) {
        // Erases 1 to 8 bytes, inserts a copy of up to 12 bytes from elsewhere in the text, swaps
        // two bytes, or sets a byte to any value.
        case 0: garbled.erase(at, 1 + random() % 8); break;
        case 1: garbled.insert(at, garbled.substr(random() % garbled.size(), 1 + random() % 12)); break;
        case 2: std::swap(garbled[at], garbled[random() % garbled.size()]); break;
        default: garbled[at] = static_cast<char>(random() % 256); break;
      }
    }
    texts.push_back(garbled);
  }
  for (int i = 0; i < 100; ++i) {
    // 100 further texts of 1 to 300 random bytes each, NULs included.
    std::string junk(1 + random() % 300, '\0');
    for (char& c : junk) c = static_cast<char>(random() % 256);
    texts.push_back(junk);
  }

  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The trace names the text's index and its first 120 bytes, so a failing case can be found in
    // the list.
    SCOPED_TRACE("text " + std::to_string(i) + ": " + texts[i].substr(0, 120));
    try {
      const Plan plan = read_plan(texts[i], demo_options());
      // A text that reads must give at least one step and no more than MAX_STEPS as run.
      EXPECT_FALSE(plan.steps.empty());
      EXPECT_LE(plan.step_count, MAX_STEPS);
    } catch (const PlanFaults& e) {
      EXPECT_FALSE(e.faults().empty());
      EXPECT_LE(e.faults().size(), 100u);
      for (const PlanFault& fault : e.faults()) EXPECT_FALSE(fault.message.empty());
      // Each fault's summary must dump to JSON without throwing, even for texts of random bytes.
      EXPECT_NO_THROW(dump_json(e.as_json()));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw " << e.what();
    }
  }
}

}  // namespace
}  // namespace tolvane::plan
