#pragma once

// The register maps of the six demo instruments, every documented register with its unit,
// enumerations and bit names, as their layouts in device/ store them: "energy-meter",
// "temperature-controller", "flow-meter", "power-meter", "breaker" and "panel-monitor", each
// with the slave ID its instrument answers at on the demo line.
//
// Built once on first use and never destroyed; any thread may read them.

#include <cstdint>
#include <vector>

#include "maps/point.hpp"

namespace tolvane::maps {

struct DemoDevice {
  DeviceMap map;
  std::int64_t slave = 0;
  std::int64_t max_gap = 8;  // 0 for instruments that refuse reads over unlisted registers
};

const std::vector<DemoDevice>& demo_devices();

}  // namespace tolvane::maps
