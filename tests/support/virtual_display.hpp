#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {

// An X server of a test's own (Xvfb, 1920 x 1080, no window manager) on a display number
// that the server picks itself, so that tests running side by side never meet. Used by one
// test thread; the server is ended when the object goes away.
class VirtualDisplay {
 public:
  // Throws std::runtime_error when the server does not come up within 30 s.
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }

  // What a program needs to show its window here and nowhere else, kept apart from the
  // user's own settings and files: DISPLAY, the X11 backend, no session bus (so dialogs are
  // the toolkit's own) and settings kept in memory, software drawing, and home, XDG and
  // LOCALAPPDATA folders inside a temporary folder of this display's.
  std::map<std::string, std::string> environment() const;

  // Runs a command with this display and waits for it (at most 60 s); its standard output, or
  // nothing when it failed.
  std::optional<std::string> run(const std::string& command) const;

  // The window whose title is exactly `title`, waited for up to `timeout`; "" when none came.
  std::string find_window(const std::string& title, int timeout_seconds = 60) const;

  // A PNG of the whole screen, written to `path`; false when it failed.
  bool screenshot(const std::string& path) const;

  // The private folders of environment(): home is home(), LOCALAPPDATA is local_app_data().
  std::string home() const { return (files_.path() / "home").string(); }
  std::string local_app_data() const { return (files_.path() / "local").string(); }

 private:
  TempDir files_;
  std::optional<Subprocess> server_;
  std::string name_;
};

}  // namespace tolvane::testing
