#include "plant/plant.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>

#include "plant/plant_device.hpp"
#include "plant/plant_store.hpp"
#include "protocol/errors.hpp"
#include "sim_store.hpp"
#include "store.hpp"
#include "util/text.hpp"

namespace tolvane::plant {

namespace fs = std::filesystem;

namespace {

// Long enough for a burst of writes to be saved once, short enough that a change is on disk
// about half a second later.
constexpr std::chrono::milliseconds SAVE_DELAY{500};
const std::vector<std::string> LINE_KEYS{"mode", "port", "baud", "dataBits", "parity", "stopBits", "tcpPort", "listen"};

struct Entry {
  std::string id;
  std::shared_ptr<Simulator> server;
};

// The servers' way to the saver. It outlives the plant in every server's hook, so a change
// reported after the plant is gone finds no saver rather than a destroyed one.
struct Changes {
  std::mutex lock;                          // a leaf: held only to reach the saver
  sim_store::SaveLater* saver = nullptr;    // guarded by lock; null while there is none

  void changed() {
    std::lock_guard guard(lock);
    if (saver) saver->changed();
  }
};

Json line_of(const Json& settings) {
  Json line = Json::object();
  for (const std::string& key : LINE_KEYS) {
    if (const auto value = settings.find(key); value != settings.end()) line[key] = *value;
  }
  return line;
}

// What configure() would refuse of any server, found before anything stops: the plant-wide
// rules, then each server's line, options and devices. Checked as values, without writing the
// plant out as a document first: a full plant is tens of millions of table values.
void check_servers(const PlantConfig& plant) {
  check_plant(plant);
  for (const ServerConfig& server : plant.servers) {
    const std::string where = "Server '" + server.id + "'";
    Json raw = line_of(server.settings);
    raw["unit"] = server.devices.front().unit;
    raw["size"] = server.devices.front().size;
    try {
      checked_sim_settings(sim_defaults(), raw);
    } catch (const BadInput& error) {
      std::string sentence = error.what();
      sentence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[0])));
      throw BadInput(where + ": " + sentence);
    }
    if (server.max_clients < 1 || server.max_clients > static_cast<int>(MAX_CLIENTS)) {
      throw BadInput(where + ": 'maxClients' must be a whole number from 1 to " + std::to_string(MAX_CLIENTS) + ", not " +
                     std::to_string(server.max_clients) + ".");
    }
    for (const DeviceConfig& device : server.devices) check_device(where + ", unit " + std::to_string(device.unit), device);
  }
}

std::string counted_plant(const PlantConfig& plant) {
  std::size_t devices = 0;
  for (const ServerConfig& server : plant.servers) devices += server.devices.size();
  return counted(static_cast<long long>(plant.servers.size()), "server") + ", " +
         counted(static_cast<long long>(devices), "device");
}

}  // namespace

struct Plant::Impl {
  explicit Impl(std::shared_ptr<Simulator> first_server) : first(std::move(first_server)) {}

  // Constant after construction.
  const std::shared_ptr<Simulator> first;
  std::optional<fs::path> folder;  // none: the plant keeps nothing
  const std::shared_ptr<Changes> changes = std::make_shared<Changes>();

  std::mutex lock;               // lock_ of the header
  std::vector<Entry> servers;    // guarded by lock; servers[0] is `first`
  std::set<std::string> failed;  // guarded by lock: ids whose last start by the plant failed

  std::atomic<bool> save_failed{false};  // the last save failed: its error is logged already
  // Made last and ended first, so its thread never meets a member that is gone.
  std::unique_ptr<sim_store::SaveLater> saver;

  std::vector<Entry> copy() {
    std::lock_guard guard(lock);
    return servers;
  }

  void changed() { changes->changed(); }

  std::shared_ptr<Simulator> made_server() {
    auto server = std::make_shared<Simulator>();
    hook(*server);
    return server;
  }
  void hook(Simulator& server) {
    server.on_change([changes = changes] { changes->changed(); });
  }

  // The plant as it stands, every server's config with its id. Caller holds no lock.
  PlantConfig config_of(const std::vector<Entry>& entries) {
    PlantConfig plant;
    for (const Entry& entry : entries) {
      ServerConfig server = entry.server->config();
      server.id = entry.id;
      plant.servers.push_back(std::move(server));
    }
    return plant;
  }

  // Puts a checked plant in place, every server stopped: the first server takes the first
  // config, servers whose id comes again take theirs (keeping their logs), the rest are new.
  // Caller holds `lock`.
  void install(const PlantConfig& plant) {
    for (const Entry& entry : servers) entry.server->stop();
    std::vector<Entry> next;
    for (std::size_t i = 0; i < plant.servers.size(); ++i) {
      const ServerConfig& config = plant.servers[i];
      std::shared_ptr<Simulator> server = i == 0 ? first : nullptr;
      for (std::size_t j = 1; j < servers.size() && !server; ++j) {
        if (servers[j].id == config.id) server = servers[j].server;
      }
      if (!server) server = made_server();
      server->configure(config);
      next.push_back({config.id, std::move(server)});
    }
    servers = std::move(next);
    failed.clear();
  }

  Entry& find(const std::string& id) {
    for (Entry& entry : servers) {
      if (entry.id == id) return entry;
    }
    throw NotFound("There is no server '" + id + "' in the plant.");
  }

  // Starts one server; a failure is remembered as the server's status and thrown on. Caller
  // holds `lock`.
  void start_one(const Entry& entry) {
    try {
      entry.server->start(Json::object());
    } catch (...) {
      failed.insert(entry.id);
      throw;
    }
    failed.erase(entry.id);
  }

  // "failed" for a start the plant made that failed, and for a line lost while it ran.
  std::string status_of(const Entry& entry, const Json& summary) {
    const std::string status = summary.value("status", "stopped");
    if (status == "running") return status;
    if (entry.server->failed()) return "failed";
    std::lock_guard guard(lock);
    return failed.count(entry.id) ? "failed" : "stopped";
  }

  bool save() {
    const PlantConfig plant = config_of(copy());
    try {
      plant_store::save(*folder, plant);
    } catch (const std::exception& error) {
      if (!save_failed.exchange(true)) {
        const auto* system = dynamic_cast<const std::system_error*>(&error);
        first->log().add("error", std::string("Could not save the plant in ") + PLANT_FILE + ": " +
                                      (system ? system->code().message() : error.what()));
      }
      return false;
    }
    if (save_failed.exchange(false)) first->log().add("info", std::string("The plant is saved again in ") + PLANT_FILE);
    return true;
  }

  void restore(const fs::path& from) {
    const plant_store::Loaded loaded = plant_store::load(from);
    TrafficLog& log = first->log();
    if (loaded.plant) {
      std::lock_guard guard(lock);
      try {
        install(*loaded.plant);
      } catch (const std::exception& error) {
        // Read, but refused by a server: kept aside like a damaged file, the plant as at a
        // first start, and the program goes on keeping its plant.
        install(default_plant());
        const char* file = loaded.migrated ? sim_store::SIM_FILE : PLANT_FILE;
        if (!loaded.migrated) {
          std::error_code ignored;
          fs::rename(from / PLANT_FILE, from / DAMAGED_PLANT_FILE, ignored);
        }
        log.add("error", std::string(file) + " could not be put in place (" + error.what() + ")" +
                             (loaded.migrated ? "" : std::string(": it was set aside as ") + DAMAGED_PLANT_FILE) +
                             ", and the plant starts from its first server alone.");
        return;
      }
      log.add("info", loaded.migrated ? std::string("Settings, faults and tables of the last run restored from ") +
                                            sim_store::SIM_FILE + "; the plant is kept in " + PLANT_FILE + " from now on."
                                      : std::string("The plant of the last run restored from ") + PLANT_FILE + ": " +
                                            counted_plant(*loaded.plant) + ", stopped.");
    } else if (!loaded.set_aside.empty()) {
      log.add("error", std::string(PLANT_FILE) + " could not be read (" + loaded.set_aside + "): it was set aside as " +
                           DAMAGED_PLANT_FILE + ", and the plant starts from its first server alone.");
    } else if (loaded.sim_set_aside) {
      log.add("error", std::string(sim_store::SIM_FILE) + " could not be read: it was set aside as " +
                           sim_store::DAMAGED_SIM_FILE + ", and the simulator starts from its defaults.");
    }
    // The simulator's file, once read, is kept as a plant file from now on.
    if (loaded.migrated) changed();
  }
};

Plant::Plant(std::shared_ptr<Simulator> first) : impl_(std::make_unique<Impl>(std::move(first))) {
  impl_->hook(*impl_->first);
  const PlantConfig plant = default_plant();
  std::lock_guard guard(impl_->lock);
  impl_->servers = {{plant.servers[0].id, impl_->first}};
  impl_->install(plant);
}

Plant::Plant(std::shared_ptr<Simulator> first, const fs::path& folder) : Plant(std::move(first)) {
  impl_->folder = folder;
  impl_->saver = std::make_unique<sim_store::SaveLater>([impl = impl_.get()] { return impl->save(); }, SAVE_DELAY);
  {
    std::lock_guard guard(impl_->changes->lock);
    impl_->changes->saver = impl_->saver.get();
  }
  impl_->restore(folder);
}

Plant::~Plant() {
  {
    std::lock_guard guard(impl_->lock);
    for (std::size_t i = 1; i < impl_->servers.size(); ++i) impl_->servers[i].server->stop();
  }
  if (!impl_->saver) return;
  impl_->saver->flush();
  {
    std::lock_guard guard(impl_->changes->lock);
    impl_->changes->saver = nullptr;
  }
  impl_->saver.reset();
}

PlantConfig Plant::config() { return impl_->config_of(impl_->copy()); }

void Plant::replace(const PlantConfig& plant) {
  check_servers(plant);
  {
    std::lock_guard guard(impl_->lock);
    impl_->install(plant);
  }
  impl_->changed();
}

void Plant::put_server(const ServerConfig& config) {
  std::lock_guard guard(impl_->lock);
  auto& servers = impl_->servers;
  const auto at = std::find_if(servers.begin(), servers.end(), [&](const Entry& e) { return e.id == config.id; });
  PlantConfig candidate = impl_->config_of(servers);
  const Json line = line_of(config.settings);
  if (at != servers.end()) {
    ServerConfig& changed = candidate.servers[static_cast<std::size_t>(at - servers.begin())];
    changed.settings = checked_sim_settings(changed.settings, line);
    check_plant(candidate);
    try {
      at->server->set_line(line, config.gateway, config.max_clients);
    } catch (const TransportError&) {
      // The line is set and the server stopped with the error: the faults go with the line.
      at->server->set_faults(config.faults.as_json());
      throw;
    }
    at->server->set_faults(config.faults.as_json());
    return;
  }
  ServerConfig added = config;
  if (added.devices.empty()) {
    DeviceConfig device;
    device.name = "Unit 1";
    added.devices.push_back(std::move(device));
  }
  Json settings = line;
  settings["unit"] = added.devices.front().unit;
  settings["size"] = added.devices.front().size;
  added.settings = checked_sim_settings(sim_defaults(), settings);
  candidate.servers.push_back(added);
  check_plant(candidate);
  auto server = impl_->made_server();
  server->configure(added);
  servers.push_back({added.id, std::move(server)});
  impl_->changed();
}

void Plant::remove_server(const std::string& id) {
  {
    std::lock_guard guard(impl_->lock);
    Entry& entry = impl_->find(id);
    if (entry.server == impl_->first) throw BadInput("The first server stays: the simulator's own routes act on it.");
    entry.server->stop();  // its threads have ended when it returns: the server can go
    std::erase_if(impl_->servers, [&](const Entry& e) { return e.id == id; });
    impl_->failed.erase(id);
  }
  impl_->changed();
}

std::shared_ptr<Simulator> Plant::server(const std::string& id) {
  std::lock_guard guard(impl_->lock);
  return impl_->find(id).server;
}

std::shared_ptr<Simulator> Plant::first() { return impl_->first; }

std::vector<std::string> Plant::ids() {
  std::vector<std::string> out;
  for (const Entry& entry : impl_->copy()) out.push_back(entry.id);
  return out;
}

std::vector<ServerOutcome> Plant::start(const std::optional<std::string>& id) {
  std::lock_guard guard(impl_->lock);
  if (id) {
    impl_->start_one(impl_->find(*id));
    return {{*id, "running", "", ""}};
  }
  std::vector<ServerOutcome> outcomes;
  for (const Entry& entry : impl_->servers) {
    ServerOutcome outcome{entry.id, "running", "", ""};
    // A server that runs already goes on serving its masters undisturbed.
    if (entry.server->summary().value("status", "") != "running") {
      try {
        impl_->start_one(entry);
      } catch (const ModbusError& error) {
        outcome = {entry.id, "failed", error.what(), error.hint()};
      } catch (const std::exception& error) {
        outcome = {entry.id, "failed", error.what(), ""};
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

std::vector<ServerOutcome> Plant::stop(const std::optional<std::string>& id) {
  std::lock_guard guard(impl_->lock);
  std::vector<ServerOutcome> outcomes;
  for (const Entry& entry : impl_->servers) {
    if (id && entry.id != *id) continue;
    entry.server->stop();
    impl_->failed.erase(entry.id);
    outcomes.push_back({entry.id, "stopped", "", ""});
  }
  if (id && outcomes.empty()) impl_->find(*id);  // throws NotFound
  return outcomes;
}

Json Plant::summary() {
  Json out = Json::array();
  for (const Entry& entry : impl_->copy()) {
    const Json summary = entry.server->summary();
    out.push_back({{"id", entry.id},
                   {"status", impl_->status_of(entry, summary)},
                   {"label", summary.value("label", "")},
                   {"requests", summary.value("requests", 0)}});
  }
  return out;
}

Json Plant::state() {
  Json out = Json::array();
  for (const Entry& entry : impl_->copy()) {
    // No log entries: the page reads each server's log on its own.
    Json state = entry.server->state(std::numeric_limits<std::int64_t>::max());
    Json settings = state["settings"];
    const Json gateway = settings.contains("gateway") ? settings["gateway"] : Json(false);
    const Json max_clients = settings.contains("maxClients") ? settings["maxClients"] : Json(DEFAULT_MAX_CLIENTS);
    settings.erase("gateway");
    settings.erase("maxClients");
    out.push_back({{"id", entry.id},
                   {"status", impl_->status_of(entry, state)},
                   {"label", state["label"]},
                   {"error", state["error"]},
                   {"hint", state["hint"]},
                   {"accepting", state["accepting"]},
                   {"settings", std::move(settings)},
                   {"gateway", gateway},
                   {"maxClients", max_clients},
                   {"faults", state["faults"]},
                   {"stats", state["stats"]},
                   {"devices", state["devices"]}});
  }
  return out;
}

void Plant::flush() {
  if (impl_->saver) impl_->saver->flush();
}

Plant& plant() {
  static Plant* const the_plant = [] {
    auto first = std::make_shared<Simulator>();
    try {
      return new Plant(first, store::data_dir());
    } catch (const std::exception&) {
      return new Plant(first);  // no data folder to be had: it keeps nothing
    }
  }();
  return *the_plant;
}

}  // namespace tolvane::plant

namespace tolvane {

Simulator& simulator() { return *plant::plant().first(); }

}  // namespace tolvane
