// Value generators driven by times the test chooses: minutes of simulated time pass at once,
// and the registers they give are read back with decode(), the reader the rest of the engine uses.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "plant/generator.hpp"
#include "protocol/errors.hpp"

namespace tolvane::plant {
namespace {

constexpr double START = 1000.0;      // monotonic seconds when each generator starts
// The quarter second keeps the wall clock off a whole second, so the u32 time case can show the
// whole seconds its registers hold moving from 1700000000 to 1700000001 between 0 and 0.8 s.
constexpr double WALL = 1700000000.25;  // the wall clock's Unix seconds at START

// The instant `ms` milliseconds after START, computed the same way by every reader so that two
// reading patterns meet at exactly the same doubles.
double at_ms(long long ms) { return START + static_cast<double>(ms) / 1000.0; }

// Parses and validates the text with generator_from_json and starts the generator at START with
// the wall clock at WALL; the tests below expect a bad config to throw BadInput.
Generator make(const std::string& json) { return Generator(generator_from_json(Json::parse(json)), START, WALL); }

// decode gives a signed, unsigned or floating result; each is widened to double so the tests can
// compare against one number, and any other alternative makes std::get throw.
double as_number(const Decoded& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
  return std::get<double>(value);
}

// One generator kind's expected behaviour: its config, the bounds every read must stay within, its
// period and a few exact points.
struct KindCase {
  std::string_view name;
  std::string json;
  double low;     // every value read lies within low to high
  double high;
  double period;  // seconds after which the values repeat; 0 for none
  std::vector<std::pair<double, double>> known;  // seconds after the start, value
};

// Each case is checked in three ways: its known points, bounds over 30 s of reads every 50 ms, and
// equality of its first and third periods drawn with preview; then it must cover a third of its
// range.
TEST(GeneratorKinds, ValuesStayInBoundsRepeatWithTheirPeriodAndHitKnownPoints) {
  // Counter example: it starts at 5 and counts 2 per second, so it reads 7 at 1 s and 9 at 2.4 s
  // (9.8 held as 9), and at 2.5 s it passes its wrap of 9 and returns to 5; the five values 5 to 9
  // give the 2.5 s period.
  const std::vector<KindCase> cases = {
      {"constant", R"({"kind":"constant","table":"holding","address":0,"format":"f64","value":7.5})", 7.5, 7.5, 0,
       {{0, 7.5}, {123.4, 7.5}}},
      {"ramp", R"({"kind":"ramp","table":"holding","address":0,"format":"f64","from":0,"to":100,"periodMs":10000})",
       0, 100, 10, {{0, 0}, {2.5, 25}, {9.75, 97.5}, {12.5, 25}}},
      {"falling ramp",
       R"({"kind":"ramp","table":"inputs","address":4,"format":"f64","from":20,"to":-20,"periodMs":4000})", -20, 20,
       4, {{0, 20}, {1, 10}, {3, -10}}},
      {"sine",
       R"({"kind":"sine","table":"holding","address":0,"format":"f64","centre":50,"amplitude":10,"periodMs":4000})",
       40, 60, 4, {{0, 50}, {1, 60}, {2, 50}, {3, 40}, {5, 60}}},
      {"square", R"({"kind":"square","table":"holding","address":0,"format":"f64","values":[1,5,9],"dwellMs":1000})",
       1, 9, 3, {{0.5, 1}, {1.5, 5}, {2.5, 9}, {3.5, 1}}},
      {"square on a coil", R"({"kind":"square","table":"coils","address":3,"values":[0,1],"dwellMs":500})", 0, 1, 1,
       {{0.25, 0}, {0.75, 1}, {1.25, 0}}},
      {"noise", R"({"kind":"noise","table":"holding","address":0,"format":"f64","value":10,"spread":2})", 8, 12, 0,
       {}},
      {"counter per second",
       R"({"kind":"counter","table":"holding","address":0,"start":5,"ratePerSecond":2,"wrap":9})", 5, 9, 2.5,
       {{0, 5}, {1, 7}, {2.4, 9}, {2.5, 5}, {3, 6}}},
      {"random walk",
       R"({"kind":"randomWalk","table":"holding","address":0,"format":"f64","start":50,"step":1,"low":45,"high":55})",
       45, 55, 0, {{0, 50}, {0.99, 50}}},
      {"time f64", R"({"kind":"time","table":"inputs","address":0,"format":"f64"})", WALL, WALL + 31, 0,
       {{0, WALL}, {10, WALL + 10}}},
      {"time u32", R"({"kind":"time","table":"inputs","address":0,"format":"u32"})", WALL - 1, WALL + 31, 0,
       {{0, 1700000000}, {0.8, 1700000001}, {10, 1700000010}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (const auto& [seconds, expected] : c.known) {
      // A new generator for each known point, so per-read state or random draws from earlier reads
      // cannot shift the value.
      Generator g = make(c.json);
      // Values are checked as the registers read back, so a point passes only if it survives
      // encoding into the format and decoding again.
      EXPECT_NEAR(g.read_back(g.registers_at(START + seconds)), expected, 1e-6) << "at " << seconds << " s";
    }
    Generator g = make(c.json);
    std::vector<double> seen;
    // 601 reads from 0 to 30 s; at_ms gives the same doubles that the other tests use for the same
    // instants.
    for (long long ms = 0; ms <= 30000; ms += 50) {
      const double value = g.read_back(g.registers_at(at_ms(ms)));
      seen.push_back(value);
      ASSERT_GE(value, c.low) << "at " << ms << " ms";
      ASSERT_LE(value, c.high) << "at " << ms << " ms";
    }
    if (c.period > 0) {
      // preview is called on a const generator, so drawing both ranges cannot advance it; the
      // range from 2p to 3p is compared against the range from 0 to p at 50 ms steps.
      const Generator fresh = make(c.json);
      const auto first = fresh.preview(START, START + c.period, 0.05);
      const auto second = fresh.preview(START + 2 * c.period, START + 3 * c.period, 0.05);
      ASSERT_EQ(first.size(), second.size());
      // The final point, which lies exactly on the period's end, is left out of the comparison.
      for (std::size_t i = 0; i + 1 < first.size(); ++i) EXPECT_NEAR(first[i].value, second[i].value, 1e-6) << i;
    }
    // Extremes of the 30 s of reads, for the check that the generator moved.
    const auto [lowest, highest] = std::minmax_element(seen.begin(), seen.end());
    // Constant cases (equal bounds) and the time kinds are left out of the movement check.
    if (c.low < c.high && c.name.substr(0, 4) != "time") {
      // Every moving kind moves: over 30 s it covers most of its range.
      EXPECT_GT(*highest - *lowest, (c.high - c.low) / 3) << "it hardly moved";
    }
  }
}

// Over two minutes read every 100 ms, the walk must hold still between whole seconds and, at each
// whole second, differ from the previous second by no more than its step of 0.5.
TEST(GeneratorKinds, RandomWalkMovesOncePerSecondByAtMostItsStep) {
  Generator g = make(R"({"kind":"randomWalk","table":"holding","address":0,"format":"f64",
                         "start":0,"step":0.5,"low":-100,"high":100})");
  double previous_second = g.value_at(START);
  for (long long ms = 100; ms <= 120000; ms += 100) {
    const double value = g.value_at(at_ms(ms));
    // Milliseconds are counted as integers, so this test selects exactly the instants that at_ms
    // places on whole seconds.
    if (ms % 1000 != 0) {
      EXPECT_EQ(value, previous_second) << "moved between whole seconds at " << ms << " ms";
    } else {
      EXPECT_LE(std::fabs(value - previous_second), 0.5) << ms;
      previous_second = value;
    }
  }
}

// Every registers_at call counts as a read even though the time never moves; with start 3 and wrap
// 6 the sequence is 3, 4, 5, 6 and then 3 again, so the wrap value itself is still read once.
TEST(GeneratorKinds, PerReadCounterCountsReadsAndWraps) {
  Generator g = make(R"({"kind":"counter","table":"holding","address":0,"start":3,"perRead":true,"wrap":6})");
  std::vector<int> seen;
  for (int i = 0; i < 9; ++i) seen.push_back(g.registers_at(START)[0]);
  EXPECT_EQ(seen, (std::vector<int>{3, 4, 5, 6, 3, 4, 5, 6, 3}));
  // Without a wrap a u16 counter rolls over where the register does.
  Generator rolls = make(R"({"kind":"counter","table":"holding","address":0,"start":65534,"perRead":true})");
  std::vector<int> rolled;
  for (int i = 0; i < 3; ++i) rolled.push_back(rolls.registers_at(START)[0]);
  // After 65535 the expected next value is the counter's start of 65534, not 0.
  EXPECT_EQ(rolled, (std::vector<int>{65534, 65535, 65534}));
}

// A follow's source: still at 0, a step to 100 in the middle of a grid cell at START + 10 s,
// then a slow swing, as a setpoint a master might move.
double setpoint(double t) { return t < START + 9.95 ? 0.0 : 100.0 + 20.0 * std::sin((t - START) / 7.0); }

struct PollCase {
  std::string_view name;
  std::string json;
  double tolerance;  // as the header states: draw for draw, or rounding
};

// Three generators share one config and one source and are read every 10 ms, every 2 s and at
// uneven gaps; at each common instant they must agree within tolerance times (1 + |value|), which
// is relative for large values and absolute near zero.
TEST(GeneratorTiming, ValuesAtAnInstantDoNotDependOnHowOftenTheyAreRead) {
  const std::vector<PollCase> cases = {
      {"ramp", R"({"kind":"ramp","table":"holding","address":0,"format":"f64","from":0,"to":10,"periodMs":7300})", 0},
      {"counter per second",
       R"({"kind":"counter","table":"holding","address":0,"format":"u32","ratePerSecond":3.7})", 0},
      {"random walk",
       R"({"kind":"randomWalk","table":"holding","address":0,"format":"f64","start":5,"step":1,"low":0,"high":10})",
       0},
      {"follow", R"({"kind":"follow","table":"holding","address":0,"format":"f64",
                     "source":{"table":"holding","address":1},"lagMs":3000})",
       1e-9},
      {"fast follow", R"({"kind":"follow","table":"holding","address":0,"format":"f64",
                          "source":{"table":"holding","address":1},"gain":0.5,"offset":2,"lagMs":150})",
       1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Generator often = make(c.json);
    Generator seldom = make(c.json);
    Generator uneven = make(c.json);
    // The next instant, in whole milliseconds, at which the uneven reader reads.
    long long next_uneven = 0;
    for (long long ms = 0; ms <= 60000; ms += 10) {
      const double every_10ms = often.value_at(at_ms(ms), setpoint);
      if (ms >= next_uneven) {
        // Gaps of 10 ms to 4.3 s, landing on the 2 s instants now and then.
        const double value = uneven.value_at(at_ms(ms), setpoint);
        EXPECT_NEAR(value, every_10ms, c.tolerance * (1 + std::fabs(every_10ms))) << "uneven at " << ms << " ms";
        // Integer division by 10 and back makes each gap a multiple of 10 ms, so every uneven read
        // lands on one of the 10 ms reads; for example at 10 ms, 79190 % 4300 is 1790, so the gap
        // is 1800 ms and the next read comes at 1810.
        next_uneven = ms + 10 + (ms * 7919) % 4300 / 10 * 10;
      }
      // The seldom reader reads only every 2000 ms, on the same instants as the frequent one.
      if (ms % 2000 == 0) {
        const double every_2s = seldom.value_at(at_ms(ms), setpoint);
        EXPECT_NEAR(every_2s, every_10ms, c.tolerance * (1 + std::fabs(every_10ms))) << "at " << ms << " ms";
      }
    }
  }
}

// Two followers of a constant source: one is read every 2 s for an hour, the other only at START
// and then again at the end, and both must arrive at the same value.
TEST(GeneratorTiming, ALongSilenceCountsAsItsLastStretch) {
  const std::string json = R"({"kind":"follow","table":"holding","address":0,"format":"f64",
                               "source":{"table":"holding","address":1},"lagMs":5000,"start":0})";
  const auto constant = [](double) { return 80.0; };
  Generator polled = make(json);
  Generator silent = make(json);
  // Before any time has passed, the configured start of 0 is read, not the source.
  EXPECT_EQ(silent.value_at(START, constant), 0);
  for (long long ms = 0; ms <= 3600000; ms += 2000) polled.value_at(at_ms(ms), constant);
  // An hour unread: the last CATCH_UP seconds are integrated, 120 lag times, so it has settled.
  EXPECT_NEAR(silent.value_at(at_ms(3600000), constant), polled.value_at(at_ms(3600000), constant), 1e-6);
  EXPECT_NEAR(polled.value_at(at_ms(3600000), constant), 80.0, 1e-6);
}

// One first-order lag setup: its lag, the gain and offset applied to the source, and an optional
// start value.
struct LagCase {
  std::string_view name;
  double lag_ms;
  double gain;
  double offset;
  std::optional<double> start;
};

// After a step in the source, a first-order lag covers 1 - e^-n of the remaining gap after n lag
// times: 63.2 %, 86.5 % and 95.0 % for one, two and three, and it has settled after twenty.
TEST(GeneratorFollow, SettlesLikeAFirstOrderLag) {
  const std::vector<LagCase> cases = {
      {"half a second", 500, 1, 0, std::nullopt},
      {"four seconds", 4000, 1, 0, std::nullopt},
      {"half a minute", 30000, 1, 0, std::nullopt},
      {"gain and offset", 4000, 2, 5, std::nullopt},
      {"from a start of its own", 4000, 1, 0, 40.0},
  };
  const auto step = [](double t) { return t < START + 9.95 ? 0.0 : 100.0; };  // effective at START + 10
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Built as a Json object rather than as text so that each case can insert its own numbers and
    // add start only when one is given.
    Json json{{"kind", "follow"}, {"table", "holding"},  {"address", 0},       {"format", "f64"},
              {"source", {{"table", "holding"}, {"address", 1}}}, {"gain", c.gain}, {"offset", c.offset},
              {"lagMs", c.lag_ms}};
    if (c.start) json["start"] = *c.start;
    Generator g(generator_from_json(json), START, WALL);
    const double before = c.start ? *c.start : c.offset;  // the target at the start, unless told
    // The settled output is gain times the source plus offset; for the gain and offset case that
    // is 2 * 100 + 5 = 205, while without a start the first read gives 2 * 0 + 5 = 5.
    const double target = c.gain * 100 + c.offset;
    EXPECT_DOUBLE_EQ(g.value_at(START, step), before);
    // The share is measured from the value at START + 10 rather than from before, since by then
    // the source has already stepped.
    const double at_step = g.value_at(START + 10, step);
    const double tau = c.lag_ms / 1000;
    for (const auto& [lags, share] : std::vector<std::pair<double, double>>{{1, 0.632}, {2, 0.865}, {3, 0.950}}) {
      // For example, with a 4 s lag the one-lag check reads at START + 14 and the three-lag check
      // at START + 22.
      const double value = g.value_at(START + 10 + lags * tau, step);
      EXPECT_NEAR((value - at_step) / (target - at_step), share, 0.002) << lags << " lag times";
    }
    EXPECT_NEAR(g.value_at(START + 10 + 20 * tau, step), target, 1e-6);
  }
}

// The source can be another generator's value or a register reading; a NaN reading is not
// followed, and the last value is held.
TEST(GeneratorFollow, FollowsAnotherGeneratorAndHoldsOnASourceThatIsNoNumber) {
  Generator setpoint_generator = make(
      R"({"kind":"square","table":"holding","address":1,"format":"f64","values":[20,60],"dwellMs":30000})");
  Generator pv = make(R"({"kind":"follow","table":"holding","address":0,"format":"s16","scale":0.1,
                          "source":{"table":"holding","address":1,"format":"f64"},"lagMs":2000})");
  // The square steps between 20 and 60 every 30 s; at 29 s and 59 s the 2 s lag has run about 14
  // lag times since the step, so it has settled.
  const SourceAt source = [&](double t) { return setpoint_generator.value_at(t); };
  // The 0.05 tolerance allows for the s16 register with scale 0.1, which holds the value to
  // tenths.
  EXPECT_NEAR(pv.read_back(pv.registers_at(START + 29, source)), 20.0, 0.05);
  EXPECT_NEAR(pv.read_back(pv.registers_at(START + 59, source)), 60.0, 0.05);

  double reading = 30;
  const SourceAt register_source = [&](double) { return reading; };
  Generator held = make(R"({"kind":"follow","table":"holding","address":0,"format":"f32",
                            "source":{"table":"holding","address":1},"lagMs":1000})");
  EXPECT_NEAR(held.value_at(START + 10, register_source), 30, 1e-9);
  reading = std::nan("");
  // The NaN reading leaves the output at 30 instead of carrying NaN into it.
  EXPECT_NEAR(held.value_at(START + 20, register_source), 30, 1e-9);
  reading = 50;
  // 20 s after the reading becomes 50, twenty lag times of 1 s have passed, so the output is
  // within 1e-6 of 50.
  EXPECT_NEAR(held.value_at(START + 40, register_source), 50, 1e-6);

  // No lag: a scaled copy of the source at the moment of the read.
  Generator copy = make(R"({"kind":"follow","table":"holding","address":0,"format":"f64",
                            "source":{"table":"holding","address":1},"gain":2,"offset":-1,"lagMs":0})");
  // At 0.05 s the setpoint is still 0, so the copy reads 2 * 0 - 1.
  EXPECT_DOUBLE_EQ(copy.value_at(START + 0.05, setpoint), -1);
  EXPECT_DOUBLE_EQ(copy.value_at(START + 12.34, setpoint), 2 * setpoint(START + 12.34) - 1);
}

// With the default onWrite of pause, a write fixes the registers at the written words through
// every later read, value_at and preview until restart, which starts the shape again from the
// restart instant.
TEST(GeneratorWrites, PauseHoldsTheWrittenValueUntilRestart) {
  Generator g = make(R"({"kind":"ramp","table":"holding","address":0,"from":0,"to":1000,"periodMs":10000})");
  // The u16 ramp rises 1000 in 10 s, so at 2 s it reads 200.
  EXPECT_EQ(g.registers_at(START + 2), std::vector<int>{200});
  g.write(START + 2.5, std::vector<int>{777});
  EXPECT_TRUE(g.paused());
  EXPECT_EQ(g.registers_at(START + 5), std::vector<int>{777});
  EXPECT_EQ(g.registers_at(START + 60), std::vector<int>{777});
  EXPECT_EQ(g.value_at(START + 61), 777);
  for (const auto& point : g.preview(START + 61, START + 121, 1)) EXPECT_EQ(point.value, 777);
  g.restart(START + 100, WALL);
  EXPECT_FALSE(g.paused());
  EXPECT_EQ(g.registers_at(START + 100), std::vector<int>{0});
  // Three seconds after the restart the ramp reads 300, as it would have 3 s after the start.
  EXPECT_EQ(g.registers_at(START + 103), std::vector<int>{300});

  // Written words are kept exactly as given, in the generator's word order, and value_at decodes
  // them with its format, order and scale.
  Generator wide = make(R"({"kind":"sine","table":"holding","address":8,"format":"f32","order":"CDAB",
                            "scale":0.5,"centre":0,"amplitude":10,"periodMs":1000})");
  const std::vector<int> written{0x0000, 0x4148};  // 12.5 as f32, words reversed
  wide.write(START, written);
  EXPECT_EQ(wide.registers_at(START + 0.25), written);
  // The written words read as 12.5 in CDAB order, and the scale of 0.5 makes that 6.25.
  EXPECT_DOUBLE_EQ(wide.value_at(START + 0.25), 6.25);
}

// With onWrite set to ignore, the generator does not pause, so at 5 s the next read again gives
// the ramp's 500.
TEST(GeneratorWrites, IgnoreLetsTheNextReadOverwriteTheWrite) {
  Generator g = make(
      R"({"kind":"ramp","table":"holding","address":0,"from":0,"to":1000,"periodMs":10000,"onWrite":"ignore"})");
  g.write(START + 2.5, std::vector<int>{777});
  EXPECT_FALSE(g.paused());
  EXPECT_EQ(g.registers_at(START + 5), std::vector<int>{500});
}

// A u32 takes two registers, so a one-word write throws BadInput, leaves the generator running and
// keeps its value.
TEST(GeneratorWrites, AWriteOfTheWrongWidthIsRefusedAndChangesNothing) {
  Generator g = make(R"({"kind":"constant","table":"holding","address":0,"format":"u32","value":70000})");
  try {
    g.write(START, std::vector<int>{1});
    FAIL() << "no error";
  } catch (const BadInput& e) {
    EXPECT_STREQ(e.what(), "A write to a generator of 2 registers must give 2, not 1.");
  }
  EXPECT_FALSE(g.paused());
  // 70000 is 1 * 65536 + 4464, so with the default ABCD order the high word comes first.
  EXPECT_EQ(g.registers_at(START), (std::vector<int>{1, 4464}));
}

struct EncodingCase {
  std::string_view format;
  double value;
  double scale;
  double expected;  // what the registers read as, scaled
};

// Each case is encoded in all four orders; every word must fit in 16 bits, the words must decode
// with decode() to the expected scaled value, and read_back must give exactly what decode gives.
TEST(GeneratorEncoding, EveryFormatOrderAndScaleDecodesBack) {
  const std::vector<EncodingCase> cases = {
      {"u16", 1234, 1, 1234},
      {"u16", 23.46, 0.1, 23.5},       // raw 234.6 rounds to 235
      {"u16", -5, 1, 0},               // beyond the format: the nearest it holds
      {"u16", 70000, 1, 65535},
      {"s16", -1234, 1, -1234},
      {"s16", -40000, 1, -32768},
      {"s16", -12.5, 0.5, -12.5},
      {"u32", 4000000000, 1, 4000000000},
      {"u32", 12.345, 0.001, 12.345},
      {"s32", -2000000000, 1, -2000000000},
      {"f32", 3.5, 1, 3.5},
      {"f32", -0.1, 1, -0.1},
      {"f32", 1e40, 1, std::numeric_limits<float>::max()},
      {"u64", 12345678901234, 1, 12345678901234},
      {"u64", 1e30, 1, 18446744073709549568.0},
      {"s64", -1e30, 1, -9223372036854775808.0},
      {"s64", 42, 10, 40},
      {"f64", 3.141592653589793, 1, 3.141592653589793},
      {"f64", 250, -2, 250},
  };
  for (const auto& c : cases) {
    // Words are checked in every order, so a value must survive any arrangement of its words and
    // bytes, not only ABCD.
    for (const std::string order : {"ABCD", "CDAB", "BADC", "DCBA"}) {
      SCOPED_TRACE(std::string(c.format) + " " + order + " " + std::to_string(c.value) + " / " + std::to_string(c.scale));
      Json json{{"kind", "constant"}, {"table", "holding"}, {"address", 100}, {"format", c.format},
                {"order", order},      {"scale", c.scale},   {"value", c.value}};
      Generator g(generator_from_json(json), START, WALL);
      const std::vector<int> registers = g.registers_at(START);
      ASSERT_EQ(static_cast<int>(registers.size()), g.width());
      for (int word : registers) ASSERT_TRUE(word >= 0 && word <= 65535) << word;
      // The raw value is the value divided by scale and then rounded and clamped; for example s64
      // 42 with scale 10 is raw 4.2, held as 4, and reads back as 40, and f64 250 with scale -2 is
      // raw -125 and reads back as 250.
      const double decoded = as_number(decode(registers, c.format, order)) * c.scale;
      // f32 keeps only about seven significant digits, so -0.1 and the clamped maximum are
      // compared relative to their size.
      if (c.format == "f32") {
        EXPECT_NEAR(decoded, c.expected, std::fabs(c.expected) * 1e-6);
      } else {
        EXPECT_DOUBLE_EQ(decoded, c.expected);
      }
      EXPECT_DOUBLE_EQ(g.read_back(registers), decoded);
    }
  }
}

// The f32 1.0 words show the four orders: CDAB swaps the two words, BADC swaps the bytes within
// each word, and DCBA does both.
TEST(GeneratorEncoding, WordsLieInTheOrderGiven) {
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"ABCD", {0x3F80, 0x0000}}, {"CDAB", {0x0000, 0x3F80}}, {"BADC", {0x803F, 0x0000}}, {"DCBA", {0x0000, 0x803F}}};
  for (const auto& [order, expected] : cases) {
    Generator g = make(R"({"kind":"constant","table":"inputs","address":0,"format":"f32","order":")" + order +
                       R"(","value":1})");
    EXPECT_EQ(g.registers_at(START), expected) << order;
  }
}

TEST(GeneratorEncoding, BitsTakeTheValueRoundedToZeroOrOne) {
  const std::vector<std::pair<double, int>> cases = {{0, 0}, {0.2, 0}, {0.7, 1}, {1, 1}, {3, 1}, {-2, 0}};
  for (const auto& [value, bit] : cases) {
    for (const std::string table : {"coils", "discrete"}) {
      Json json{{"kind", "constant"}, {"table", table}, {"address", 7}, {"value", value}};
      Generator g(generator_from_json(json), START, WALL);
      EXPECT_EQ(g.registers_at(START), std::vector<int>{bit}) << table << " " << value;
    }
  }
}

TEST(GeneratorRandom, TheSameSeedRepeatsTheSameRun) {
  // Reads 20 values one second apart, restarts at START + 100 and reads 20 more, so a single list
  // shows both the run and its replay after the restart.
  const auto run = [](const std::string& json) {
    Generator g = make(json);
    std::vector<double> values;
    for (int i = 0; i < 20; ++i) values.push_back(g.value_at(START + i));
    g.restart(START + 100, WALL);
    for (int i = 0; i < 20; ++i) values.push_back(g.value_at(START + 100 + i));
    return values;
  };
  const std::string seeded =
      R"({"kind":"noise","table":"holding","address":0,"format":"f64","value":0,"spread":1,"seed":42})";
  const std::vector<double> first = run(seeded);
  EXPECT_EQ(first, run(seeded));
  // A restart begins the same draws again, so the second half of the list repeats the first.
  EXPECT_EQ(std::vector<double>(first.begin(), first.begin() + 20), std::vector<double>(first.begin() + 20, first.end()))
      << "a restart draws the same values again";
  EXPECT_NE(first, run(R"({"kind":"noise","table":"holding","address":0,"format":"f64","value":0,"spread":1,"seed":43})"));
  // Without a seed: repeatable, and unlike the neighbour's.
  const std::string at_0 = R"({"kind":"noise","table":"holding","address":0,"format":"f64","value":0,"spread":1})";
  const std::string at_4 = R"({"kind":"noise","table":"holding","address":4,"format":"f64","value":0,"spread":1})";
  EXPECT_EQ(run(at_0), run(at_0));
  // With no seed, the run still repeats, but the generators at addresses 0 and 4 draw different
  // values.
  EXPECT_NE(run(at_0), run(at_4));
}

// Previewing draws no values from the generator itself: a noise generator that was previewed reads
// the same value as its unpreviewed twin, and a per-read counter's preview neither counts nor
// moves it.
TEST(GeneratorPreview, ShowsTheComingMinuteWithoutMovingTheGenerator) {
  const std::string json = R"({"kind":"noise","table":"holding","address":0,"format":"f64","value":0,"spread":1})";
  Generator previewed = make(json);
  Generator twin = make(json);
  const auto points = previewed.preview(START, START + 60, 0.5);
  // 60 s at steps of 0.5 s gives 120 gaps and so 121 points, both ends included.
  ASSERT_EQ(points.size(), 121u);
  EXPECT_EQ(points.front().t, START);
  EXPECT_EQ(points.back().t, START + 60);
  EXPECT_EQ(previewed.value_at(START + 1), twin.value_at(START + 1));

  Generator counter = make(R"({"kind":"counter","table":"holding","address":0,"start":0,"perRead":true})");
  counter.registers_at(START);
  // After one read has given 0, the preview shows 1, the value the next read will give, at every
  // point.
  for (const auto& point : counter.preview(START, START + 60, 1)) EXPECT_EQ(point.value, 1);
  EXPECT_EQ(counter.registers_at(START + 1), std::vector<int>{1});

  // The values as the registers will read: a u16 with a scale of 0.5 shows halves.
  Generator ramp = make(R"({"kind":"ramp","table":"holding","address":0,"scale":0.5,"from":0,"to":10,"periodMs":60000})");
  // Point i lies at 3i seconds, where the ramp of 10 over 60 s reaches 0.5 * i, which the u16
  // register with scale 0.5 holds exactly as raw i.
  const auto steps = ramp.preview(START, START + 60, 3);
  EXPECT_DOUBLE_EQ(steps[1].value, 0.5);  // 0.5 exactly
  EXPECT_DOUBLE_EQ(steps[2].value, 1.0);
  EXPECT_DOUBLE_EQ(steps[19].value, 9.5);
}

// Each case must throw BadInput with exactly this sentence; a preview that would throw nothing is
// recorded as a failure and the loop continues.
TEST(GeneratorPreview, RefusesRangesItCannotDraw) {
  const Generator g = make(R"({"kind":"constant","table":"holding","address":0,"value":1})");
  const std::vector<std::tuple<double, double, double, std::string>> cases = {
      {START, START + 60, 0, "The preview's step must be above 0 seconds, not 0."},
      {START, START + 60, -1, "The preview's step must be above 0 seconds, not -1."},
      {START + 60, START, 1, "The preview must end at or after its beginning, not 60 s before it."},
      {START, START + 60, 0.001, "A preview of 60 s every 0.001 s would have 60001 points; at most 10000."},
  };
  for (const auto& [from, to, step, message] : cases) {
    try {
      g.preview(from, to, step);
      ADD_FAILURE() << "no error for " << message;
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// generator_json writes out every key including defaults (u16, ABCD, scale 1.0, onWrite pause, and
// a counter's start or a follow's gain and offset), numbers as floating point, the string "1.5" as
// 1.5 and a null seed not at all, and reading that output back writes it out unchanged.
TEST(GeneratorJson, WritesEveryKeyAndReadsItBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"ramp","table":"holding","address":3,"from":"1.5","to":9,"periodMs":1000})",
       R"({"kind":"ramp","table":"holding","address":3,"format":"u16","order":"ABCD","scale":1.0,"onWrite":"pause","from":1.5,"to":9.0,"periodMs":1000.0})"},
      {R"({"kind":"counter","table":"inputs","address":0,"format":"u32","order":"CDAB","perRead":true,"onWrite":"ignore","seed":7})",
       R"({"kind":"counter","table":"inputs","address":0,"format":"u32","order":"CDAB","scale":1.0,"onWrite":"ignore","start":0.0,"perRead":true,"seed":7})"},
      {R"({"kind":"follow","table":"holding","address":0,"format":"s16","scale":0.1,"source":{"table":"inputs","address":5,"format":"f32"},"lagMs":0})",
       R"({"kind":"follow","table":"holding","address":0,"format":"s16","order":"ABCD","scale":0.1,"onWrite":"pause","source":{"table":"inputs","address":5,"format":"f32"},"gain":1.0,"offset":0.0,"lagMs":0.0})"},
      {R"({"kind":"time","table":"inputs","address":10,"format":"u64"})",
       R"({"kind":"time","table":"inputs","address":10,"format":"u64","order":"ABCD","scale":1.0,"onWrite":"pause"})"},
      {R"({"kind":"square","table":"coils","address":1,"values":[0,1,1],"dwellMs":250,"seed":null})",
       R"({"kind":"square","table":"coils","address":1,"format":"u16","order":"ABCD","scale":1.0,"onWrite":"pause","values":[0.0,1.0,1.0],"dwellMs":250.0})"},
  };
  for (const auto& [given, written] : cases) {
    const Json out = generator_json(generator_from_json(Json::parse(given)));
    EXPECT_EQ(dump_json(out), dump_json(Json::parse(written))) << given;
    EXPECT_EQ(dump_json(generator_json(generator_from_json(out))), dump_json(out)) << "not read back as written";
  }
}

// Each bad config must throw BadInput whose message names the key, what is allowed and what was
// given, with a did-you-mean suggestion for a near miss.
TEST(GeneratorJson, RefusesBadInputWithASentenceNamingTheKey) {
  // The shared ramp fragment lacks periodMs, so each case either adds its own or tests that it is
  // missing.
  const std::string ramp = R"("kind":"ramp","table":"holding","address":0,"from":0,"to":10)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1,2])", "A generator must be an object such as {\"kind\": \"sine\", ...}, not [1,2]."},
      {R"({"table":"holding"})",
       "'kind' is missing: use constant, ramp, sine, square, randomWalk, noise, counter, time or follow."},
      {R"({"kind":"rampp"})",
       "'kind' must be constant, ramp, sine, square, randomWalk, noise, counter, time or follow, not 'rampp' - did you "
       "mean 'ramp'?"},
      {R"({"kind":5})",
       "'kind' must be constant, ramp, sine, square, randomWalk, noise, counter, time or follow, not 5."},
      {"{" + ramp + R"(,"periodMs":-5})", "'periodMs' must be a number above 0, not -5."},
      {"{" + ramp + R"(,"periodMs":"soon"})", "'periodMs' must be a number, not 'soon'."},
      {"{" + ramp + "}", "'periodMs' is missing: a ramp generator needs from, to and periodMs."},
      {"{" + ramp + R"(,"peroidMs":100})", "'peroidMs' is not a key of a ramp generator - did you mean 'periodMs'?"},
      {"{" + ramp + R"(,"periodMs":100,"colour":"red"})",
       "'colour' is not a key of a ramp generator; it takes kind, table, address, format, order, scale, onWrite, "
       "seed, from, to and periodMs."},
      {R"({"kind":"constant","table":"holdings","address":0,"value":1})",
       "'table' must be coils, discrete, holding or inputs, not 'holdings'."},
      {R"({"kind":"constant","address":0,"value":1})",
       "'table' is missing: a constant generator needs table and address."},
      {R"({"kind":"constant","table":"holding","address":65536,"value":1})",
       "'address' must be a whole number from 0 to 65535, not 65536."},
      {R"({"kind":"constant","table":"holding","address":1.5,"value":1})",
       "'address' must be a whole number from 0 to 65535, not 1.5."},
      {R"({"kind":"constant","table":"holding","address":65534,"format":"f64","value":1})",
       "'address' must be at most 65532 to leave room for the 4 registers of f64, not 65534."},
      {R"({"kind":"constant","table":"holding","address":0,"format":"float","value":1})",
       "'format' must be u16, s16, u32, s32, f32, u64, s64 or f64, not 'float'."},
      {R"({"kind":"constant","table":"coils","address":0,"format":"f32","value":1})",
       "'format' must be u16 on coils: a bit holds 0 or 1, not 'f32'."},
      {R"({"kind":"constant","table":"discrete","address":0,"scale":0.1,"value":1})",
       "'scale' must be 1 on discrete: a bit holds 0 or 1, not 0.1."},
      {R"({"kind":"constant","table":"holding","address":0,"order":"ABDC","value":1})",
       "'order' must be ABCD, CDAB, BADC or DCBA, not 'ABDC'."},
      {R"({"kind":"constant","table":"holding","address":0,"scale":0,"value":1})",
       "'scale' must be a number other than 0, not 0."},
      {R"({"kind":"constant","table":"holding","address":0,"onWrite":"hold","value":1})",
       "'onWrite' must be pause or ignore, not 'hold'."},
      {R"({"kind":"constant","table":"holding","address":0,"seed":-1,"value":1})",
       "'seed' must be a whole number of 0 or more, not -1."},
      {R"({"kind":"square","table":"holding","address":0,"values":[1],"dwellMs":10})",
       "'values' must be a list of two or more numbers, not [1]."},
      {R"({"kind":"square","table":"holding","address":0,"values":[1,"high"],"dwellMs":10})",
       "'values' must be a list of two or more numbers, not [1,\"high\"]."},
      {R"({"kind":"randomWalk","table":"holding","address":0,"start":5,"step":1,"low":20,"high":10})",
       "'low' must be below 'high' (10), not 20."},
      {R"({"kind":"randomWalk","table":"holding","address":0,"start":12,"step":1,"low":0,"high":10})",
       "'start' must be from 'low' to 'high' (0 to 10), not 12."},
      {R"({"kind":"noise","table":"holding","address":0,"value":5,"spread":-1})",
       "'spread' must be a number of 0 or more, not -1."},
      {R"({"kind":"counter","table":"holding","address":0})",
       "'ratePerSecond' is missing: a counter generator needs ratePerSecond, or perRead: true."},
      {R"({"kind":"counter","table":"holding","address":0,"ratePerSecond":1,"perRead":true})",
       "A counter generator counts by time or by read: give 'ratePerSecond' or 'perRead': true, not both."},
      {R"({"kind":"counter","table":"holding","address":0,"perRead":"yes"})",
       "'perRead' must be true or false, not 'yes'."},
      {R"({"kind":"counter","table":"holding","address":0,"start":5,"ratePerSecond":1,"wrap":3})",
       "'wrap' must be above 'start' (5), not 3."},
      {R"({"kind":"time","table":"coils","address":0})",
       "'table' must be holding or inputs for a time generator, not 'coils'."},
      {R"({"kind":"time","table":"inputs","address":0})",
       "'format' is missing: a time generator needs one of u32, s32, u64, s64 or f64."},
      {R"({"kind":"time","table":"inputs","address":0,"format":"f32"})",
       "'format' must be u32, s32, u64, s64 or f64 for a time generator, not 'f32'."},
      {R"({"kind":"follow","table":"holding","address":0,"lagMs":100})",
       "'source' is missing: a follow generator needs source and lagMs."},
      {R"({"kind":"follow","table":"holding","address":0,"source":5,"lagMs":100})",
       "'source' must be a register such as {\"table\": \"holding\", \"address\": 1}, not 5."},
      {R"({"kind":"follow","table":"holding","address":0,"source":{"table":"holding","address":-1},"lagMs":100})",
       "'source.address' must be a whole number from 0 to 65535, not -1."},
      {R"({"kind":"follow","table":"holding","address":0,"source":{"table":"holding","adress":1},"lagMs":100})",
       "'source.adress' is not a key of 'source' - did you mean 'address'?"},
      {R"({"kind":"follow","table":"holding","address":0,"source":{"table":"holding","address":1},"lagMs":-1})",
       "'lagMs' must be a number of 0 or more, not -1."},
  };
  for (const auto& [json, message] : cases) {
    try {
      generator_from_json(Json::parse(json));
      ADD_FAILURE() << "no error for " << json;
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), message) << json;
    }
  }
}

// A config filled in by code is checked when the Generator is constructed, so the Ramp's period of
// -5 is refused there with the same sentence as the JSON reader gives.
TEST(GeneratorJson, AConfigBuiltInCodeIsHeldToTheSameRules) {
  GeneratorConfig config;
  config.shape = Ramp{0, 10, -5};
  try {
    Generator g(config, START, WALL);
    FAIL() << "no error";
  } catch (const BadInput& e) {
    EXPECT_STREQ(e.what(), "'periodMs' must be a number above 0, not -5.");
  }
}

}  // namespace
}  // namespace tolvane::plant
