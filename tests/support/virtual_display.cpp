/*
 * Starts a private Xvfb through Subprocess, reads back the display number it chose, and builds a
 * temporary tree of home and XDG folders that environment() points programs at. run, find_window
 * and screenshot each start a shell command with that environment and wait for it through
 * Subprocess::wait_for_exit.
 */
#include "support/virtual_display.hpp"

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace tolvane::testing {

using namespace std::chrono_literals;

VirtualDisplay::VirtualDisplay() {
  // -displayfd: the server takes the first free display number and writes it out when it is
  // ready for clients, so nothing has to be guessed or waited for by time.
  server_.emplace(std::vector<std::string>{
      "/bin/sh", "-c", "exec Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null"});
  // Xvfb's errors go to /dev/null, so the joined pipe carries only the number and its line end.
  // exec makes the shell's process Xvfb itself, so the destructor's SIGTERM reaches the server.
  if (!server_->wait_for_output("\n", 30s)) {
    throw std::runtime_error("Xvfb did not start: " + server_->output());
  }
  // Output "7\n" gives the name ":7".
  name_ = ":" + server_->output().substr(0, server_->output().find('\n'));
  for (const char* folder : {"home", "local", "data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(files_.path() / folder);
  }
  // Only the owner may use the runtime folder, the 0700 mode that XDG runtime folders are expected
  // to have.
  std::filesystem::permissions(files_.path() / "runtime", std::filesystem::perms::owner_all);
}

VirtualDisplay::~VirtualDisplay() {
  // Ended politely, so that it removes its lock file and socket.
  server_->send_signal(SIGTERM);
  // If the server has not ended within 10 s, the Subprocess destructor that runs next kills it.
  server_->wait_for_exit(10s);
}

std::map<std::string, std::string> VirtualDisplay::environment() const {
  const auto in = [this](const char* folder) { return (files_.path() / folder).string(); };
  return {
      {"DISPLAY", name_},
      {"GDK_BACKEND", "x11"},
      {"WAYLAND_DISPLAY", ""},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + in("no-bus")},
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"HOME", in("home")},
      {"LOCALAPPDATA", in("local")},
      {"XDG_DATA_HOME", in("data")},
      {"XDG_CONFIG_HOME", in("config")},
      {"XDG_CACHE_HOME", in("cache")},
      {"XDG_RUNTIME_DIR", in("runtime")},
  };
}

std::optional<std::string> VirtualDisplay::run(const std::string& command) const {
  Subprocess process({"/bin/sh", "-c", command}, environment());
  const auto status = process.wait_for_exit(60s);
  // Anything but a normal exit with status 0 counts as failure, a timeout included.
  if (status != std::optional<int>(0)) return std::nullopt;
  return process.output();
}

std::string VirtualDisplay::find_window(const std::string& title, int timeout_seconds) const {
  // The title goes into an anchored pattern inside single quotes. timeout bounds xdotool's --sync
  // wait, and its nonzero exit when time runs out empties the result. Only the first window id
  // printed is kept.
  const auto found = run("timeout " + std::to_string(timeout_seconds) + " xdotool search --sync --onlyvisible --name '^" +
                         title + "$' 2>/dev/null");
  if (!found) return "";
  return found->substr(0, found->find('\n'));
}

bool VirtualDisplay::screenshot(const std::string& path) const {
  return run("import -window root '" + path + "'").has_value();
}

}  // namespace tolvane::testing
