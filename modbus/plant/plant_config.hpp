#pragma once

// The plant as plain data: servers, each with its line settings, options, faults and devices;
// devices with their unit, name, tables, map, faults and generators. This is what a plant file
// holds, what GET and PUT /sim/plant carry and what the data folder keeps, read and written
// here in one place so that the three never drift apart.
//
// The JSON document (keys fixed; the plant file and the API share it):
//   {"servers": [server, ...]}
//   server: {"id": "main",                        text, 1 to 40 of A-Z a-z 0-9 _ - ., unique
//            "mode", "port", "baud", "dataBits", "parity", "stopBits", "tcpPort", "listen",
//                                                 the simulator's line settings (sim_defaults)
//            "gateway": false,                    Modbus TCP: an absent unit gets 0x0B
//            "maxClients": 100,                   1 to MAX_CLIENTS
//            "faults": {...SimFaults.as_json()},  the whole server's faults
//            "devices": [device, ...]}            1 to 247, units unique within the server
//   device: {"unit": 1, "name": "Meter 1", "size": 1000, "on": true,
//            "map": "meter" (absent or null: none),
//            "faults": {"delayMs", "dropPercent", "exceptionPercent", "exceptionCode"},
//            "generators": [generator_json(...), ...],   spans within the table, none sharing
//                                                         an address, no follow loop
//            "tables": {"coils": [runs], "discrete": [runs], "holding": [runs], "inputs": [runs]}}
//   A run is [first address, [value, ...]] as in the simulator's kept file: addresses in no run
//   hold 0. "tables", "faults", "generators", "map", "on", "name", "size", "gateway",
//   "maxClients" and every line setting may be left out on reading (defaults: empty, no
//   faults, none, none, true, "Unit <n>", 1000, false, DEFAULT_MAX_CLIENTS, sim_defaults()). Writing
//   always writes every key ("map" null for none). Any other key is refused by name, with the
//   key it was probably meant to be, so that a slip in a plant file loses nothing silently.
//
// Limits, so that whatever a file or client sends stays bounded: at most PLANT_SERVERS_MAX
// servers, 247 devices per server, PLANT_ADDRESSES_MAX table addresses summed over every
// device (size counts once per device: the four tables have the same size), and
// PLANT_GENERATORS_MAX generators in the whole plant. Two serial servers may not name the same
// port, nor two TCP servers the same TCP port.
//
// Errors: plant_from_json throws BadInput at the first fault with one sentence that says where,
// by server id (or position) and unit:
//   "Server 'line2', unit 3: the slave ID must be between 1 and 247."
//   "Server 'main' has two devices with unit 17."
//   "Server 'main', unit 1, holding 10: 'periodMs' must be a number above 0, not -5."
//   "Server 'main', unit 1: the generators at holding 10 and holding 11 share holding 11."
//   "Server 'main', unit 1: the follow at holding 20 follows itself (holding 20 -> holding 30 -> holding 20)."
//   "A plant needs at least one server."
// Nothing here touches a running server: these are values.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "plant/generator.hpp"
#include "simulator.hpp"
#include "util/json.hpp"

namespace tolvane::plant {

inline constexpr std::size_t PLANT_SERVERS_MAX = 256;
inline constexpr int PLANT_DEVICES_MAX = 247;
inline constexpr std::int64_t PLANT_ADDRESSES_MAX = 8'388'608;
inline constexpr std::size_t PLANT_GENERATORS_MAX = 20'000;

// A stretch of a table's values from `address` on.
struct TableRun {
  std::int64_t address = 0;
  std::vector<int> values;
  bool operator==(const TableRun&) const = default;
};

struct DeviceConfig {
  int unit = 1;
  std::string name;            // never empty once read: "Unit <n>" by default
  std::size_t size = 1000;     // addresses in each of the four tables, 1 to 65536
  bool on = true;              // off: silent, as a dead device
  std::string map;             // the bound register map's name, "" for none
  SimFaults faults;            // any_unit unused on a device
  std::vector<GeneratorConfig> generators;
  std::array<std::vector<TableRun>, 4> tables;  // in the order of TABLES; within size
};

struct ServerConfig {
  std::string id;
  Json settings = sim_defaults();  // checked_sim_settings' form; "unit" and "size" mirror devices[0]
  bool gateway = false;
  int max_clients = static_cast<int>(DEFAULT_MAX_CLIENTS);
  SimFaults faults;
  std::vector<DeviceConfig> devices;
};

struct PlantConfig {
  std::vector<ServerConfig> servers;
};

// The plant as its JSON document (above).
Json plant_json(const PlantConfig& plant);
Json server_json(const ServerConfig& server);
Json device_json(const DeviceConfig& device);

// The document read back and checked whole; BadInput (above) at the first fault.
PlantConfig plant_from_json(const Json& data);
// One server or device, checked as within a plant (a server's own devices, limits and
// generators); plant-wide checks (ids, ports, totals) are plant_from_json's. A server read on
// its own may leave out "id" and "devices" (a server's line alone: its id comes from the
// route); its faults then name it "The server", and a device's name it by unit alone.
ServerConfig server_from_json(const Json& data);
DeviceConfig device_from_json(const Json& data);
// The plant-wide checks of plant_from_json on a plant made of parts already read (servers
// and devices counted, ids, serial and TCP ports, the plant's limits), in its sentences.
void check_plant(const PlantConfig& plant);

// The table's values as runs: non-zero stretches, short stretches of zeros kept inside, as
// the simulator's kept file writes them.
std::vector<TableRun> runs_of(const std::vector<std::uint16_t>& values);
std::vector<TableRun> runs_of(const std::vector<std::uint8_t>& values);

// A plant of one server "main" holding one device: what a first start has.
PlantConfig default_plant();

}  // namespace tolvane::plant
