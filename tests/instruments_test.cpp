// The demo instruments, driven by a clock the test moves: minutes and hours pass at once.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "device/mapped.hpp"
#include "protocol/hex.hpp"
#include "protocol/request.hpp"

namespace tolvane {
namespace {

// A monotonic clock that moves only when told.
struct ManualClock {
  // Tests only add to now or set it from a saved reading, so only the differences between readings
  // reach the devices.
  double now = 1000.0;
  // The lambda captures this, so the ManualClock must outlive every device that is given this
  // source.
  MonotonicClock source() {
    return [this] { return now; };
  }
};

// Register values of a read, or the exception code as a negative number.
std::vector<int> read(Device& device, int function, int address, int quantity) {
  // Built by hand: the request builder would refuse the bad quantities some cases send.
  Bytes pdu{static_cast<std::uint8_t>(function)};
  // The request PDU is the function byte followed by the start address and the quantity, each a
  // big-endian 16-bit word.
  put_be16(pdu, address);
  put_be16(pdu, quantity);
  const Bytes reply = device.handle(pdu);
  // A reply whose function byte has its top bit set is an exception, and its code is in the next
  // byte; exception 2 comes back as {-2}, which no bit or register value can equal.
  if (reply[0] & 0x80) return {-static_cast<int>(reply[1])};
  std::vector<int> values;
  // Functions 1 and 2 pack bits low bit first after the byte count, so bit i sits in reply[2 + i /
  // 8] at position i % 8; for i = 9 that is bit 1 of reply[3].
  if (function <= 2) {
    for (int i = 0; i < quantity; ++i) values.push_back((reply[2 + static_cast<std::size_t>(i) / 8] >> (i % 8)) & 1);
    return values;
  }
  // Registers start after the function byte and the byte count, two bytes each, and are counted
  // from the reply's length rather than from the byte count.
  for (std::size_t i = 2; i + 1 < reply.size(); i += 2) values.push_back(be16(reply, i));
  return values;
}

// The exception code of a write, or 0 when it was accepted.
int refused(Device& device, const Request& request) {
  const Bytes reply = device.handle(request.pdu);
  // The codes the tests expect are the Modbus ones: 1 for a function the device refuses, 2 for an
  // address it lacks, 3 for a bad quantity.
  return reply[0] & 0x80 ? reply[1] : 0;
}

// The high word comes first; for the flow meter, whose words come last first, callers pass the
// words swapped.
float as_f32(int high, int low) { return std::bit_cast<float>(static_cast<std::uint32_t>((high << 16) | low)); }

double as_f64(int w1, int w2, int w3, int w4) {
  // w1 is the most significant word and w4 the least.
  const std::uint64_t bits = (static_cast<std::uint64_t>(w1) << 48) | (static_cast<std::uint64_t>(w2) << 32) |
                             (static_cast<std::uint64_t>(w3) << 16) | static_cast<std::uint64_t>(w4);
  return std::bit_cast<double>(bits);
}

TEST(EnergyMeter, ReadingsArePlausibleFromTheFirstRequest) {
  ManualClock clock;
  EnergyMeter meter(1, clock.source());
  // This is the first request and the clock has not moved, so the first reply already has to hold
  // plausible readings; the 24 input registers form twelve floats of two words each.
  const auto regs = read(meter, 4, 0, 24);
  ASSERT_EQ(regs.size(), 24U);
  for (int phase = 0; phase < 3; ++phase) {
    // Voltages are in registers 0..5 and currents in 6..11, one float per phase.
    EXPECT_NEAR(as_f32(regs[2 * phase], regs[2 * phase + 1]), 230.4, 2.2) << "voltage " << phase;
    EXPECT_NEAR(as_f32(regs[6 + 2 * phase], regs[7 + 2 * phase]), 12.5, 4.3) << "current " << phase;
  }
  EXPECT_NEAR(as_f32(regs[20], regs[21]), 50.0, 0.06) << "frequency";
  EXPECT_NEAR(as_f32(regs[18], regs[19]), 0.93, 0.031) << "power factor";
  // The energy is held to a hundredth, so no energy may have been counted before the first
  // request.
  EXPECT_NEAR(as_f32(regs[22], regs[23]), 1284.517, 0.01) << "energy, kWh";
}

TEST(EnergyMeter, CtRatioScalesCurrentsAndPowers) {
  ManualClock clock;
  EnergyMeter meter(1, clock.source());
  auto current = [&] {
    const auto r = read(meter, 4, 6, 2);
    return as_f32(r[0], r[1]);
  };
  // at_100 names the current read before any ratio is written.
  const double at_100 = current();
  // Holding register 0 takes the CT ratio; writing 200 should double the current against the
  // earlier reading.
  ASSERT_EQ(refused(meter, write_register(1, 0, 200)), 0);
  EXPECT_NEAR(current() / at_100, 2.0, 0.1);
  ASSERT_EQ(refused(meter, write_register(1, 0, 0)), 0);
  EXPECT_NEAR(current() / at_100, 1.0, 0.05) << "0 reads as no transformer, like 100";
}

TEST(EnergyMeter, FixedRegistersAndMissingTables) {
  ManualClock clock;
  EnergyMeter meter(7, clock.source());
  // Registers 10 and 11 refuse writes with exception 2, even though they can be read.
  EXPECT_EQ(refused(meter, write_register(7, 10, 1)), 2);
  EXPECT_EQ(refused(meter, write_register(7, 11, 1)), 2);
  // Register 10 reads back the unit number given to the constructor, here 7.
  EXPECT_EQ(read(meter, 3, 10, 2), (std::vector<int>{7, 3}));
  // The meter has no coils (function 1) and no discrete inputs (function 2), so both reads fail
  // with exception 2.
  EXPECT_EQ(read(meter, 1, 0, 1), std::vector<int>{-2});
  EXPECT_EQ(read(meter, 2, 0, 1), std::vector<int>{-2});
}

TEST(EnergyMeter, RunningHoursCountFromTheFirstHour) {
  ManualClock clock;
  EnergyMeter meter(1, clock.source());
  auto hours = [&] {
    const auto r = read(meter, 4, 42, 2);
    // The running hours are a 32-bit count in input registers 42 and 43, high word first.
    return (r[0] << 16) | r[1];
  };
  EXPECT_EQ(hours(), 18214);
  // 3599 s after construction the count has not moved; after 3601 s it has gone up by one, so only
  // whole hours since construction are added.
  clock.now += 3599;
  EXPECT_EQ(hours(), 18214);
  clock.now += 2;
  EXPECT_EQ(hours(), 18215);
  auto energy_wh = [&] {
    const auto r = read(meter, 4, 40, 2);
    // The cast to unsigned keeps after - before correct even if the count wraps past 2^32.
    return static_cast<std::uint32_t>((r[0] << 16) | r[1]);
  };
  const auto before = energy_wh();
  clock.now += 3600;
  const auto after = energy_wh();
  // 5000 to 15000 Wh in one hour is an average of 5 to 15 kW.
  EXPECT_GT(after - before, 5000U) << "an hour of several kW";
  EXPECT_LT(after - before, 15000U);
}

TEST(TemperatureController, ModeAndRunRules) {
  ManualClock clock;
  TemperatureController controller(2, clock.source());
  // Holding register 3 is the mode; a value above 2 is stored as 2.
  ASSERT_EQ(refused(controller, write_register(2, 3, 5)), 0);
  EXPECT_EQ(read(controller, 3, 3, 1), std::vector<int>{2}) << "above manual is manual";

  ASSERT_EQ(refused(controller, write_register(2, 3, 0)), 0);
  EXPECT_EQ(read(controller, 1, 0, 1), std::vector<int>{0}) << "mode off switches Run off at once";
  // Bit 0 of status register 7 follows the Run coil.
  EXPECT_EQ(read(controller, 3, 7, 1)[0] & 1, 0);
  // The coil write is accepted without an exception, but while the mode is 0 the coil stays off.
  ASSERT_EQ(refused(controller, write_coil(2, 0, true)), 0);
  EXPECT_EQ(read(controller, 1, 0, 1), std::vector<int>{0}) << "Run cannot be switched on while off";

  ASSERT_EQ(refused(controller, write_register(2, 3, 2)), 0);
  ASSERT_EQ(refused(controller, write_coil(2, 0, true)), 0);
  // Register 4 is the manual output in tenths of a percent, so 1500 asks for 150 % and is stored
  // as 1000.
  ASSERT_EQ(refused(controller, write_register(2, 4, 1500)), 0);
  read(controller, 3, 0, 1);
  EXPECT_EQ(read(controller, 3, 2, 1), std::vector<int>{1000}) << "manual output is capped at 100 %";
  EXPECT_EQ(read(controller, 3, 7, 1)[0] & 3, 3) << "running and heating";

  // Registers 0, 2, 7 and 8 are read-only and refuse a write with exception 2.
  for (int address : {0, 2, 7, 8}) EXPECT_EQ(refused(controller, write_register(2, address, 1)), 2) << address;
  // The controller has no input registers.
  EXPECT_EQ(read(controller, 4, 0, 1), std::vector<int>{-2});
}

TEST(TemperatureController, AlarmsFollowTheLimits) {
  ManualClock clock;
  TemperatureController controller(2, clock.source());
  EXPECT_EQ(read(controller, 1, 1, 1), std::vector<int>{0}) << "22 C lies between -5 and 90";
  EXPECT_EQ(read(controller, 2, 2, 2), (std::vector<int>{0, 0}));
  // The high limit is in tenths of a degree, so 100 puts it below the 22 C the process starts at.
  ASSERT_EQ(refused(controller, write_register(2, 5, 100)), 0);  // high alarm at 10.0 C
  // A crossed high limit shows in three places: coil 1, discrete input 2 and bit 2 of status
  // register 7.
  EXPECT_EQ(read(controller, 1, 1, 1), std::vector<int>{1});
  EXPECT_EQ(read(controller, 2, 2, 1), std::vector<int>{1});
  EXPECT_EQ(read(controller, 3, 7, 1)[0] & 4, 4);
  // s16 turns -50, that is -5.0 C, into its 16-bit word, because a register cannot hold a negative
  // value.
  ASSERT_EQ(refused(controller, write_register(2, 6, s16(-50))), 0);
}

TEST(TemperatureController, ProcessValueClimbsTowardTheSetpointInFiveSecondSteps) {
  ManualClock clock;
  TemperatureController controller(2, clock.source());
  // Register 0 holds the process value as a signed word in tenths of a degree.
  const double start = signed_word(static_cast<std::uint16_t>(read(controller, 3, 0, 1)[0])) / 10.0;
  EXPECT_NEAR(start, 22.0, 0.2);
  clock.now += 3600;  // a long silence counts as five seconds
  const double after_gap = signed_word(static_cast<std::uint16_t>(read(controller, 3, 0, 1)[0])) / 10.0;
  // One 5 s step of a first-order approach toward 182 with a 40 s time constant: 22 + 160 * (1 -
  // e^-0.125) = 22 + 160 * 0.1175, about 40.8 C.
  EXPECT_NEAR(after_gap, 22.0 + (182.0 - 22.0) * (1 - std::exp(-5.0 / 40)), 0.5);
  // Polled twice a second, as a page would, for twenty-five time constants.
  for (int i = 0; i < 2000; ++i) {
    // 2000 steps of 0.5 s make 1000 s, which is 25 time constants of 40 s.
    clock.now += 0.5;
    read(controller, 3, 0, 1);
  }
  const double settled = signed_word(static_cast<std::uint16_t>(read(controller, 3, 0, 1)[0])) / 10.0;
  EXPECT_NEAR(settled, 62.9, 0.5);
}

// However often the page asks, the controller's path is the same: it settles near 62.9 C with
// a steady output, rather than swinging between 0 % and 100 % when asked only now and then.
TEST(TemperatureController, SettlesTheSameWhetherAskedOftenOrSeldom) {
  struct Case {
    std::string_view name;
    // One case takes 1200 requests: ten minutes at one request every 0.5 s.
    double every;  // seconds between requests
    double minutes;
  };
  const Case cases[] = {
      {"every half second", 0.5, 10},
      {"every five seconds", 5.0, 10},
      {"every ten seconds: five of them count", 10.0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TemperatureController controller(2, clock.source());
    std::vector<double> pv;
    std::vector<double> output;
    for (double t = 0; t < c.minutes * 60; t += c.every) {
      clock.now += c.every;
      // Registers 0..2 are read in one request: the process value at 0 and the output, in tenths
      // of a percent, at 2.
      const auto regs = read(controller, 3, 0, 3);
      pv.push_back(signed_word(static_cast<std::uint16_t>(regs[0])) / 10.0);
      output.push_back(regs[2] / 10.0);
    }
    // The last two minutes of process time.
    const std::size_t tail = static_cast<std::size_t>(120 / std::min(c.every, 5.0));
    for (std::size_t i = pv.size() - tail; i < pv.size(); ++i) {
      EXPECT_NEAR(pv[i], 62.9, 0.6) << "request " << i;
      // The expected output is 12 times the gap between 65 and the settled 62.9, that is 25.2 %,
      // within 8 points.
      EXPECT_NEAR(output[i], 12 * (65 - 62.9), 8.0) << "request " << i;
    }
  }
}

TEST(TemperatureController, DoorOpensSixSecondsInFortyFive) {
  ManualClock clock;
  TemperatureController controller(2, clock.source());
  struct Case {
    double at;
    int door_closed;
  };
  // Discrete input 0 is closed at 1 s, open from 20.5 s through 25.9 s, closed again at 26.5 s,
  // and open at 67 s, which is 45 + 22, the same point one 45 s cycle later.
  const Case cases[] = {{1, 1}, {20.5, 0}, {22, 0}, {25.9, 0}, {26.5, 1}, {30, 1}, {67, 0}};
  const double started = clock.now;
  for (const auto& c : cases) {
    clock.now = started + c.at;
    EXPECT_EQ(read(controller, 2, 0, 1), std::vector<int>{c.door_closed}) << "at " << c.at << " s";
  }
  EXPECT_EQ(read(controller, 2, 4, 1), std::vector<int>{1}) << "sensor OK";
  // Holding register 8 counts the whole seconds since construction, and the clock was last set 67
  // s after construction.
  EXPECT_EQ(read(controller, 3, 8, 1), std::vector<int>{67}) << "seconds since power-up";
}

TEST(FlowMeter, WordsComeLastFirst) {
  ManualClock clock;
  FlowMeter meter(3, clock.source());
  auto total = [&] {
    const auto r = read(meter, 3, 2, 4);
    // The double total sits in registers 2..5 with the least significant word at 2, so the words
    // are passed in reverse order.
    return as_f64(r[3], r[2], r[1], r[0]);
  };
  const double first = total();
  EXPECT_NEAR(first, 48213.625, 0.001);
  const auto rate_words = read(meter, 3, 0, 2);
  EXPECT_NEAR(as_f32(rate_words[1], rate_words[0]), 36.5, 6.5);
  clock.now += 3600;
  EXPECT_NEAR(total() - first, 36.5, 7.0) << "an hour at about 36.5 m3/h";
  const auto pulses = read(meter, 3, 6, 2);
  // Registers 6 and 7 hold the pulse count, low word first, and it must equal the total times 100,
  // cut to a whole number.
  EXPECT_EQ((static_cast<long long>(pulses[1]) << 16) | pulses[0], static_cast<long long>(total() * 100) - 0)
      << "pulses follow the total";
  // Registers 0..8 refuse writes with exception 2, while register 9 accepts one.
  for (int address = 0; address <= 8; ++address) EXPECT_EQ(refused(meter, write_register(3, address, 1)), 2);
  EXPECT_EQ(refused(meter, write_register(3, 9, 100)), 0);
}

TEST(MappedInstruments, OnlyMappedRangesAnswer) {
  ManualClock clock;
  PowerMeter meter(4, clock.source());
  PanelMonitor panel(6, clock.source());
  struct Case {
    std::string_view name;
    Device& device;
    int function;
    int address;
    int quantity;
    bool ok;
    int code;
  };
  const Case cases[] = {
      {"currents", meter, 3, 2999, 6, true, 0},
      {"across a gap", meter, 3, 2999, 12, false, 2},
      {"misaligned", meter, 3, 3000, 2, true, 0},
      {"past the map", meter, 3, 3110, 2, false, 2},
      {"too many", meter, 3, 2999, 200, false, 3},
      {"input registers", meter, 4, 0, 1, false, 2},
      {"coils", panel, 1, 0, 1, false, 2},
      {"panel gap", panel, 3, 540, 6, false, 2},
      {"branch currents", panel, 3, 650, 125, true, 0},
  };
  for (const auto& c : cases) {
    const auto values = read(c.device, c.function, c.address, c.quantity);
    if (c.ok) {
      EXPECT_EQ(values.size(), static_cast<std::size_t>(c.quantity)) << c.name;
    } else {
      EXPECT_EQ(values, std::vector<int>{-c.code}) << c.name;
    }
  }
}

TEST(MappedInstruments, RefuseEveryWrite) {
  ManualClock clock;
  // Units 4, 5 and 6 on the demo bus are the mapped instruments.
  auto bus = demo_bus({}, clock.source());
  for (int unit : {4, 5, 6}) {
    auto device = bus->device_for(unit);
    for (const Request& write : {write_coil(unit, 0, true), write_register(unit, 3000, 1), write_coils(unit, 0, {1}),
                                 write_registers(unit, 0, {1}), mask_write(unit, 0, 0, 0),
                                 raw_request(parse_hex("01 17 00 00 00 01 00 00 00 01 02 00 00"))}) {
      // Every write function, the raw one included, is refused with exception 1 rather than an
      // address error.
      EXPECT_EQ(refused(*device, write), 1) << "unit " << unit << ": " << write.describe();
    }
  }
}

TEST(MappedInstruments, PowerMeterValues) {
  ManualClock clock;
  PowerMeter meter(4, clock.source());
  const auto pf = read(meter, 3, 3083, 2);
  EXPECT_GE(as_f32(pf[0], pf[1]), 1.03 - 1e-6);
  EXPECT_LE(as_f32(pf[0], pf[1]), 1.07 + 1e-6);
  const auto q = read(meter, 3, 3067, 2);
  // The reactive power read from 3067 is negative.
  EXPECT_LT(as_f32(q[0], q[1]), 0);
  const auto energy = read(meter, 3, 2699, 2);
  EXPECT_NEAR(as_f32(energy[0], energy[1]), 58231.4, 0.01);
}

TEST(MappedInstruments, BreakerValues) {
  ManualClock clock;
  Breaker breaker(5, clock.source());
  // These eight words are held exactly as raw register values.
  EXPECT_EQ(read(breaker, 3, 31999, 8), (std::vector<int>{7, 1, 0, 32768, 0, 32768, 16511, 0}));
  const auto fixed = read(breaker, 3, 32069, 2);
  EXPECT_NEAR(as_f32(fixed[0], fixed[1]), 50.08, 1e-4);
  const auto energy = read(breaker, 3, 32095, 4);
  // The energy is a 64-bit count in four words, most significant first.
  const auto wh = static_cast<std::int64_t>((static_cast<std::uint64_t>(energy[0]) << 48) |
                                            (static_cast<std::uint64_t>(energy[1]) << 32) |
                                            (static_cast<std::uint64_t>(energy[2]) << 16) | static_cast<std::uint64_t>(energy[3]));
  EXPECT_NEAR(static_cast<double>(wh), 912455000.0, 1.0);
  const auto currents = read(breaker, 3, 32027, 10);
  const float largest = as_f32(currents[8], currents[9]);
  // The fifth float in this range has to be at least as large as each of the four before it.
  for (int i = 0; i < 4; ++i) EXPECT_LE(as_f32(currents[2 * i], currents[2 * i + 1]), largest);
}

TEST(MappedInstruments, PanelMonitorValues) {
  ManualClock clock;
  PanelMonitor panel(6, clock.source());
  // Four 32-bit values of 940 each, high word zero.
  EXPECT_EQ(read(panel, 3, 576, 8), (std::vector<int>{0, 940, 0, 940, 0, 940, 0, 940}));
  EXPECT_EQ(read(panel, 3, 540, 2), (std::vector<int>{0, 600}));
  const int last = 2 * (PanelMonitor::CIRCUITS - 1);
  // Each circuit takes two registers, so circuits 42 up to CIRCUITS - 1 must read zero in all
  // three of the tables that start at 650, 958 and 2520.
  for (int first_of_empty = 2 * 42; first_of_empty <= last; first_of_empty += 2) {
    EXPECT_EQ(read(panel, 3, 650 + first_of_empty, 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(read(panel, 3, 958 + first_of_empty, 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(read(panel, 3, 2520 + first_of_empty, 2), (std::vector<int>{0, 0}));
  }
  const auto first_circuit = read(panel, 3, 650, 2);
  const int milliamps = (first_circuit[0] << 16) | first_circuit[1];
  // The first circuit's current is a 32-bit value in milliamps; it must lie between 400 mA - 8 %
  // and 14000 mA + 8 %, with 1 mA to spare at each end.
  EXPECT_GE(milliamps, 400 * 0.92 - 1);
  EXPECT_LE(milliamps, 14000 * 1.08 + 1);
}

TEST(DemoBus, SixInstrumentsWithTheirIdentities) {
  ManualClock clock;
  auto bus = demo_bus({}, clock.source());
  struct Case {
    const char* name;
    const char* product;  // product code and model name (objects 1 and 5)
  };
  const Case cases[] = {{"Energy meter", "EM-3P demo"},      {"Temperature controller", "TC-48 demo"},
                        {"Flow meter", "FM-200 demo"},       {"Power meter", "PM-8 demo"},
                        {"Circuit breaker", "MCB-630 demo, trip unit 5.2 E"}, {"Panel monitor", "PMC-59 demo"}};
  for (int unit = 1; unit <= 6; ++unit) {
    // Unit N is checked against cases[N - 1].
    const Case& c = cases[unit - 1];
    ASSERT_NE(bus->device_for(unit), nullptr);
    EXPECT_EQ(bus->device_for(unit)->name, c.name);
    // Identification objects 1 and 5 both hold the same product text.
    EXPECT_EQ(bus->device_for(unit)->identity.at(1), c.product) << c.name;
    EXPECT_EQ(bus->device_for(unit)->identity.at(5), c.product) << c.name;
  }

  auto other = demo_bus({}, clock.source());
  // Only the first bus is written to, so if the second bus still reads 650 at unit 2, register 1,
  // the two buses share no state.
  ASSERT_EQ(refused(*bus->device_for(2), write_register(2, 1, 300)), 0);
  EXPECT_EQ(read(*other->device_for(2), 3, 1, 1), std::vector<int>{650}) << "buses share no state";
}

}  // namespace
}  // namespace tolvane
