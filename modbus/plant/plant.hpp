#pragma once

// The plant: every simulated server side by side, each its own serial port or TCP port, each
// holding its devices (simulator.hpp). The first server is the process-wide simulator itself,
// so the simulator's own routes go on acting on the first server's first device.
//
// Servers are started and stopped one by one or all together; a server whose port cannot be
// opened fails with its message and the others go on. Nothing ever starts a server but a
// start: a plant restored at start-up, or imported, stands stopped.
//
// Kept (when made with a folder): the whole plant, as plant_config.hpp's document, in
// PLANT_FILE in the data folder, written atomically some half a second after a change (a burst
// of changes once), off the request and responder threads; flush() saves at once. A damaged
// file is set aside as DAMAGED_PLANT_FILE and the plant starts from the first server alone. On
// the first start after an update, when there is no PLANT_FILE yet, the simulator's own kept
// file (sim_store) becomes the first server's first device and settings; from then on
// PLANT_FILE alone is read and written.
//
// Thread-safe. Locks, in the order they may be taken:
//   lock_      guards servers_ (the list and the ids); held by replace, add, remove, start-all
//              and stop-all around the servers' own calls, and only briefly (a copy of the
//              list) by everything else. Taken before any simulator's locks, never after.
//   the servers' own locks (simulator.hpp), one server at a time.
// The saver's thread takes lock_ only to copy the list, then each server's config() in turn,
// and writes the file holding no lock. Threads that come in: HTTP workers, the saver's thread.
// Removed servers are stopped before they leave the list; a removed server's threads are gone
// when remove() returns.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plant/plant_config.hpp"
#include "simulator.hpp"
#include "util/json.hpp"

namespace tolvane::plant {

inline constexpr const char* PLANT_FILE = "plant.json";
inline constexpr const char* DAMAGED_PLANT_FILE = "plant.damaged.json";

// What start-all and stop-all did to one server.
struct ServerOutcome {
  std::string id;
  std::string status;  // "running", "stopped" or "failed"
  std::string error;   // why it failed, "" otherwise
  std::string hint;
};

class Plant {
 public:
  // `first` is the first server (the process-wide simulator); it is never removed and keeps
  // its id. The plant of a first start (default_plant()) is put in place, stopped; keeps
  // nothing.
  explicit Plant(std::shared_ptr<Simulator> first);
  // Restores what `folder` keeps (or migrates the simulator's kept file; see above), stopped,
  // and keeps the plant there from now on.
  Plant(std::shared_ptr<Simulator> first, const std::filesystem::path& folder);
  ~Plant();
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  // The whole plant, tables as they stand: GET /sim/plant and the plant file.
  PlantConfig config();
  // PUT /sim/plant and import: stops every server, then puts `plant` in place (its first server
  // into the first simulator, a server whose id comes again into that server, keeping its log
  // and counters, the others new), stopped. BadInput (nothing changes, nothing stops) for a
  // plant its servers would refuse: check_plant's rules, each server's line and devices as
  // Simulator::configure checks them. Whatever plant_from_json reads is taken.
  void replace(const PlantConfig& plant);

  // Adds a server (stopped) with `config` (its devices, or one device "Unit 1" when it has
  // none), or, for an id that is there, sets its line, options and faults (devices untouched;
  // a running server is restarted with the new line). BadInput for an id, port or TCP port
  // another server has, or past the plant's limits; TransportError when a restart fails.
  void put_server(const ServerConfig& config);
  // Stops and removes a server: NotFound for an unknown id, BadInput for the first one ("The
  // first server stays: the simulator's own routes act on it.").
  void remove_server(const std::string& id);

  // The server with that id: NotFound "There is no server 'x' in the plant.".
  std::shared_ptr<Simulator> server(const std::string& id);
  std::shared_ptr<Simulator> first();
  std::vector<std::string> ids();

  // One server: TransportError when its port cannot be used (it is then failed), as
  // Simulator::start. All servers (`id` empty): each is tried; the outcome of every one, the
  // failures with their messages, the others running.
  std::vector<ServerOutcome> start(const std::optional<std::string>& id);
  std::vector<ServerOutcome> stop(const std::optional<std::string>& id);

  // For /state: [{"id", "status", "label", "requests"}], in the plant's order; status
  // "running", "stopped" or "failed".
  Json summary();
  // For the page: [{"id", "status", "label", "error", "hint", "accepting", "settings", "gateway",
  // "maxClients", "faults", "stats", "devices": Simulator::devices_state()}].
  Json state();

  // Saves a change not saved yet, now; waits for a save under way. Never throws.
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide plant, made on first use and never destroyed; its first server is
// simulator(). It keeps the plant in the data folder (or nothing, when none can be had).
Plant& plant();

}  // namespace tolvane::plant
