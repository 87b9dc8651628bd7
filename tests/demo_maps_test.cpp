// The demo instruments' maps, held against the instruments themselves: every planned block is
// answered, every reading lies within its limits and starts near the map's initial value,
// writable points are exactly those the instrument takes writes at, and a few values agree
// with decodings done by hand here.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "device/mapped.hpp"
#include "maps/block_plan.hpp"
#include "maps/demo_maps.hpp"
#include "maps/map_csv.hpp"
#include "maps/point_value.hpp"
#include "protocol/request.hpp"

namespace tolvane::maps {
namespace {

// A monotonic clock that moves only when told, so that every instrument reads as on its
// first request until the test moves it.
struct ManualClock {
  double now = 1000.0;
  MonotonicClock source() {
    return [this] { return now; };
  }
};

const DemoDevice& demo(std::string_view name) {
  for (const auto& device : demo_devices()) {
    if (device.map.name == name) return device;
  }
  throw std::runtime_error("no demo map named " + std::string(name));
}

const Point& point_of(const DeviceMap& map, std::string_view name) {
  for (const auto& point : map.points) {
    if (point.name == name) return point;
  }
  throw std::runtime_error("no point named " + std::string(name) + " in " + map.name);
}

// The registers (or bits as 0 and 1) of one read, as the instrument answers it; an exception
// reply fails the test and gives nothing.
std::vector<int> read_raw(Device& device, Table table, std::int64_t address, std::int64_t quantity) {
  const Bytes reply = device.handle(read_request(device.unit, read_function(table), address, quantity).pdu);
  if (reply.at(0) & 0x80) {
    ADD_FAILURE() << device.name << ": " << table_name(table) << " " << address << " x" << quantity
                  << " answered exception " << int{reply.at(1)};
    return {};
  }
  std::vector<int> values;
  for (std::int64_t i = 0; i < quantity; ++i) {
    if (holds_bits(table)) {
      values.push_back((reply.at(2 + static_cast<std::size_t>(i) / 8) >> (i % 8)) & 1);
    } else {
      values.push_back(be16(reply, 2 + 2 * static_cast<std::size_t>(i)));
    }
  }
  return values;
}

struct Reading {
  Json value;             // point_value's answer
  std::vector<int> raw;   // the point's own registers or bit
};

// Every point of the device's map, read block by block as the poller plans them.
std::map<std::string, Reading> read_points(Device& device, const DemoDevice& demo_device) {
  std::map<std::string, Reading> readings;
  for (const auto& block : plan_blocks(demo_device.map.points, demo_device.max_gap)) {
    const auto values = read_raw(device, block.table, block.address, block.quantity);
    if (values.empty()) continue;
    for (const auto& point : block.points) {
      const auto first = values.begin() + (point.address - block.address);
      readings[point.name] = {point_value(point, values, block.address),
                              std::vector<int>(first, first + point.width())};
    }
  }
  return readings;
}

// Sends the write a master makes of `words` at the point: coils by 05, one register by 06,
// more by 16. The exception code, or 0 when it was taken.
int write_point(Device& device, const Point& point, const std::vector<int>& words) {
  Request request = point.table == Table::coils ? write_coil(device.unit, point.address, words.at(0) != 0)
                    : words.size() == 1        ? write_register(device.unit, point.address, words.at(0))
                                               : write_registers(device.unit, point.address,
                                                                 std::vector<std::int64_t>(words.begin(), words.end()));
  const Bytes reply = device.handle(request.pdu);
  return reply.at(0) & 0x80 ? reply.at(1) : 0;
}

TEST(DemoMaps, NamedAndBoundAsTheDemoLineHasThem) {
  struct Case {
    std::string_view map;
    std::int64_t slave;
    std::string_view instrument;  // the name the demo bus gives the device at that slave
    std::int64_t max_gap;
  };
  const Case cases[] = {
      {"energy-meter", 1, "Energy meter", 8},   {"temperature-controller", 2, "Temperature controller", 8},
      {"flow-meter", 3, "Flow meter", 8},       {"power-meter", 4, "Power meter", 0},
      {"breaker", 5, "Circuit breaker", 0},     {"panel-monitor", 6, "Panel monitor", 0},
  };
  ManualClock clock;
  const auto bus = demo_bus({}, clock.source());
  ASSERT_EQ(demo_devices().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const DemoDevice& device = demo_devices()[i];
    EXPECT_EQ(device.map.name, c.map);
    EXPECT_EQ(device.slave, c.slave) << c.map;
    EXPECT_EQ(device.max_gap, c.max_gap) << c.map;
    ASSERT_NE(bus->device_for(static_cast<int>(c.slave)), nullptr) << c.map;
    EXPECT_EQ(bus->device_for(static_cast<int>(c.slave))->name, c.instrument) << c.map;
  }
}

TEST(DemoMaps, EveryMapPassesTheMapCheck) {
  const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  for (const auto& device : demo_devices()) {
    SCOPED_TRACE(device.map.name);
    try {
      check_map(device.map);
    } catch (const MapFaults& faults) {
      for (const auto& fault : faults.faults()) ADD_FAILURE() << fault.message;
    }
    for (const auto& point : device.map.points) {
      EXPECT_TRUE(std::regex_match(point.name, snake)) << point.name;
      EXPECT_FALSE(point.description.empty()) << point.name;
      ASSERT_TRUE(point.initial.has_value()) << point.name << " has no initial value";
      EXPECT_GE(*point.initial, point.low.value_or(-INFINITY)) << point.name;
      EXPECT_LE(*point.initial, point.high.value_or(INFINITY)) << point.name;
      // The simulator starts each point from its initial value, so each must fit its format.
      EXPECT_NO_THROW(encode_point(point, Json(*point.initial))) << point.name;
    }
  }
}

// The demo maps are the first a user exports and edits in a spreadsheet: their units (m³/h,
// °C) and descriptions with commas come back from their CSV as they went.
TEST(DemoMaps, ComeBackFromTheirCsvAsTheyWent) {
  for (const auto& device : demo_devices()) {
    SCOPED_TRACE(device.map.name);
    const std::string csv = write_map_csv(device.map);
    const DeviceMap read = read_map_csv(device.map.name, csv);
    EXPECT_EQ(map_json(read), map_json(device.map));
    EXPECT_EQ(write_map_csv(read), csv);
  }
}

TEST(DemoMaps, EveryBlockIsAnsweredAndEveryReadingIsWithinItsLimits) {
  ManualClock clock;
  const auto bus = demo_bus({}, clock.source());
  for (const auto& device : demo_devices()) {
    SCOPED_TRACE(device.map.name);
    const auto readings = read_points(*bus->device_for(static_cast<int>(device.slave)), device);
    EXPECT_EQ(readings.size(), device.map.points.size()) << "every point in some answered block";
    for (const auto& [name, reading] : readings) {
      EXPECT_FALSE(reading.value.is_null()) << name;
      EXPECT_FALSE(reading.value.contains("outside")) << name << ": " << reading.value.dump();
    }
  }
}

// Points whose start the instrument draws at random or works out from such draws (the panel's
// loads), that amplify noise (the controller's output, twelve times its process value's), or
// that count the time the test runs the controller for.
bool moves_on_its_own(const std::string& map, const std::string& point) {
  static const std::set<std::string> controller{"output", "uptime"};
  static const std::regex panel_loads("branch_.*|current_(a|b|c|avg)|(active|reactive|apparent)_power.*");
  if (map == "temperature-controller") return controller.contains(point);
  if (map == "panel-monitor") return std::regex_match(point, panel_loads);
  return false;
}

// A reading near the initial value shows that the point's table, address, format, order and
// scale match what the instrument stores: any of them wrong gives a value far off.
TEST(DemoMaps, ReadingsStartNearTheirInitialValues) {
  for (const auto& device : demo_devices()) {
    SCOPED_TRACE(device.map.name);
    // A bus of its own for each, so that every instrument is read on its first request...
    ManualClock clock;
    const auto bus = demo_bus({}, clock.source());
    auto& instrument = *bus->device_for(static_cast<int>(device.slave));
    if (device.map.name == "temperature-controller") {
      // ... but the controller, whose initial values are those it settles at: ten minutes
      // polled every half second, ending 15 s into the door's 45 s cycle (door closed).
      for (int i = 0; i < 1200; ++i) {
        clock.now += 0.5;
        read_raw(instrument, Table::holding, 0, 1);
      }
    }
    const auto readings = read_points(instrument, device);
    for (const auto& point : device.map.points) {
      if (moves_on_its_own(device.map.name, point.name) || !readings.contains(point.name)) continue;
      const Reading& reading = readings.at(point.name);
      const double initial = *point.initial;
      if (!reading.value["value"].is_number()) {
        // Text formats (bin, hex, ascii) hold the initial value as their one register.
        EXPECT_EQ(reading.raw, std::vector<int>{static_cast<int>(initial)}) << point.name;
        continue;
      }
      const double value = reading.value["value"].get<double>();
      EXPECT_NEAR(value, initial, 0.05 * std::abs(initial) + 0.02) << point.name;
    }
  }
}

// The panel's loads differ from run to run; what the map must get right is where each
// circuit's current, power and energy sit, and how they add up to the mains. Every request
// draws the panel's voltages anew, so values from different blocks agree only to that noise
// (0.4 V in 230 V); the currents follow the clock alone.
TEST(DemoMaps, PanelCircuitsAddUpToTheMains) {
  ManualClock clock;
  const auto bus = demo_bus({}, clock.source());
  const auto readings = read_points(*bus->device_for(6), demo("panel-monitor"));
  const auto value = [&](const std::string& name) { return readings.at(name).value["value"].get<double>(); };
  std::array<double, 3> phase_amps{};
  double kw = 0;
  for (int c = 1; c <= PanelMonitor::CIRCUITS; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "branch_%02d", c);
    const std::string branch = name;
    SCOPED_TRACE(branch);
    const double amps = value(branch + "_current");
    const double volts = value(std::string("voltage_") + "abc"[(c - 1) % 3]);
    if (c > 42) {
      EXPECT_EQ(amps, 0);
      EXPECT_EQ(value(branch + "_power"), 0);
      EXPECT_EQ(value(branch + "_energy"), 0);
      continue;
    }
    EXPECT_GE(amps, 0.4 * 0.92 - 0.001);
    EXPECT_LE(amps, 14.0 * 1.08 + 0.001);
    EXPECT_NEAR(value(branch + "_power"), volts * amps * 0.94 / 1000, 0.01) << "the power of this circuit's current";
    EXPECT_GE(value(branch + "_energy"), 50 - 0.05);
    EXPECT_LE(value(branch + "_energy"), 4000 + 0.05);
    phase_amps[static_cast<std::size_t>((c - 1) % 3)] += amps;
    kw += value(branch + "_power");
  }
  EXPECT_NEAR(value("current_a"), phase_amps[0], 0.02);
  EXPECT_NEAR(value("current_b"), phase_amps[1], 0.02);
  EXPECT_NEAR(value("current_c"), phase_amps[2], 0.02);
  EXPECT_NEAR(value("active_power"), kw, 0.005 * kw);
}

TEST(DemoMaps, WritablePointsAreWhereTheInstrumentTakesWritesAndTakeTheirInitialValues) {
  ManualClock clock;
  const auto bus = demo_bus({}, clock.source());
  std::size_t writable = 0;
  for (const auto& device : demo_devices()) {
    SCOPED_TRACE(device.map.name);
    auto& instrument = *bus->device_for(static_cast<int>(device.slave));
    const bool mapped = dynamic_cast<MappedDevice*>(&instrument) != nullptr;
    for (const auto& point : device.map.points) {
      if (mapped) {
        EXPECT_FALSE(point.writable) << point.name << ": the mapped instruments take no writes";
        continue;
      }
      if (point.table == Table::holding) {
        bool read_only = false;
        for (auto a = point.address; a <= point.last_address(); ++a) {
          read_only |= instrument.read_only.contains(static_cast<int>(a));
        }
        EXPECT_EQ(point.writable, !read_only) << point.name;
      }
      if (!point.writable) continue;
      ++writable;
      const auto words = encode_point(point, Json(*point.initial));
      ASSERT_EQ(write_point(instrument, point, words), 0) << point.name;
      EXPECT_EQ(read_raw(instrument, point.table, point.address, point.width()), words) << point.name << " reads back";
    }
  }
  EXPECT_GE(writable, 20U) << "the configuration of the three plain instruments";
}

float as_f32(int high, int low) {
  return std::bit_cast<float>((static_cast<std::uint32_t>(high) << 16) | static_cast<std::uint32_t>(low));
}

std::uint64_t as_u64(int w1, int w2, int w3, int w4) {
  return (static_cast<std::uint64_t>(w1) << 48) | (static_cast<std::uint64_t>(w2) << 32) |
         (static_cast<std::uint64_t>(w3) << 16) | static_cast<std::uint64_t>(w4);
}

TEST(DemoMaps, ValuesAgreeWithDecodingsByHand) {
  using Registers = const std::vector<int>&;
  struct Case {
    std::string_view map;
    std::string_view point;
    double (*by_hand)(Registers raw);  // the point's value from its own registers
    double tolerance;                  // f32 values read to 7 significant digits
  };
  const Case cases[] = {
      {"energy-meter", "voltage_l1", [](Registers r) -> double { return as_f32(r[0], r[1]); }, 1e-4},
      {"energy-meter", "running_hours", [](Registers r) -> double { return r[0] * 65536.0 + r[1]; }, 0},
      {"temperature-controller", "low_alarm_limit",
       [](Registers r) -> double { return (r[0] >= 32768 ? r[0] - 65536 : r[0]) / 10.0; }, 1e-9},
      {"flow-meter", "flow_rate", [](Registers r) -> double { return as_f32(r[1], r[0]); }, 1e-4},
      {"flow-meter", "total_volume",
       [](Registers r) -> double { return std::bit_cast<double>(as_u64(r[3], r[2], r[1], r[0])); }, 1e-9},
      {"flow-meter", "pulse_count", [](Registers r) -> double { return r[1] * 65536.0 + r[0]; }, 0},
      {"power-meter", "reactive_power", [](Registers r) -> double { return as_f32(r[0], r[1]); }, 1e-4},
      {"breaker", "active_energy",
       [](Registers r) -> double {
         return static_cast<double>(static_cast<std::int64_t>(as_u64(r[0], r[1], r[2], r[3])));
       },
       0},
      {"panel-monitor", "voltage_a", [](Registers r) -> double { return (r[0] * 65536.0 + r[1]) / 100; }, 1e-9},
      {"panel-monitor", "current_4", [](Registers r) -> double { return (r[0] * 65536.0 + r[1]) / 1000; }, 1e-9},
  };
  ManualClock clock;
  const auto bus = demo_bus({}, clock.source());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.map) + " " + std::string(c.point));
    const DemoDevice& device = demo(c.map);
    const Point& point = point_of(device.map, c.point);
    auto& instrument = *bus->device_for(static_cast<int>(device.slave));
    const auto raw = read_raw(instrument, point.table, point.address, point.width());
    ASSERT_EQ(raw.size(), static_cast<std::size_t>(point.width()));
    const double expected = c.by_hand(raw);
    const double value = point_value(point, raw, point.address)["value"].get<double>();
    // A value is given to its point's decimals, as a recorded column holds it.
    const double shown = point.decimals ? 0.5 * std::pow(10.0, -static_cast<double>(*point.decimals)) : 0.0;
    EXPECT_NEAR(value, expected, shown + c.tolerance);
  }
}

}  // namespace
}  // namespace tolvane::maps
