#include "device/instruments.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

DeviceOptions options(std::size_t coils, std::size_t discrete, std::size_t holding, std::size_t inputs,
                      std::set<int> read_only, std::string product, std::string revision, MonotonicClock clock) {
  DeviceOptions o;
  o.coils = coils;
  o.discrete = discrete;
  o.holding = holding;
  o.inputs = inputs;
  o.read_only = std::move(read_only);
  o.product = std::move(product);
  o.revision = std::move(revision);
  o.clock = std::move(clock);
  return o;
}

void put(std::vector<std::uint16_t>& table, int address, const Words& words) {
  std::copy(words.begin(), words.end(), table.begin() + address);
}

}  // namespace

std::array<double, 3> line_to_line(const std::array<double, 3>& vln) {
  std::array<double, 3> vll{};
  for (int i = 0; i < 3; ++i) vll[static_cast<std::size_t>(i)] = std::sqrt(3.0) * (vln[static_cast<std::size_t>(i)] + vln[static_cast<std::size_t>((i + 1) % 3)]) / 2;
  return vll;
}

EnergyMeter::EnergyMeter(int unit_, MonotonicClock clock)
    : Device(unit_, "Energy meter", options(0, 0, 20, 60, {10, 11}, "EM-3P demo", "2.4", clock)), elapsed_(clock_()) {
  holding[0] = 100;  // CT primary
  holding[1] = 5;    // CT secondary
  holding[2] = 1;    // PT ratio
  holding[3] = 15;   // demand period, minutes
  holding[10] = static_cast<std::uint16_t>(unit_);
  holding[11] = 3;  // baud code
}

void EnergyMeter::put_inputs(int address, const Words& words) { put(inputs, address, words); }

void EnergyMeter::update(double now) {
  const double dt = elapsed_.step(now);
  const double t = elapsed_.since_start(now);
  std::array<double, 3> volts{};
  const double voltage_offsets[] = {0, 2.1, 4.2};
  for (std::size_t i = 0; i < 3; ++i) volts[i] = 230.4 + 1.8 * std::sin(t / 7 + voltage_offsets[i]) + uniform(-0.3, 0.3);
  // Only the CT primary changes the readings; 0 would mean no transformer at all.
  const double ct_scale = holding[0] == 0 ? 1.0 : holding[0] / 100.0;
  std::array<double, 3> amps{};
  const double current_offsets[] = {0.3, 1.9, 3.7};
  for (std::size_t i = 0; i < 3; ++i) {
    amps[i] = ct_scale * (12.5 + 4 * std::sin(t / 23 + current_offsets[i]) + uniform(-0.2, 0.2));
  }
  const double pf = 0.93 + 0.03 * std::sin(t / 31);
  double s = 0;
  for (std::size_t i = 0; i < 3; ++i) s += volts[i] * amps[i];
  s /= 1000;
  const double p = s * pf;
  const double q = std::sqrt(std::max(s * s - p * p, 0.0));
  energy_wh_ += p * 1000 * dt / 3600;

  for (std::size_t i = 0; i < 3; ++i) put_inputs(static_cast<int>(2 * i), f32(volts[i]));
  for (std::size_t i = 0; i < 3; ++i) put_inputs(static_cast<int>(6 + 2 * i), f32(amps[i]));
  put_inputs(12, f32(p));
  put_inputs(14, f32(q));
  put_inputs(16, f32(s));
  put_inputs(18, f32(pf));
  put_inputs(20, f32(50.0 + 0.04 * std::sin(t / 5) + uniform(-0.01, 0.01)));
  put_inputs(22, f32(energy_wh_ / 1000));
  put_inputs(40, u32(energy_wh_));
  put_inputs(42, u32(hours_start_ + std::floor(t / 3600)));
}

TemperatureController::TemperatureController(int unit_, MonotonicClock clock)
    : Device(unit_, "Temperature controller", options(16, 16, 50, 0, {0, 2, 7, 8}, "TC-48 demo", "1.7", clock)),
      elapsed_(clock_()) {
  holding[1] = 650;  // setpoint 65.0
  holding[3] = 1;    // auto
  holding[4] = 0;    // manual output
  holding[5] = 900;  // high alarm 90.0
  holding[6] = s16(-50);
  put(holding, 20, text_regs("TC-DEMO-01", 8));
  coils[0] = 1;  // Run
}

void TemperatureController::after_write() {
  if (holding[3] == 0 && coils[0] == 1) coils[0] = 0;  // mode off stops the controller
  holding[3] = std::min<std::uint16_t>(holding[3], 2);  // anything above manual is manual
}

double TemperatureController::output_at(bool running, int mode, double setpoint) const {
  if (!running) return 0.0;
  if (mode == 2) return std::min<int>(holding[4], 1000) / 10.0;
  return std::clamp((setpoint - pv_) * 12, 0.0, 100.0);
}

void TemperatureController::update(double now) {
  // A long silence moves the process value at most as far as five seconds would.
  const double dt = std::min(elapsed_.step(now), 5.0);
  const double t = elapsed_.since_start(now);
  const int mode = holding[3];
  const bool running = coils[0] == 1 && mode != 0;
  const double setpoint = signed_word(holding[1]) / 10.0;
  // The elapsed time is integrated in equal steps of at most INTEGRATION_STEP, the output
  // worked out afresh for each. In one step of several seconds the gain of 12 into the 40 s
  // lag overshoots and swings between 0 % and 100 %; in small steps the path is the same
  // whether the page asks every half second or every five.
  const int steps = std::max(1, static_cast<int>(std::ceil(dt / INTEGRATION_STEP)));
  const double step = dt / steps;
  double out = 0.0;
  for (int i = 0; i < steps; ++i) {
    out = output_at(running, mode, setpoint);
    const double target = 22.0 + out * 1.6;
    pv_ += (target - pv_) * (1 - std::exp(-step / 40));
  }
  pv_ += uniform(-0.05, 0.05);
  const double output = out;
  const bool high = pv_ > signed_word(holding[5]) / 10.0;
  const bool low = pv_ < signed_word(holding[6]) / 10.0;
  const bool heating = output > 0;

  holding[0] = s16(pv_ * 10);
  holding[2] = static_cast<std::uint16_t>(std::nearbyint(output * 10));
  holding[7] = static_cast<std::uint16_t>((running ? 1 : 0) + (heating ? 2 : 0) + (high ? 4 : 0) + (low ? 8 : 0));
  holding[8] = static_cast<std::uint16_t>(static_cast<long long>(t) & 0xFFFF);
  coils[1] = high || low ? 1 : 0;
  const double cycle = std::fmod(t, 45.0);
  discrete[0] = cycle > 20 && cycle < 26 ? 0 : 1;  // the door stands open six seconds in 45
  discrete[1] = heating ? 1 : 0;
  discrete[2] = high ? 1 : 0;
  discrete[3] = low ? 1 : 0;
  discrete[4] = 1;
}

FlowMeter::FlowMeter(int unit_, MonotonicClock clock)
    : Device(unit_, "Flow meter", options(0, 0, 30, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, "FM-200 demo", "3.1", clock)),
      elapsed_(clock_()) {
  holding[9] = 80;  // pipe size, mm
}

void FlowMeter::put_holding(int address, const Words& words) { put(holding, address, words); }

void FlowMeter::update(double now) {
  const double dt = elapsed_.step(now);
  const double t = elapsed_.since_start(now);
  const double rate = std::max(0.0, 36.5 + 6 * std::sin(t / 17) + uniform(-0.4, 0.4));
  total_ += rate * dt / 3600;
  pulses_ = static_cast<long long>(total_ * 100);
  put_holding(0, f32(rate, "CDAB"));
  put_holding(2, f64(total_, "CDAB"));
  put_holding(6, u32(static_cast<double>(pulses_), "CDAB"));
  holding[8] = 0;
}

}  // namespace tolvane
