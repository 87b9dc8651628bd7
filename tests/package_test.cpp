// The Debian package as the PackageBuild step makes it from the test build before these tests:
// its name, contents and dependencies, whether this system's apt can install it, and the
// program inside it, unpacked and run from there.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/free_port.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;

// The one package in the package build's folder.
fs::path package_file() {
  // Collects every tolvane_*.deb in the package folder. The result is an empty path when there is
  // none and also when there are several, so each test's ASSERT_FALSE(deb.empty()) stops in both
  // cases.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(TOLVANE_PACKAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tolvane_") && name.ends_with(".deb")) found.push_back(entry.path());
  }
  return found.size() == 1 ? found.front() : fs::path();
}

struct Outcome {
  // Whatever wait_for_exit gives: an exit code, or empty when it gives none. Every check compares
  // it with optional<int>(0), so an empty status fails just as a non-zero code does.
  std::optional<int> status;
  std::string output;
};

// Runs a command found on the PATH and waits for it.
Outcome run(std::vector<std::string> argv, const std::map<std::string, std::string>& environment = {}) {
  // Starting through /usr/bin/env looks the command up on the PATH, so callers name tools such as
  // dpkg-deb without their folder.
  argv.insert(argv.begin(), "/usr/bin/env");
  Subprocess process(argv, environment);
  // Waits at most 120 s for each tool.
  const auto status = process.wait_for_exit(120s);
  return {status, process.output()};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
  // stream's iterator range is empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Package, IsNamedForItsVersionAndCarriesTheProgramPageMenuEntryAndIcon) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty()) << "one tolvane_*.deb in " << TOLVANE_PACKAGE_DIR;
  // The expected name is tolvane_<TOLVANE_VERSION>_amd64.deb, so a package built for another
  // version or architecture fails here.
  EXPECT_EQ(deb.filename().string(), std::string("tolvane_") + TOLVANE_VERSION + "_amd64.deb");

  // dpkg-deb --field prints each named control field as a "Field: value" line. The trailing "\n"
  // in the searches below makes the value match exactly: "Package: tolvane\n" does not match a
  // longer package name.
  const auto fields = run({"dpkg-deb", "--field", deb.string(), "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(fields.status, std::optional<int>(0)) << fields.output;
  EXPECT_NE(fields.output.find("Package: tolvane\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find(std::string("Version: ") + TOLVANE_VERSION + "\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("Architecture: amd64\n"), std::string::npos) << fields.output;
  // The libraries the program links, found by dpkg-shlibdeps, and the browser opener.
  for (const char* dependency :
       {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libcpp-httplib0.11", "libudev1", "libstdc++6", "libc6", "xdg-utils"}) {
    // Each name only has to appear somewhere in the output, so any version constraint written
    // after it still passes.
    EXPECT_NE(fields.output.find(dependency), std::string::npos) << dependency << " in " << fields.output;
  }

  const auto contents = run({"dpkg-deb", "--contents", deb.string()});
  ASSERT_EQ(contents.status, std::optional<int>(0)) << contents.output;
  for (const char* file : {"./usr/bin/tolvane", "./usr/lib/tolvane/libtolvane_window.so",
                           "./usr/share/tolvane/web/index.html",
                           "./usr/share/applications/tolvane.desktop",
                           "./usr/share/icons/hicolor/scalable/apps/tolvane.svg"}) {
    // dpkg-deb --contents lists one entry per line with its path last. The leading space and the
    // trailing newline make each search match the whole path and not a longer one.
    EXPECT_NE(contents.output.find(std::string(" ") + file + "\n"), std::string::npos) << file;
  }
  // This only requires that some entry carries these modes and this owner. It does not tie them to
  // /usr/bin/tolvane.
  EXPECT_NE(contents.output.find("-rwxr-xr-x root/root"), std::string::npos) << "an executable owned by root";
  // When the program runs from an unpacked copy it writes a data folder beside itself
  // (usr/bin/data, read below), and nothing of that kind may end up in the package.
  EXPECT_EQ(contents.output.find("/data/"), std::string::npos) << "no data folder packed";
}

TEST(Package, ThisSystemsAptCanInstallIt) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty());
  // --simulate resolves the package's dependencies against this system's package lists and
  // installs nothing.
  const auto simulated = run({"apt-get", "install", "--simulate", "--no-install-recommends", deb.string()});
  ASSERT_EQ(simulated.status, std::optional<int>(0)) << simulated.output;
  EXPECT_NE(simulated.output.find("Inst tolvane "), std::string::npos) << simulated.output;
  EXPECT_EQ(simulated.output.find("Broken"), std::string::npos) << simulated.output;
}

TEST(Package, MenuEntryIsValidAndStartsTheProgramWithItsIcon) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty());
  TempDir root;
  ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), root.path().string()}).status, std::optional<int>(0));
  const fs::path entry = root.path() / "usr/share/applications/tolvane.desktop";
  const auto validated = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validated.status, std::optional<int>(0)) << validated.output;
  // desktop-file-validate can exit with 0 and still print warnings, so the output must also be
  // empty.
  EXPECT_EQ(validated.output, "") << "no warnings either";
  const std::string text = read_file(entry);
  for (const char* line : {"Type=Application\n", "Name=Tolvane\n", "Exec=tolvane\n", "Icon=tolvane\n", "Terminal=false\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The icon is a picture the desktop's own image loader can draw.
  const fs::path icon = root.path() / "usr/share/icons/hicolor/scalable/apps/tolvane.svg";
  const fs::path drawn = root.path() / "icon.png";
  // Renders the SVG to a 48-pixel PNG. When nothing is drawn, the size check below compares 0,
  // which fails.
  const auto thumbnail = run({"gdk-pixbuf-thumbnailer", "-s", "48", icon.string(), drawn.string()});
  EXPECT_EQ(thumbnail.status, std::optional<int>(0)) << thumbnail.output;
  EXPECT_GT(fs::exists(drawn) ? fs::file_size(drawn) : 0, 100u);
}

using testing::free_port;

TEST(Package, UnpackedProgramServesItsOwnPageAndTheEngine) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty());
  TempDir root;
  ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), root.path().string()}).status, std::optional<int>(0));
  const fs::path exe = root.path() / "usr/bin/tolvane";
  const fs::path page = root.path() / "usr/share/tolvane/web/index.html";
  ASSERT_TRUE(fs::exists(page));

  // Port taken from free_port, so the program can listen on it.
  const int port = free_port();
  // XDG_DATA_HOME points into the temporary tree and APPDATA is blank, so nothing the program
  // takes from them reaches outside this test.
  Subprocess app({exe.string(), "--api-only", "--port", std::to_string(port)},
                 {{"APPDATA", ""}, {"XDG_DATA_HOME", (root.path() / "xdg").string()}});
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  std::optional<httplib::Response> home;
  // Up to 300 tries, 100 ms apart. That is about 30 s when connections are refused at once, and
  // longer when each try waits out the 2 s connection timeout.
  for (int i = 0; i < 300 && !home; ++i) {
    if (const auto result = client.Get("/")) {
      home = *result;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  // When the page never came, the program's own log is printed to show why.
  ASSERT_TRUE(home) << read_file(root.path() / "usr/bin/data/tolvane.log");
  EXPECT_EQ(home->status, 200);
  // The body must be byte for byte the index.html of this unpacked tree.
  EXPECT_EQ(home->body, read_file(page)) << "the page of the unpacked copy";
  const auto state = client.Get("/api/modbus/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // Only the presence of the "connection" key is checked; its value is not.
  EXPECT_NE(state->body.find("\"connection\""), std::string::npos) << state->body;
  // Run from an unpacked copy, it keeps its files beside itself, its printed lines included.
  EXPECT_EQ(read_file(root.path() / "usr/bin/data/tolvane.log"),
            "Tolvane engine on http://127.0.0.1:" + std::to_string(port) + "/\n");
  app.send_signal(SIGTERM);
  // The exit status is not checked here; the test after this one checks it.
  app.wait_for_exit(10s);
}

// The program links no window library; it loads its window module from the installed tree
// when it is to show a window. Without a display the module is what says so.
TEST(Package, UnpackedProgramFindsItsWindowModuleAndLinksNoToolkit) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty());
  TempDir root;
  ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), root.path().string()}).status, std::optional<int>(0));
  const fs::path exe = root.path() / "usr/bin/tolvane";

  // ldd lists the shared libraries the program links. The absence of gtk and webkit shows that the
  // toolkit arrives only through the loaded module.
  const auto linked = run({"ldd", exe.string()});
  ASSERT_EQ(linked.status, std::optional<int>(0)) << linked.output;
  EXPECT_EQ(linked.output.find("libgtk"), std::string::npos) << linked.output;
  EXPECT_EQ(linked.output.find("libwebkit"), std::string::npos) << linked.output;

  // No opener on the PATH: the browser fall-back opens nothing on this machine.
  Subprocess app({exe.string(), "--port", std::to_string(free_port())},
                 {{"APPDATA", ""}, {"XDG_DATA_HOME", (root.path() / "xdg").string()}, {"PATH", (root.path() / "none").string()},
                  {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}});
  // With DISPLAY and WAYLAND_DISPLAY blank and GDK_BACKEND set to x11, the window module finds no
  // display and reports this in the log.
  const fs::path log = root.path() / "usr/bin/data/tolvane.log";
  // Reads the log every 100 ms, for up to 60 s, until the browser fall-back's closing line
  // appears.
  for (int i = 0; i < 600 && read_file(log).find("close this window to quit.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // The module's no-display line must come first, before anything else the program prints.
  EXPECT_TRUE(read_file(log).starts_with("  No desktop window (no display) - using the browser instead.\n"))
      << read_file(log);
  app.send_signal(SIGTERM);
  // After SIGTERM the program must exit on its own with status 0 within 30 s.
  EXPECT_EQ(app.wait_for_exit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace tolvane
