#include "store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace tolvane::store {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

fs::path _beside_app() {
#ifdef TOLVANE_PACKAGED
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) return exe.parent_path();
#endif
  return TOLVANE_SOURCE_DIR;
}

bool _writable(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return false;
  const fs::path probe = folder / ".write-test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "ok";
    out.close();
    if (!out) {
      fs::remove(probe, error);
      return false;
    }
  }
  return fs::remove(probe, error) && !error;
}

fs::path app_data_folder() {
  if (const std::string appdata = environment("APPDATA"); !appdata.empty()) return appdata;
  if (const std::string xdg = environment("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  const std::string home = environment("HOME");
  return fs::path(home.empty() ? "/" : home) / ".local" / "share";
}

fs::path choose_data_dir(const fs::path& program_folder) {
  const fs::path beside = program_folder / "data";
  if (_writable(beside)) return beside;
  const fs::path fallback = app_data_folder() / "Zelvar" / "Tolvane";
  fs::create_directories(fallback);
  return fallback;
}

const fs::path& data_dir() {
  static const fs::path* const chosen = new fs::path(choose_data_dir(_beside_app()));
  return *chosen;
}

}  // namespace tolvane::store
