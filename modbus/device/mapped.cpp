/*
 * Builds demo devices whose only table is a holding table indexed by register number minus a base,
 * with just the listed register spans marked readable. MappedDevice's dispatcher refuses a holding
 * read that touches any unmarked address with exception 2, refuses every write function with 1,
 * and passes everything else to Device. Power meter, breaker and panel monitor each recompute
 * their registers in update, via set, from simulated three-phase readings. Energy is integrated
 * over the clock's dt between requests. demo_bus puts six demo devices, units 1 to 6, on one bus
 * sharing one clock.
 */
#include "device/mapped.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "protocol/request.hpp"

namespace tolvane {

namespace {

// The highest span end minus base, plus one. Example: the power meter's last register is 3111 with
// base 1, giving 3111 entries for registers 1 to 3111.
int table_length(const std::vector<std::pair<int, int>>& spans, int base) {
  int last = 0;
  for (const auto& span : spans) last = std::max(last, span.second);
  return last - base + 1;
}

// Only the holding table gets a size; coils, discrete inputs and input registers stay empty, and
// no register is read-only.
DeviceOptions mapped_options(std::size_t holding, std::string product, std::string revision, MonotonicClock clock) {
  DeviceOptions o;
  o.holding = holding;
  o.product = std::move(product);
  o.revision = std::move(revision);
  o.clock = std::move(clock);
  return o;
}

// A scaled whole number as the panel monitor stores it: value x scale, rounded half to even.
Words scaled(double value, double scale) { return u32(std::nearbyint(value * scale)); }

std::array<double, 3> phase_values(double mid, double swing, double period, const double (&offsets)[3], double t,
                                   double noise) {
  // Each phase swings sinusoidally around mid with its own offset, plus independent noise in
  // [-noise, noise). Example: mid 231.2, swing 1.5, offset 0 at t = 0 gives 231.2 ± 0.2.
  std::array<double, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) v[i] = mid + swing * std::sin(t / period + offsets[i]) + uniform(-noise, noise);
  return v;
}

double mean(const std::array<double, 3>& v) { return (v[0] + v[1] + v[2]) / 3; }

}  // namespace

MappedDevice::MappedDevice(int unit_, std::string name_, std::vector<std::pair<int, int>> spans, int base,
                           std::string product, std::string revision, MonotonicClock clock)
    : Device(unit_, std::move(name_),
             mapped_options(static_cast<std::size_t>(table_length(spans, base)), std::move(product), std::move(revision),
                            std::move(clock))),
      base_(base),
      valid_(holding.size(), false) {
  for (const auto& [first, last] : spans) {
    // Span ends are inclusive, and flags are stored at register minus base.
    for (int r = first; r <= last; ++r) valid_[static_cast<std::size_t>(r - base_)] = true;
  }
}

void MappedDevice::set(int register_number, const Words& words) {
  // Example: set(3000, f32(x)) on base 1 writes holding[2999] and holding[3000].
  std::copy(words.begin(), words.end(), holding.begin() + (register_number - base_));
}

Bytes MappedDevice::_handle(ByteView pdu) {
  const int fc = pdu.empty() ? 0 : pdu[0];
  // The test runs only for a well-formed function 3 request with a valid quantity; anything else
  // falls to Device's own checks. Protocol address a is register a + base, so the power meter's
  // register 3000 is read at address 2999.
  if (fc == READ_HOLDING_REGISTERS && pdu.size() >= 5) {
    const int address = be16(pdu, 1);
    const int quantity = be16(pdu, 3);
    if (quantity >= 1 && quantity <= READ_REGISTERS_MAX) {
      for (int a = address; a < address + quantity; ++a) {
        if (static_cast<std::size_t>(a) >= valid_.size() || !valid_[static_cast<std::size_t>(a)]) throw Refuse{2};
      }
    }
  }
  switch (fc) {
    case WRITE_SINGLE_COIL:
    case WRITE_SINGLE_REGISTER:
    case WRITE_MULTIPLE_COILS:
    case WRITE_MULTIPLE_REGISTERS:
    case MASK_WRITE_REGISTER:
    case READ_WRITE_MULTIPLE_REGISTERS:
      throw Refuse{1};  // a metering product takes no writes at all
    default:
      // Function 4 reaches an empty input table here, so Device refuses it with exception 2.
      return Device::_handle(pdu);
  }
}

PowerMeter::PowerMeter(int unit_, MonotonicClock clock)
    : MappedDevice(unit_, "Power meter",
                   {{2700, 2701}, {3000, 3005}, {3010, 3011}, {3020, 3033}, {3054, 3061}, {3068, 3069}, {3076, 3077},
                    {3084, 3085}, {3110, 3111}},
                   1, "PM-8 demo", "3.2", clock),
      elapsed_(clock_()) {}

void PowerMeter::update(double now) {
  const double dt = elapsed_.step(now);
  const double t = elapsed_.since_start(now);
  const auto vln = phase_values(231.2, 1.5, 9, {0, 2.1, 4.2}, t, 0.2);
  const auto vll = line_to_line(vln);
  const auto amps = phase_values(84, 9, 19, {0.4, 2.0, 3.9}, t, 0.5);
  const double pf = 0.95 + 0.02 * std::sin(t / 27);
  std::array<double, 3> p{};
  double s_total = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // s is in kVA and p in kW, so energy integrates in kWh. Example: 60 kW for 10 s adds 60 × 10 /
    // 3600 ≈ 0.167 kWh.
    const double s = vln[i] * amps[i] / 1000;
    p[i] = s * pf;
    s_total += s;
  }
  const double p_total = p[0] + p[1] + p[2];
  // The load is slightly capacitive: reactive power reads negative.
  const double q_total = -std::sqrt(std::max(s_total * s_total - p_total * p_total, 0.0));
  energy_kwh_ += p_total * dt / 3600;

  // Each float takes two registers: phase currents at 3000 to 3005, average at 3010.
  for (std::size_t i = 0; i < 3; ++i) set(3000 + 2 * static_cast<int>(i), f32(amps[i]));
  set(3010, f32(mean(amps)));
  for (std::size_t i = 0; i < 3; ++i) set(3020 + 2 * static_cast<int>(i), f32(vll[i]));
  set(3026, f32(mean(vll)));
  // Line-to-neutral voltages fill 3028 to 3033, right after the line-to-line block and its average
  // at 3026.
  for (std::size_t i = 0; i < 3; ++i) set(3028 + 2 * static_cast<int>(i), f32(vln[i]));
  for (std::size_t i = 0; i < 3; ++i) set(3054 + 2 * static_cast<int>(i), f32(p[i]));
  set(3060, f32(p_total));
  set(3068, f32(q_total));
  set(3076, f32(s_total));
  set(3084, f32(2 - pf));  // four-quadrant power factor form
  set(3110, f32(50.0 + 0.03 * std::sin(t / 6)));
  set(2700, f32(energy_kwh_));
}

Breaker::Breaker(int unit_, MonotonicClock clock)
    : MappedDevice(unit_, "Circuit breaker", {{32000, 32007}, {32028, 32041}, {32056, 32103}, {32206, 32213}}, 1,
                   "MCB-630 demo, trip unit 5.2 E", "1.1", clock),
      elapsed_(clock_()) {
  set(32000, {7, 1});  // bits 0 to 2 valid; closed
  set(32002, {0, 32768, 0, 32768});
  set(32006, {16511, 0});
}

void Breaker::update(double now) {
  const double dt = elapsed_.step(now);
  const double t = elapsed_.since_start(now);
  const auto vln = phase_values(230.1, 1.2, 11, {0, 2.1, 4.2}, t, 0.2);
  const auto vll = line_to_line(vln);
  const auto amps = phase_values(142, 15, 21, {0.2, 2.2, 4.1}, t, 0.8);
  const double neutral = 6.5 + uniform(-0.3, 0.3);
  std::array<double, 3> pf{}, p{}, q{}, s{};
  for (std::size_t k = 0; k < 3; ++k) {
    pf[k] = 0.91 + 0.02 * std::sin(t / 33 + static_cast<double>(k));
    // Here s, p and q are in VA, W and var, so the totals integrate in Wh and varh.
    s[k] = vln[k] * amps[k];
    p[k] = s[k] * pf[k];
    q[k] = std::sqrt(std::max(s[k] * s[k] - p[k] * p[k], 0.0));
  }
  const double p_sum = p[0] + p[1] + p[2];
  const double q_sum = q[0] + q[1] + q[2];
  const double s_sum = s[0] + s[1] + s[2];
  energy_wh_ += p_sum * dt / 3600;
  reactive_varh_ += q_sum * dt / 3600;

  // The largest current includes the neutral.
  const double largest = std::max({amps[0], amps[1], amps[2], neutral});
  int r = 32028;
  // Seven floats fill 32028 to 32041: three phases, neutral, largest, then two zeros.
  for (double value : {amps[0], amps[1], amps[2], neutral, largest, 0.0, 0.0}) {
    set(r, f32(value));
    r += 2;
  }
  r = 32056;
  // Twenty floats fill 32056 to 32095. The two 64-bit energies that follow take four registers
  // each, at 32096 and 32100.
  for (double value : {vll[0], vll[1], vll[2], vln[0], vln[1], vln[2], 50.0 + 0.03 * std::sin(t / 7), 50.08,
                       p[0], p[1], p[2], p_sum, q[0], q[1], q[2], q_sum, s[0], s[1], s[2], s_sum}) {
    set(r, f32(value));
    r += 2;
  }
  set(32096, i64(energy_wh_));
  set(32100, i64(reactive_varh_));
  r = 32206;
  // The total power factor falls back to 1.0 when apparent power is zero, avoiding a division by
  // zero.
  for (double value : {pf[0], pf[1], pf[2], s_sum == 0 ? 1.0 : p_sum / s_sum}) {
    set(r, f32(value));
    r += 2;
  }
}

PanelMonitor::PanelMonitor(int unit_, MonotonicClock clock)
    : MappedDevice(unit_, "Panel monitor",
                   {{0, 13}, {20, 20}, {500, 541}, {544, 591}, {594, 645}, {650, 2497}, {2500, 3443}}, 0,
                   "PMC-59 demo", "1.00.10", clock),
      loads_(CIRCUITS, 0.0),
      branch_kwh_(CIRCUITS, 0.0),
      elapsed_(clock_()) {
  // Half the circuits carry a load; the panel differs from run to run and stays for the run.
  for (std::size_t n = 0; n < 42; ++n) {
    // Each load is rounded to hundredths of an ampere, e.g. 7.3456 becomes 7.35.
    loads_[n] = std::nearbyint(uniform(0.4, 14.0) * 100) / 100;
    branch_kwh_[n] = uniform(50, 4000);
  }
  set(0, {1, 0});  // digital input 1 on, outputs off
}

void PanelMonitor::update(double now) {
  const double dt = elapsed_.step(now);
  const double t = elapsed_.since_start(now);
  const auto vln = phase_values(230.4, 1.1, 13, {0, 2.1, 4.2}, t, 0.2);
  const auto vll = line_to_line(vln);
  constexpr double PF = 0.94;

  std::array<double, 3> phase_amps{};
  for (std::size_t n = 0; n < CIRCUITS; ++n) {
    const double base = loads_[n];
    // Each loaded circuit varies ±8 % around its base, with a phase set by its index. A circuit
    // with base 0 stays at 0.
    const double amps = base != 0 ? std::max(0.0, base * (1 + 0.08 * std::sin(t / 17 + static_cast<double>(n)))) : 0.0;
    // Circuit n is fed from phase n % 3, and its current adds to that phase's total.
    const double kw = vln[n % 3] * amps * PF / 1000;
    branch_kwh_[n] += kw * dt / 3600;
    phase_amps[n % 3] += amps;
    // Each circuit takes two registers in each of three blocks. Current is stored in thousandths
    // at 650, power in thousandths of a kW at 958, and energy in tenths of a kWh at 2520. Example:
    // circuit 5 uses 660, 968 and 2530.
    const int offset = 2 * static_cast<int>(n);
    set(650 + offset, scaled(amps, 1000));
    set(958 + offset, scaled(kw, 1000));
    set(2520 + offset, scaled(branch_kwh_[n], 10));
  }
  std::array<double, 3> kw{}, kvar{}, kva{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Phase power comes from the summed circuit currents with the same fixed power factor.
    kw[i] = vln[i] * phase_amps[i] * PF / 1000;
    kva[i] = vln[i] * phase_amps[i] / 1000;
    kvar[i] = std::sqrt(std::max(kva[i] * kva[i] - kw[i] * kw[i], 0.0));
  }
  const double kw_sum = kw[0] + kw[1] + kw[2];
  mains_kwh_ += kw_sum * dt / 3600;

  // Eight voltages in hundredths fill 500 to 515.
  int r = 500;
  for (double value : {vln[0], vln[1], vln[2], mean(vln), vll[0], vll[1], vll[2], mean(vll)}) {
    set(r, scaled(value, 100));
    r += 2;
  }
  set(532, scaled(50 + 0.03 * std::sin(t / 7), 100));
  r = 534;
  // 534 to 541 hold the three phase currents and a fixed 0.6, in thousandths.
  for (double value : {phase_amps[0], phase_amps[1], phase_amps[2], 0.6}) {
    set(r, scaled(value, 1000));
    r += 2;
  }
  set(544, scaled(mean(phase_amps), 1000));
  r = 552;
  // Sixteen values in thousandths fill 552 to 583: power, reactive and apparent power per phase
  // with their sums, then the fixed power factor four times.
  for (double value : {kw[0], kw[1], kw[2], kw_sum, kvar[0], kvar[1], kvar[2], kvar[0] + kvar[1] + kvar[2], kva[0],
                       kva[1], kva[2], kva[0] + kva[1] + kva[2], PF, PF, PF, PF}) {
    set(r, scaled(value, 1000));
    r += 2;
  }
  r = 2500;
  // Five energies in tenths fill 2500 to 2509.
  for (double value : {mains_kwh_, 0.0, mains_kwh_ * 0.36, 0.0, mains_kwh_ * 1.06}) {
    set(r, scaled(value, 10));
    r += 2;
  }
}

std::shared_ptr<Bus> demo_bus(LineSettings line, MonotonicClock clock) {
  // Every device shares the given clock. The bus keeps the default turnaround range.
  std::vector<std::shared_ptr<Device>> devices{
      std::make_shared<EnergyMeter>(1, clock),   std::make_shared<TemperatureController>(2, clock),
      std::make_shared<FlowMeter>(3, clock),     std::make_shared<PowerMeter>(4, clock),
      std::make_shared<Breaker>(5, clock),       std::make_shared<PanelMonitor>(6, clock),
  };
  return std::make_shared<Bus>(std::move(devices), line);
}

}  // namespace tolvane
