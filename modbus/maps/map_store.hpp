#pragma once

// The engine's register maps and devices (a map bound to a slave ID of the line), kept in the
// data folder as maps.json beside the page's workspace, so that they are there again at the
// next start. The page's workspace is the page's own and is saved whole by the page; maps are
// the engine's, edited only through their routes, so they live in a file of their own. A first
// start (no maps.json) begins with the demo instruments' maps, bound to their slave IDs.
//
// Thread-safe. mutex_ guards maps_ and devices_; a change is saved while it is held, so that
// the file always holds what is kept and a save that fails changes nothing. It is a leaf lock:
// nothing but the file's writing happens under it. Maps are shared as immutable copies, so a
// reader keeps its map after the lock is released. Made once per process (map_store()) and
// never destroyed; tests make their own on a folder of their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "maps/point.hpp"
#include "util/json.hpp"

namespace tolvane::maps {

inline constexpr const char* MAPS_FILE = "maps.json";
inline constexpr const char* DAMAGED_MAPS_FILE = "maps.damaged.json";

struct BoundDevice {
  std::string map;
  std::int64_t slave = 1;  // 1 to 247
};

class MapStore {
 public:
  // Reads `folder`/maps.json; a damaged file is set aside as maps.damaged.json and the store
  // starts as on a first start.
  explicit MapStore(std::filesystem::path folder);

  // {"maps": [{"name", "points"}]}: names in order, with their point counts.
  Json summary() const;
  // The map, or nothing.
  std::shared_ptr<const DeviceMap> find(const std::string& name) const;
  // Adds or replaces the map (checked with check_map: MapFaults, nothing changes) and saves.
  // BadInput for a bad name or when MAX_MAPS maps are kept already and this one is new.
  void put(DeviceMap map);
  // Removes the map and its devices; false when there was none.
  bool remove(const std::string& name);

  std::vector<BoundDevice> devices() const;
  // Replaces the bindings; BadInput (nothing changes) for a slave out of 1..247, a map that is
  // not kept, or two bindings of one slave.
  void set_devices(std::vector<BoundDevice> devices);
  // The map bound to `slave`, or nothing.
  std::shared_ptr<const DeviceMap> map_of_slave(std::int64_t slave) const;

 private:
  using Maps = std::vector<std::shared_ptr<const DeviceMap>>;
  // The file's content for these maps and devices.
  static Json _content(const Maps& maps, const std::vector<BoundDevice>& devices);
  // Writes the file atomically; FileError when it cannot. Caller holds mutex_.
  void _save(const Json& content) const;

  // Constant after construction.
  const std::filesystem::path folder_;

  mutable std::mutex mutex_;  // leaf: guards the two below, and the file
  Maps maps_;
  std::vector<BoundDevice> devices_;
};

// The process's store on the data folder, made at first use.
MapStore& map_store();

}  // namespace tolvane::maps
