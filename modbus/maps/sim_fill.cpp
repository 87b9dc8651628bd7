#include "maps/sim_fill.hpp"

#include "maps/point_value.hpp"
#include "protocol/errors.hpp"

namespace tolvane::maps {

SimFill fill_simulator(Simulator& simulator, const MapStore& store, const std::string& name) {
  const auto map = store.find(name);
  if (!map) throw NotFound("There is no map named '" + name + "'.");
  // Every value is encoded before any is put, so that one that does not fit changes nothing.
  std::vector<SimValues> stretches;
  for (const Point& point : map->points) {
    if (!point.initial) continue;
    std::vector<int> raw;
    try {
      raw = encode_point(point, Json(*point.initial));
    } catch (const BadInput& error) {
      throw BadInput("The initial value of '" + point.name + "' does not fit it: " + error.what());
    }
    stretches.push_back({std::string(table_name(point.table)), point.address, std::move(raw)});
  }
  const std::size_t size = simulator.fill(map->name, stretches);
  return {static_cast<std::int64_t>(stretches.size()), size};
}

}  // namespace tolvane::maps
