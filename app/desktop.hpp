#pragma once

// The program's side of the window module (shell/window_module.hpp): the functions of
// window.hpp, carried over to the module once open_window has loaded it. Before that, and when
// the module cannot be loaded, there is no window: the dialogs answer "" and close does nothing.
//
// The module is looked for beside the executable (links resolved), then in lib/tolvane beside
// the executable's folder (bin/../lib/tolvane, the installation's layout).
//
// Thread contract: as window.hpp's. open_window runs on the main thread; the others may be
// called from any thread at any time. The loaded module is published once, atomically, and
// never unloaded.

#include <optional>
#include <string>
#include <vector>

#include "window.hpp"

namespace tolvane::desktop {

// window::open_window, after loading the module. When the module cannot be loaded, prints
// "  No desktop window (<reason>) - using the browser instead." and returns false. A close()
// asked for before the module was there closes the window as soon as it is made.
bool open_window(const std::string& url, const std::string& title, std::function<void()> on_close = {});
std::string save_dialog(const std::string& filename, const std::vector<std::string>& types);
std::string open_dialog(const std::vector<std::string>& types);
void close();
// Kept and handed to the module when it is loaded (test builds of the program only).
void _answer_dialogs_with(window::DialogAnswerer answerer);

// Where the module is looked for, in order, for an executable at `exe`.
std::vector<std::string> _module_places(const std::string& exe);

}  // namespace tolvane::desktop
