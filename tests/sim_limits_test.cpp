// The simulator's TCP server under floods of connections, on loopback: delayed replies that end
// with their clients (evicted by newer ones, or closed), a server that goes on taking
// connections once the process has descriptors again and says why while it cannot; and the
// engine as a process of its own, raising its open-file limit, answering a new master after
// 1 100 connections under a low one, and serving new masters when it has no room for another
// thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/hex.hpp"
#include "plant/plant.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"
#include "support/process_status.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::free_port;

const Bytes READ_ONE = parse_hex("00 01 00 00 00 06 01 03 00 00 00 01");
constexpr std::size_t READ_ONE_REPLY_SIZE = 11;

long open_descriptors(const std::string& pid = "self") {
  long count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + pid + "/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return count;
}

bool readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 0) == 1;
}

std::size_t entries_starting(const Json& log, const std::string& start) {
  std::size_t count = 0;
  for (const auto& entry : log) count += entry["text"].get<std::string>().starts_with(start) ? 1 : 0;
  return count;
}

const std::string REFUSED_FOR_FILES = "Cannot take new connections: this program has as many files and connections open";
const std::string TAKING_AGAIN_TEXT = "Taking new connections again.";

class SimulatorLimits : public ::testing::Test {
 protected:
  SimulatorLimits() {
    simulator().stop();
    simulator().set_faults({{"delayMs", 0}, {"dropPercent", 0}, {"exceptionPercent", 0}, {"anyUnit", false}});
    simulator().start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port_}, {"unit", 1}, {"size", 100}});
    simulator().clear();
    plant::plant().flush();  // nothing left to save while the descriptors run out
    log_seen_ = simulator().state(0)["logSeq"].get<std::int64_t>();
  }
  ~SimulatorLimits() override {
    simulator().stop();
    simulator().set_faults({{"delayMs", 0}});
  }

  Json state() { return simulator().state(log_seen_); }

  const int port_ = free_port();
  std::int64_t log_seen_ = 0;
};

// Client threads are counted in the process while the simulator delays its replies by the most
// it can (10 s). Whether their waits end "at once" is told by order, not by a clock: a reply
// delayed as long and asked for before any of theirs must not have come when they are gone.
TEST_F(SimulatorLimits, DelayedRepliesEndAtOnceWithTheirClients) {
  constexpr std::size_t CLIENTS = DEFAULT_MAX_CLIENTS + 50;
  simulator().set_faults({{"delayMs", 10000}});
  std::atomic<bool> anchor_heard{false};
  auto anchor_bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{std::make_shared<Device>(1, "Anchor", DeviceOptions{})});
  anchor_bus->reply_delay = 10.0;
  TcpServer anchor(anchor_bus, "127.0.0.1", 0, "tcp", [&](const std::string& kind, const std::string&, ByteView) {
    if (kind == "rx") anchor_heard = true;
  });
  const int reference = testing::connect_loopback(anchor.port());
  ASSERT_GE(reference, 0);
  testing::send_all(reference, READ_ONE);
  ASSERT_TRUE(eventually([&] { return anchor_heard.load(); }));
  const long threads_before = testing::process_status("Threads");
  const long descriptors_before = open_descriptors();
  const std::int64_t requests_before = simulator().summary()["requests"];
  const std::int64_t replies_before = state()["stats"]["replies"];

  // Every client asks for a reply and stays; each is heard before the next comes, so that each
  // one past DEFAULT_MAX_CLIENTS evicts one waiting for its delayed reply.
  std::vector<int> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(testing::connect_loopback(port_));
    ASSERT_GE(clients.back(), 0);
    testing::send_all(clients.back(), READ_ONE);
    ASSERT_TRUE(eventually([&] {
      return simulator().summary()["requests"] == requests_before + static_cast<std::int64_t>(i + 1);
    })) << "client " << i << " was heard";
  }
  const auto settled = [&](long server_threads, long server_descriptors, std::size_t own_descriptors) {
    return testing::process_status("Threads") <= threads_before + server_threads &&
           open_descriptors() <= descriptors_before + static_cast<long>(own_descriptors) + server_descriptors;
  };
  EXPECT_TRUE(eventually([&] {
    return settled(static_cast<long>(DEFAULT_MAX_CLIENTS), static_cast<long>(DEFAULT_MAX_CLIENTS), CLIENTS);
  }, 60s)) << "the evicted clients' threads and descriptors are gone";
  EXPECT_FALSE(readable(reference)) << "... before a delay as long as theirs has run out";

  for (int fd : clients) close(fd);
  EXPECT_TRUE(eventually([&] { return settled(0, 0, 0); }, 60s)) << "the closed clients' threads and descriptors are gone";
  EXPECT_FALSE(readable(reference)) << "... before a delay as long as theirs has run out";
  EXPECT_EQ(state()["stats"]["replies"], replies_before) << "no reply went to a client that was gone";
  close(reference);
}

// The process's soft limit on open files set to `soft` (at most the hard limit) for one test.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit changed = saved_;
    changed.rlim_cur = std::min(soft, saved_.rlim_max);
    set_ = changed.rlim_cur == soft && setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// Takes every descriptor the process may still open; gives them back on release().
class Filler {
 public:
  Filler() {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~Filler() { release(); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  bool full() const { return full_; }
  void release() {
    for (int fd : held_) close(fd);
    held_.clear();
  }

 private:
  std::vector<int> held_;
  bool full_ = false;
};

// Twice the process runs out of descriptors while masters wait to be taken. Each time the
// state says why the simulator takes no one new, and once there is room it takes them and
// answers them; the log tells of the first refusal and the first recovery only.
TEST_F(SimulatorLimits, WithoutDescriptorsTheStateSaysWhyAndTheWaitingMastersAreServedAfter) {
  constexpr int ROUNDS = 2;
  constexpr int WAITING = 3;
  // The masters' sockets are made while there is room: connecting needs no new descriptor.
  std::vector<int> masters;
  for (int i = 0; i < ROUNDS * WAITING; ++i) {
    masters.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_GE(masters.back(), 0);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    OpenFileLimit limit(static_cast<rlim_t>(open_descriptors() + 16));
    ASSERT_TRUE(limit.set());
    Filler filler;
    ASSERT_TRUE(filler.full());
    for (int i = 0; i < WAITING; ++i) {
      connect(masters[round * WAITING + i], reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ASSERT_TRUE(eventually([&] { return !state()["accepting"].get<bool>(); })) << state().dump();
    const Json refusing = state();
    EXPECT_EQ(refusing["status"], "running");
    EXPECT_EQ(refusing["error"],
              "The simulator cannot take new connections: this program has as many files and connections open as it is "
              "allowed.");
    EXPECT_EQ(refusing["hint"],
              "Masters already connected are still served, and new ones get in as soon as there is room. Close "
              "connections that are not needed, or raise the open-file limit (ulimit -n) before starting Tolvane.");

    filler.release();
    EXPECT_TRUE(eventually([&] { return state()["accepting"].get<bool>(); }));
    EXPECT_EQ(state()["error"], "");
    EXPECT_EQ(state()["hint"], "");
    for (int i = 0; i < WAITING; ++i) {
      testing::send_all(masters[round * WAITING + i], READ_ONE);
      EXPECT_EQ(hexdump(testing::receive_exactly(masters[round * WAITING + i], READ_ONE_REPLY_SIZE, 20s)),
                "00 01 00 00 00 05 01 03 02 00 00")
          << "a master that waited is served";
    }
  }
  const Json log = state()["log"];
  EXPECT_EQ(entries_starting(log, REFUSED_FOR_FILES), 1U) << log.dump();
  EXPECT_EQ(entries_starting(log, TAKING_AGAIN_TEXT), 1U) << log.dump();
  for (int fd : masters) close(fd);
}

#ifdef TOLVANE_PACKAGED_EXE

// A connection to 127.0.0.1:port begun without waiting for it; -1 when no socket can be made.
int connect_without_waiting(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// The reply to READ_ONE on a connection begun without waiting; empty when the connection or the
// reply does not come within `limit`.
Bytes ask_when_connected(int fd, std::chrono::milliseconds limit) {
  pollfd connecting{fd, POLLOUT, 0};
  if (poll(&connecting, 1, static_cast<int>(limit.count())) != 1) return {};
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  testing::send_all(fd, READ_ONE);
  return testing::receive_exactly(fd, READ_ONE_REPLY_SIZE, limit);
}

// util-linux's prlimit, which starts a program under the limits it is given; empty when absent.
std::string prlimit_path() {
  for (const char* path : {"/usr/bin/prlimit", "/bin/prlimit"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

// A copy of the installed build as a process of its own, with its data folder beside it,
// started under the limits of `limits` (prlimit's options, such as "--nofile=64:64"; none when
// empty).
class LimitedEngine {
 public:
  explicit LimitedEngine(const std::string& limits = "") {
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::copy_file(TOLVANE_PACKAGED_EXE, dir_.path() / "tolvane");
    std::vector<std::string> argv{(dir_.path() / "tolvane").string(), "--api-only", "--port", std::to_string(port_)};
    if (!limits.empty()) argv.insert(argv.begin(), {prlimit_path(), limits, "--"});
    process_ = std::make_unique<testing::Subprocess>(argv);
    client_.set_connection_timeout(5);
    client_.set_read_timeout(30);
    answering_ = eventually([&] { return static_cast<bool>(client_.Get("/api/modbus/sim/state")); }, 30s);
  }
  bool answering() const { return answering_; }
  std::string pid() const { return std::to_string(process_->pid()); }

  bool start_simulator(int port) {
    const auto reply = client_.Post("/api/modbus/sim/start",
                                    Json{{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port}}.dump(),
                                    "application/json");
    return reply && reply->status == 200;
  }
  // The simulator's state, or null when the engine does not answer.
  Json state() {
    const auto reply = client_.Get("/api/modbus/sim/state");
    return reply && reply->status == 200 ? Json::parse(reply->body) : Json();
  }
  // Changes the running engine's limits (prlimit's options); true when prlimit did.
  bool limit(const std::string& limits) const {
    testing::Subprocess change({prlimit_path(), "--pid", pid(), limits});
    return change.wait_for_exit(10s) == 0;
  }
  // What to show when the engine stops answering: whether it still runs, and its log file.
  std::string account() const {
    std::ifstream status("/proc/" + pid() + "/status");
    std::string state = "gone";
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) state = line;
    }
    std::ifstream log(dir_.path() / "data" / "tolvane.log");
    return "engine " + state + "; its log:\n" + std::string(std::istreambuf_iterator<char>(log), {});
  }
  // A line of /proc/<pid>/limits ("Max open files") or /proc/<pid>/status ("VmSize:"): its
  // first number.
  long figure(const std::string& file, const std::string& name) const {
    std::ifstream in("/proc/" + pid() + "/" + file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name)) return std::stol(line.substr(name.size()));
    }
    return -1;
  }

 private:
  testing::TempDir dir_;
  const int port_ = free_port();
  std::unique_ptr<testing::Subprocess> process_;
  httplib::Client client_{"127.0.0.1", port_};
  bool answering_ = false;
};

const std::string READ_ONE_REPLY = "00 01 00 00 00 05 01 03 02 00 00";

std::string ask(int fd) {
  testing::send_all(fd, READ_ONE);
  return hexdump(testing::receive_exactly(fd, READ_ONE_REPLY_SIZE, 20s));
}

TEST(EngineLimits, TheEngineTakesAllTheOpenFilesItIsAllowed) {
  if (prlimit_path().empty()) GTEST_SKIP() << "needs prlimit (util-linux)";
  LimitedEngine engine("--nofile=256:2048");
  ASSERT_TRUE(engine.answering());
  EXPECT_EQ(engine.figure("limits", "Max open files"), 2048) << "the soft limit raised to the hard one";
}

// With 64 descriptors allowed, 1 100 connections exhaust them at once (the simulator serves up
// to 100 clients). Once they are gone a new master is answered, and the state and the log say
// what happened.
TEST(EngineLimits, ANewMasterIsAnsweredAfter1100ConnectionsUnderALowLimit) {
  if (prlimit_path().empty()) GTEST_SKIP() << "needs prlimit (util-linux)";
  constexpr int LIMIT = 64;
  constexpr int CONNECTIONS = 1100;
  OpenFileLimit own(CONNECTIONS + 200);
  if (!own.set()) GTEST_SKIP() << "the test itself needs 1 300 descriptors";

  LimitedEngine engine("--nofile=" + std::to_string(LIMIT) + ":" + std::to_string(LIMIT));
  ASSERT_TRUE(engine.answering());
  const int port = free_port();
  ASSERT_TRUE(engine.start_simulator(port));

  std::vector<int> flood;
  for (int i = 0; i < CONNECTIONS; ++i) flood.push_back(connect_without_waiting(port));
  EXPECT_TRUE(eventually([&] { return open_descriptors(engine.pid()) >= LIMIT - 2; }, 60s))
      << "the engine ran out of descriptors";
  for (int fd : flood) close(fd);

  const int master = connect_without_waiting(port);
  EXPECT_EQ(hexdump(ask_when_connected(master, 30s)), READ_ONE_REPLY) << "the new master is answered";
  close(master);

  const Json state = engine.state();
  EXPECT_EQ(state["status"], "running");
  EXPECT_EQ(state["accepting"], true);
  EXPECT_EQ(state["error"], "");
  EXPECT_EQ(entries_starting(state["log"], REFUSED_FOR_FILES), 1U) << state["log"].dump();
  EXPECT_EQ(entries_starting(state["log"], TAKING_AGAIN_TEXT), 1U) << state["log"].dump();
}

// With no room left in the engine's address space for another thread's stack, new masters are
// served all the same: connections are served on the event loop's threads, none is started for
// them, and the state has nothing to explain.
TEST(EngineLimits, WithoutRoomForAThreadNewMastersAreStillServed) {
  if (prlimit_path().empty()) GTEST_SKIP() << "needs prlimit (util-linux)";
  constexpr long STACK_MB = 64;  // each thread's stack, from the stack limit the engine starts with
  constexpr int NEWCOMERS = 10;
  LimitedEngine engine("--stack=" + std::to_string(STACK_MB * 1024 * 1024));
  ASSERT_TRUE(engine.answering());
  const int port = free_port();
  ASSERT_TRUE(engine.start_simulator(port));
  const int connected = testing::connect_loopback(port);
  ASSERT_EQ(ask(connected), READ_ONE_REPLY);

  // Half a stack more than it has mapped: room for the heap to grow, none for another thread.
  const long mapped_kb = engine.figure("status", "VmSize:");
  ASSERT_GT(mapped_kb, 0);
  ASSERT_TRUE(engine.limit("--as=" + std::to_string((mapped_kb + STACK_MB / 2 * 1024) * 1024) + ":unlimited"));
  std::vector<int> newcomers;
  for (int i = 0; i < NEWCOMERS; ++i) newcomers.push_back(connect_without_waiting(port));
  for (int fd : newcomers) EXPECT_EQ(hexdump(ask_when_connected(fd, 30s)), READ_ONE_REPLY) << engine.account();
  EXPECT_EQ(ask(connected), READ_ONE_REPLY) << "the master already connected is still served";
  const Json state = engine.state();
  EXPECT_EQ(state["status"], "running");
  EXPECT_EQ(state["accepting"], true);
  EXPECT_EQ(state["error"], "");
  EXPECT_EQ(entries_starting(state["log"], "Cannot take new connections"), 0U) << state["log"].dump();
  ASSERT_TRUE(engine.limit("--as=unlimited:unlimited"));
  for (int fd : newcomers) close(fd);
  close(connected);
}

#endif  // TOLVANE_PACKAGED_EXE

}  // namespace
}  // namespace tolvane
