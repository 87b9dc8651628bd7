#pragma once

// What the slave simulator keeps between runs: its settings, its faults and the contents of
// its four tables, in SIM_FILE in the data folder, written atomically (store::write_atomic). A
// file that does not read back as one of these is set aside as DAMAGED_SIM_FILE (only the
// newest is kept), and the simulator starts from its defaults.
//
// The file holds one JSON object:
//   {"settings": {...the settings map...},
//    "faults": {...the fault map...},
//    "tables": {"coils": [runs], "discrete": [runs], "holding": [runs], "inputs": [runs]},
//    "map": "name of the map the tables were filled from, or empty"}
// A file without "map" (from before maps) reads as filled from none.
// A run is [first address, [value, ...]]: a stretch of values that are not zero (with short
// stretches of zeros inside), so a large, mostly empty table makes a small file. Addresses in
// no run hold 0. Runs are lists, not objects: the parser walks the members of every object it
// reads, and tens of thousands of small objects took it seconds.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulator.hpp"
#include "util/json.hpp"

namespace tolvane::sim_store {

inline constexpr const char* SIM_FILE = "simulator.json";
inline constexpr const char* DAMAGED_SIM_FILE = "simulator.damaged.json";

// One table, protocol address n at element n; coils and discrete inputs hold 0 or 1.
using Table = std::vector<std::uint16_t>;

struct Kept {
  Json settings;                // as checked_sim_settings gives them
  SimFaults faults;
  std::array<Table, 4> tables;  // in the order of TABLES, each settings["size"] long
  std::string map;              // "" for none
};

// The file's text for `kept`.
std::string file_text(const Kept& kept);

// `text` read back: nothing when it is not such a file (not JSON, a key missing, settings or
// faults that a start or set_faults would refuse, a run past the table's end, a value its table
// cannot hold).
std::optional<Kept> parse(const std::string& text);

struct Loaded {
  std::optional<Kept> kept;  // nothing when there is no file or it was set aside
  bool set_aside = false;    // a damaged file was renamed to DAMAGED_SIM_FILE
};

// What `folder` keeps. A file that cannot be read or parsed is set aside (a failure to rename it
// is ignored: it is not read as kept either way).
Loaded load(const std::filesystem::path& folder);

// Writes `kept` to SIM_FILE in `folder`; std::system_error when it cannot (the previous file
// then stays whole).
void save(const std::filesystem::path& folder, const Kept& kept);

// Runs `save` on a thread of its own, `delay` after a change: a burst of changes is saved once,
// and no caller of changed() ever waits for a file to be written.
//
// Thread-safe. Locks: saving_ is held while `save` runs, so saves never overlap; mutex_ (a leaf,
// taken after saving_) guards dirty_ and ending_. `save` is called on the saver's thread or the
// thread of flush(), holding saving_ only.
class SaveLater {
 public:
  // `save` gives false when it could not save; it is tried again `delay` later. It must not
  // throw (an exception counts as a failure).
  SaveLater(std::function<bool()> save, std::chrono::milliseconds delay);
  // Ends the thread, waiting for a save under way; what is not saved yet stays unsaved
  // (flush() first to keep it).
  ~SaveLater();
  SaveLater(const SaveLater&) = delete;
  SaveLater& operator=(const SaveLater&) = delete;

  void changed();
  // Saves at once on the calling thread if anything changed since the last save began.
  void flush();

 private:
  void run();
  void save_if_changed();

  // Constant after construction.
  const std::function<bool()> save_;
  const std::chrono::milliseconds delay_;

  std::mutex saving_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;   // guarded by mutex_: changed since the last save began
  bool ending_ = false;  // guarded by mutex_
  std::thread thread_;   // started last, joined by the destructor
};

}  // namespace tolvane::sim_store
