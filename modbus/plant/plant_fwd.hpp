#pragma once

// Names of the plant's data, for headers that pass them by reference without needing them
// whole (the simulator's, which plant_config.hpp itself includes).

#include <cstdint>

namespace tolvane::plant {
struct TableRun;
struct DeviceConfig;
struct ServerConfig;
struct PlantConfig;
struct PreviewPoint;
struct GeneratorConfig;
}  // namespace tolvane::plant
