/*
 * Keeps the engine's register maps and their slave bindings in memory and mirrors them to one JSON
 * file in the data folder. The constructor loads that file once through load and read_content, and
 * falls back to the demo devices when the file is missing or cannot be read as maps. Each change
 * builds an altered copy of the lists under the lock, writes the whole content with _save, and
 * swaps the copy in only after the write succeeds. Readers hold the lock only long enough to copy
 * shared pointers or the binding list out.
 */
#include "maps/map_store.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "maps/demo_maps.hpp"
#include "protocol/errors.hpp"
#include "store.hpp"

namespace tolvane::maps {

namespace fs = std::filesystem;

namespace {

// Room for every map the store may keep, written out with indents.
constexpr std::size_t FILE_CHARACTERS_MAX = 200'000'000;

// Inclusive bounds on a binding's slave ID, checked both when the file is read and in set_devices.
constexpr std::int64_t SLAVE_FIRST = 1;
constexpr std::int64_t SLAVE_LAST = 247;

// Writes the same two members that read_content reads back for each device.
Json device_json(const BoundDevice& device) { return {{"map", device.map}, {"slave", device.slave}}; }

// Total points over all maps, held against MAX_KEPT_POINTS by both read_content and put.
std::size_t points_kept(const std::vector<std::shared_ptr<const DeviceMap>>& maps) {
  std::size_t count = 0;
  for (const auto& map : maps) count += map->points.size();
  return count;
}

// What load hands to the constructor, which moves both lists into its members.
struct Loaded {
  std::vector<std::shared_ptr<const DeviceMap>> maps;
  std::vector<BoundDevice> devices;
};

// One map per demo device, each bound by the map's name to that device's slave ID.
Loaded first_start() {
  Loaded loaded;
  for (const DemoDevice& demo : demo_devices()) {
    loaded.maps.push_back(std::make_shared<const DeviceMap>(demo.map));
    loaded.devices.push_back({demo.map.name, demo.slave});
  }
  return loaded;
}

// The file's content, checked as a PUT would check it. Throws on anything amiss.
Loaded read_content(const Json& content) {
  Loaded loaded;
  std::set<std::string> names;
  for (const Json& map : content.at("maps")) {
    // map_from_json checks every point and throws on any fault; load treats any such exception as
    // a damaged file.
    auto read = std::make_shared<const DeviceMap>(map_from_json(map.at("name").get<std::string>(), map));
    // The same set of names later decides whether each binding refers to a kept map.
    if (!names.insert(read->name).second) throw BadInput("A map is there twice.");
    loaded.maps.push_back(std::move(read));
  }
  // The limits are checked only after every map is read, so a file over a limit is set aside like
  // any other bad file.
  if (loaded.maps.size() > MAX_MAPS || points_kept(loaded.maps) > MAX_KEPT_POINTS) throw BadInput("Too many maps.");
  for (const Json& device : content.at("devices")) {
    const BoundDevice bound{device.at("map").get<std::string>(), device.at("slave").get<std::int64_t>()};
    // For example, a binding with slave 0 or 248, or one naming a map absent from the file, makes
    // the whole file damaged.
    if (!names.contains(bound.map) || bound.slave < SLAVE_FIRST || bound.slave > SLAVE_LAST) {
      throw BadInput("A device names no map kept.");
    }
    loaded.devices.push_back(bound);
  }
  return loaded;
}

// The maps kept in `folder`, or those of a first start when there are none. A file that cannot
// be read as maps is set aside rather than overwritten by the next save, so that the user can
// still rescue it.
Loaded load(const fs::path& folder) {
  const fs::path file = folder / MAPS_FILE;
  std::error_code missing;
  // An error while checking also yields false here, so the store then starts from the demo
  // devices.
  if (!fs::exists(file, missing)) return first_start();
  try {
    // An empty result skips the parsing and falls through to setting the file aside.
    const std::optional<std::string> text = store::read_text(file, FILE_CHARACTERS_MAX);
    if (text) {
      // Content nested too deeply, or content that is not an object, also ends in the rename
      // below.
      const Json content = parse_within_depth(*text, store::WORKSPACE_DEPTH_MAX);
      if (content.is_object()) return read_content(content);
    }
  } catch (const std::exception&) {
    // Unreadable or not maps: set aside below.
  }
  std::error_code ignored;
  // A failed rename is ignored; the store starts from the demo devices either way.
  fs::rename(file, folder / DAMAGED_MAPS_FILE, ignored);
  return first_start();
}

}  // namespace

// Runs without the lock, since no other thread can reach the object before construction ends.
MapStore::MapStore(fs::path folder) : folder_(std::move(folder)) {
  Loaded loaded = load(folder_);
  maps_ = std::move(loaded.maps);
  devices_ = std::move(loaded.devices);
}

// Maps are listed in the order they were added; a replaced map keeps its place.
Json MapStore::summary() const {
  const std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& map : maps_) list.push_back({{"name", map->name}, {"points", map->points.size()}});
  return {{"maps", std::move(list)}};
}

// The shared pointer keeps the map alive for the caller even if it is later replaced or removed.
std::shared_ptr<const DeviceMap> MapStore::find(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(maps_.begin(), maps_.end(), [&](const auto& map) { return map->name == name; });
  return found == maps_.end() ? nullptr : *found;
}

// The name and points are checked before the lock is taken, so checking a large map does not block
// readers.
void MapStore::put(DeviceMap map) {
  if (!valid_name(map.name)) throw BadInput("A map's name is 1 to 64 letters, digits, '_', '.' or '-'.");
  check_map(map);
  auto kept = std::make_shared<const DeviceMap>(std::move(map));
  {
    const std::lock_guard lock(mutex_);
    // Working on a copy means any throw below, from a limit or from the save, leaves maps_ as it
    // was.
    auto maps = maps_;
    const auto found = std::find_if(maps.begin(), maps.end(), [&](const auto& m) { return m->name == kept->name; });
    // A replacement takes the old map's slot, so bindings naming it now reach the new points.
    if (found != maps.end()) {
      *found = kept;
    } else {
      // Only a new map counts toward MAX_MAPS; replacing one never changes the count.
      if (maps.size() >= MAX_MAPS) throw BadInput("The engine keeps at most 200 maps - delete one first.");
      maps.push_back(kept);
    }
    // Replacing a map with a larger one can push the total past the limit even when the count is
    // unchanged.
    if (points_kept(maps) > MAX_KEPT_POINTS) {
      throw BadInput("The maps kept may hold at most 100000 points together - delete a map first.");
    }
    // Saving before the swap means a FileError leaves memory matching the file.
    _save(_content(maps, devices_));
    maps_ = std::move(maps);
  }
}

bool MapStore::remove(const std::string& name) {
  const std::lock_guard lock(mutex_);
  auto maps = maps_;
  const auto found = std::find_if(maps.begin(), maps.end(), [&](const auto& map) { return map->name == name; });
  if (found == maps.end()) return false;
  maps.erase(found);
  auto devices = devices_;
  // Bindings to the removed map go with it, so no binding names a map that is not kept.
  std::erase_if(devices, [&](const BoundDevice& device) { return device.map == name; });
  _save(_content(maps, devices));
  maps_ = std::move(maps);
  devices_ = std::move(devices);
  return true;
}

std::vector<BoundDevice> MapStore::devices() const {
  const std::lock_guard lock(mutex_);
  return devices_;
}

void MapStore::set_devices(std::vector<BoundDevice> devices) {
  // The range and duplicate checks need no shared state, so they run before the lock.
  std::set<std::int64_t> slaves;
  for (const BoundDevice& device : devices) {
    if (device.slave < SLAVE_FIRST || device.slave > SLAVE_LAST) {
      throw BadInput("A device's slave ID is 1 to 247; " + std::to_string(device.slave) + " is not.");
    }
    // For example, binding slave 5 to two maps throws here.
    if (!slaves.insert(device.slave).second) {
      throw BadInput("Slave " + std::to_string(device.slave) + " is bound to two maps; a slave takes one.");
    }
  }
  const std::lock_guard lock(mutex_);
  // Map names are checked under the same lock as the save, so a concurrent remove cannot slip in
  // between.
  for (const BoundDevice& device : devices) {
    const bool kept = std::any_of(maps_.begin(), maps_.end(), [&](const auto& map) { return map->name == device.map; });
    if (!kept) throw BadInput("There is no map named '" + device.map + "'.");
  }
  _save(_content(maps_, devices));
  devices_ = std::move(devices);
}

// Both lookups are made under one lock; the first binding with that slave decides the map.
std::shared_ptr<const DeviceMap> MapStore::map_of_slave(std::int64_t slave) const {
  const std::lock_guard lock(mutex_);
  const auto device = std::find_if(devices_.begin(), devices_.end(), [&](const BoundDevice& d) { return d.slave == slave; });
  if (device == devices_.end()) return nullptr;
  const auto found = std::find_if(maps_.begin(), maps_.end(), [&](const auto& map) { return map->name == device->map; });
  return found == maps_.end() ? nullptr : *found;
}

// Builds the same shape that read_content expects, so a saved file loads back unchanged.
Json MapStore::_content(const Maps& maps, const std::vector<BoundDevice>& devices) {
  Json list = Json::array();
  for (const auto& map : maps) list.push_back(map_json(*map));
  Json bound = Json::array();
  for (const BoundDevice& device : devices) bound.push_back(device_json(device));
  return {{"maps", std::move(list)}, {"devices", std::move(bound)}};
}

// Only std::system_error is turned into FileError; any other exception passes through unchanged.
void MapStore::_save(const Json& content) const {
  try {
    store::write_atomic(folder_ / MAPS_FILE, store::workspace_text(content));
  } catch (const std::system_error& error) {
    throw FileError("Could not save the maps: " + error.code().message());
  }
}

MapStore& map_store() {
  // The language guarantees a function-local static is set up once, even when first calls race.
  static MapStore* const store = new MapStore(store::data_dir());  // never destroyed: routes may run at exit
  return *store;
}

}  // namespace tolvane::maps
