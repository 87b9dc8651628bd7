#include "sim_store.hpp"

#include <charconv>
#include <system_error>

#include "protocol/errors.hpp"
#include "store.hpp"

namespace tolvane::sim_store {

namespace fs = std::filesystem;

namespace {

// Up to this many zeros in a row stay inside a run: writing them costs less than starting a
// new run ("]], [address, [").
constexpr std::size_t ZEROS_IN_A_RUN = 5;
// The file has four levels; anything deeper is not one of ours.
constexpr int FILE_DEPTH_MAX = 6;
// The largest file the simulator writes is under 2 MB (four tables of 65536 five-digit values).
constexpr std::size_t FILE_CHARACTERS_MAX = 16 * 1024 * 1024;

void append_number(std::string& text, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

// The table's runs as a JSON list.
void append_runs(std::string& text, const Table& table) {
  text += '[';
  const std::size_t size = table.size();
  bool first_run = true;
  for (std::size_t at = 0; at < size;) {
    if (table[at] == 0) {
      ++at;
      continue;
    }
    std::size_t last = at;  // the run's last value that is not zero
    for (std::size_t next = at + 1; next < size && next - last <= ZEROS_IN_A_RUN + 1; ++next) {
      if (table[next] != 0) last = next;
    }
    text += first_run ? "[" : ", [";
    first_run = false;
    append_number(text, at);
    text += ", [";
    for (std::size_t i = at; i <= last; ++i) {
      if (i != at) text += ", ";
      append_number(text, table[i]);
    }
    text += "]]";
    at = last + 1;
  }
  text += ']';
}

// A table of `size` addresses from its runs; nothing when a run is malformed, runs past the end
// or holds a value above `largest`.
std::optional<Table> table_from(const Json& runs, std::size_t size, std::uint16_t largest) {
  if (!runs.is_array()) return std::nullopt;
  Table table(size, 0);
  for (const Json& run : runs) {
    if (!run.is_array() || run.size() != 2 || !run[0].is_number_unsigned() || !run[1].is_array()) return std::nullopt;
    const auto first = run[0].get<std::uint64_t>();
    const Json& values = run[1];
    if (first > size || values.size() > size - first) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!values[i].is_number_unsigned() || values[i].get<std::uint64_t>() > largest) return std::nullopt;
      table[first + i] = static_cast<std::uint16_t>(values[i].get<std::uint64_t>());
    }
  }
  return table;
}

}  // namespace

std::string file_text(const Kept& kept) {
  std::string text = "{\"settings\": " + dump_json(kept.settings) + ",\n \"faults\": " + dump_json(kept.faults.as_json()) +
                     ",\n \"tables\": {";
  for (std::size_t i = 0; i < TABLES.size(); ++i) {
    text += i == 0 ? "\n  \"" : ",\n  \"";
    text += TABLES[i];
    text += "\": ";
    append_runs(text, kept.tables[i]);
  }
  text += "},\n \"map\": " + dump_json(kept.map) + "}\n";
  return text;
}

std::optional<Kept> parse(const std::string& text) {
  const Json root = parse_within_depth(text, FILE_DEPTH_MAX);
  if (!root.is_object()) return std::nullopt;  // a discarded value is no object either
  const auto settings = root.find("settings");
  const auto faults = root.find("faults");
  const auto tables = root.find("tables");
  if (settings == root.end() || !settings->is_object() || faults == root.end() || !faults->is_object() ||
      tables == root.end() || !tables->is_object()) {
    return std::nullopt;
  }
  Kept kept;
  try {
    kept.settings = checked_sim_settings(sim_defaults(), *settings);
    kept.faults = merged_faults(SimFaults{}, *faults);
  } catch (const BadInput&) {
    return std::nullopt;
  }
  if (const auto map = root.find("map"); map != root.end()) {
    if (!map->is_string()) return std::nullopt;
    kept.map = map->get<std::string>();
  }
  const auto size = kept.settings["size"].get<std::size_t>();
  for (std::size_t i = 0; i < TABLES.size(); ++i) {
    const auto runs = tables->find(TABLES[i]);
    if (runs == tables->end()) return std::nullopt;
    auto table = table_from(*runs, size, i < 2 ? 1 : 0xFFFF);
    if (!table) return std::nullopt;
    kept.tables[i] = std::move(*table);
  }
  return kept;
}

Loaded load(const fs::path& folder) {
  const fs::path file = folder / SIM_FILE;
  std::error_code missing;
  if (!fs::exists(file, missing)) return {};
  try {
    // Not UTF-8, or unreadable: damaged like text that is not one of ours.
    if (const auto text = store::read_text(file, FILE_CHARACTERS_MAX)) {
      if (auto kept = parse(*text)) return {std::move(kept), false};
    }
  } catch (const std::system_error&) {
  }
  // Set aside rather than overwritten by the next save, so it can still be looked at.
  std::error_code ignored;
  fs::rename(file, folder / DAMAGED_SIM_FILE, ignored);
  return {std::nullopt, true};
}

void save(const fs::path& folder, const Kept& kept) { store::write_atomic(folder / SIM_FILE, file_text(kept)); }

SaveLater::SaveLater(std::function<bool()> save, std::chrono::milliseconds delay)
    : save_(std::move(save)), delay_(delay), thread_([this] { run(); }) {}

SaveLater::~SaveLater() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SaveLater::changed() {
  {
    std::lock_guard lock(mutex_);
    if (dirty_) return;
    dirty_ = true;
  }
  wake_.notify_all();
}

void SaveLater::flush() { save_if_changed(); }

void SaveLater::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return dirty_ || ending_; });
    // The pause lets a burst of changes (a master writing every few milliseconds) settle, so
    // it is saved once rather than once per write; a failed save waits the same pause.
    if (ending_ || wake_.wait_for(lock, delay_, [this] { return ending_; })) return;
    lock.unlock();
    save_if_changed();
    lock.lock();
  }
}

void SaveLater::save_if_changed() {
  std::lock_guard saving(saving_);
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return;
    // Cleared before the copy is taken: a change made while saving is saved next time.
    dirty_ = false;
  }
  bool saved = false;
  try {
    saved = save_();
  } catch (...) {
    // Counts as a failure; the saver's thread goes on.
  }
  if (!saved) {
    {
      std::lock_guard lock(mutex_);
      dirty_ = true;
    }
    wake_.notify_all();  // the saver's thread tries again after its pause
  }
}

}  // namespace tolvane::sim_store
