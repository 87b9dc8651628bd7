// The desktop window: the module's own rules in this process, and the program with a real
// window on an X server of the test's own, showing a small page of the test's own, its dialogs
// answered through the dialogs themselves.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "support/free_port.hpp"
#include "support/line_peers.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"
#include "util/json.hpp"
#include "window.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PtyPair;
using testing::Subprocess;
using testing::TempDir;
using testing::VirtualDisplay;

// ---------------------------------------------------------------------------------------
// The module in this process, without a display.

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
 public:
  // Each name's current value is saved before it changes, and absence is kept as nullopt, distinct
  // from empty. A nullopt value unsets the name instead of setting it to "". The storage test
  // relies on this to tell an empty LOCALAPPDATA from a missing one. The old value is copied into
  // a std::string because the pointer getenv returns may not survive the later setenv.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Puts each saved value back and unsets names that were absent before, so variables set by one
  // case do not reach later cases or tests.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Each name with its value from before construction; nullopt means the variable was not set
  // then.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// window::_patterns takes a filter label and returns globs from its last bracketed part. Each
// letter becomes a bracket of both cases: "CSV (*.csv)" gives "*.[cC][sS][vV]", so matching
// ignores case. "*.*", no brackets and empty brackets all give "*". Existing bracket expressions,
// digits and signs pass through unchanged.
TEST(Window, FilterTextsBecomeTheirPatterns) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"one pattern, either case", "CSV (*.csv)", {"*.[cC][sS][vV]"}},
      {"several, by semicolon and blank", "Logs (*.txt; *.log)", {"*.[tT][xX][tT]", "*.[lL][oO][gG]"}},
      {"all files with or without a dot", "All files (*.*)", {"*"}},
      {"no brackets: every file", "Anything", {"*"}},
      {"empty brackets: every file", "Nothing ()", {"*"}},
      {"the last brackets hold the patterns", "Setup (JSON) (*.json)", {"*.[jJ][sS][oO][nN]"}},
      {"bracket expressions kept as given", "C (*.[ch])", {"*.[ch]"}},
      {"digits and signs unchanged", "Dumps (dump-2*.bin)", {"[dD][uU][mM][pP]-2*.[bB][iI][nN]"}},
  };
  // SCOPED_TRACE prefixes any failure with the case name, so a failing row in the table can be
  // identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window::_patterns(c.text), c.patterns);
  }
}

// window::_storage picks LOCALAPPDATA when it is set and non-empty, else an absolute
// XDG_DATA_HOME, else HOME's .local/share. It creates the whole path, parents included, and
// returns it.
TEST(Window, StorageFolderIsMadeInLocalAppDataElseTheXdgDataFolder) {
  // All three base folders live under a temporary directory, so no case touches the real home or
  // data folders.
  TempDir dir;
  const fs::path local = dir.path() / "local";
  const fs::path xdg = dir.path() / "xdg";
  const fs::path home = dir.path() / "home";
  struct Case {
    std::string_view name;
    std::optional<std::string> local_app_data;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"LOCALAPPDATA first", local.string(), xdg.string(), local / "Zelvar/Tolvane/WebView"},
      {"empty LOCALAPPDATA: XDG", "", xdg.string(), xdg / "Zelvar/Tolvane/WebView"},
      {"no LOCALAPPDATA: XDG", std::nullopt, xdg.string(), xdg / "Zelvar/Tolvane/WebView"},
      {"no XDG: the home's data folder", std::nullopt, std::nullopt, home / ".local/share/Zelvar/Tolvane/WebView"},
      {"a relative XDG is ignored", std::nullopt, "relative/data", home / ".local/share/Zelvar/Tolvane/WebView"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folders before each case means is_directory can only pass if this case's call
    // made them.
    fs::remove_all(local);
    fs::remove_all(xdg);
    fs::remove_all(home);
    // HOME is set in every case so the last fallback also lands inside the temporary directory;
    // the object restores all three names at the end of each iteration.
    ScopedEnvironment environment(
        {{"LOCALAPPDATA", c.local_app_data}, {"XDG_DATA_HOME", c.xdg_data_home}, {"HOME", home.string()}});
    EXPECT_EQ(window::_storage(), c.expected.string());
    EXPECT_TRUE(fs::is_directory(c.expected)) << "made with its parents";
    // A second call finds the folder already there and must return the same path without failing.
    EXPECT_EQ(window::_storage(), c.expected.string()) << "and found again";
  }
  // A file where the folder should be: the error reaches the caller.
  std::ofstream(dir.path() / "blocked") << "a file";
  // LOCALAPPDATA names a regular file, so making folders beneath it fails. The error must reach
  // the caller rather than falling back to XDG.
  ScopedEnvironment environment({{"LOCALAPPDATA", (dir.path() / "blocked").string()}});
  EXPECT_THROW(window::_storage(), fs::filesystem_error);
}

// No window has been opened in this process, so both dialogs return "" without blocking. Calling
// close twice shows that a repeated close is harmless; the 5 s bound catches any wait.
TEST(Window, WithoutAWindowDialogsAnswerEmptyAtOnceAndCloseDoesNothing) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(window::save_dialog("log.csv", {"CSV (*.csv)"}), "");
  EXPECT_EQ(window::open_dialog({}), "");
  window::close();
  window::close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "nothing waited for a window";
}

// ---------------------------------------------------------------------------------------
// The program with its window.

using testing::free_port;

// What the test page sends back: the query of each report it made, in order.
class ReportServer {
 public:
  // Binds a free loopback port and serves on its own thread; the handler is registered before
  // listening starts, so no early report is missed.
  ReportServer() {
    server_.Get("/report", [this](const httplib::Request& request, httplib::Response& response) {
      // The query becomes a map ordered by key; for a repeated key only the first value is kept,
      // since map insertion skips existing keys.
      std::map<std::string, std::string> values(request.params.begin(), request.params.end());
      {
        std::lock_guard guard(mutex_);
        reports_.push_back(std::move(values));
      }
      // Notified after the lock is released, so a woken wait_for can take the mutex at once.
      changed_.notify_all();
      // The page sends reports as image loads and ignores the reply, so an empty 204 is enough.
      response.status = 204;
    });
    // The chosen port is known only after binding; InstalledCopy reads it through port() to build
    // the page.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReportServer() {
    // stop makes listen_after_bind return, without which join would block forever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  // The reports once there are at least `count`, or those there are after `timeout`.
  std::vector<std::map<std::string, std::string>> wait_for(std::size_t count, std::chrono::seconds timeout = 90s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::map<std::string, std::string>> reports_;
};

// One constant feeds both the page's heading and the check of the text read off the screen.
constexpr const char* PAGE_TITLE_TEXT = "Tolvane window test";

// The page of these tests: its title in large letters on a coloured band at the top, a value
// kept in the page's storage, and one report once it has painted.
std::string test_page(int report_port) {
  // On first load localStorage has no 'kept', so the page stores a random digit string and reports
  // found=false; later loads report found=true with the same string. Two nested
  // requestAnimationFrame calls delay the report until a frame has been painted. Setting an
  // Image's src sends a GET to /report with the values as its query.
  return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Window test page</title>
<style>
  html, body { margin: 0; background: #F8FAFC; font-family: sans-serif; }
  h1 { margin: 0; padding: 40px 48px; font-size: 72px; color: #0F172A; background: #FDE68A; }
</style></head>
<body><h1>)" + std::string(PAGE_TITLE_TEXT) +
         R"(</h1>
<script>
  let kept = localStorage.getItem('kept');
  const found = kept !== null;
  if (!found) { kept = String(Math.random()).slice(2); localStorage.setItem('kept', kept); }
  const report = (values) => { new Image().src = 'http://127.0.0.1:)" +
         std::to_string(report_port) + R"(/report?' + new URLSearchParams(values); };
  requestAnimationFrame(() => requestAnimationFrame(() => report({
    found, kept, language: navigator.language, width: innerWidth, height: innerHeight })));
</script></body></html>
)";
}

// A copy of the installed program laid out as the installation lays it out (bin/tolvane,
// lib/tolvane/libtolvane_window.so and share/tolvane/web), with the test page as its page. Its printed lines go to
// bin/data/tolvane.log, and file dialogs are answered through dialogs/.
class InstalledCopy {
 public:
  // The program file and module are copied into bin and lib/tolvane, and the page into
  // share/tolvane/web/index.html with the report port written into it. The dialogs folder exists
  // before any run, so the program can write its record there.
  explicit InstalledCopy(int report_port) {
    fs::create_directories(exe().parent_path());
    fs::copy_file(TOLVANE_PACKAGED_EXE, exe());
    fs::create_directories(dir_.path() / "lib" / "tolvane");
    fs::copy_file(TOLVANE_WINDOW_MODULE, dir_.path() / "lib" / "tolvane" / fs::path(TOLVANE_WINDOW_MODULE).filename());
    dir_.write("share/tolvane/web/index.html", test_page(report_port));
    fs::create_directories(dialogs());
  }
  fs::path exe() const { return dir_.path() / "bin" / "tolvane"; }
  fs::path dialogs() const { return dir_.path() / "dialogs"; }
  fs::path folder() const { return dir_.path(); }
  // A missing log gives an empty string; the result is only used in failure messages.
  std::string log() const {
    std::ifstream in(dir_.path() / "bin" / "data" / "tolvane.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites the answer file, so each test sets the answer before the request that shows the
  // dialog.
  void answer_dialogs_with(const std::string& answer) const { std::ofstream(dialogs() / "answer") << answer; }
  // The dialogs shown so far, one JSON object each.
  std::vector<Json> shown_dialogs() const {
    // The record grows by one line per dialog, so index i is the (i+1)th dialog shown. A missing
    // file yields an empty vector, and a line that is not JSON makes Json::parse throw.
    std::vector<Json> shown;
    std::ifstream in(dialogs() / "shown");
    for (std::string line; std::getline(in, line);) shown.push_back(Json::parse(line));
    return shown;
  }

 private:
  TempDir dir_;
};

// One run of the installed copy with its window on `display`.
class WindowRun {
 public:
  // The program starts as soon as the object is built. port_ is initialised first, matching
  // declaration order. merged is static because it runs in the initialiser list before the object
  // exists.
  WindowRun(const InstalledCopy& copy, const VirtualDisplay& display, int port,
            std::map<std::string, std::string> environment = {})
      : port_(port), process_({copy.exe().string(), "--port", std::to_string(port)}, merged(copy, display, environment)) {}

  int port() const { return port_; }
  Subprocess& process() { return process_; }

  // A new client per request; the connection timeout stays at 5 s, and the read timeout can be
  // raised for requests that wait on a dialog.
  std::unique_ptr<httplib::Client> client(std::chrono::seconds read_timeout = 10s) const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_connection_timeout(5);
    client->set_read_timeout(read_timeout);
    return client;
  }

  // A JSON POST; the reply's status and body, or nothing when no reply came.
  std::optional<std::pair<int, Json>> post(const std::string& path, const Json& body = Json::object(),
                                           std::chrono::seconds read_timeout = 10s) const {
    // A transport failure gives no result and becomes nullopt. The body is parsed with exceptions
    // turned off, so a reply that is not JSON does not throw here.
    const auto result = client(read_timeout)->Post(path, body.dump(), "application/json");
    if (!result) return std::nullopt;
    return std::make_pair(result->status, Json::parse(result->body, nullptr, false));
  }

 private:
  // Layers the environment: the display's variables, then the dialog folder and an empty APPDATA,
  // then `extra` last, so a test can override any key.
  static std::map<std::string, std::string> merged(const InstalledCopy& copy, const VirtualDisplay& display,
                                                   const std::map<std::string, std::string>& extra) {
    auto environment = display.environment();
    environment["TOLVANE_TEST_DIALOGS"] = copy.dialogs().string();
    environment["APPDATA"] = "";
    for (const auto& [key, value] : extra) environment[key] = value;
    return environment;
  }

  int port_;
  Subprocess process_;
};

// The geometry xdotool reports for a window, as "WIDTHxHEIGHT".
std::string window_size(const VirtualDisplay& display, const std::string& window) {
  // Parses xdotool's shell-style output: for example "WIDTH=1280" and "HEIGHT=840" give
  // "1280x840". It returns "" if the command fails or either value is missing.
  const auto shell = display.run("xdotool getwindowgeometry --shell " + window);
  if (!shell) return "";
  std::smatch width;
  std::smatch height;
  if (!std::regex_search(*shell, width, std::regex("WIDTH=(\\d+)")) ||
      !std::regex_search(*shell, height, std::regex("HEIGHT=(\\d+)"))) {
    return "";
  }
  return width[1].str() + "x" + height[1].str();
}

// Waits until the window has the size `expected`, bounded; the last size seen.
std::string wait_for_size(const VirtualDisplay& display, const std::string& window, const std::string& expected) {
  std::string size;
  // Resizing is asynchronous, so this polls up to 100 times, 100 ms apart (about 10 s). It returns
  // the last size seen so a failure shows what the window reached.
  for (int i = 0; i < 100; ++i) {
    size = window_size(display, window);
    if (size == expected) break;
    std::this_thread::sleep_for(100ms);
  }
  return size;
}

TEST(WindowProgram, ShowsThePageAtItsSizeAndKeepsItsMinimum) {
  VirtualDisplay display;
  ReportServer reports;
  InstalledCopy copy(reports.port());
  WindowRun run(copy, display, free_port());

  // Waiting for the page's report first ensures the window exists and has painted before xdotool
  // and the screenshots look at it.
  const auto painted = reports.wait_for(1);
  ASSERT_EQ(painted.size(), 1u) << copy.log();
  EXPECT_EQ(painted[0].at("width"), "1280");
  EXPECT_EQ(painted[0].at("height"), "840");
  EXPECT_EQ(painted[0].at("language"), "en-US") << "whatever the locale";

  const std::string window = display.find_window("Tolvane");
  ASSERT_FALSE(window.empty()) << copy.log();
  EXPECT_EQ(window_size(display, window), "1280x840");
  const auto hints = display.run("xprop -id " + window + " WM_NORMAL_HINTS");
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("program specified minimum size: 980 by 640"), std::string::npos) << *hints;

  // The page as painted: the title band holds the title, read back from the screen.
  TempDir shots;
  const std::string shot = (shots.path() / "window.png").string();
  // import captures the window, and identify's %k counts distinct colours. More than 10 shows
  // content beyond a plain fill.
  ASSERT_TRUE(display.run("import -window " + window + " '" + shot + "'"));
  const auto colours = display.run("identify -format %k '" + shot + "'");
  ASSERT_TRUE(colours);
  EXPECT_GT(std::stoi(*colours), 10) << "a blank or single-colour window";
  const std::string band = (shots.path() / "band.png").string();
  // The top 200 rows hold the band: 40 px of padding above and below a 72 px heading. tesseract
  // reads only that strip.
  ASSERT_TRUE(display.run("convert '" + shot + "' -crop 1280x200+0+0 '" + band + "'"));
  const auto text = display.run("tesseract '" + band + "' stdout 2>/dev/null");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(PAGE_TITLE_TEXT), std::string::npos) << "read: " << *text;
  // The page's background, not the bare window's, below the band.
  const auto pixel = display.run("convert '" + shot + "' -format '%[hex:p{640,600}]' info:");
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->substr(0, 6), "F8FAFC");

  struct Resize {
    std::string_view name;
    std::string asked;
    std::string expected;
  };
  // A requested size below the minimum is raised per axis. 600x400 becomes 980x640 on both axes,
  // while 500x900 raises only the width, to 980x900.
  const Resize resizes[] = {
      {"smaller than the minimum both ways", "600 400", "980x640"},
      {"larger than the minimum", "1100 700", "1100x700"},
      {"too narrow only", "500 900", "980x900"},
      {"back to the start", "1280 840", "1280x840"},
  };
  for (const auto& r : resizes) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(display.run("xdotool windowsize " + window + " " + r.asked));
    EXPECT_EQ(wait_for_size(display, window, r.expected), r.expected);
  }

  // Ending through the HTTP route checks both the 200 reply and a clean exit code of 0.
  const auto quit = run.post("/api/modbus/quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->first, 200);
  EXPECT_EQ(run.process().wait_for_exit(60s), std::optional<int>(0)) << copy.log();
}

TEST(WindowProgram, PageStorageSurvivesARestartAndIsMadeAgainWhenDeleted) {
  VirtualDisplay display;
  ReportServer reports;
  InstalledCopy copy(reports.port());
  // The folder the program uses under the display's LOCALAPPDATA, deleted in the fourth step.
  const fs::path storage = fs::path(display.local_app_data()) / "Zelvar" / "Tolvane" / "WebView";
  // One port for every run: the page's storage belongs to its address, port included.
  const int port = free_port();
  struct Step {
    std::string_view name;
    bool delete_storage_first;
    bool expect_found;
  };
  const Step steps[] = {
      {"first run: nothing kept yet", false, false},
      {"second run: the value is back", false, true},
      {"third run: still there", false, true},
      {"storage folder deleted: made again, empty", true, false},
      {"and kept again from there", false, true},
  };
  // The value reported by the previous run. Its initial value is never compared, since the first
  // step expects nothing found.
  std::string kept;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    if (step.delete_storage_first) fs::remove_all(storage);
    // A new process each step, on the same port and storage folder as before.
    WindowRun run(copy, display, port);
    // Reports accumulate in one server across runs, so run i waits for i+1 reports and reads index
    // i.
    const auto seen = reports.wait_for(i + 1);
    ASSERT_EQ(seen.size(), i + 1) << copy.log();
    // The folder exists after every run, including after the deletion in the fourth step.
    EXPECT_TRUE(fs::is_directory(storage));
    EXPECT_EQ(seen[i].at("found"), step.expect_found ? "true" : "false");
    if (step.expect_found) {
      EXPECT_EQ(seen[i].at("kept"), kept);
    }
    kept = seen[i].at("kept");
    const auto quit = run.post("/api/modbus/quit");
    ASSERT_TRUE(quit);
    // Each run must exit before the next starts, so two programs never hold the port and storage
    // at once.
    ASSERT_EQ(run.process().wait_for_exit(60s), std::optional<int>(0)) << copy.log();
  }
}

TEST(WindowProgram, FileDialogsOfferTheCallersTypesThenAllFiles) {
  VirtualDisplay display;
  ReportServer reports;
  InstalledCopy copy(reports.port());
  WindowRun run(copy, display, free_port());
  // The page's report shows the window is up before any dialog is asked for.
  ASSERT_EQ(reports.wait_for(1).size(), 1u) << copy.log();

  TempDir files;
  const fs::path saved = files.path() / "saved.csv";
  // The file is written with CRLF, while the open reply's content expects "{\"a\": 1}\n", so the
  // line ending arrives as a bare LF.
  const fs::path setup = files.write("setup.json", "{\"a\": 1}\r\n");
  struct Case {
    std::string_view name;
    std::string route;
    Json body;
    std::string answer;
    Json shown;
    Json reply;
  };
  // Each case gives the answer written beforehand and the expected dialog record. That record
  // holds the caller's filters with "All files (*.*)" appended, or only that filter when no types
  // are given. Each case also gives the expected JSON reply.
  const Case cases[] = {
      {"save, cancelled",
       "/api/modbus/file/save",
       {{"name", "log.csv"}, {"content", "a,b\r\n"}, {"types", {"CSV (*.csv)"}}},
       "cancel",
       {{"kind", "SAVE"}, {"name", "log.csv"}, {"filters", {"CSV (*.csv)", "All files (*.*)"}}},
       {{"ok", false}, {"cancelled", true}}},
      {"save, a path chosen",
       "/api/modbus/file/save",
       {{"name", "log.csv"}, {"content", "a,b\r\n"}, {"types", {"CSV (*.csv)"}}},
       "choose " + saved.string(),
       {{"kind", "SAVE"}, {"name", "log.csv"}, {"filters", {"CSV (*.csv)", "All files (*.*)"}}},
       {{"ok", true}, {"path", saved.string()}}},
      {"save without types: all files only",
       "/api/modbus/file/save",
       {{"name", "notes.txt"}, {"content", ""}},
       "cancel",
       {{"kind", "SAVE"}, {"name", "notes.txt"}, {"filters", {"All files (*.*)"}}},
       {{"ok", false}, {"cancelled", true}}},
      {"open, cancelled",
       "/api/modbus/file/open",
       {{"types", {"Workspace (*.json)", "Text (*.txt)"}}},
       "cancel",
       {{"kind", "OPEN"}, {"name", ""}, {"filters", {"Workspace (*.json)", "Text (*.txt)", "All files (*.*)"}}},
       {{"ok", false}, {"cancelled", true}}},
      {"open, a file chosen",
       "/api/modbus/file/open",
       {{"types", {"Workspace (*.json)"}}},
       "choose " + setup.string(),
       {{"kind", "OPEN"}, {"name", ""}, {"filters", {"Workspace (*.json)", "All files (*.*)"}}},
       {{"ok", true}, {"path", setup.string()}, {"name", "setup.json"}, {"content", "{\"a\": 1}\n"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    copy.answer_dialogs_with(c.answer);
    // The reply waits until the dialog ends, hence the 120 s read timeout.
    const auto reply = run.post(c.route, c.body, 120s);
    ASSERT_TRUE(reply) << copy.log();
    EXPECT_EQ(reply->first, 200);
    EXPECT_EQ(reply->second, c.reply);
    const auto shown = copy.shown_dialogs();
    // One request shows one dialog, so after case i the record holds i+1 entries.
    ASSERT_EQ(shown.size(), i + 1) << copy.log();
    EXPECT_EQ(shown[i], c.shown);
  }
  // Only the second case chose a path. The file is read in binary, so the CRLF must match byte for
  // byte.
  std::ifstream written(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "a,b\r\n");

  const auto quit = run.post("/api/modbus/quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(run.process().wait_for_exit(60s), std::optional<int>(0)) << copy.log();
}

// The dialog is answered "leave" and stays open; the program is then ended by /quit or by SIGTERM.
// Either way it must exit with 0, and the pending save must first get a cancelled reply.
TEST(WindowProgram, ClosingTheWindowUnderAnOpenDialogEndsTheProgramCleanly) {
  struct Case {
    std::string_view name;
    bool by_signal;  // else by /quit
  };
  const Case cases[] = {{"closed through /quit", false}, {"closed by a termination request", true}};
  VirtualDisplay display;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new report server and copy per case keep the dialog record and report count starting at
    // zero.
    ReportServer reports;
    InstalledCopy copy(reports.port());
    WindowRun run(copy, display, free_port());
    ASSERT_EQ(reports.wait_for(1).size(), 1u) << copy.log();
    copy.answer_dialogs_with("leave");
    // The save runs on its own thread, because its request blocks until the dialog ends.
    auto saving = std::async(std::launch::async, [&run] {
      return run.post("/api/modbus/file/save", {{"name", "log.csv"}, {"content", "x"}}, 120s);
    });
    // Polls up to 600 times, 100 ms apart (about 60 s), for the dialog to be recorded.
    for (int i = 0; i < 600 && copy.shown_dialogs().empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(copy.shown_dialogs().size(), 1u) << copy.log();
    // A zero-length wait that times out means the save is still pending, so the program is ended
    // under an open dialog.
    ASSERT_EQ(saving.wait_for(0s), std::future_status::timeout) << "the save waits for its dialog";

    if (c.by_signal) {
      run.process().send_signal(SIGTERM);
    } else {
      const auto quit = run.post("/api/modbus/quit");
      ASSERT_TRUE(quit);
      EXPECT_EQ(quit->first, 200);
    }
    EXPECT_EQ(run.process().wait_for_exit(60s), std::optional<int>(0)) << copy.log();
    // get runs after the exit; a reply here shows the pending request was answered before the HTTP
    // server went away.
    const auto saved = saving.get();
    ASSERT_TRUE(saved) << "the waiting save got its answer before the end";
    EXPECT_EQ(saved->second, Json({{"ok", false}, {"cancelled", true}}));
  }
}

TEST(WindowProgram, QuitClosesTheWindowAndTheNextRunFindsItsPortsFree) {
  VirtualDisplay display;
  ReportServer reports;
  InstalledCopy copy(reports.port());
  // The pseudo-terminal's a side serves as the serial port for both runs.
  PtyPair line;
  const int sim_port = free_port();
  // Both runs reuse the same settings, so the second asks for the very same TCP port and serial
  // line.
  const Json sim_settings = {{"mode", "tcp"}, {"tcpPort", sim_port}, {"listen", "127.0.0.1"}};
  const Json line_settings = {{"mode", "serial"}, {"port", line.a()}, {"baud", 19200}};
  {
    // The block ends this run's objects before the next run starts.
    WindowRun run(copy, display, free_port());
    ASSERT_EQ(reports.wait_for(1).size(), 1u) << copy.log();
    const auto sim = run.post("/api/modbus/sim/start", sim_settings);
    ASSERT_TRUE(sim);
    ASSERT_EQ(sim->first, 200) << sim->second.dump();
    const auto connected = run.post("/api/modbus/connect", line_settings);
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->second["connection"]["status"], "connected") << connected->second.dump();

    // A master connected to the simulator sees its connection end.
    const int master = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(sim_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(master, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Until the simulator has taken the connection in, it sits in the kernel's queue and the end
    // of the program resets it rather than closing it: one answered request shows it was taken.
    timeval wait{10, 0};
    // A 10 s receive timeout bounds both recv calls below.
    setsockopt(master, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // One request as raw bytes; any non-empty reply counts as the simulator having taken the
    // connection.
    const unsigned char read_holding[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    ASSERT_EQ(send(master, read_holding, sizeof read_holding, 0), static_cast<ssize_t>(sizeof read_holding));
    unsigned char reply[64];
    ASSERT_GT(recv(master, reply, sizeof reply, 0), 0) << "the simulator answers";

    const auto quit = run.post("/api/modbus/quit");
    ASSERT_TRUE(quit) << "the reply to /quit goes out before the end";
    EXPECT_EQ(quit->second, Json({{"ok", true}}));
    // The shell loop checks up to 300 times, 0.1 s apart, for a window titled exactly the
    // program's name. It exits 0 as soon as the search finds none and 1 if the window is still
    // there.
    EXPECT_TRUE(display.run("for i in $(seq 300); do xdotool search --name '^Tolvane$' >/dev/null || exit 0; "
                            "sleep 0.1; done; exit 1"))
        << "the window went";
    EXPECT_EQ(run.process().wait_for_exit(60s), std::optional<int>(0)) << copy.log();
    char byte = 0;
    // recv returns 0 on an orderly close; a reset or the 10 s timeout would return -1 instead.
    EXPECT_EQ(recv(master, &byte, 1, 0), 0) << "closed, not timed out";
    close(master);
  }
  // At once, the next run takes the simulator's port and the serial line again.
  WindowRun next(copy, display, free_port());
  // The report server is shared, so the second page's report is the second one.
  ASSERT_EQ(reports.wait_for(2).size(), 2u) << copy.log();
  const auto sim = next.post("/api/modbus/sim/start", sim_settings);
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->first, 200) << sim->second.dump();
  const auto connected = next.post("/api/modbus/connect", line_settings);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->second["connection"]["status"], "connected") << connected->second.dump();
  const auto quit = next.post("/api/modbus/quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(next.process().wait_for_exit(60s), std::optional<int>(0)) << copy.log();
}

// A stand-in for the desktop's URL opener that writes down what it was asked to open.
class FakeOpener {
 public:
  FakeOpener() {
    // A shell script named xdg-open that appends its first argument to the "opened" file;
    // owner_all makes it executable.
    const fs::path script =
        dir_.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (dir_.path() / "opened").string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // This bin goes before the inherited PATH, so a lookup of xdg-open finds the script first.
  std::string path() const { return (dir_.path() / "bin").string() + ":" + std::getenv("PATH"); }
  std::string opened() const {
    // Polls up to 200 times, 50 ms apart (about 10 s), for the first line written; "" if none
    // comes.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir_.path() / "opened");
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

 private:
  TempDir dir_;
};

TEST(WindowProgram, WithoutAWindowTheProgramSaysWhyAndUsesTheBrowser) {
  VirtualDisplay display;
  TempDir dir;
  // A regular file, used as LOCALAPPDATA in one case so the storage folder cannot be made.
  const std::string file = dir.write("a-file", "not a folder").string();
  // A copy of the program without the window module beside it (nor in ../lib/tolvane).
  const fs::path alone = dir.path() / "alone" / "bin" / "tolvane";
  fs::create_directories(alone.parent_path());
  fs::copy_file(TOLVANE_EXE, alone);
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> environment;
    std::string line;
    // Only the last case overrides the program file, with the copy that has no module.
    std::string exe = TOLVANE_EXE;
  };
  // A working display, but LOCALAPPDATA pointing at the file makes the storage folder fail. Only
  // the prefix of that line is checked, because the error text follows it.
  auto on_display = display.environment();
  on_display["LOCALAPPDATA"] = file;
  const Case cases[] = {
      {"no display named",
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}},
       "  No desktop window (no display) - using the browser instead.\n"},
      {"a display that is not there",
       {{"DISPLAY", ":4095"}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}},
       "  No desktop window (no display) - using the browser instead.\n"},
      {"no storage folder possible", on_display, "  Could not open a window: "},
      {"no window module",
       display.environment(),
       "  No desktop window (the window module libtolvane_window.so was not found) - using the browser instead.\n",
       alone.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpener opener;
    auto environment = c.environment;
    // PATH is replaced per case, so xdg-open resolves to this case's script.
    environment["PATH"] = opener.path();
    Subprocess app({c.exe, "--port", std::to_string(free_port())}, environment);
    // The browser mode's closing instruction marks the end of start-up. Then the first line is
    // checked, the printed URL is taken, and the opener must have received exactly that URL.
    ASSERT_TRUE(app.wait_for_output("close this window to quit.", 60s)) << app.output();
    EXPECT_TRUE(app.output().starts_with(c.line)) << app.output();
    std::smatch url;
    ASSERT_TRUE(std::regex_search(app.output(), url, std::regex(R"(http://127\.0\.0\.1:\d+/)"))) << app.output();
    EXPECT_EQ(opener.opened(), url.str());
    // A termination request must still end the browser mode with exit code 0.
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_for_exit(30s), std::optional<int>(0)) << app.output();
  }
}

}  // namespace
}  // namespace tolvane
