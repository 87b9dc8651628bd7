// The tolvane program as a user starts it: real processes, real ports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;

// Holds a loopback port for the life of the object, as another program would.
class BusyPort {
 public:
  explicit BusyPort(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~BusyPort() { close(fd_); }
  // False when someone else held the port already: it is busy either way.
  bool bound() const { return bound_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

// A stand-in for the desktop's URL opener that writes down what it was asked to open.
class FakeOpener {
 public:
  FakeOpener() {
    script_ = dir_.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (dir_.path() / "opened").string() + "\"\n");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  // Also without a display, whatever the test runs under, so that no window can open.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"GDK_BACKEND", "x11"}};
  }
  std::string opened() const {
    std::ifstream in(dir_.path() / "opened");
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  TempDir dir_;
  std::filesystem::path script_;
};

// A port that was free a moment ago: the system's pick, released again.
int free_port() { return BusyPort().port(); }

int port_in(const std::string& output) {
  std::smatch match;
  const std::regex url(R"(http://127\.0\.0\.1:(\d+)/)");
  return std::regex_search(output, match, url) ? std::stoi(match[1]) : -1;
}

TEST(EntryPoint, ApiOnlyServesOnTheGivenPort) {
  const int port = free_port();
  Subprocess engine({TOLVANE_EXE, "--api-only", "--port", std::to_string(port)});
  ASSERT_TRUE(engine.wait_for_output("Tolvane engine on http://127.0.0.1:" + std::to_string(port) + "/", 10s))
      << engine.output();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  std::shared_ptr<httplib::Response> answer;
  for (int i = 0; i < 50 && !answer; ++i) {
    if (auto result = client.Post("/api/modbus/crc", R"({"hex":"01 03 00 00 00 0A"})", "application/json")) {
      answer = std::make_shared<httplib::Response>(*result);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"crc":52677,"lo":197,"hi":205,"frame":"01 03 00 00 00 0A C5 CD"})");
}

TEST(EntryPoint, ApiOnlyOnABusyPortFails) {
  BusyPort busy;
  ASSERT_TRUE(busy.bound());
  Subprocess engine({TOLVANE_EXE, "--api-only", "--port", std::to_string(busy.port())});
  const auto status = engine.wait_for_exit(10s);
  ASSERT_TRUE(status.has_value()) << engine.output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(engine.output().find("in use"), std::string::npos) << engine.output();
}

TEST(EntryPoint, DesktopModeMovesToAFreePortWhenThePreferredOneIsBusy) {
  BusyPort preferred(8790);  // held by this test, or by someone else: busy either way
  FakeOpener opener;
  Subprocess app({TOLVANE_EXE}, opener.environment());
  ASSERT_TRUE(app.wait_for_output("close this window to quit.", 15s)) << app.output();
  const int port = port_in(app.output());
  ASSERT_GT(port, 0) << app.output();
  EXPECT_NE(port, 8790);
  EXPECT_NE(app.output().find("No desktop window"), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("Tolvane is running at http://127.0.0.1:" + std::to_string(port) +
                              "/ - close this window to quit."),
            std::string::npos)
      << app.output();

  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");

  for (int i = 0; i < 100 && opener.opened().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opener.opened(), "http://127.0.0.1:" + std::to_string(port) + "/");

  // Ctrl+C ends the wait quietly, through the orderly shut-down.
  app.send_signal(SIGINT);
  EXPECT_EQ(app.wait_for_exit(10s), std::optional<int>(0)) << app.output();
}

TEST(EntryPoint, BrowserModeUsesThePreferredPortWhenFree) {
  const int port = free_port();
  FakeOpener opener;
  Subprocess app({TOLVANE_EXE, "--browser", "--port", std::to_string(port)}, opener.environment());
  ASSERT_TRUE(app.wait_for_output("close this window to quit.", 15s)) << app.output();
  EXPECT_EQ(port_in(app.output()), port);
  EXPECT_EQ(app.output().find("No desktop window"), std::string::npos) << "browser mode tries no window";
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(10s), std::optional<int>(0)) << app.output();
}

TEST(EntryPoint, BadCommandLinesPrintUsageAndFail) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"unknown option", {"--bogus"}},
      {"port not an integer", {"--port", "abc"}},
      {"port out of range", {"--port", "70000"}},
      {"port missing its value", {"--port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{TOLVANE_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess app(argv);
    const auto status = app.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value()) << app.output();
    EXPECT_NE(*status, 0);
    EXPECT_NE(app.output().find("Usage:"), std::string::npos) << app.output();
    EXPECT_NE(app.output().find("--api-only"), std::string::npos) << app.output();
  }
}

TEST(EntryPoint, HelpTextsAreTheDocumentedOnes) {
  Subprocess app({TOLVANE_EXE, "--help"});
  EXPECT_EQ(app.wait_for_exit(10s), std::optional<int>(0));
  EXPECT_NE(app.output().find("open in the browser instead of a window"), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("serve the engine only"), std::string::npos) << app.output();
}

TEST(EntryPoint, MissingOrBrokenStandardStreamsNeverEndTheProgram) {
  struct Case {
    std::string_view name;
    bool closed_streams;  // else: a reader that goes away before the first line
  };
  const Case cases[] = {{"closed streams", true}, {"reader gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_port();
    const std::string engine = std::string(TOLVANE_EXE) + " --api-only --port " + std::to_string(port);
    std::optional<Subprocess> app;
    if (c.closed_streams) {
      app.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec " + engine + " >&- 2>&-"});
    } else {
      app.emplace(std::vector<std::string>{TOLVANE_EXE, "--api-only", "--port", std::to_string(port)});
      app->close_output();
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    int status = 0;
    for (int i = 0; i < 100 && status == 0; ++i) {
      if (const auto result = client.Post("/api/modbus/crc", "{}", "application/json")) {
        status = result->status;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(app->wait_for_exit(200ms).has_value()) << "the engine ended";
  }
}

// A copy of the installed build's entry point in a folder of its own, so that its data folder
// (beside the executable) belongs to one test.
class Installed {
 public:
  Installed() {
    std::filesystem::create_directories(exe().parent_path());
    std::filesystem::copy_file(TOLVANE_PACKAGED_EXE, exe());
  }
  std::filesystem::path exe() const { return dir_.path() / "bin" / "tolvane"; }
  std::filesystem::path data() const { return dir_.path() / "bin" / "data"; }

 private:
  TempDir dir_;
};

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Status and body of a POST to a freshly started engine, retried until it answers.
std::pair<int, std::string> post_when_up(int port, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  for (int i = 0; i < 100; ++i) {
    if (const auto result = client.Post(("/api/modbus" + path).c_str(), body, "application/json")) {
      return {result->status, result->body};
    }
    std::this_thread::sleep_for(100ms);
  }
  return {0, ""};
}

// The installed program keeps its data folder beside its executable and writes everything it
// prints to tolvane.log there, rewritten at each start.
TEST(EntryPoint, TheInstalledBuildLogsToItsDataFolder) {
  Installed install;
  const std::filesystem::path log = install.data() / "tolvane.log";
  std::filesystem::create_directories(install.data());
  std::ofstream(log) << "left over from an earlier run\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int port = free_port();
    Subprocess app({install.exe().string(), "--api-only", "--port", std::to_string(port)});
    const std::string line = "Tolvane engine on http://127.0.0.1:" + std::to_string(port) + "/\n";
    for (int i = 0; i < 200 && contents(log) != line; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(contents(log), line) << "the log starts afresh and gets every line at once";
    httplib::Client client("127.0.0.1", port);
    const auto saved = client.Put("/api/modbus/workspace", R"({"workspace": {"run": 1}})", "application/json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
    EXPECT_EQ(contents(install.data() / "workspace.json"), "{\n \"run\": 1\n}") << "the same data folder";
    EXPECT_EQ(app.output(), "") << "nothing reaches the console";
    app.send_signal(SIGTERM);
    app.wait_for_exit(10s);
  }
}

// /record/reveal starts the desktop's file manager on the recording's folder and answers
// without waiting for it; where no desktop session is reachable it starts nothing. The answer
// says which of the two happened.
TEST(EntryPoint, RevealOpensTheRecordingsFolderOnADesktopOnly) {
  TempDir tools;
  const std::filesystem::path opened = tools.path() / "opened";
  const std::filesystem::path go = tools.path() / "go";
  // An opener that holds on until the test lets it go, then notes what it was asked to open.
  const auto opener = tools.write("bin/xdg-open", "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                                                      "' ]; do sleep 0.05; done\necho \"$1\" >> '" +
                                                      opened.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  struct Case {
    std::string_view name;
    std::string display;
    bool opener;  // whether an xdg-open is on PATH
    std::string_view reply;
  };
  const Case cases[] = {{"no desktop session", "", true, R"({"ok":true,"shown":false})"},
                        {"an X11 session without a file manager", ":99", false, R"({"ok":true,"shown":false})"},
                        {"an X11 session", ":99", true, R"({"ok":true,"shown":true})"}};
  std::filesystem::path shown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed install;
    const int port = free_port();
    Subprocess app({install.exe().string(), "--api-only", "--port", std::to_string(port)},
                   {{"PATH", c.opener ? (tools.path() / "bin").string() + ":" + std::getenv("PATH")
                                      : (tools.path() / "nothing").string()},
                    {"DISPLAY", c.display},
                    {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(post_when_up(port, "/record/reveal", "{}"),
              std::make_pair(400, std::string(R"({"ok":false,"error":"There is no recording to show.","hint":""})")));
    const auto [status, started] = post_when_up(port, "/record/start", R"({"columns": [{"blockId": "a"}], "name": "r.csv"})");
    ASSERT_EQ(status, 200) << started;
    EXPECT_EQ(post_when_up(port, "/record/reveal", "{}"), std::make_pair(200, std::string(c.reply)))
        << "answered while the file manager is still starting, saying whether one was asked";
    shown = install.data() / "recordings";
    app.send_signal(SIGTERM);
    app.wait_for_exit(10s);
  }
  std::ofstream(go) << "go";
  for (int i = 0; i < 100 && contents(opened).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(contents(opened), shown.string() + "\n") << "only the desktop session started the file manager";
}

}  // namespace
}  // namespace tolvane
