#pragma once

// The window as a loadable module (libtolvane_window.so): the program opens it with dlopen only
// when it is about to show a window, so that a command that never shows one (--help, read,
// run) does not load the toolkit and the web view with their hundred and more libraries.
//
// The module exports one C function, WINDOW_MODULE_ENTRY, which returns a table of the
// functions of window.hpp. The table is static and lives as long as the module, which is never
// unloaded. Program and module are built from the same sources in one build; `version` still
// guards against a module left over from another build.

#include "window.hpp"

namespace tolvane::window {

inline constexpr int MODULE_VERSION = 1;
inline constexpr const char* MODULE_FILE = "libtolvane_window.so";
inline constexpr const char* MODULE_ENTRY = "tolvane_window_module";

struct ModuleTable {
  int version = MODULE_VERSION;
  bool (*open_window)(const std::string& url, const std::string& title, std::function<void()> on_close);
  std::string (*save_dialog)(const std::string& filename, const std::vector<std::string>& types);
  std::string (*open_dialog)(const std::vector<std::string>& types);
  void (*close)();
  void (*answer_dialogs_with)(DialogAnswerer answerer);
};

}  // namespace tolvane::window

extern "C" {
// The module's entry point, looked up by MODULE_ENTRY.
const tolvane::window::ModuleTable* tolvane_window_module();
}
