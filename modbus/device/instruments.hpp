#pragma once

// Three demo instruments with table layouts of their own, each storing numbers the way a
// family of real equipment does: float32 high word first (energy meter), signed tenths with
// rules on writes (temperature controller), word-swapped values with a float64 (flow meter).
// Their readings move with time, computed in update() from the clock reading it is given.
//
// Thread contract as Device: everything below is guarded by the device's lock.

#include <array>

#include "device/device.hpp"
#include "device/packing.hpp"

namespace tolvane {

// Time bookkeeping shared by the instruments: t since construction and dt since last update.
class Elapsed {
 public:
  explicit Elapsed(double now) : started_(now), last_(now) {}
  // Returns dt and moves `last` to `now`.
  double step(double now) {
    const double dt = now - last_;
    last_ = now;
    return dt;
  }
  double since_start(double now) const { return now - started_; }

 private:
  double started_;
  double last_;
};

class EnergyMeter : public Device {
 public:
  explicit EnergyMeter(int unit = 1, MonotonicClock clock = monotonic_seconds);

 protected:
  void update(double now) override;

 private:
  void put_inputs(int address, const Words& words);

  double energy_wh_ = 1284517.0;
  int hours_start_ = 18214;
  Elapsed elapsed_;
};

class TemperatureController : public Device {
 public:
  explicit TemperatureController(int unit = 2, MonotonicClock clock = monotonic_seconds);

 protected:
  void update(double now) override;
  void after_write() override;

 private:
  // Seconds of process per integration step.
  static constexpr double INTEGRATION_STEP = 0.1;

  // The output in percent at the present process value.
  double output_at(bool running, int mode, double setpoint) const;

  double pv_ = 22.0;  // process value, degrees C
  Elapsed elapsed_;
};

class FlowMeter : public Device {
 public:
  explicit FlowMeter(int unit = 3, MonotonicClock clock = monotonic_seconds);

 protected:
  void update(double now) override;

 private:
  void put_holding(int address, const Words& words);

  double total_ = 48213.625;  // cubic metres
  long long pulses_ = 4821362;
  Elapsed elapsed_;
};

// Line-to-line voltages from the three line-to-neutral ones: V12, V23, V31.
std::array<double, 3> line_to_line(const std::array<double, 3>& vln);

}  // namespace tolvane
