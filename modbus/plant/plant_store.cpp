#include "plant/plant_store.hpp"

#include <charconv>
#include <system_error>
#include <variant>

#include "maps/point.hpp"
#include "plant/plant.hpp"
#include "protocol/errors.hpp"
#include "sim_store.hpp"
#include "store.hpp"

namespace tolvane::plant::plant_store {

namespace fs = std::filesystem;

namespace {

// The document's deepest place is a follow's source or a value of a table's run: eight levels
// below the outermost object. Anything deeper is not a plant.
constexpr int FILE_DEPTH_MAX = 10;
// The largest plant writes about 210 MB: four tables of PLANT_ADDRESSES_MAX addresses, each
// value at most five digits and a comma, and PLANT_GENERATORS_MAX generators of a few hundred
// characters. A longer file is not one the plant wrote.
constexpr std::size_t FILE_CHARACTERS_MAX = 256 * 1024 * 1024;

void append_number(std::string& text, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

void append_runs(std::string& text, const std::vector<TableRun>& runs) {
  text += '[';
  for (std::size_t r = 0; r < runs.size(); ++r) {
    text += r == 0 ? "[" : ",[";
    append_number(text, runs[r].address);
    text += ",[";
    for (std::size_t i = 0; i < runs[r].values.size(); ++i) {
      if (i != 0) text += ',';
      append_number(text, runs[r].values[i]);
    }
    text += "]]";
  }
  text += ']';
}

// `object`'s JSON text without its closing brace, for members to follow.
std::string opened(const Json& object) {
  std::string text = dump_json(object);
  text.pop_back();
  return text;
}

void append_device(std::string& text, const DeviceConfig& device) {
  DeviceConfig bare;  // everything but the tables, which are written from their runs
  bare.unit = device.unit;
  bare.name = device.name;
  bare.size = device.size;
  bare.on = device.on;
  bare.map = device.map;
  bare.faults = device.faults;
  bare.generators = device.generators;
  Json head = device_json(bare);
  head.erase("tables");
  text += opened(head);
  text += ",\"tables\":{";
  for (std::size_t t = 0; t < TABLES.size(); ++t) {
    if (t != 0) text += ',';
    text += '"';
    text += TABLES[t];
    text += "\":";
    append_runs(text, device.tables[t]);
  }
  text += "}}";
}

PlantConfig migrated(const sim_store::Kept& kept) {
  PlantConfig plant = default_plant();
  ServerConfig& server = plant.servers[0];
  server.settings = kept.settings;
  server.faults = kept.faults;
  DeviceConfig& device = server.devices[0];
  device.unit = kept.settings["unit"].get<int>();
  device.name = "Unit " + std::to_string(device.unit);
  device.size = kept.settings["size"].get<std::size_t>();
  // A map's name the plant would not take back is forgotten rather than the whole file.
  device.map = maps::valid_name(kept.map) ? kept.map : "";
  for (std::size_t t = 0; t < TABLES.size(); ++t) device.tables[t] = runs_of(kept.tables[t]);
  return plant;
}

// Why `file` is not a plant, or the plant it holds.
std::variant<PlantConfig, std::string> read_plant(const fs::path& file) {
  std::optional<std::string> text;
  try {
    text = store::read_text(file, FILE_CHARACTERS_MAX);
  } catch (const std::system_error& error) {
    return error.code().message();
  }
  if (!text) return std::string("it is not UTF-8 text");
  const Json data = parse_within_depth(*text, FILE_DEPTH_MAX);
  if (data.is_discarded()) return std::string("it is not JSON");
  try {
    return plant_from_json(data);
  } catch (const BadInput& error) {
    return std::string(error.what());
  }
}

}  // namespace

std::string file_text(const PlantConfig& plant) {
  std::string text = "{\"servers\":[";
  for (std::size_t s = 0; s < plant.servers.size(); ++s) {
    const ServerConfig& server = plant.servers[s];
    ServerConfig bare;  // the server's own members; its devices follow
    bare.id = server.id;
    bare.settings = server.settings;
    bare.gateway = server.gateway;
    bare.connections = server.connections;
    bare.faults = server.faults;
    Json head = server_json(bare);
    head.erase("devices");
    if (s != 0) text += ",\n";
    text += opened(head);
    text += ",\"devices\":[";
    for (std::size_t d = 0; d < server.devices.size(); ++d) {
      text += d == 0 ? "\n" : ",\n";
      append_device(text, server.devices[d]);
    }
    text += "]}";
  }
  text += "]}\n";
  return text;
}

Loaded load(const fs::path& folder) {
  const fs::path file = folder / PLANT_FILE;
  std::error_code missing;
  if (fs::exists(file, missing)) {
    auto read = read_plant(file);
    if (auto* plant = std::get_if<PlantConfig>(&read)) return {std::move(*plant), false, "", false};
    // Set aside rather than overwritten by the next save, so it can still be looked at.
    std::error_code ignored;
    fs::rename(file, folder / DAMAGED_PLANT_FILE, ignored);
    return {std::nullopt, false, std::get<std::string>(read), false};
  }
  const sim_store::Loaded simulator = sim_store::load(folder);
  if (simulator.kept) return {migrated(*simulator.kept), true, "", false};
  return {std::nullopt, false, "", simulator.set_aside};
}

void save(const fs::path& folder, const PlantConfig& plant) { store::write_atomic(folder / PLANT_FILE, file_text(plant)); }

}  // namespace tolvane::plant::plant_store
