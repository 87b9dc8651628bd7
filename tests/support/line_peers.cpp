/*
 * Builds the far ends of lines for tests. socat processes, started with posix_spawnp, make linked
 * pseudo-terminals or bridge one to a TCP port, and a constructor returns only once socat's named
 * links exist. RawPort opens a terminal raw and non-blocking, and bounds every read and write with
 * poll and a deadline. A dead line therefore makes a test fail, not hang. LoopbackPeer and the
 * free socket helpers do the same for TCP. ScriptedDevice and LoopbackPeer run their script on a
 * thread that the destructor joins, so a script must end on its own, or when the listener closes.
 */
#include "support/line_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <vector>

// Passed to posix_spawnp so that socat inherits the test's environment.
extern char** environ;

namespace tolvane::testing {

using Clock = std::chrono::steady_clock;

namespace {

// Clamped to 0 because a negative poll time-out would block without limit. A deadline already
// passed therefore polls once and returns.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// dir_ is built before the body runs, so start() already has the folder for the links.
PtyPair::PtyPair() { start(); }

PtyPair::~PtyPair() { stop(); }

namespace {

// Starts socat between two addresses and waits until the named links exist.
pid_t start_socat(const std::string& first, const std::string& second, const std::vector<std::string>& links) {
  std::vector<std::string> args{"socat", first, second};
  std::vector<char*> argv;
  // The pointers point into args, which must outlive the spawn call.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("could not start socat");
  }
  // One 10 s deadline covers all the links together, not each one.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& link : links) {
    while (!std::filesystem::exists(link)) {
      if (Clock::now() > deadline) throw std::runtime_error("socat made no terminal at " + link);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return pid;
}

// SIGKILL rather than SIGTERM: socat's termination handler is not async-signal-safe and has
// been seen to hang under load, and a killed socat drops its terminals just the same.
void end_process(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

void PtyPair::start() {
  // raw,echo=0 passes bytes through unchanged; link= gives each end its stable name in dir_.
  pid_ = start_socat("pty,raw,echo=0,link=" + a(), "pty,raw,echo=0,link=" + b(), {a(), b()});
}

PtyToTcp::PtyToTcp(int port) {
  pid_ = start_socat("pty,raw,echo=0,link=" + pty(), "tcp:127.0.0.1:" + std::to_string(port), {pty()});
}

PtyToTcp::~PtyToTcp() { end_process(pid_); }

void PtyPair::stop() {
  // A pid of -1 marks a stopped pair, so calling stop() twice, or destroying the pair after
  // stop(), does nothing more.
  if (pid_ <= 0) return;
  end_process(pid_);
  pid_ = -1;
  std::error_code ignored;
  // Removing the links makes a later start() wait for fresh ones; a stale link would pass the
  // existence check at once.
  std::filesystem::remove(a(), ignored);
  std::filesystem::remove(b(), ignored);
}

RawPort::RawPort(const std::string& path) {
  // O_NONBLOCK lets every read and write wait through poll with a deadline; O_NOCTTY keeps the
  // terminal from becoming the controlling one.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("could not open " + path);
  termios settings{};
  tcgetattr(fd_, &settings);
  // No line editing or character translation: bytes arrive exactly as sent.
  cfmakeraw(&settings);
  tcsetattr(fd_, TCSANOW, &settings);
}

RawPort::~RawPort() {
  if (fd_ < 0) return;
  tcflush(fd_, TCIOFLUSH);  // a close must not wait for output nobody reads
  ::close(fd_);
}

void RawPort::write(ByteView data) {
  // Bounded, and given up on a line that is gone: a test must fail, not hang.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t sent = 0;
  while (sent < data.size() && Clock::now() < deadline) {
    const ssize_t n = ::write(fd_, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      // The line is full, or nothing was written: wait up to 100 ms for room, then check the
      // deadline again.
      pollfd waiting{fd_, POLLOUT, 0};
      poll(&waiting, 1, 100);
    }
  }
}

Bytes RawPort::read(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes got;
  while (got.size() < n) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, remaining_ms(deadline)) <= 0) break;
    std::uint8_t buffer[512];
    // Asks only for the bytes still missing, so bytes meant for a later read stay queued; with n =
    // 10 and 7 already got, at most 3 are read.
    const ssize_t r = ::read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
    if (r <= 0) break;
    got.insert(got.end(), buffer, buffer + r);
  }
  return got;
}

Bytes RawPort::read_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds first_byte) {
  // Waits up to first_byte for the first byte, then takes one byte at a time with the quiet
  // time-out. With quiet = 20 ms the result is complete once 20 ms pass with no new byte.
  Bytes got = read(1, first_byte);
  if (got.empty()) return got;
  for (;;) {
    const Bytes more = read(1, quiet);
    if (more.empty()) return got;
    got.insert(got.end(), more.begin(), more.end());
  }
}

// LOCK_NB returns false at once if another holder has the lock, instead of waiting for it.
bool RawPort::lock_exclusively() { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }

// port_ is declared before thread_, so the port is open before the script starts.
ScriptedDevice::ScriptedDevice(const std::string& path, std::function<void(RawPort&)> script)
    : port_(path), thread_([this, script = std::move(script)] { script(port_); }) {}

ScriptedDevice::~ScriptedDevice() { thread_.join(); }

LoopbackPeer::LoopbackPeer(std::function<void(int fd)> script, int port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // Lets a fixed port be bound again right after an earlier peer on it closed.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Reading the address back gives the port the system picked when `port` is 0.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("could not listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Connections are served strictly one after another: the next accept waits until the script has
  // returned and its descriptor is closed.
  thread_ = std::thread([this, script = std::move(script)] {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      // Fails once the destructor has shut down the listener, which ends the thread.
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    }
  });
}

LoopbackPeer::~LoopbackPeer() {
  // The shutdown wakes a blocked accept so that the join can return.
  shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Bytes receive_exactly(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes got;
  while (got.size() < n) {
    pollfd waiting{fd, POLLIN, 0};
    // Same deadline pattern as RawPort::read: each wait gets only the time still left.
    if (poll(&waiting, 1, remaining_ms(deadline)) <= 0) break;
    std::uint8_t buffer[512];
    const ssize_t r = recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buffer, buffer + r);
  }
  return got;
}

Bytes receive_some(int fd, std::size_t most, std::chrono::milliseconds timeout) {
  pollfd waiting{fd, POLLIN, 0};
  // A single recv once data is ready returns whatever one arrival brought, possibly less than
  // `most`.
  if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return {};
  Bytes got(most);
  const ssize_t r = recv(fd, got.data(), most, 0);
  // End of stream and errors both yield an empty result, the same as a time-out.
  got.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
  return got;
}

void send_all(int fd, ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return rather than a SIGPIPE that would
    // kill the test. On any failure the send stops partway, without saying so.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace tolvane::testing
