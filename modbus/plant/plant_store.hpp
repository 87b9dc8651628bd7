#pragma once

// The plant file: the whole plant as plant_config.hpp's document, in PLANT_FILE in the data
// folder, written atomically (store::write_atomic). A file that does not read back as a plant
// is set aside as DAMAGED_PLANT_FILE (only the newest is kept). Where there is no PLANT_FILE
// yet, the simulator's own kept file (sim_store::SIM_FILE, which is left where it is) gives the
// plant's first server and its first device.
//
// Pure functions of the folder's files; any thread, one save of a folder at a time (the
// plant's saver).

#include <filesystem>
#include <optional>
#include <string>

#include "plant/plant_config.hpp"

namespace tolvane::plant::plant_store {

// The file's text: plant_json's document, the tables written straight from their runs (a
// full plant's tables would be millions of JSON values to build first).
std::string file_text(const PlantConfig& plant);

struct Loaded {
  std::optional<PlantConfig> plant;  // nothing: no file to read, or it was set aside
  bool migrated = false;             // `plant` was made from the simulator's SIM_FILE
  // A damaged PLANT_FILE was set aside: why it could not be read ("" when none was).
  std::string set_aside;
  // The simulator's SIM_FILE, read for a migration, was damaged and set aside by sim_store.
  bool sim_set_aside = false;
};

// What `folder` keeps: PLANT_FILE read and checked whole (plant_from_json); else, without one,
// the simulator's file as a plant of one server (default_plant() holding its settings, faults,
// unit, size, tables and map). A PLANT_FILE that cannot be read or checked is renamed to
// DAMAGED_PLANT_FILE (a failure to rename is ignored: it is not read either way) and no
// migration follows.
Loaded load(const std::filesystem::path& folder);

// Writes `plant` to PLANT_FILE in `folder`; std::system_error when it cannot (the previous file
// then stays whole).
void save(const std::filesystem::path& folder, const PlantConfig& plant);

}  // namespace tolvane::plant::plant_store
