#pragma once

// Instruments laid out as field devices commonly are, answering only at the holding registers
// of their own register lists: a read whose range touches any other address is refused with
// 02, and nothing can be written. Plus demo_bus, the six demo instruments on one line.
//
// Thread contract as Device.

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "device/device.hpp"
#include "device/instruments.hpp"
#include "device/packing.hpp"

namespace tolvane {

class MappedDevice : public Device {
 public:
  // `spans` are (first, last) register numbers, both included, in the maker's numbering;
  // `base` 1 means register r sits at address r - 1, `base` 0 means register r is address r.
  MappedDevice(int unit, std::string name, std::vector<std::pair<int, int>> spans, int base, std::string product,
               std::string revision, MonotonicClock clock);

  // Stores `words` from register `register_number` on, in the maker's numbering.
  void set(int register_number, const Words& words);

 protected:
  Bytes _handle(ByteView pdu) override;

 private:
  const int base_;
  std::vector<bool> valid_;  // by address
};

class PowerMeter : public MappedDevice {
 public:
  explicit PowerMeter(int unit = 4, MonotonicClock clock = monotonic_seconds);

 protected:
  void update(double now) override;

 private:
  double energy_kwh_ = 58231.4;
  Elapsed elapsed_;
};

class Breaker : public MappedDevice {
 public:
  explicit Breaker(int unit = 5, MonotonicClock clock = monotonic_seconds);

 protected:
  void update(double now) override;

 private:
  double energy_wh_ = 912455000.0;
  double reactive_varh_ = 301877000.0;
  Elapsed elapsed_;
};

class PanelMonitor : public MappedDevice {
 public:
  static constexpr int CIRCUITS = 84;

  explicit PanelMonitor(int unit = 6, MonotonicClock clock = monotonic_seconds);

 protected:
  void update(double now) override;

 private:
  std::vector<double> loads_;       // base current per branch circuit, drawn once
  std::vector<double> branch_kwh_;  // energy per branch circuit
  double mains_kwh_ = 348120.0;
  Elapsed elapsed_;
};

// The six demo instruments on units 1 to 6, freshly made, on a bus whose devices answer at
// `line`.
std::shared_ptr<Bus> demo_bus(LineSettings line = {}, MonotonicClock clock = monotonic_seconds);

}  // namespace tolvane
