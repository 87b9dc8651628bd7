/*
 * Builds six fixed device maps, each a named list of points that stand for one instrument's
 * register list, and hands them out once through demo_devices. Each point starts as a Row from one
 * of four helpers that fix its table, takes the rest through chained setters, and turns into a
 * Point when pushed into the map's points. The panel monitor derives its totals from the same
 * branch functions that seed its 84 circuits, so mains and branch readings start consistent.
 * make_demo_devices pairs every map with two numbers, and demo_devices builds that list on its
 * first call only.
 */
#include "maps/demo_maps.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

namespace tolvane::maps {

namespace {

// A point made field by field: its place and format at once, the rest by name, so that each
// statement below reads like a row of the instrument's register list.
class Row {
 public:
  // Only name, table, address and format are set here; every other field keeps Point's own default
  // until a setter below replaces it.
  Row(std::string name, Table table, std::int64_t address, std::string format) {
    point_.name = std::move(name);
    point_.table = table;
    point_.address = address;
    point_.format = std::move(format);
  }

  // Stored as given, with no check here; the flow meter passes "CDAB" for each of its values that
  // spans several registers and leaves its single-register points without one.
  Row& order(std::string order) {
    point_.order = std::move(order);
    return *this;
  }
  // Sets scale and decimals together; every call in this file pairs them as 0.1 with 1, 0.01 with
  // 2 or 0.001 with 3, so the shown places match the scale's step.
  Row& scale(double scale, std::int64_t decimals) {
    point_.scale = scale;
    point_.decimals = decimals;
    return *this;
  }
  // For values that have no scale, such as the f32 readings, where only the number of shown places
  // is given.
  Row& decimals(std::int64_t decimals) {
    point_.decimals = decimals;
    return *this;
  }
  Row& unit(std::string unit) {
    point_.unit = std::move(unit);
    return *this;
  }
  Row& about(std::string description) {
    point_.description = std::move(description);
    return *this;
  }
  // The only setter that sets writable; rows without it, such as slave_address, keep Point's
  // default.
  Row& read_write() {
    point_.writable = true;
    return *this;
  }
  // Only stored; initial() does not compare its value against these bounds.
  Row& limits(double low, double high) {
    point_.low = low;
    point_.high = high;
    return *this;
  }
  // Names whole values: the controller's mode gives 0 "off", 1 "auto" and 2 "manual", which
  // matches its limits 0 to 2.
  Row& values(std::vector<NamedValue> names) {
    point_.value_names = std::move(names);
    return *this;
  }
  // Names bit positions within one word rather than whole values; a status of 3 has bits 0 and 1
  // set.
  Row& bits(std::vector<NamedValue> names) {
    point_.bit_names = std::move(names);
    return *this;
  }
  // Given to the point's decimals when it has them, so that a worked-out reading starts (and
  // exports) as the instrument shows it: 5.7, not 5.700000000000001.
  Row& initial(double value) {
    // Rounds only when decimals came first in the chain, as in every row below. For example, 0.93
    // with 3 decimals gives factor 1000, nearbyint(930.0…) is 930, and the result is 0.93 again,
    // free of binary noise. Rows without decimals, such as the ascii tag words, pass through
    // unchanged.
    if (point_.decimals) {
      const double factor = std::pow(10.0, static_cast<double>(*point_.decimals));
      value = std::nearbyint(value * factor) / factor;
    }
    point_.initial = value;
    return *this;
  }

  // Copies point_ out, which lets push_back take a Row straight into a vector of Point.
  operator Point() const { return point_; }

 private:
  Point point_;
};

Row holding(std::string name, std::int64_t address, std::string format) {
  return Row(std::move(name), Table::holding, address, std::move(format));
}
Row input(std::string name, std::int64_t address, std::string format) {
  return Row(std::move(name), Table::inputs, address, std::move(format));
}
// Coils and discrete inputs always carry the "bool" format, so their helpers take no format
// argument.
Row coil(std::string name, std::int64_t address) { return Row(std::move(name), Table::coils, address, "bool"); }
Row discrete(std::string name, std::int64_t address) { return Row(std::move(name), Table::discrete, address, "bool"); }

// The power meter's and the breaker's lists count registers from 1: register r is address r - 1.
constexpr std::int64_t counted_from_one(std::int64_t register_number) { return register_number - 1; }

// Every initial value below is a reading the instrument gives: as on its first request for the
// meters (the phases a little apart, as their waveforms start them), and as it settles for the
// temperature controller, whose first reading is a cold start.

DeviceMap energy_meter() {
  // Each f32 sits two addresses after the one before, since a 32-bit value spans two 16-bit
  // registers. The input table has registers 24 to 39 unused between energy_import and
  // energy_import_wh.
  DeviceMap map{"energy-meter", {}};
  auto& p = map.points;
  p.push_back(input("voltage_l1", 0, "f32").unit("V").decimals(1).about("Phase voltage L1").initial(230.4));
  p.push_back(input("voltage_l2", 2, "f32").unit("V").decimals(1).about("Phase voltage L2").initial(232.0));
  p.push_back(input("voltage_l3", 4, "f32").unit("V").decimals(1).about("Phase voltage L3").initial(228.8));
  p.push_back(input("current_l1", 6, "f32").unit("A").decimals(2).about("Phase current L1").initial(13.68));
  p.push_back(input("current_l2", 8, "f32").unit("A").decimals(2).about("Phase current L2").initial(16.29));
  p.push_back(input("current_l3", 10, "f32").unit("A").decimals(2).about("Phase current L3").initial(10.38));
  p.push_back(input("active_power", 12, "f32").unit("kW").decimals(2).about("Active power, total").initial(8.65));
  p.push_back(input("reactive_power", 14, "f32").unit("kvar").decimals(2).about("Reactive power, total").initial(3.42));
  p.push_back(input("apparent_power", 16, "f32").unit("kVA").decimals(2).about("Apparent power, total").initial(9.31));
  p.push_back(input("power_factor", 18, "f32").decimals(3).about("Power factor").limits(-1, 1).initial(0.93));
  p.push_back(input("frequency", 20, "f32").unit("Hz").decimals(2).about("Line frequency").initial(50.0));
  p.push_back(input("energy_import", 22, "f32").unit("kWh").decimals(3)
                  .about("Active energy imported").initial(1284.517));
  // The same reading as energy_import in whole units: 1284.517 kWh times 1000 is 1284517 Wh.
  p.push_back(input("energy_import_wh", 40, "u32").unit("Wh")
                  .about("Active energy imported, whole watt-hours").initial(1284517));
  p.push_back(input("running_hours", 42, "u32").unit("h").about("Running hours").initial(18214));

  p.push_back(holding("ct_primary", 0, "u16").unit("A").read_write().limits(0, 9999)
                  .about("CT primary current (0: no transformer)").initial(100));
  p.push_back(holding("ct_secondary", 1, "u16").unit("A").read_write().limits(1, 5)
                  .about("CT secondary current").initial(5));
  p.push_back(holding("pt_ratio", 2, "u16").read_write().limits(1, 1000)
                  .about("Voltage transformer ratio (1: direct connection)").initial(1));
  p.push_back(holding("demand_period", 3, "u16").unit("min").read_write().limits(1, 60)
                  .about("Demand period").initial(15));
  // Has limits but no read_write(), so a client can read its own address but does not get writable
  // set from this row.
  p.push_back(holding("slave_address", 10, "u16").limits(1, 247).about("The meter's own slave address").initial(1));
  p.push_back(holding("baud_code", 11, "u16").about("Baud rate code of the meter's port").initial(3));
  return map;
}

DeviceMap temperature_controller() {
  DeviceMap map{"temperature-controller", {}};
  auto& p = map.points;
  // Values are given in degrees already, and scale(0.1, 1) rounds them to one place, so 62.9 stays
  // 62.9.
  p.push_back(holding("process_value", 0, "s16").scale(0.1, 1).unit("°C").about("Process value").initial(62.9));
  p.push_back(holding("setpoint", 1, "s16").scale(0.1, 1).unit("°C").read_write().limits(0, 150)
                  .about("Setpoint").initial(65.0));
  p.push_back(holding("output", 2, "u16").scale(0.1, 1).unit("%").limits(0, 100).about("Heater output").initial(25.2));
  p.push_back(holding("mode", 3, "u16").read_write().limits(0, 2).values({{0, "off"}, {1, "auto"}, {2, "manual"}})
                  .about("Control mode (off also switches Run off)").initial(1));
  p.push_back(holding("manual_output", 4, "u16").scale(0.1, 1).unit("%").read_write().limits(0, 100)
                  .about("Output in manual mode").initial(0));
  p.push_back(holding("high_alarm_limit", 5, "s16").scale(0.1, 1).unit("°C").read_write()
                  .about("High alarm: on above this process value").initial(90.0));
  p.push_back(holding("low_alarm_limit", 6, "s16").scale(0.1, 1).unit("°C").read_write()
                  .about("Low alarm: on below this process value").initial(-5.0));
  // Initial 3 sets bits 0 and 1, "running" and "heating", which agrees with heater_on being 1 and
  // both alarm inputs being 0 below.
  p.push_back(holding("status", 7, "bin").bits({{0, "running"}, {1, "heating"}, {2, "high alarm"}, {3, "low alarm"}})
                  .about("Status bits").initial(3));
  p.push_back(holding("uptime", 8, "u16").unit("s").about("Seconds since power-up, wrapping at 65536").initial(3600));
  // "TC-DEMO-01" over eight registers, two characters each, high byte first, NUL-filled. The
  // ascii format reads one register, so the tag is eight points.
  const std::array<double, 8> tag{0x5443, 0x2D44, 0x454D, 0x4F2D, 0x3031, 0, 0, 0};
  // n runs from 0 to 7, giving tag_1 at address 20 with characters 1 and 2 up to tag_8 at address
  // 27 with characters 15 and 16; the names number from 1 while the addresses offset from 20.
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i);
    p.push_back(holding("tag_" + std::to_string(n + 1), 20 + n, "ascii").read_write()
                    .about("Tag name, characters " + std::to_string(2 * n + 1) + " and " + std::to_string(2 * n + 2))
                    .initial(tag[i]));
  }

  p.push_back(coil("run", 0).read_write().about("Run (cannot be switched on while the mode is off)").initial(1));
  p.push_back(coil("alarm_relay", 1).about("Alarm relay: on while the high or low alarm is active").initial(0));
  // n from 1 to 6 places the spares at coils 2 to 7, so with run and alarm_relay the coils fill
  // addresses 0 to 7 with no gap.
  for (std::int64_t n = 1; n <= 6; ++n) {
    p.push_back(coil("spare_output_" + std::to_string(n), 1 + n).read_write()
                    .about("Spare output " + std::to_string(n) + " (stored only)").initial(0));
  }

  // Discrete inputs 0 to 4 are contiguous; door_closed, heater_on and sensor_ok start on.
  p.push_back(discrete("door_closed", 0).about("Door closed").initial(1));
  p.push_back(discrete("heater_on", 1).about("Heater on").initial(1));
  p.push_back(discrete("high_alarm", 2).about("High alarm active").initial(0));
  p.push_back(discrete("low_alarm", 3).about("Low alarm active").initial(0));
  p.push_back(discrete("sensor_ok", 4).about("Sensor OK").initial(1));
  return map;
}

DeviceMap flow_meter() {
  DeviceMap map{"flow-meter", {}};
  auto& p = map.points;
  p.push_back(holding("flow_rate", 0, "f32").order("CDAB").unit("m³/h").decimals(2).about("Flow rate").initial(36.5));
  // An f64 spans four registers, 2 to 5, which is why pulse_count follows at address 6.
  p.push_back(holding("total_volume", 2, "f64").order("CDAB").unit("m³").decimals(3)
                  .about("Total volume").initial(48213.625));
  // Consistent with total_volume at 100 pulses per m³: 48213.625 times 100 is 4821362.5, given
  // here as whole pulses.
  p.push_back(holding("pulse_count", 6, "u32").order("CDAB").about("Pulse count, 100 per m³").initial(4821362));
  p.push_back(holding("status", 8, "u16").values({{0, "OK"}, {1, "empty pipe"}, {2, "reverse flow"}})
                  .about("Status").initial(0));
  p.push_back(holding("pipe_size", 9, "u16").unit("mm").read_write().limits(10, 2000).about("Pipe size").initial(80));
  return map;
}

DeviceMap power_meter() {
  DeviceMap map{"power-meter", {}};
  auto& p = map.points;
  // Turns the list's register numbers into addresses and fixes the format, so each row below gives
  // only what differs; register 3000 becomes address 2999.
  const auto f32 = [](std::string name, std::int64_t register_number) {
    return holding(std::move(name), counted_from_one(register_number), "f32");
  };
  // Register 2700, address 2699, lies far below the rest; with this device's gap of 0 every break
  // in the addresses, such as 3006 to 3009 before current_avg, starts a new block.
  p.push_back(f32("active_energy_delivered", 2700).unit("kWh").decimals(1)
                  .about("Active energy delivered").initial(58231.4));
  p.push_back(f32("current_l1", 3000).unit("A").decimals(2).about("Current I1").initial(87.50));
  p.push_back(f32("current_l2", 3002).unit("A").decimals(2).about("Current I2").initial(92.18));
  p.push_back(f32("current_l3", 3004).unit("A").decimals(2).about("Current I3").initial(77.81));
  p.push_back(f32("current_avg", 3010).unit("A").decimals(2).about("Current, average of I1, I2 and I3").initial(85.83));
  p.push_back(f32("voltage_l1_l2", 3020).unit("V").decimals(1).about("Line-to-line voltage V12").initial(401.6));
  p.push_back(f32("voltage_l2_l3", 3022).unit("V").decimals(1).about("Line-to-line voltage V23").initial(400.4));
  p.push_back(f32("voltage_l3_l1", 3024).unit("V").decimals(1).about("Line-to-line voltage V31").initial(399.3));
  p.push_back(f32("voltage_ll_avg", 3026).unit("V").decimals(1).about("Line-to-line voltage, average").initial(400.4));
  p.push_back(f32("voltage_l1", 3028).unit("V").decimals(1).about("Line-to-neutral voltage V1N").initial(231.2));
  p.push_back(f32("voltage_l2", 3030).unit("V").decimals(1).about("Line-to-neutral voltage V2N").initial(232.5));
  p.push_back(f32("voltage_l3", 3032).unit("V").decimals(1).about("Line-to-neutral voltage V3N").initial(229.9));
  p.push_back(f32("active_power_l1", 3054).unit("kW").decimals(2).about("Active power, phase 1").initial(19.22));
  p.push_back(f32("active_power_l2", 3056).unit("kW").decimals(2).about("Active power, phase 2").initial(20.36));
  p.push_back(f32("active_power_l3", 3058).unit("kW").decimals(2).about("Active power, phase 3").initial(16.99));
  p.push_back(f32("active_power", 3060).unit("kW").decimals(2).about("Active power, total").initial(56.57));
  p.push_back(f32("reactive_power", 3068).unit("kvar").decimals(2)
                  .about("Reactive power, total (negative: capacitive load)").initial(-18.59));
  p.push_back(f32("apparent_power", 3076).unit("kVA").decimals(2).about("Apparent power, total").initial(59.55));
  // By the description, a value above 1 stands for a leading load: 2 minus 1.05 gives a power
  // factor of 0.95, which agrees with the negative reactive power above. The row sets no limits,
  // so nothing here bounds it to 1.
  p.push_back(f32("power_factor", 3084).decimals(3)
                  .about("Power factor, total, in the four-quadrant form: 2 - PF for a leading load")
                  .initial(1.05));
  p.push_back(f32("frequency", 3110).unit("Hz").decimals(2).about("Frequency").initial(50.0));
  return map;
}

DeviceMap breaker() {
  DeviceMap map{"breaker", {}};
  auto& p = map.points;
  // Like the power meter's helper but also taking the format, since the breaker's list mixes bin,
  // u16, f32 and s64.
  const auto at = [](std::string name, std::int64_t register_number, std::string format) {
    return holding(std::move(name), counted_from_one(register_number), std::move(format));
  };
  p.push_back(at("status_valid", 32000, "bin")
                  .about("Which bits of the status word are valid: bits 0 to 2").initial(7));
  p.push_back(at("status", 32001, "bin").bits({{0, "closed"}, {1, "tripped"}, {2, "tripped on a fault"}})
                  .about("Breaker status").initial(1));
  const std::array<double, 4> reserved{0, 32768, 0, 32768};
  // Registers 32002 to 32005 take the four values in order and are named after their register
  // numbers, e.g. reserved_32002; 32006 follows as its own row.
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    const auto r = 32002 + static_cast<std::int64_t>(i);
    p.push_back(at("reserved_" + std::to_string(r), r, "u16").about("Reserved, fixed value").initial(reserved[i]));
  }
  p.push_back(at("reserved_32006", 32006, "u16").about("Reserved, fixed value").initial(16511));
  p.push_back(at("trip_cause", 32007, "bin").about("Cause of the last trip").initial(0));

  p.push_back(at("current_l1", 32028, "f32").unit("A").decimals(1).about("Current I1").initial(145.0));
  p.push_back(at("current_l2", 32030, "f32").unit("A").decimals(1).about("Current I2").initial(154.1));
  p.push_back(at("current_l3", 32032, "f32").unit("A").decimals(1).about("Current I3").initial(129.7));
  p.push_back(at("current_n", 32034, "f32").unit("A").decimals(1).about("Neutral current IN").initial(6.5));
  // Per its description the largest of the four currents: 154.1 is I2.
  p.push_back(at("current_max", 32036, "f32").unit("A").decimals(1)
                  .about("Largest of I1, I2, I3 and IN").initial(154.1));
  p.push_back(at("reserved_32038", 32038, "f32").about("Reserved, reads 0").initial(0));
  p.push_back(at("reserved_32040", 32040, "f32").about("Reserved, reads 0").initial(0));

  p.push_back(at("voltage_l1_l2", 32056, "f32").unit("V").decimals(1).about("Line-to-line voltage V12").initial(399.4));
  p.push_back(at("voltage_l2_l3", 32058, "f32").unit("V").decimals(1).about("Line-to-line voltage V23").initial(398.5));
  p.push_back(at("voltage_l3_l1", 32060, "f32").unit("V").decimals(1).about("Line-to-line voltage V31").initial(397.6));
  p.push_back(at("voltage_l1", 32062, "f32").unit("V").decimals(1).about("Line-to-neutral voltage V1N").initial(230.1));
  p.push_back(at("voltage_l2", 32064, "f32").unit("V").decimals(1).about("Line-to-neutral voltage V2N").initial(231.1));
  p.push_back(at("voltage_l3", 32066, "f32").unit("V").decimals(1).about("Line-to-neutral voltage V3N").initial(229.1));
  p.push_back(at("frequency", 32068, "f32").unit("Hz").decimals(2).about("Frequency").initial(50.0));
  p.push_back(at("reserved_32070", 32070, "f32").decimals(2).about("Reserved, fixed at 50.08").initial(50.08));
  p.push_back(at("active_power_l1", 32072, "f32").unit("W").decimals(0).about("Active power P1").initial(30358));
  p.push_back(at("active_power_l2", 32074, "f32").unit("W").decimals(0).about("Active power P2").initial(33018));
  p.push_back(at("active_power_l3", 32076, "f32").unit("W").decimals(0).about("Active power P3").initial(27580));
  // The sum of the three phases: 30358 plus 33018 plus 27580 gives 90956.
  p.push_back(at("active_power", 32078, "f32").unit("W").decimals(0).about("Active power P, total").initial(90956));
  p.push_back(at("reactive_power_l1", 32080, "f32").unit("var").decimals(0).about("Reactive power Q1").initial(13831));
  p.push_back(at("reactive_power_l2", 32082, "f32").unit("var").decimals(0).about("Reactive power Q2").initial(13376));
  p.push_back(at("reactive_power_l3", 32084, "f32").unit("var").decimals(0).about("Reactive power Q3").initial(11057));
  p.push_back(at("reactive_power", 32086, "f32").unit("var").decimals(0)
                  .about("Reactive power Q, total").initial(38265));
  p.push_back(at("apparent_power_l1", 32088, "f32").unit("VA").decimals(0).about("Apparent power S1").initial(33360));
  p.push_back(at("apparent_power_l2", 32090, "f32").unit("VA").decimals(0).about("Apparent power S2").initial(35624));
  p.push_back(at("apparent_power_l3", 32092, "f32").unit("VA").decimals(0).about("Apparent power S3").initial(29714));
  p.push_back(at("apparent_power", 32094, "f32").unit("VA").decimals(0)
                  .about("Apparent power S, total").initial(98699));
  // An s64 spans four registers, 32096 to 32099, so reactive_energy starts at 32100.
  p.push_back(at("active_energy", 32096, "s64").unit("Wh").about("Active energy").initial(912455000));
  p.push_back(at("reactive_energy", 32100, "s64").unit("varh").about("Reactive energy").initial(301877000));

  // The breaker's power factors carry limits of -1 to 1, unlike the power meter's four-quadrant
  // value.
  p.push_back(at("power_factor_l1", 32206, "f32").decimals(3).limits(-1, 1).about("Power factor PF1").initial(0.91));
  p.push_back(at("power_factor_l2", 32208, "f32").decimals(3).limits(-1, 1).about("Power factor PF2").initial(0.927));
  p.push_back(at("power_factor_l3", 32210, "f32").decimals(3).limits(-1, 1).about("Power factor PF3").initial(0.928));
  p.push_back(at("power_factor", 32212, "f32").decimals(3).limits(-1, 1)
                  .about("Power factor PF, total").initial(0.922));
  return map;
}

// The panel's branch circuits as a simulator starts them: like the instrument's, the first half
// carry loads between 0.4 and 14 A and have used between 50 and 4000 kWh, here spread by a
// fixed pattern rather than drawn; the rest are empty.
constexpr int PANEL_CIRCUITS = 84;
// The first 42 of the 84 circuits carry load; branch_amps and branch_kwh give 0 for circuits 43 to
// 84.
constexpr int PANEL_LOADED = 42;
constexpr double PANEL_PF = 0.94;
// Phase voltages indexed 0 to 2 for phases a, b and c; circuits cycle through them by (circuit -
// 1) % 3.
constexpr std::array<double, 3> PANEL_VOLTS{230.40, 231.35, 229.44};

double branch_amps(int circuit) {
  if (circuit > PANEL_LOADED) return 0.0;
  // A fixed pattern kept within 0.4 to just under 14.0 A, rounded to two places. Circuit 1:
  // fmod(5.3, 13.6) is 5.3, plus 0.4 gives 5.7. Circuit 3: 15.9 wraps to 2.3, giving 2.7.
  return std::nearbyint((0.4 + std::fmod(circuit * 5.3, 13.6)) * 100) / 100;
}
double branch_kw(int circuit) {
  // Circuit 1 uses 230.40 V: 230.40 × 5.7 × 0.94 / 1000 is 1.2344832 kW, which initial() rounds to
  // 1.234 with 3 decimals. Unloaded circuits give 0.
  const double volts = PANEL_VOLTS[static_cast<std::size_t>((circuit - 1) % 3)];
  return volts * branch_amps(circuit) * PANEL_PF / 1000;
}
double branch_kwh(int circuit) {
  if (circuit > PANEL_LOADED) return 0.0;
  // Stays within 50 to under 4000 kWh. Circuit 1 gives 50 + 613.7 = 663.7; circuit 7 gives 4295.9,
  // which wraps to 345.9, so 395.9.
  return 50 + std::fmod(circuit * 613.7, 3950.0);
}

// Registers numbered from 0, every value a whole number of two registers scaled as the
// panel's list gives it.
Row panel_u32(std::string name, std::int64_t address, double scale, std::int64_t decimals) {
  return holding(std::move(name), address, "u32").scale(scale, decimals);
}

// Each circuit adds three points in three separate address ranges, so the push order does not
// follow the addresses; plan_blocks sorts by table and address before grouping.
void add_branch_circuits(std::vector<Point>& p) {
  for (int c = 1; c <= PANEL_CIRCUITS; ++c) {
    char number[4];
    // Four bytes hold two digits and the terminating NUL; circuits 1 to 84 always print two
    // digits, so circuit 5 gives "branch_05".
    std::snprintf(number, sizeof number, "%02d", c);
    const std::string name = std::string("branch_") + number;
    const std::string circuit = "Branch circuit " + std::to_string(c);
    // offset runs from 0 to 166, so currents take 650 to 817, powers 958 to 1125 and energies 2520
    // to 2687, each value two registers.
    const std::int64_t offset = 2 * (c - 1);
    p.push_back(panel_u32(name + "_current", 650 + offset, 0.001, 3).unit("A")
                    .about(circuit + ", current").initial(branch_amps(c)));
    p.push_back(panel_u32(name + "_power", 958 + offset, 0.001, 3).unit("kW")
                    .about(circuit + ", active power").initial(branch_kw(c)));
    p.push_back(panel_u32(name + "_energy", 2520 + offset, 0.1, 1).unit("kWh")
                    .about(circuit + ", active energy").initial(branch_kwh(c)));
  }
}

DeviceMap panel_monitor() {
  DeviceMap map{"panel-monitor", {}};
  auto& p = map.points;
  // Status words at 0, 1, 3, 4 and 20 leave registers 2 and 5 to 19 off the list.
  p.push_back(holding("digital_inputs", 0, "bin").bits({{0, "input 1"}}).about("Digital inputs").initial(1));
  p.push_back(holding("digital_outputs", 1, "bin").about("Digital outputs").initial(0));
  p.push_back(holding("self_check_1", 3, "bin").about("Self-check bits, first word").initial(0));
  p.push_back(holding("self_check_2", 4, "bin").about("Self-check bits, second word").initial(0));
  p.push_back(holding("alarms", 20, "bin").bits({{0, "any alarm"}}).about("Alarms").initial(0));

  // (230.40 + 231.35 + 229.44) / 3 is 230.3966…, which decimals 2 rounds to 230.40 through
  // initial().
  const double vln_avg = (PANEL_VOLTS[0] + PANEL_VOLTS[1] + PANEL_VOLTS[2]) / 3;
  p.push_back(panel_u32("voltage_a", 500, 0.01, 2).unit("V").about("Mains voltage Va").initial(PANEL_VOLTS[0]));
  p.push_back(panel_u32("voltage_b", 502, 0.01, 2).unit("V").about("Mains voltage Vb").initial(PANEL_VOLTS[1]));
  p.push_back(panel_u32("voltage_c", 504, 0.01, 2).unit("V").about("Mains voltage Vc").initial(PANEL_VOLTS[2]));
  p.push_back(panel_u32("voltage_ln_avg", 506, 0.01, 2).unit("V")
                  .about("Mains voltage, average of Va, Vb and Vc").initial(vln_avg));
  p.push_back(panel_u32("voltage_ab", 508, 0.01, 2).unit("V").about("Mains voltage Vab").initial(399.89));
  p.push_back(panel_u32("voltage_bc", 510, 0.01, 2).unit("V").about("Mains voltage Vbc").initial(399.06));
  p.push_back(panel_u32("voltage_ca", 512, 0.01, 2).unit("V").about("Mains voltage Vca").initial(398.23));
  p.push_back(panel_u32("voltage_ll_avg", 514, 0.01, 2).unit("V")
                  .about("Mains voltage, average of Vab, Vbc and Vca").initial(399.06));
  p.push_back(panel_u32("frequency", 532, 0.01, 2).unit("Hz").about("Frequency").initial(50.0));

  std::array<double, 3> amps{};
  // Adds each circuit's current to its phase by the same (c - 1) % 3 as branch_kw; circuits 43 to
  // 84 add 0.
  for (int c = 1; c <= PANEL_CIRCUITS; ++c) amps[static_cast<std::size_t>((c - 1) % 3)] += branch_amps(c);
  std::array<double, 3> kw{}, kva{}, kvar{};
  for (std::size_t i = 0; i < 3; ++i) {
    kva[i] = PANEL_VOLTS[i] * amps[i] / 1000;
    kw[i] = kva[i] * PANEL_PF;
    // With a fixed power factor this equals kva × sqrt(1 - 0.94²), about 0.341 × kva.
    kvar[i] = std::sqrt(kva[i] * kva[i] - kw[i] * kw[i]);
  }
  const auto sum = [](const std::array<double, 3>& v) { return v[0] + v[1] + v[2]; };
  p.push_back(panel_u32("current_a", 534, 0.001, 3).unit("A").about("Mains current Ia").initial(amps[0]));
  p.push_back(panel_u32("current_b", 536, 0.001, 3).unit("A").about("Mains current Ib").initial(amps[1]));
  p.push_back(panel_u32("current_c", 538, 0.001, 3).unit("A").about("Mains current Ic").initial(amps[2]));
  // A fixed value, not derived from the circuits; address 542 is skipped before current_avg at
  // 544.
  p.push_back(panel_u32("current_4", 540, 0.001, 3).unit("A").about("Mains current I4").initial(0.6));
  p.push_back(panel_u32("current_avg", 544, 0.001, 3).unit("A")
                  .about("Mains current, average of Ia, Ib and Ic").initial(sum(amps) / 3));
  const char* phases[] = {"a", "b", "c"};
  // Writes phases a, b and c at address, +2 and +4, and the total at +6: active power at 552 to
  // 558, reactive at 560 to 566, apparent at 568 to 574.
  const auto per_phase = [&](const std::string& name, std::int64_t address, const std::string& unit,
                             const std::string& what, const std::array<double, 3>& values) {
    for (std::size_t i = 0; i < 3; ++i) {
      p.push_back(panel_u32(name + "_" + phases[i], address + 2 * static_cast<std::int64_t>(i), 0.001, 3).unit(unit)
                      .about(what + ", phase " + phases[i]).initial(values[i]));
    }
    p.push_back(panel_u32(name, address + 6, 0.001, 3).unit(unit).about(what + ", total").initial(sum(values)));
  };
  per_phase("active_power", 552, "kW", "Active power", kw);
  per_phase("reactive_power", 560, "kvar", "Reactive power", kvar);
  per_phase("apparent_power", 568, "kVA", "Apparent power", kva);
  for (std::size_t i = 0; i < 3; ++i) {
    // Power factors at 576, 578 and 580, continuing the pattern, with the total at 582.
    p.push_back(panel_u32(std::string("power_factor_") + phases[i], 576 + 2 * static_cast<std::int64_t>(i), 0.001, 3)
                    .limits(0, 1).about(std::string("Power factor, phase ") + phases[i]).initial(PANEL_PF));
  }
  p.push_back(panel_u32("power_factor", 582, 0.001, 3).limits(0, 1).about("Power factor, total").initial(PANEL_PF));

  add_branch_circuits(p);

  // The other mains energies are fixed fractions of it: 348120 × 0.36 gives 125323.2 kvarh and
  // 348120 × 1.06 gives 369007.2 kVAh.
  constexpr double MAINS_KWH = 348120.0;
  p.push_back(panel_u32("active_energy", 2500, 0.1, 1).unit("kWh").about("Mains active energy").initial(MAINS_KWH));
  p.push_back(holding("reserved_2502", 2502, "u32").about("Reserved, reads 0").initial(0));
  p.push_back(panel_u32("reactive_energy", 2504, 0.1, 1).unit("kvarh")
                  .about("Mains reactive energy").initial(MAINS_KWH * 0.36));
  p.push_back(holding("reserved_2506", 2506, "u32").about("Reserved, reads 0").initial(0));
  p.push_back(panel_u32("apparent_energy", 2508, 0.1, 1).unit("kVAh")
                  .about("Mains apparent energy").initial(MAINS_KWH * 1.06));
  return map;
}

// Each entry gives a map, a number from 1 to 6, and 8 or 0; 8 equals MAX_GAP and 0 makes every
// break in a map's addresses end a block.
std::vector<DemoDevice> make_demo_devices() {
  // The plain instruments answer any read inside their tables; the mapped ones refuse a read
  // that touches a register off their lists, so their blocks may not bridge gaps.
  return {
      {energy_meter(), 1, 8},  {temperature_controller(), 2, 8}, {flow_meter(), 3, 8},
      {power_meter(), 4, 0},   {breaker(), 5, 0},                {panel_monitor(), 6, 0},
  };
}

}  // namespace

const std::vector<DemoDevice>& demo_devices() {
  // Built once on the first call; a function-local static is initialised only once, even under
  // concurrent first calls. The vector is allocated with new and never deleted, so the returned
  // reference stays valid through the program's exit.
  static const auto* devices = new std::vector<DemoDevice>(make_demo_devices());
  return *devices;
}

}  // namespace tolvane::maps
