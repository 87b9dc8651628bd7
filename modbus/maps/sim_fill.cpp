#include "maps/sim_fill.hpp"

#include "maps/point_value.hpp"
#include "protocol/errors.hpp"

namespace tolvane::maps {

SimFill fill_simulator(Simulator& simulator, const MapStore& store, const std::string& name) {
  const auto map = store.find(name);
  if (!map) throw NotFound("There is no map named '" + name + "'.");
  return fill_simulator(simulator, *map);
}

SimFill fill_simulator(Simulator& simulator, const DeviceMap& map) {
  // Every value is encoded before any is put, so that one that does not fit changes nothing.
  std::vector<SimValues> stretches;
  for (const Point& point : map.points) {
    if (!point.initial) continue;
    stretches.push_back({std::string(table_name(point.table)), point.address, encode_point(point, Json(*point.initial))});
  }
  const std::size_t size = simulator.fill(map.name, stretches);
  return {static_cast<std::int64_t>(stretches.size()), size};
}

}  // namespace tolvane::maps
