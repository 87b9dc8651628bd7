#pragma once

// The slave simulator filled from a register map: every point that has an initial value is
// encoded in its format, order and scale (encode_point) and put at its table and address, all
// at once, so that a master reading the simulator sees the device the map describes. Points
// without an initial value leave their addresses as they are. Tables too small for the map
// grow to hold it. The simulator remembers the map's name, for the page to name its addresses.
//
// Thread-safe as the simulator and the store are; the map is read once, as one copy.

#include <cstdint>
#include <string>

#include "maps/map_store.hpp"
#include "simulator.hpp"

namespace tolvane::maps {

struct SimFill {
  std::int64_t points = 0;  // points whose initial value was put in the tables
  std::size_t size = 0;     // addresses per table afterwards
};

// Fills `simulator` from the map `name` in `store`. NotFound "There is no map named '<name>'.";
// BadInput (encode_point's sentence, naming the point) for an initial value that does not fit
// its point, which a checked map never holds. Either way nothing changes.
SimFill fill_simulator(Simulator& simulator, const MapStore& store, const std::string& name);
// Fills `simulator` from `map` itself (a plan's own map), the same way.
SimFill fill_simulator(Simulator& simulator, const DeviceMap& map);

}  // namespace tolvane::maps
