// The tolvane program: command line, port, engine server, then the page in a window or the
// default browser, and an orderly shut-down.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "api/app.hpp"
#include "api/conventions.hpp"
#include "cli/commands.hpp"
#include "desktop.hpp"
#include "launch.hpp"
#include "plant/plant.hpp"
#include "server/open_files.hpp"
#include "session.hpp"
#include "store.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* APP_NAME = "Tolvane";
constexpr int PREFERRED_PORT = 8790;
constexpr const char* BIND_ADDRESS = "127.0.0.1";
constexpr const char* LOG_FILE_NAME = "tolvane.log";
// How long the end of the program waits for the server's workers to finish their replies.
constexpr std::chrono::seconds SERVER_STOP_WAIT{3};

struct Options {
  int port = PREFERRED_PORT;
  bool browser = false;
  bool api_only = false;
};

// Writes one line and pushes it out at once: the line may be what a user or a test waits for.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A program started without standard streams must still be able to print anywhere, and a
// reader that went away must not end the process.
void make_streams_safe() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int sink = open("/dev/null", O_WRONLY);
      if (sink >= 0 && sink != fd) {
        dup2(sink, fd);
        close(sink);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

// The installed program keeps its data folder beside its executable (links resolved), unless
// the system's package manager put it there (under /usr): the system's folders are not the
// program's to write, also when it runs as root, so its files go to the user's folder.
void name_program_folder() {
#ifdef TOLVANE_PACKAGED
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return;
  tolvane::store::use_program_folder(exe.parent_path());
  if (exe.string().starts_with("/usr/")) {
    const fs::path users = tolvane::store::app_data_folder() / "Zelvar" / "Tolvane";
    fs::create_directories(users, error);
    tolvane::store::use_data_dir(users);
  }
#endif
}

// The folder that holds the program's own resource files.
fs::path bundle() {
#ifdef TOLVANE_PACKAGED
  return tolvane::store::_beside_app().parent_path() / "share" / "tolvane";
#else
  return TOLVANE_SOURCE_DIR;
#endif
}

// Installed builds have no console to read: everything printed goes to a log file in the
// data folder, rewritten at each start. Any failure leaves the streams as they were.
void _log_to_file() {
#ifdef TOLVANE_PACKAGED
  try {
    const fs::path file = tolvane::store::data_dir() / LOG_FILE_NAME;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
  } catch (...) {
  }
#endif
}

// Only one copy of the desktop program may run on Windows; elsewhere several may.
bool _already_running() { return false; }

// Closes the recording, then stops what runs on the line and on every simulated server's port
// before the process ends, so the file is complete and the next program finds its ports free,
// and saves the plant's last changes.
// Harmless when run twice; the first failing step ends it quietly.
void closing() {
  try {
    tolvane::session().recorder().stop();
    tolvane::session().disconnect();
    tolvane::plant::plant().stop(std::nullopt);
    tolvane::plant::plant().flush();
  } catch (...) {
  }
}

// Written by the interrupt handler, read by the watcher below; writing to a pipe is one of the
// few things a handler may do.
int interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

// From now on Ctrl+C, a termination request or the console going away closes the window
// (which leads through closing() to the end) and ends the browser mode's wait. The signals
// are blocked in this thread before any other of ours starts, so that they never interrupt
// the server's or the window's waits; only the watcher takes them. They are caught rather
// than only waited for, because a library may start a thread before main that does not block
// them (the web view's allocator does when the window's libraries are loaded at start): there
// the handler runs instead of the process ending.
std::shared_future<void> watch_interrupts() {
  std::promise<void> interrupted;
  std::shared_future<void> done = interrupted.get_future().share();
  if (pipe2(interrupt_pipe, O_CLOEXEC) != 0) return done;
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal_number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  std::thread([signals, interrupted = std::move(interrupted)]() mutable {
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    char byte = 0;
    while (read(interrupt_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    tolvane::desktop::close();
    interrupted.set_value();
  }).detach();
  return done;
}

[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  // The HTTP library's statics must not be torn down under workers that may still run.
  std::quick_exit(status);
}

int run(const Options& options) {
  if (!options.api_only && _already_running()) {
    say(std::string(APP_NAME) + " is already open.\n\nLook for it on the taskbar.");
    return 0;
  }

  // Serving the engine alone, the default action of ending the process is what is wanted.
  const std::shared_future<void> interrupted = options.api_only ? std::shared_future<void>() : watch_interrupts();

  // Made before the first request, so that the plant's kept servers and tables are in place
  // (or a damaged file set aside) however the page or a script starts.
  tolvane::plant::plant();

  // Created once and never destroyed: its workers may outlive main's return.
  httplib::Server* server = tolvane::api::create_app(bundle() / "web").release();
  const int port = options.api_only ? options.port : tolvane::app::_free_port(options.port);
  const std::string url = std::string("http://") + BIND_ADDRESS + ":" + std::to_string(port) + "/";

  if (options.api_only) {
    say(std::string(APP_NAME) + " engine on " + url);
    if (!server->listen(BIND_ADDRESS, port)) {
      std::fprintf(stderr, "Could not serve on %s:%d - the port is in use or not allowed.\n", BIND_ADDRESS, port);
      return 1;
    }
    return 0;
  }

  if (!server->bind_to_port(BIND_ADDRESS, port)) {
    std::fprintf(stderr, "Could not serve on %s:%d - the port is in use or not allowed.\n", BIND_ADDRESS, port);
    return 1;
  }
  std::promise<void> served;
  std::future<void> server_done = served.get_future();
  std::thread([server, served = std::move(served)]() mutable {
    server->listen_after_bind();
    served.set_value();
  }).detach();
  tolvane::app::wait_until_reachable(port);

  bool shown = false;
  if (!options.browser) {
    // The routes reach the window only while it is open.
    tolvane::api::set_hooks({tolvane::desktop::save_dialog, tolvane::desktop::open_dialog, tolvane::desktop::close});
    shown = tolvane::desktop::open_window(url, APP_NAME, closing);
    tolvane::api::set_hooks({});
  }
  if (!shown) {
    tolvane::app::open_in_browser(url);
    say(std::string(APP_NAME) + " is running at " + url + " - close this window to quit.");
    interrupted.wait();
  }
  closing();
  // Replies still on their way (the one to /quit among them) go out before the process ends;
  // a worker stuck in a long request does not hold the end up for long.
  server->stop();
  server_done.wait_for(SERVER_STOP_WAIT);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  make_streams_safe();
  tolvane::raise_open_file_limit();

  CLI::App cli(APP_NAME);
  cli.failure_message(CLI::FailureMessage::help);
  Options options;
  cli.add_option("--port", options.port)->check(CLI::Range(1, 65535));
  cli.add_flag("--browser", options.browser, "open in the browser instead of a window");
  cli.add_flag("--api-only", options.api_only, "serve the engine only");
  tolvane::cli::Commands commands(cli);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    finish(commands.parse_failed(cli, error));
  }

  name_program_folder();
  // A sub-command prints to the terminal it was started from, never to the log file.
  if (const std::optional<int> status = commands.run()) finish(*status);
  _log_to_file();
  try {
    finish(run(options));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    finish(1);
  }
}
