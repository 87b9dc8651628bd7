#pragma once

// Starting a desktop helper (the browser, the file manager) without a shell and without
// waiting for it.

#include <string>
#include <vector>

namespace tolvane {

// Starts `argv[0]`, found on PATH, with `argv` as its arguments (never through a shell) and
// the default handling of the signals this program blocks or ignores. The child is reaped on
// a background thread, so the caller never waits and no zombie stays behind. False when it
// could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// True when a graphical desktop session is reachable (X11 or Wayland).
bool desktop_available();

}  // namespace tolvane
