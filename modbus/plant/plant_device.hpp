#pragma once

// One device of a plant's server: a simulated slave (SimDevice) with a name, on or off, the
// name of the register map bound to it, faults of its own, counters of its own and the
// generators that drive some of its registers.
//
// Generators are kept sorted by (table, address); their spans never overlap, so the ones a
// request touches are found by binary search. Before a master's request that reads generated
// registers is answered, those generators' registers at the device clock's now are put in the
// table; a master's write that touches a generated span gives the span's registers (the write
// merged into what was last served) to Generator::write. A follow's source is the generator
// whose span starts at the source's address (asked for its value at the same time), or else
// the registers there decoded as they stand.
//
// Thread-safe. The device's lock (Device::lock, a leaf apart from re-entry) guards the tables
// and the generators. The profile (name, on, map, faults) is an immutable snapshot swapped
// atomically, and the counters are atomics: both are read on every request without the lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plant/generator.hpp"
#include "plant/plant_config.hpp"
#include "simulator.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace tolvane::plant {

// Checks what a server must be sure of before it holds `device`: unit 1 to 247, size 1 to
// 65536, table runs within the size, generators that Generator accepts with spans (and a
// follow's source) inside the table, no two sharing an address, no follow loop. BadInput with
// the plant's sentences, each beginning with `where` ("Server 'main', unit 3" or "Unit 3").
void check_device(const std::string& where, const DeviceConfig& device);

// What a device is besides its tables and generators; immutable once made.
struct DeviceProfile {
  std::string name;
  bool on = true;
  std::string map;
  SimFaults faults;  // any_unit unused
};

class PlantDevice : public SimDevice {
 public:
  // Made from a config that check_device accepts: its tables from the runs, its generators
  // started at the clock's now.
  explicit PlantDevice(const DeviceConfig& config, MonotonicClock clock = monotonic_seconds);

  std::shared_ptr<const DeviceProfile> profile() const { return profile_.load(); }
  void set_profile(DeviceProfile profile);
  // The map the tables were filled from ("" for none), changing nothing else.
  void set_map(const std::string& map);

  // Takes `config` in place (the unit stays): profile, size (contents cut or grown), the
  // tables from its runs when `with_tables`, and its generators; one whose config is unchanged
  // goes on from where it is, the others start afresh. `config` passed check_device.
  void reconfigure(const DeviceConfig& config, bool with_tables);
  // Makes the four tables `size` addresses long, zeroed or with their contents cut or grown;
  // generators that no longer fit (or whose source does not) are dropped.
  void set_size(std::size_t size, bool zeroed);

  // The device as it stands: generated registers as last served.
  DeviceConfig config();

  // The page's read: `count` values of table `table` (0 to 3, as TABLES) from `start`,
  // clamped into the table, generated registers showing their values now without counting
  // as a master's read.
  std::vector<int> peek(int table, std::int64_t start, std::int64_t count);
  // The page's write, handled as a master's write (generators pause or ignore it). BadInput
  // for a stretch past the end of the table.
  void poke(int table, std::int64_t address, const std::vector<std::int64_t>& values);
  // Sets the whole table from `runs` (all else 0), as poke() writes; BadInput for a run past
  // the table's end, nothing changed.
  void set_table(int table, const std::vector<TableRun>& runs);
  // Zeroes the four tables (generators keep going, and overwrite their spans when read).
  void clear();

  // Restarts every generator, or the one whose span starts at `table`/`address` (false when
  // there is none).
  bool restart_generators(std::optional<std::pair<int, std::int64_t>> at);
  // What `config` would make from now for `seconds` every `step_s`; changes nothing.
  std::vector<PreviewPoint> preview(const GeneratorConfig& config, double seconds, double step_s);
  // [{"table", "address", "kind", "paused"}] in (table, address) order.
  Json generators_state();
  std::size_t generator_count();

  // Counted by the server's bus for this device.
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> replies{0};
  std::atomic<std::int64_t> exceptions{0};
  std::atomic<std::int64_t> dropped{0};

 protected:
  void update(double now) override { now_ = now; }
  Bytes _handle(ByteView pdu) override;

 private:
  struct Slot {
    Generator generator;
    int table = 0;  // index in TABLES
    std::int64_t address = 0;
    int width = 1;
    // A follow's source: the slot of the generator there, or -1 with `reader` to decode the
    // registers as they stand.
    int source = -1;
    std::optional<Generator> reader;
    std::int64_t source_address = 0;
    int source_table = 0;
  };

  // Caller holds the lock.
  std::vector<Slot> made_slots(const std::vector<GeneratorConfig>& configs, double now,
                               const std::vector<Slot>* previous) const;
  void link_sources(std::vector<Slot>& slots) const;
  std::pair<std::size_t, std::size_t> touching(int table, std::int64_t from, std::int64_t count) const;
  SourceAt source_of(std::size_t slot, double now);
  SourceAt copied_source_of(const std::vector<Slot>& slots, std::size_t slot) const;
  void serve(int table, std::int64_t from, std::int64_t count, double now);
  void written(int table, std::int64_t from, std::int64_t count, double now);
  // Brings the follows whose source registers (without a generator) lie in the span up to
  // `now`, before those registers change, so that the change counts from when it was made.
  void bring_followers(int table, std::int64_t from, std::int64_t count, double now);
  void put(int table, std::int64_t address, int value);
  int at(int table, std::size_t address) const;
  std::size_t table_size() const { return holding.size(); }
  void resize(std::size_t size);

  std::atomic<std::shared_ptr<const DeviceProfile>> profile_;
  std::vector<Slot> slots_;  // guarded by lock, sorted by (table, address)
  double now_ = 0;           // guarded by lock: the time of the request being handled
};

}  // namespace tolvane::plant
