#include "desktop.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "window_module.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

std::atomic<const window::ModuleTable*> loaded{nullptr};
// Set by close() so that a close that comes while the module is being loaded is not lost.
std::atomic<bool> close_asked{false};

// Made on first use, which may come from a test build's hook before main.
struct KeptAnswerer {
  std::mutex mutex;
  window::DialogAnswerer answerer;  // guarded by mutex
};

KeptAnswerer& kept() {
  static auto* const the_kept = new KeptAnswerer;
  return *the_kept;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The module's table, or the reason it could not be had (dlerror's text names the file and
// the missing library or symbol).
const window::ModuleTable* load(std::string& reason) {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  reason = "the window module " + std::string(window::MODULE_FILE) + " was not found";
  for (const std::string& place : _module_places(exe.string())) {
    if (!fs::exists(place, error)) continue;
    // Never closed: the toolkit's threads and handlers stay for the life of the process.
    void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = dlerror();
      reason = "could not load the window module: " + std::string(text ? text : place);
      return nullptr;
    }
    using Entry = const window::ModuleTable* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, window::MODULE_ENTRY));
    const window::ModuleTable* table = entry ? entry() : nullptr;
    if (table == nullptr || table->version != window::MODULE_VERSION) {
      reason = "the window module " + place + " is from another build";
      return nullptr;
    }
    return table;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> _module_places(const std::string& exe) {
  const fs::path folder = fs::path(exe).parent_path();
  return {(folder / window::MODULE_FILE).string(),
          (folder.parent_path() / "lib" / "tolvane" / window::MODULE_FILE).string()};
}

bool open_window(const std::string& url, const std::string& title, std::function<void()> on_close) {
  std::string reason;
  const window::ModuleTable* table = load(reason);
  if (table == nullptr) {
    say("  No desktop window (" + reason + ") - using the browser instead.");
    return false;
  }
  {
    std::lock_guard guard(kept().mutex);
    if (kept().answerer) table->answer_dialogs_with(kept().answerer);
  }
  loaded.store(table);
  if (close_asked.load()) {
    // Asked to close before there was a window to close: as if it had been closed at once.
    if (on_close) on_close();
    return true;
  }
  return table->open_window(url, title, std::move(on_close));
}

std::string save_dialog(const std::string& filename, const std::vector<std::string>& types) {
  const window::ModuleTable* table = loaded.load();
  return table ? table->save_dialog(filename, types) : "";
}

std::string open_dialog(const std::vector<std::string>& types) {
  const window::ModuleTable* table = loaded.load();
  return table ? table->open_dialog(types) : "";
}

void close() {
  close_asked.store(true);
  if (const window::ModuleTable* table = loaded.load()) table->close();
}

void _answer_dialogs_with(window::DialogAnswerer answerer) {
  std::lock_guard guard(kept().mutex);
  kept().answerer = std::move(answerer);
  if (const window::ModuleTable* table = loaded.load()) table->answer_dialogs_with(kept().answerer);
}

}  // namespace tolvane::desktop
