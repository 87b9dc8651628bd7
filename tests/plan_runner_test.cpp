// The plan runner against real parts: the in-process simulator served on a loopback TCP port
// and read by the engine's master, the demo line with its instruments, and libmodbus as the
// master under test for the simulator's own expectations.

#include "plan/runner.hpp"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/mapped.hpp"
#include "maps/demo_maps.hpp"
#include "protocol/errors.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "transport/demo.hpp"
#include "transport/tcp.hpp"

namespace tolvane::plan {
namespace {

using maps::Table;
using testing::eventually;
using testing::free_port;

// Plans are built here as the reader builds them: every step named, point targets resolved.

Target at(Table table, std::int64_t address, std::string format = "", std::int64_t count = 0, std::int64_t slave = 1) {
  // Builds a raw target with no point behind it. An empty format and a zero count are passed on
  // unchanged, so the runner decides what they mean. In the cases below, at(Table::holding, 0)
  // reads a single register that is reported as a plain number.
  Target target;
  target.slave = slave;
  target.table = table;
  target.address = address;
  target.format = std::move(format);
  target.count = count;
  return target;
}

// Searches the demo devices by map name on every call. Throwing logic_error makes a test stop
// loudly if the map is absent, instead of silently resolving nothing.
const maps::DeviceMap& controller_map() {
  for (const auto& device : maps::demo_devices()) {
    if (device.map.name == "temperature-controller") return device.map;
  }
  throw std::logic_error("no controller map");
}

// Resolves a controller point into a target the way the plan reader does. Table, address, format
// and p.width() as the count come from the point, along with its byte order and scale. The whole
// point is kept in resolved, which lets outcomes show units and enumeration names, and lets
// messages say "setpoint" instead of an address.
Target point(const std::string& name, std::int64_t slave = 1) {
  for (const maps::Point& p : controller_map().points) {
    if (p.name != name) continue;
    // The slave is taken from the caller, not from the map, so one point can be aimed at any unit.
    Target target = at(p.table, p.address, p.format, p.width(), slave);
    target.point = name;
    target.order = p.order;
    target.scale = p.scale;
    target.resolved = p;
    return target;
  }
  throw std::logic_error("no point " + name);
}

// Shared base of every step builder. Only the name and kind are set; every other member keeps its
// default until the builder that calls this fills its own part.
Step named(std::string name, Step::Kind kind) {
  Step step;
  step.name = std::move(name);
  step.kind = kind;
  return step;
}

// An empty Expectation is valid: the first test shows such a read passing with the message "read
// 650" and no checks.
Step read(std::string name, Target target, Expectation expect = {}) {
  Step step = named(std::move(name), Step::Kind::read);
  step.read = {std::move(target), std::move(expect)};
  return step;
}

// With read_back false only the write is sent. With true, a read of the same target follows it,
// which is why the write cases list function 16 then 3, or 6 then 3.
Step write(std::string name, Target target, Json values, bool read_back = false, Expectation expect = {}) {
  Step step = named(std::move(name), Step::Kind::write);
  step.write = {std::move(target), std::move(values), read_back, std::move(expect)};
  return step;
}

// The stop test gives this a 600000 ms wait and relies on stop() cutting it short.
Step wait(double ms) {
  Step step = named("wait", Step::Kind::wait);
  step.wait.ms = ms;
  return step;
}

// Reads the target every every_ms until the expectation holds or within_ms runs out. The step is
// always named "until"; the demo line test renames it afterwards.
Step until(Target target, Expectation expect, double within_ms, double every_ms) {
  Step step = named("until", Step::Kind::until);
  step.until = {{std::move(target), std::move(expect)}, within_ms, every_ms};
  return step;
}

// A poll step repeats rounds over all targets for duration_ms. The poll test shows a duration of 0
// still runs exactly one round.
Step poll(std::vector<Target> targets, double duration_ms, double every_ms, PollExpectation expect) {
  Step step = named("poll", Step::Kind::poll);
  step.poll = {std::move(targets), duration_ms, every_ms, std::move(expect)};
  return step;
}

// Only the action is set here. Each caller fills whatever that action needs: settings for start
// and faults, a map name for fill, a target and values for set, or requests and written for the
// two expectations.
Step sim_step(std::string name, SimulatorStep::Action action) {
  Step step = named(std::move(name), Step::Kind::simulator);
  step.simulator.action = action;
  return step;
}

// The inner steps sit behind a shared pointer to const, so copying the repeat step shares one
// list. Each pass appends " (i of n)" to the names of the steps it produces, as
// RepetitionsAreStepsOfTheirOwn shows.
Step repeat(std::string name, std::int64_t times, Steps steps) {
  Step step = named(std::move(name), Step::Kind::repeat);
  step.repeat = {times, std::make_shared<const Steps>(std::move(steps))};
  return step;
}

Expectation equals(Json value) {
  Expectation expect;
  expect.equals = std::move(value);
  return expect;
}

// step_count is the number of top-level steps as given. Repeats are not expanded here, so a plan
// with one repeat of six runs still counts 1.
Plan plan_of(Steps steps) {
  Plan plan;
  plan.name = "bench check";
  plan.steps = std::move(steps);
  plan.step_count = static_cast<std::int64_t>(plan.steps.size());
  return plan;
}

// The function codes the simulator heard after `since`.
std::vector<int> functions_heard(Simulator& sim, std::int64_t since) {
  // requests_since returns only requests whose seq is greater than since. The bounds test shows
  // requests_since(since + 2) yielding just the third of three. Taking request_seq() just before a
  // step and passing it here therefore gives the function codes that step caused. The log keeps
  // only SIM_REQUESTS_KEPT entries.
  std::vector<int> functions;
  for (const SimRequest& request : sim.requests_since(since)) functions.push_back(request.function);
  return functions;
}

// The simulator as a Modbus TCP server on a loopback port, with the engine's master connected.
class PlanRun : public ::testing::Test {
 protected:
  // The simulator must already listen on port_ when the transport opens, so start comes first. The
  // members are initialised before this body runs, so port_ already holds a free port. A size of
  // 1000 is what makes holding 2000 answer with exception 2 below. The timeout is in seconds: 1.0
  // appears as "1000 ms" in timeout messages.
  PlanRun() {
    sim_.start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port_}, {"unit", 1}, {"size", 1000}});
    auto transport = std::make_shared<TcpTransport>("127.0.0.1", port_);
    transport->open();
    master_ = std::make_shared<Master>(transport, MasterOptions{.framing = "tcp", .timeout = 1.0});
  }
  // Stopping the simulator here ends every test that still has faults set, such as the 300 ms
  // delay, so none of them leaks into the next test.
  ~PlanRun() override { sim_.stop(); }

  RunEnvironment environment() {
    return {[master = master_] { return master; }, "TCP 127.0.0.1", &sim_};
  }
  // A fresh Runner is built for every call, so no state carries from one run to the next.
  RunOutcome run(Steps steps) { return Runner(plan_of(std::move(steps)), environment()).run(); }
  // If the run reported no steps, the EXPECT above fails and a default StepOutcome is returned.
  // This avoids calling front() on an empty vector and still fails the checks that follow.
  StepOutcome run_one(Step step) {
    const RunOutcome outcome = run({std::move(step)});
    EXPECT_EQ(outcome.steps.size(), 1U);
    return outcome.steps.empty() ? StepOutcome{} : outcome.steps.front();
  }

  // Known contents: holding 0..2 = 11, 700, 33; f32 231.4 at holding 10 (ABCD); the
  // controller's points from holding 100 on slave 1; "TC-DEMO-01" at holding 20; coils 1, 0, 1.
  void fill_known() {
    sim_.write("holding", 0, {11, 700, 33});
    sim_.write("holding", 10, {0x4367, 0x6666});  // 231.4f
    sim_.write("holding", 20, {0x5443, 0x2D44, 0x454D, 0x4F2D, 0x3031});
    // Coils 0 to 2. "a coil as true" reads coil 2 from these.
    sim_.write("coils", 0, {1, 0, 1});
  }

  Simulator sim_;
  const int port_ = free_port();
  std::shared_ptr<Master> master_;
};

TEST_F(PlanRun, ReadExpectationsPassAndFailWithTheirSentences) {
  fill_known();
  // The controller's points at their own addresses: setpoint 65.0, mode auto, status running.
  sim_.write("holding", 1, {650});
  // Raw 1 in the mode register is reported as "1 (auto)".
  sim_.write("holding", 3, {1});
  // Only bit 0 is set. The status point names that bit "running", and "heating" reads as clear.
  sim_.write("holding", 7, {0b0001});
  // Each helper below builds an Expectation with exactly one kind of check set, so each case tests
  // one rule on its own.
  const auto bits = [](std::vector<BitExpectation> list) {
    Expectation expect;
    expect.bits = std::move(list);
    return expect;
  };
  const auto between = [](double low, double high) {
    Expectation expect;
    expect.between = {low, high};
    return expect;
  };
  const auto within = [](double value, double tolerance) {
    Expectation expect;
    expect.within = {value, tolerance};
    return expect;
  };
  const auto exception = [](int code) {
    Expectation expect;
    expect.exception = code;
    return expect;
  };
  // message is the whole sentence the runner must produce. observed is the JSON value the outcome
  // reports: a number, a list, a bit string or text, or null when an exception came back instead
  // of data.
  struct Case {
    std::string_view name;
    Target target;
    Expectation expect;
    Verdict verdict;
    std::string message;
    Json observed;
  };
  // Worked examples. Holding 2000 lies beyond the 1000 registers the simulator serves, hence
  // exception 2. 11 is binary 1011, so bits 0 and 1 are set and bit 2 is clear. "within its edge"
  // passes because 231.4 - 231 = 0.4 equals the tolerance, so the edge counts as within. The
  // enumeration and bit cases match names taken from the resolved point.
  const Case cases[] = {
      {"equals a number", at(Table::holding, 0), equals(11), Verdict::pass, "11 equals 11", 11},
      {"equals another number", at(Table::holding, 0), equals(700), Verdict::fail,
       "expected equals 700, observed 11", 11},
      {"equals a list", at(Table::holding, 0, "u16", 3), equals({11, 650, 33}), Verdict::pass,
       "[11, 650, 33] equals [11, 650, 33]", {11, 650, 33}},
      {"equals a shorter list", at(Table::holding, 0, "u16", 3), equals({11, 650}), Verdict::fail,
       "expected equals [11, 650], observed [11, 650, 33]", {11, 650, 33}},
      {"a float equals its decimal", at(Table::holding, 10, "f32"), equals(231.4), Verdict::pass,
       "231.4 equals 231.4", 231.4},
      {"between", at(Table::holding, 10, "f32"), between(207, 253), Verdict::pass, "231.4 is between 207 and 253", 231.4},
      {"not between", at(Table::holding, 10, "f32"), between(240, 253), Verdict::fail,
       "expected between 240 and 253, observed 231.4", 231.4},
      {"within", at(Table::holding, 10, "f32"), within(230, 1.5), Verdict::pass, "231.4 is within 1.5 of 230", 231.4},
      {"within its edge", at(Table::holding, 10, "f32"), within(231, 0.4), Verdict::pass, "231.4 is within 0.4 of 231", 231.4},
      {"not within", at(Table::holding, 10, "f32"), within(230, 1), Verdict::fail,
       "expected within 1 of 230, observed 231.4", 231.4},
      {"a scaled point with its unit", point("setpoint"), equals(65), Verdict::pass, "65.0 \u00b0C equals 65", 65},
      {"an enumeration by name", point("mode"), equals("auto"), Verdict::pass, "1 (auto) equals 'auto'", 1},
      {"an enumeration by another name", point("mode"), equals("manual"), Verdict::fail,
       "expected equals 'manual', observed 1 (auto)", 1},
      {"bits by name", point("status"), bits({{"running", true}, {"heating", false}}), Verdict::pass,
       "bit 'running' is set; bit 'heating' is clear", "0000000000000001"},
      {"a bit by name that is clear", point("status"), bits({{"heating", true}}), Verdict::fail,
       "expected bit 'heating' set, observed clear", "0000000000000001"},
      {"bits by number", at(Table::holding, 0), bits({{"0", true}, {"1", true}, {"2", false}}), Verdict::pass,
       "bit 0 is set; bit 1 is set; bit 2 is clear", 11},
      {"a text", at(Table::holding, 20, "ascii", 5), equals("TC-DEMO-01"), Verdict::pass,
       "'TC-DEMO-01' equals 'TC-DEMO-01'", "TC-DEMO-01"},
      {"coils", at(Table::coils, 0, "", 3), equals({1, 0, 1}), Verdict::pass, "[1, 0, 1] equals [1, 0, 1]", {1, 0, 1}},
      {"a coil as true", at(Table::coils, 2), equals(true), Verdict::pass, "1 equals true", 1},
      {"the exception expected", at(Table::holding, 2000), exception(2), Verdict::pass,
       "exception 2 (Illegal data address), as expected", nullptr},
      {"another exception", at(Table::holding, 2000), exception(3), Verdict::fail,
       "expected exception 3, observed exception 2 (Illegal data address)", nullptr},
      {"an exception where a good reply came", at(Table::holding, 0), exception(2), Verdict::fail,
       "expected exception 2, observed a good reply", 11},
      {"an exception reply with no expectation of one", at(Table::holding, 2000), {}, Verdict::fail,
       "Exception 02: Illegal data address", nullptr},
      {"no expectation", at(Table::holding, 1), {}, Verdict::pass, "read 650", 650},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StepOutcome outcome = run_one(read(std::string(c.name), c.target, c.expect));
    // The stream shows the outcome's own message when the verdict differs, which tells more than
    // the verdict alone.
    EXPECT_EQ(outcome.verdict, c.verdict) << outcome.message;
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.observed, c.observed);
    // Frames are kept exactly when a step does not pass. A passing read carries none, while any
    // failure carries the traffic that explains it.
    EXPECT_EQ(outcome.frames.empty(), c.verdict == Verdict::pass);
    // Checks are empty only for a passing step with no expectation at all. The exception reply
    // without an expectation still records a check, because its verdict is fail.
    EXPECT_EQ(outcome.checks.empty(), c.expect.equals == std::nullopt && c.expect.exception == std::nullopt &&
                                          c.expect.bits.empty() && !c.expect.between && !c.expect.within &&
                                          c.verdict == Verdict::pass);
  }
}

TEST_F(PlanRun, NoReplyAndReplyTimes) {
  Expectation no_reply;
  no_reply.no_reply = true;
  Expectation quick;
  quick.max_ms = 60000;
  Expectation quicker;
  quicker.max_ms = 100;

  // Every request dropped: nothing comes back.
  sim_.set_faults({{"dropPercent", 100}});
  // With dropPercent at 100 every request goes unanswered, so a no_reply expectation passes
  // without any frames.
  StepOutcome outcome = run_one(read("silent", at(Table::holding, 0), no_reply));
  EXPECT_EQ(outcome.verdict, Verdict::pass);
  EXPECT_EQ(outcome.message, "no reply, as expected");
  EXPECT_TRUE(outcome.frames.empty());

  outcome = run_one(read("silent, unexpectedly", at(Table::holding, 0)));
  EXPECT_EQ(outcome.verdict, Verdict::fail);
  // The 1000 ms comes from the fixture's MasterOptions timeout of 1.0 seconds.
  EXPECT_EQ(outcome.message, "No reply from unit 1 within 1000 ms");
  ASSERT_EQ(outcome.checks.size(), 1U);
  EXPECT_EQ(outcome.checks[0].what, "reply");
  EXPECT_EQ(outcome.checks[0].observed, "timeout");
  ASSERT_EQ(outcome.frames.size(), 2U);
  EXPECT_EQ(outcome.frames[0].kind, "tx");
  // The frame is hex bytes separated by single spaces, so six bytes take 6 × 3 - 1 = 17
  // characters. The tail holds the unit, the function and the address and quantity of the request.
  // The leading bytes before it are not compared.
  EXPECT_EQ(outcome.frames[0].hex.substr(outcome.frames[0].hex.size() - 17), "01 03 00 00 00 01");
  EXPECT_EQ(outcome.frames[1].kind, "error");
  EXPECT_EQ(outcome.frames[1].text, outcome.message);

  // Drops are turned off so the following steps get replies. no_reply then fails, because a good
  // reply came.
  sim_.set_faults({{"dropPercent", 0}});
  outcome = run_one(read("answers after all", at(Table::holding, 0), no_reply));
  EXPECT_EQ(outcome.verdict, Verdict::fail);
  EXPECT_EQ(outcome.message, "expected no reply, observed a good reply");

  // 60000 ms is far above any loopback reply time, so this case only checks the wording of a
  // passing time check.
  outcome = run_one(read("in time", at(Table::holding, 0), quick));
  EXPECT_EQ(outcome.verdict, Verdict::pass);
  EXPECT_TRUE(outcome.message.starts_with("replied in ")) << outcome.message;
  EXPECT_TRUE(outcome.message.ends_with(" ms (at most 60000 ms)")) << outcome.message;

  // A reply held back 300 ms can never come within 100 ms.
  sim_.set_faults({{"delayMs", 300}});
  outcome = run_one(read("late", at(Table::holding, 0), quicker));
  EXPECT_EQ(outcome.verdict, Verdict::fail);
  EXPECT_TRUE(outcome.message.starts_with("expected a reply within 100 ms, observed ")) << outcome.message;
  // The failing check is named "maxMs", after the max_ms member it judges.
  EXPECT_EQ(outcome.checks[0].what, "maxMs");
  EXPECT_FALSE(outcome.frames.empty());
}

TEST_F(PlanRun, WritesEncodeTheTargetsFormatAndReadBack) {
  // CDAB stores the two registers of the float in reverse order. Compare the stored {0x6666,
  // 0x4367} below with the ABCD pair fill_known writes at holding 10.
  Target f32_cdab = at(Table::holding, 40, "f32");
  f32_cdab.order = "CDAB";
  // Writing 70.5 with scale 0.1 stores 70.5 / 0.1 = 705. The read back turns it into 70.5 again.
  Target scaled = at(Table::holding, 50);
  scaled.scale = 0.1;
  struct Case {
    std::string_view name;
    Target target;
    Json values;
    bool read_back;
    std::string message;
    std::string table;
    std::int64_t address;
    std::vector<int> stored;
    std::vector<int> functions;
  };
  // The function codes follow the value's shape. A single register is written with 6 and a list
  // with 16; a single coil with 5 and a list with 15. A read back adds 3 for registers or 1 for
  // coils. -2 as s16 is stored in two's complement as 0xFFFE. "AB-C" fills two of the three
  // registers of its target, and the third is stored as 0.
  const Case cases[] = {
      {"one register", at(Table::holding, 1), 700, false, "wrote 700 to holding 1 on slave 1", "holding", 1, {700}, {6}},
      {"several registers", at(Table::holding, 2), {1, 2, 3}, true,
       "wrote [1, 2, 3] to holding 2 on slave 1; read back [1, 2, 3]", "holding", 2, {1, 2, 3}, {16, 3}},
      {"a float in CDAB", f32_cdab, 231.4, true, "wrote 231.4 to holding 40 on slave 1; read back 231.4", "holding", 40,
       {0x6666, 0x4367}, {16, 3}},
      {"a signed value", at(Table::holding, 45, "s16"), -2, false, "wrote -2 to holding 45 on slave 1", "holding", 45,
       {0xFFFE}, {6}},
      {"a scaled value", scaled, 70.5, true, "wrote 70.5 to holding 50 on slave 1; read back 70.5", "holding", 50, {705},
       {6, 3}},
      {"a point", point("setpoint"), 70, true, "wrote 70 to setpoint on slave 1; read back 70.0 \u00b0C", "holding", 1,
       {700}, {6, 3}},
      {"an enumeration's name", point("mode"), "manual", true,
       "wrote 'manual' to mode on slave 1; read back 2 (manual)", "holding", 3, {2}, {6, 3}},
      {"a coil", at(Table::coils, 5), true, false, "wrote true to coils 5 on slave 1", "coils", 5, {1}, {5}},
      {"coils", at(Table::coils, 6), {1, 0, 1}, true, "wrote [1, 0, 1] to coils 6 on slave 1; read back [1, 0, 1]",
       "coils", 6, {1, 0, 1}, {15, 1}},
      {"a text", at(Table::holding, 60, "ascii", 3), "AB-C", true,
       "wrote 'AB-C' to holding 60 on slave 1; read back 'AB-C'", "holding", 60, {0x4142, 0x2D43, 0}, {16, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each case, so functions_heard sees only that case's requests.
    const std::int64_t since = sim_.request_seq();
    const StepOutcome outcome = run_one(write(std::string(c.name), c.target, c.values, c.read_back));
    EXPECT_EQ(outcome.verdict, Verdict::pass) << outcome.message;
    EXPECT_EQ(outcome.message, c.message);
    // Checks what the simulator actually holds, not only what the runner reports. This catches
    // encoding errors that a symmetric read back could hide.
    EXPECT_EQ(sim_.read(c.table, c.address, static_cast<std::int64_t>(c.stored.size())), c.stored);
    EXPECT_EQ(functions_heard(sim_, since), c.functions);
  }
}

TEST_F(PlanRun, WritesThatCannotBeDoneOrAreRefused) {
  Expectation refused;
  refused.exception = 2;
  struct Case {
    std::string_view name;
    Step step;
    Verdict verdict;
    std::string message;
  };
  // 70000 exceeds the 0 to 65535 an unsigned register holds. The setpoint's bounds of -3276.8 to
  // 3276.7 are the signed 16-bit range scaled by a tenth. A value that cannot be encoded gives the
  // verdict error, not fail, because the device was never asked.
  const Case cases[] = {
      {"a value too large", write("too large", at(Table::holding, 1), 70000), Verdict::error,
       "70000 is outside what 'holding 1 on slave 1' holds: 0 to 65535."},
      {"a point's value too large", write("too large", point("setpoint"), 4000), Verdict::error,
       "4000 is outside what 'setpoint' holds: -3276.8 to 3276.7."},
      {"a name the point does not have", write("unknown", point("mode"), "standby"), Verdict::error,
       "'standby' is not a number nor a name of 'mode' (off, auto, manual)."},
      {"refused as expected", write("refused", at(Table::holding, 2000), 1, false, refused), Verdict::pass,
       "exception 2 (Illegal data address), as expected"},
      {"refused unexpectedly", write("refused", at(Table::holding, 2000), 1), Verdict::fail,
       "Exception 02: Illegal data address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t since = sim_.request_seq();
    const StepOutcome outcome = run_one(c.step);
    EXPECT_EQ(outcome.verdict, c.verdict);
    EXPECT_EQ(outcome.message, c.message);
    // A value that does not fit is refused before anything is sent.
    if (c.verdict == Verdict::error) {
      // A case without a verdict of error did send a request, so only error cases can be checked
      // for silence.
      EXPECT_TRUE(functions_heard(sim_, since).empty());
    }
  }
}

// The demo controller keeps its mode at most 2 (manual): a 5 reads back as 2.
TEST(PlanOnTheDemoLine, TheExamplePlanAndAReadBackThatDiffers) {
  // The demo line is served in process over RTU framing. No simulator is involved, so the
  // environment below passes nullptr for it.
  auto transport = std::make_shared<DemoTransport>(demo_bus());
  transport->open();
  auto master = std::make_shared<Master>(transport, MasterOptions{.framing = "rtu", .timeout = 1.0});
  Expectation voltage;
  voltage.between = {207, 253};
  voltage.max_ms = 5000;
  Expectation missing;
  missing.exception = 2;
  Steps steps;
  steps.push_back(read("L1 voltage in range", at(Table::inputs, 0, "f32"), voltage));
  // The value is given as a one-element list, so the message reports "[700]" even though one
  // register is written.
  steps.push_back(write("setpoint accepted", at(Table::holding, 1, "", 0, 2), {700}));
  steps.push_back(until(at(Table::holding, 1, "", 0, 2), equals(700), 5000, 200));
  steps.back().name = "controller follows";
  // Input 100 lies outside what the demo line answers, so exception 2 is expected here and the
  // step passes.
  steps.push_back(read("no such register", at(Table::inputs, 100), missing));
  // With read_back on, the device keeps the mode at 2. The step therefore fails with the value
  // written and the value read back both in its message.
  steps.push_back(write("mode out of range", at(Table::holding, 3, "", 0, 2), 5, true));
  Plan plan = plan_of(std::move(steps));
  plan.name = "energy meter acceptance";

  std::vector<std::string> seen;
  // The callback is invoked once per finished step, in plan order. seen therefore lists every step
  // name, including the failing last one.
  const RunOutcome outcome = Runner(plan, {[master] { return master; }, "Demo line", nullptr}).run(
      [&](const StepOutcome& step) { seen.push_back(step.name); });
  ASSERT_EQ(outcome.steps.size(), 5U);
  EXPECT_EQ(seen, (std::vector<std::string>{"L1 voltage in range", "setpoint accepted", "controller follows",
                                            "no such register", "mode out of range"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(outcome.steps[i].verdict, Verdict::pass) << outcome.steps[i].message;
  // The observed text of the between check is the voltage as formatted by the runner, so the
  // message is matched against it rather than against a fixed number.
  EXPECT_TRUE(outcome.steps[0].message.starts_with(outcome.steps[0].checks[0].observed + " is between 207 and 253"));
  EXPECT_EQ(outcome.steps[1].message, "wrote [700] to holding 1 on slave 2");
  EXPECT_TRUE(outcome.steps[2].message.starts_with("holding 1 on slave 2 reached 700 within ")) << outcome.steps[2].message;
  EXPECT_EQ(outcome.steps[3].message, "exception 2 (Illegal data address), as expected");
  EXPECT_EQ(outcome.steps[4].verdict, Verdict::fail);
  EXPECT_EQ(outcome.steps[4].message, "expected to read back 5, observed 2");
  // Only the read-back request and its reply are kept as frames; the write that was accepted is
  // not.
  EXPECT_EQ(outcome.steps[4].frames.size(), 2U);  // the read that came back different
  EXPECT_EQ(outcome.verdict, Verdict::fail);
  // passed() and failed() count step verdicts: the four passing steps and the one whose read back
  // differed.
  EXPECT_EQ(outcome.passed(), 4);
  EXPECT_EQ(outcome.failed(), 1);
  EXPECT_EQ(outcome.line, "Demo line");
  // Step indexes start at 1 and follow plan order.
  for (std::size_t i = 0; i < outcome.steps.size(); ++i) EXPECT_EQ(outcome.steps[i].index, static_cast<std::int64_t>(i) + 1);
}

TEST_F(PlanRun, UntilReachesTheValueOrSaysWhatItSawLast) {
  // Another party changes the register once the runner has looked at it twice.
  const std::int64_t since = sim_.request_seq();
  // The writer waits until the simulator has heard two requests after since, then changes holding
  // 5. The until step must therefore read at least twice before 65 is there, and once more to see
  // it. That is why at least 3 requests are expected afterwards.
  std::thread controller([&] {
    eventually([&] { return sim_.request_seq() >= since + 2; });
    sim_.write("holding", 5, {65});
  });
  // The 60000 ms window only bounds a stall. The step ends as soon as the third or a later read
  // sees 65.
  StepOutcome outcome = run_one(until(at(Table::holding, 5), equals(65), 60000, 20));
  controller.join();
  EXPECT_EQ(outcome.verdict, Verdict::pass);
  EXPECT_TRUE(outcome.message.starts_with("holding 5 on slave 1 reached 65 within ")) << outcome.message;
  EXPECT_GE(sim_.request_seq() - since, 3);
  EXPECT_EQ(outcome.observed, 65);

  // 12 lies outside 20 to 30 and nothing changes it, so the until step can only fail. Its message
  // names the last value it saw.
  sim_.write("holding", 6, {12});
  Expectation range;
  range.between = {20, 30};
  outcome = run_one(until(at(Table::holding, 6), range, 300, 50));
  EXPECT_EQ(outcome.verdict, Verdict::fail);
  EXPECT_EQ(outcome.message, "holding 6 on slave 1 did not reach a value between 20 and 30 within 300 ms; last observed 12");
  EXPECT_EQ(outcome.checks.at(0).observed, "12");
  // The frames are those of the last read, the one whose value is quoted in the message.
  EXPECT_EQ(outcome.frames.size(), 2U);
  // Reads every 50 ms from the start, for 300 ms: at most 7 of them, whatever the machine does.
  EXPECT_LE(sim_.request_seq() - since, 3 + 7 + 1);
}

// Runs `runner`, asking it to stop from another thread once its first step is judged.
RunOutcome run_and_stop_after_first(Runner& runner) {
  // The callback sets the flag once the first step has been judged. The stopper then calls stop()
  // while the runner sits in the long wait that comes second.
  std::atomic<bool> first_done{false};
  std::thread stopper([&] {
    eventually([&] { return first_done.load(); });
    runner.stop();
  });
  const RunOutcome outcome = runner.run([&](const StepOutcome&) { first_done = true; });
  stopper.join();
  return outcome;
}

TEST_F(PlanRun, StopCutsAWaitShortAndLeavesTheRestUnreported) {
  struct Case {
    std::string_view name;
    Expectation first;
    Verdict first_verdict;
    Verdict run_verdict;
  };
  const Case cases[] = {
      {"after a pass", equals(11), Verdict::pass, Verdict::stopped},
      {"after a failure", equals(1), Verdict::fail, Verdict::fail},
  };
  // The register is set once for both cases: equals(11) passes on it and equals(1) fails on it.
  sim_.write("holding", 0, {11});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps steps;
    steps.push_back(read("first", at(Table::holding, 0), c.first));
    steps.push_back(wait(600000));
    steps.push_back(read("never", at(Table::holding, 0)));
    Runner runner(plan_of(std::move(steps)), environment());
    const RunOutcome outcome = run_and_stop_after_first(runner);
    // The third step is never reported. Only the first step and the stopped wait appear.
    ASSERT_EQ(outcome.steps.size(), 2U);
    EXPECT_EQ(outcome.steps[0].verdict, c.first_verdict);
    EXPECT_EQ(outcome.steps[1].verdict, Verdict::stopped);
    EXPECT_TRUE(outcome.steps[1].message.starts_with("stopped after ")) << outcome.steps[1].message;
    // 600000 ms is reported as "10 min". The message gives the time elapsed before stop, then that
    // total.
    EXPECT_TRUE(outcome.steps[1].message.ends_with(" of 10 min")) << outcome.steps[1].message;
    // A failure outranks a stop: the run is only stopped if nothing failed before the stop.
    EXPECT_EQ(outcome.verdict, c.run_verdict);
    EXPECT_LT(outcome.ms, 300000);  // nowhere near the ten minutes asked for
  }
}

TEST_F(PlanRun, PollCountsEveryRoundAndJudgesTheStretch) {
  sim_.write("holding", 0, {11, 700, 33});
  PollExpectation relaxed;
  relaxed.failed = 0;
  relaxed.p50_ms = 60000;
  relaxed.p95_ms = 60000;
  relaxed.max_ms = 60000;
  relaxed.values_between = {0, 1000};
  // Each round sends two requests and sees three values: one from holding 0 and two from holding
  // 1. The values are 11, 700 and 33, so lowest is 11 and highest is 700.
  StepOutcome outcome = run_one(poll({at(Table::holding, 0), at(Table::holding, 1, "u16", 2)}, 200, 20, relaxed));
  EXPECT_EQ(outcome.verdict, Verdict::pass) << outcome.message;
  const std::int64_t rounds = outcome.observed["rounds"];
  EXPECT_GE(rounds, 1);
  // 200 ms divided into 20 ms periods, plus the round at time 0, gives at most 11 rounds.
  EXPECT_LE(rounds, 11);  // one round every 20 ms for 200 ms, never more
  EXPECT_EQ(outcome.observed["requests"], 2 * rounds);
  EXPECT_EQ(outcome.observed["failed"], 0);
  EXPECT_EQ(outcome.observed["lowest"], 11);
  EXPECT_EQ(outcome.observed["highest"], 700);
  EXPECT_TRUE(outcome.message.starts_with(std::to_string(2 * rounds) + " requests in " + std::to_string(rounds) +
                                          (rounds == 1 ? " round" : " rounds") + ", 0 failed; replies p50 "))
      << outcome.message;
  // Each of the five members set on relaxed yields one check. failed comes first and
  // values_between comes last.
  ASSERT_EQ(outcome.checks.size(), 5U);
  EXPECT_EQ(outcome.checks[0].what, "failed");
  EXPECT_EQ(outcome.checks[0].observed, "0 of " + std::to_string(2 * rounds));
  EXPECT_EQ(outcome.checks[4].what, "between");
  EXPECT_EQ(outcome.checks[4].observed, "0 of " + std::to_string(3 * rounds) + " outside (lowest 11, highest 700)");

  PollExpectation narrow;
  narrow.values_between = {0, 100};
  // A duration of 0 still runs exactly one round. Its values 11 and 700 give one of two outside 0
  // to 100, so the step fails and keeps its two frames.
  outcome = run_one(poll({at(Table::holding, 0, "u16", 2)}, 0, 20, narrow));
  EXPECT_EQ(outcome.verdict, Verdict::fail);
  EXPECT_TRUE(outcome.message.starts_with(
      "expected every value between 0 and 100, observed 1 of 2 outside (lowest 11, highest 700) (1 request in 1 round, 0 failed; replies p50 "))
      << outcome.message;
  EXPECT_EQ(outcome.frames.size(), 2U);
}

TEST_F(PlanRun, PollCountsTimeoutsFromADroppingSimulator) {
  // The shorter timeout makes each dropped request cost 100 ms rather than a second. The failure
  // text below reads "within 100 ms" accordingly.
  master_->set_timeout(0.1);
  sim_.set_faults({{"dropPercent", 50}});
  PollExpectation none_lost;
  none_lost.timeouts = 0;
  // Forty requests, half of them dropped on average: the chance that none is dropped is 2^-40.
  Steps steps;
  // Twenty one-round polls of two requests each add up to the forty requests the comment above
  // counts.
  steps.push_back(repeat("soak", 20, {poll({at(Table::holding, 0), at(Table::holding, 1)}, 0, 1, none_lost)}));
  const RunOutcome soak = run(std::move(steps));
  ASSERT_EQ(soak.steps.size(), 20U);
  std::int64_t timeouts = 0;
  std::int64_t failed = 0;
  for (const StepOutcome& step : soak.steps) {
    EXPECT_EQ(step.observed["requests"], 2);
    EXPECT_EQ(step.observed["timeouts"], step.observed["failed"]);
    // Every timeout is also counted as failed, and one timeout is enough to fail a step, since
    // none_lost allows 0.
    EXPECT_EQ(step.verdict, step.observed["timeouts"] == 0 ? Verdict::pass : Verdict::fail);
    timeouts += step.observed["timeouts"].get<std::int64_t>();
    failed += step.verdict == Verdict::fail ? 1 : 0;
    if (step.verdict == Verdict::fail) {
      const std::string lost = step.observed["timeouts"].dump();
      // When both requests of a round timed out, there are no reply times to report. The summary
      // then says "no replies" instead of giving percentiles.
      EXPECT_TRUE(step.message.starts_with("expected at most 0 timed out, observed " + lost + " of 2 (2 requests in 1 round, " +
                                           lost + " failed; " + (lost == "2" ? "no replies" : "replies p50 ")))
          << step.message;
      ASSERT_EQ(step.frames.size(), 2U);
      EXPECT_EQ(step.frames[1].text, "No reply from unit 1 within 100 ms");
    }
  }
  EXPECT_GT(timeouts, 0);
  // failed() counts failing steps, not timeouts: a round that lost both requests counts once.
  EXPECT_EQ(soak.failed(), failed);
  EXPECT_EQ(soak.verdict, Verdict::fail);
}

// A libmodbus master under test: reads holding 0..2 and writes 650 to holding 1 over and over
// until told to stop.
class MasterUnderTest {
 public:
  // The context is created here, but the thread only connects to it later. If the connection
  // fails, the thread returns at once and rounds stays 0. A 2 s response timeout keeps a stalled
  // reply from holding the loop for long.
  MasterUnderTest(int port, int function) : context_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(context_, 1);
    modbus_set_response_timeout(context_, 2, 0);
    thread_ = std::thread([this, function] {
      if (modbus_connect(context_) != 0) return;
      std::uint16_t registers[3];
      while (!stopping_) {
        // Only function codes 3, 4 and 6 send anything. Any other code loops without traffic,
        // though rounds still counts up.
        if (function == 3) modbus_read_registers(context_, 0, 3, registers);
        if (function == 4) modbus_read_input_registers(context_, 0, 3, registers);
        if (function == 6) modbus_write_register(context_, 1, 650);
        ++rounds_;
      }
    });
  }
  // The thread must be joined before the context is closed and freed, because the loop uses it
  // until it sees stopping_.
  ~MasterUnderTest() {
    stopping_ = true;
    thread_.join();
    modbus_close(context_);
    modbus_free(context_);
  }
  int rounds() const { return rounds_; }

 private:
  modbus_t* context_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST(PlanWithASimulator, TheMasterUnderTestIsJudgedByWhatItSentAndWrote) {
  const int port = free_port();
  Plan base;
  // The plan carries the controller map for unit 1, which is how the fill step finds
  // "temperature-controller" by name.
  base.maps.push_back({std::make_shared<maps::DeviceMap>(controller_map()), {1}});
  // The steps before the expectations: start, fill from the plan's map, put a value, no faults.
  const auto start_steps = [&] {
    Steps steps;
    Step start = sim_step("start", SimulatorStep::Action::start);
    start.simulator.settings = {{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port}, {"unit", 1}};
    steps.push_back(start);
    Step fill = sim_step("fill", SimulatorStep::Action::fill);
    fill.simulator.map = "temperature-controller";
    steps.push_back(fill);
    Step set = sim_step("set", SimulatorStep::Action::set);
    set.simulator.target = at(Table::holding, 1);
    set.simulator.values = 700;
    steps.push_back(set);
    Step faults = sim_step("faults", SimulatorStep::Action::faults);
    faults.simulator.settings = {{"delayMs", 0}, {"dropPercent", 0}};
    steps.push_back(faults);
    return steps;
  };
  // Asks the simulator for at least 5 requests to unit 1 that touch addresses 0 to 9 within
  // within_ms. A function is required only when one is given.
  const auto requests = [](std::optional<int> function, double within_ms) {
    Step step = sim_step("requests", SimulatorStep::Action::expect_requests);
    step.simulator.requests.function = function;
    step.simulator.requests.unit = 1;
    step.simulator.requests.first = 0;
    step.simulator.requests.last = 9;
    step.simulator.requests.at_least = 5;
    step.simulator.requests.within_ms = within_ms;
    return step;
  };
  // The setpoint point reads raw 650 as 65, and 650 is exactly what the master under test writes
  // to holding 1 with function 6. The set step puts 700 there first, so a master that never writes
  // leaves 70.0 °C.
  const auto written = [](double within_ms) {
    Step step = sim_step("written", SimulatorStep::Action::expect_written);
    step.simulator.written = {point("setpoint"), 65, within_ms};
    return step;
  };
  struct Case {
    std::string_view name;
    int client_function;  // 0: no master under test
    std::optional<int> expected_function;
    double within_ms;
    Verdict requests;
    std::string requests_message;  // the whole message, or its start for a pass
    Verdict written;
    std::string written_message;
  };
  // A master using function 4 is never counted against an expected function 3, and no master sends
  // nothing at all. Both observe 0. The writer's case sets no function, so its writes count as
  // requests.
  const Case cases[] = {
      {"a master that reads", 3, 3, 20000, Verdict::pass, " requests of function 3 to unit 1 touching 0 to 9 within ",
       Verdict::fail, "expected holding 1 to hold 65 within 200 ms, observed 70.0 \u00b0C"},
      {"a master that writes", 6, std::nullopt, 20000, Verdict::pass, " requests to unit 1 touching 0 to 9 within ",
       Verdict::pass, "holding 1 holds 65.0 \u00b0C within "},
      {"a master that reads another table", 4, 3, 200, Verdict::fail,
       "expected at least 5 requests of function 3 to unit 1 touching 0 to 9 within 200 ms, observed 0",
       Verdict::fail, "expected holding 1 to hold 65 within 200 ms, observed 70.0 \u00b0C"},
      {"no master at all", 0, 3, 200, Verdict::fail,
       "expected at least 5 requests of function 3 to unit 1 touching 0 to 9 within 200 ms, observed 0",
       Verdict::fail, "expected holding 1 to hold 65 within 200 ms, observed 70.0 \u00b0C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim;
    Plan plan = base;
    plan.steps = start_steps();
    plan.steps.push_back(requests(c.expected_function, c.within_ms));
    // Only the writing master gets a long window. The cases that must fail are held to 200 ms so
    // they end quickly.
    plan.steps.push_back(written(c.client_function == 6 ? 20000 : 200));
    std::unique_ptr<MasterUnderTest> client;
    // The master under test starts once the simulator is filled, and keeps going.
    const RunOutcome outcome = Runner(plan, {{}, "", &sim}).run([&](const StepOutcome& step) {
      if (step.name == "faults" && c.client_function != 0) client = std::make_unique<MasterUnderTest>(port, c.client_function);
    });
    // The master under test is stopped and joined before the simulator stops.
    client.reset();
    sim.stop();
    ASSERT_EQ(outcome.steps.size(), 6U);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(outcome.steps[i].verdict, Verdict::pass) << outcome.steps[i].message;
    EXPECT_TRUE(outcome.steps[0].message.starts_with("simulator started: ")) << outcome.steps[0].message;
    // The fill step counts only the points of the map that have an initial value.
    EXPECT_EQ(outcome.steps[1].message, "filled from 'temperature-controller': " +
                                            std::to_string(std::count_if(controller_map().points.begin(),
                                                                         controller_map().points.end(),
                                                                         [](const maps::Point& p) { return p.initial.has_value(); })) +
                                            " points");
    EXPECT_EQ(outcome.steps[2].message, "put 700 in holding 1");
    // Exceptions and their code were never set, so the message shows their defaults next to the
    // delay and drop that were set.
    EXPECT_EQ(outcome.steps[3].message, "faults: delay 0 ms, drop 0 %, exceptions 0 % (code 6)");
    const StepOutcome& seen = outcome.steps[4];
    EXPECT_EQ(seen.verdict, c.requests);
    EXPECT_TRUE(c.requests == Verdict::pass ? seen.message.find(c.requests_message) != std::string::npos : seen.message == c.requests_message)
        << seen.message;
    const StepOutcome& kept = outcome.steps[5];
    EXPECT_EQ(kept.verdict, c.written);
    EXPECT_TRUE(c.written == Verdict::pass ? kept.message.starts_with(c.written_message) : kept.message == c.written_message)
        << kept.message;
    EXPECT_EQ(outcome.verdict, c.requests == Verdict::pass && c.written == Verdict::pass ? Verdict::pass : Verdict::fail);
  }
}

TEST(PlanWithASimulator, RequestsHeardAreNumberedAndBounded) {
  Simulator sim;
  const int port = free_port();
  // 100 registers are served, which is enough for every address used below.
  sim.start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port}, {"unit", 1}, {"size", 100}});
  modbus_t* context = modbus_new_tcp("127.0.0.1", port);
  ASSERT_EQ(modbus_connect(context), 0);
  std::uint16_t registers[4];
  const std::uint8_t coils[3] = {1, 0, 1};
  const std::int64_t since = sim.request_seq();
  modbus_set_slave(context, 1);
  // Reading input registers 7 to 10 is heard as function 4, address 7, quantity 4.
  ASSERT_EQ(modbus_read_input_registers(context, 7, 4, registers), 4);
  ASSERT_EQ(modbus_write_bits(context, 20, 3, coils), 3);
  ASSERT_EQ(modbus_write_register(context, 9, 1), 1);
  modbus_set_slave(context, 2);  // not served: not heard
  // Unit 2 is never answered, so a 100 ms timeout keeps this failing read short.
  modbus_set_response_timeout(context, 0, 100000);
  EXPECT_EQ(modbus_read_registers(context, 0, 1, registers), -1);
  const auto heard = sim.requests_since(since);
  // Only the three requests to unit 1 were recorded, numbered one after another from since + 1.
  ASSERT_EQ(heard.size(), 3U);
  EXPECT_EQ(heard[0].seq, since + 1);
  EXPECT_EQ((std::vector<int>{heard[0].unit, heard[0].function, heard[0].address, heard[0].quantity}),
            (std::vector<int>{1, 4, 7, 4}));
  EXPECT_EQ((std::vector<int>{heard[1].function, heard[1].address, heard[1].quantity}), (std::vector<int>{15, 20, 3}));
  EXPECT_EQ((std::vector<int>{heard[2].function, heard[2].address, heard[2].quantity}), (std::vector<int>{6, 9, 1}));
  EXPECT_EQ(sim.requests_since(since + 2).size(), 1U);

  // Only the newest are kept.
  modbus_set_slave(context, 1);
  modbus_set_response_timeout(context, 2, 0);
  // Ten reads more than the log holds, so the oldest entries must be dropped.
  for (std::size_t i = 0; i < SIM_REQUESTS_KEPT + 10; ++i) ASSERT_EQ(modbus_read_registers(context, 0, 1, registers), 1);
  const auto kept = sim.requests_since(0);
  EXPECT_EQ(kept.size(), SIM_REQUESTS_KEPT);
  EXPECT_EQ(kept.back().seq, sim.request_seq());
  // The kept entries are the newest SIM_REQUESTS_KEPT sequence numbers, contiguous and ending at
  // request_seq().
  EXPECT_EQ(kept.front().seq, sim.request_seq() - static_cast<std::int64_t>(SIM_REQUESTS_KEPT) + 1);
  modbus_close(context);
  modbus_free(context);
  sim.stop();
}

TEST_F(PlanRun, RepetitionsAreStepsOfTheirOwn) {
  Steps inner;
  inner.push_back(read("read", at(Table::holding, 0)));
  Steps outer;
  outer.push_back(write("write", at(Table::holding, 0), 1));
  outer.push_back(repeat("inner", 2, std::move(inner)));
  Steps steps;
  steps.push_back(repeat("outer", 2, std::move(outer)));
  steps.push_back(wait(0));
  // where is carried into the outcome: its line becomes the outcome's where.line.
  steps.back().where = {14, 7};
  const RunOutcome outcome = run(std::move(steps));
  std::vector<std::string> names;
  for (const StepOutcome& step : outcome.steps) names.push_back(step.name);
  EXPECT_EQ(outcome.steps.back().message, "waited 0 ms");
  EXPECT_EQ(outcome.steps.back().where.line, 14);
  // Index 7 is the wait's position after expansion. 2 outer passes × (1 write + 2 inner reads) = 6
  // steps come before it.
  EXPECT_EQ(outcome.steps.back().index, 7);
  EXPECT_EQ(outcome.verdict, Verdict::pass);
  // Suffixes nest from the inside out. "read (2 of 2) (1 of 2)" is the second inner pass within
  // the first outer pass.
  EXPECT_EQ(names, (std::vector<std::string>{"write (1 of 2)", "read (1 of 2) (1 of 2)", "read (2 of 2) (1 of 2)",
                                             "write (2 of 2)", "read (1 of 2) (2 of 2)", "read (2 of 2) (2 of 2)",
                                             "wait"}));
}

TEST_F(PlanRun, StepsThatCannotRunEndInErrorAndTheRunGoesOn) {
  Steps steps;
  steps.push_back(sim_step("stop the simulator", SimulatorStep::Action::stop));
  steps.push_back(read("after it", at(Table::holding, 0)));
  steps.push_back(sim_step("bad start", SimulatorStep::Action::start));
  steps.back().simulator.settings = {{"mode", "carrier pigeon"}};
  steps.push_back(sim_step("fill", SimulatorStep::Action::fill));
  steps.back().simulator.map = "no-such-map";
  // steps is passed by copy, not moved, so the same list runs again below. The factory throws on
  // every call, and its TransportError message becomes the read step's message with the verdict
  // error.
  RunOutcome outcome = Runner(plan_of(steps), {[] () -> std::shared_ptr<Master> { throw TransportError("Not connected."); },
                                                "", nullptr}).run();
  ASSERT_EQ(outcome.steps.size(), 4U);
  EXPECT_EQ(outcome.steps[0].verdict, Verdict::error);
  EXPECT_EQ(outcome.steps[0].message, "This run has no simulator.");
  EXPECT_EQ(outcome.steps[1].verdict, Verdict::error);
  EXPECT_EQ(outcome.steps[1].message, "Not connected.");
  EXPECT_EQ(outcome.verdict, Verdict::fail);
  // Errors count as failed, so all four steps count, and the run's verdict is fail.
  EXPECT_EQ(outcome.failed(), 4);

  // With the fixture's environment the same steps can run: stop succeeds, and the later steps fail
  // for their own reasons.
  outcome = Runner(plan_of(steps), environment()).run();
  ASSERT_EQ(outcome.steps.size(), 4U);
  EXPECT_EQ(outcome.steps[0].verdict, Verdict::pass);
  EXPECT_EQ(outcome.steps[0].message, "simulator stopped");
  // The simulator is stopped: the connection to it is gone.
  EXPECT_NE(outcome.steps[1].verdict, Verdict::pass);
  EXPECT_EQ(outcome.steps[2].verdict, Verdict::error);
  EXPECT_FALSE(outcome.steps[2].message.empty());
  EXPECT_EQ(outcome.steps[3].verdict, Verdict::error);
  EXPECT_EQ(outcome.steps[3].message, "There is no map named 'no-such-map'.");
}

TEST(PlanOutcome, AsJsonNamesEveryMember) {
  RunOutcome run;
  run.plan = "p";
  run.step_count = 2;
  StepOutcome step;
  step.index = 1;
  step.name = "read";
  step.where = {14, 7};
  step.verdict = Verdict::fail;
  step.message = "expected equals 700, observed 650";
  step.checks = {{"equals", "700", "650", false}};
  step.frames = {{"tx", "01 03", "Read Holding Registers"}};
  step.observed = 650;
  // The default StepOutcome counts as passed, which gives passed 1 and failed 1.
  run.steps = {step, StepOutcome{}};
  run.verdict = Verdict::fail;
  const Json json = run.as_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The keys come out in this fixed order, and every member appears even when it is empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"plan", "file", "verdict", "error", "hint", "line", "started", "ms",
                                            "stepCount", "passed", "failed", "steps"}));
  EXPECT_EQ(json["verdict"], "fail");
  EXPECT_EQ(json["passed"], 1);
  EXPECT_EQ(json["failed"], 1);
  // where's first member is written as "line". started and ms keep their defaults of 0.0.
  EXPECT_EQ(json["steps"][0],
            Json::parse(R"({"index":1,"name":"read","kind":"read","line":14,"verdict":"fail",
              "message":"expected equals 700, observed 650",
              "checks":[{"what":"equals","expected":"700","observed":"650","held":false}],
              "frames":[{"kind":"tx","hex":"01 03","text":"Read Holding Registers"}],
              "observed":650,"started":0.0,"ms":0.0})"));
  const std::pair<Verdict, std::string_view> names[] = {{Verdict::pass, "pass"}, {Verdict::fail, "fail"},
                                                        {Verdict::error, "error"}, {Verdict::stopped, "stopped"},
                                                        {Verdict::skipped, "skipped"}};
  // verdict_name must map each of the five verdicts to the lower-case word used in the JSON.
  for (const auto& [verdict, name] : names) EXPECT_EQ(verdict_name(verdict), name);
}

}  // namespace
}  // namespace tolvane::plan
