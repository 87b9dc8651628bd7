// The faults a long test run meets, each on real parts: serial adapters (socat pseudo-terminal
// pairs) pulled out and plugged back in, Modbus TCP peers that restart, fall silent or answer
// half a frame, the simulator's own port vanishing, a crowd of clients with a few bad ones
// among them, and a full disk under a recording (a small tmpfs mount). The faults met by the
// engine as a process of its own (a full disk and a kill during a save) are in
// engine_process_faults_test.cpp. docs/reliability.md lists them all with what each shows.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "session.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/libmodbus_server.hpp"
#include "support/line_peers.hpp"
#include "support/process_status.hpp"
#include "support/small_mount.hpp"
#include "support/temp_dir.hpp"
#include "util/csv.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LibmodbusServer;
using testing::PtyPair;
using testing::TempDir;

using testing::eventually;

using testing::free_port;

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows of a recording after its byte-order mark and header, each as its cells.
std::vector<std::vector<std::string>> recorded_rows(const std::filesystem::path& file) {
  std::string text = contents(file);
  std::vector<std::vector<std::string>> rows;
  std::size_t at = text.find("\r\n");
  while (at != std::string::npos && at + 2 < text.size()) {
    const std::size_t end = text.find("\r\n", at + 2);
    if (end == std::string::npos) break;  // a row cut short: not a whole row
    std::vector<std::string> cells;
    std::string line = text.substr(at + 2, end - at - 2);
    std::size_t from = 0;
    for (std::size_t comma = line.find(','); comma != std::string::npos; comma = line.find(',', from)) {
      cells.push_back(line.substr(from, comma - from));
      from = comma + 1;
    }
    cells.push_back(line.substr(from));
    rows.push_back(std::move(cells));
    at = end;
  }
  return rows;
}

Column column_of(const std::string& block_id, std::int64_t index) {
  Column column;
  column.block_id = block_id;
  column.index = index;
  return column;
}

// Polling through the process-wide session, the way the page sets it up.
class Polling : public ::testing::Test {
 protected:
  Polling() { session().disconnect(); }
  ~Polling() override {
    session().recorder().stop();
    session().poller().set_blocks({});
    session().disconnect();
  }

  static Json block_state(const std::string& id) { return session().poller().snapshot()[id]; }
  static std::int64_t good(const std::string& id) { return block_state(id)["good"].get<std::int64_t>(); }
  static std::string status() { return session().status(); }
  static bool logged(const std::string& text) {
    for (const auto& entry : session().log().all()) {
      if (entry.text == text) return true;
    }
    return false;
  }
  // Starts polling one block of four holding registers from address 0 of slave 1, every 20 ms.
  static void poll_four_registers() {
    session().poller().set_blocks({Block{"a", 1, 3, 0, 4, 0.02, true}});
    session().poller().start();
  }
};

// An independent RTU slave on the device end of a pseudo-terminal pair, holding 7, 8, 9, 10 at
// holding registers 0 to 3.
std::unique_ptr<LibmodbusServer> rtu_device(const std::string& path) {
  auto device = std::make_unique<LibmodbusServer>(path, 1);
  auto guard = device->guard();
  for (int i = 0; i < 4; ++i) device->tables().tab_registers[i] = static_cast<std::uint16_t>(7 + i);
  return device;
}

TEST_F(Polling, ASerialAdapterPulledOutAndPluggedBackIn) {
  struct Case {
    std::string_view name;
    bool recording;
  };
  for (const Case c : {Case{"while polling", false}, Case{"while polling and recording", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PtyPair pair;
    auto device = rtu_device(pair.b());
    session().connect({{"mode", "serial"}, {"port", pair.a()}, {"timeoutMs", 100}});
    poll_four_registers();
    const auto recording = dir.path() / "run.csv";
    if (c.recording) session().recorder().start(recording, {column_of("a", 0), column_of("a", 3)}, 0);
    // Counts go on from the previous case: the block keeps its id and its state.
    const std::int64_t good_at_start = good("a");
    ASSERT_TRUE(eventually([&] { return good("a") >= good_at_start + 5; }, 10s));

    pair.stop();  // the adapter is pulled out: both ends of the line go
    device.reset();
    ASSERT_TRUE(eventually([] { return status() == "lost"; }));
    EXPECT_TRUE(logged("Connection lost - reconnecting as soon as it is back"));
    const std::int64_t polls_while_lost = block_state("a")["polls"].get<std::int64_t>();
    const std::int64_t good_before_return = good("a");

    pair.start();  // plugged back in, under the same name
    device = rtu_device(pair.b());
    ASSERT_TRUE(eventually([] { return status() == "connected"; }, 10s));
    EXPECT_TRUE(logged("Reconnected - " + pair.a() + " \u00b7 9600 8N1"));
    ASSERT_TRUE(eventually([&] { return good("a") >= good_before_return + 5; }, 10s)) << "polling goes on by itself";
    EXPECT_TRUE(session().poller().running());
    EXPECT_GE(block_state("a")["polls"].get<std::int64_t>(), polls_while_lost);
    EXPECT_EQ(block_state("a")["values"], Json({7, 8, 9, 10}));

    if (c.recording) {
      // A poll is counted before its row is written: let the last counted ones reach the file.
      eventually([] { return session().recorder().status()["rows"].get<std::size_t>() >= 10; }, 5s);
      const Json record = session().recorder().status();
      EXPECT_TRUE(record["active"].get<bool>()) << "the recording outlives the outage";
      EXPECT_EQ(record["error"], "");
      session().recorder().stop();
      const auto rows = recorded_rows(recording);
      EXPECT_EQ(rows.size(), session().recorder().status()["rows"].get<std::size_t>());
      ASSERT_GE(rows.size(), 10U);
      for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3U);
        EXPECT_EQ(row[1], "7");
        EXPECT_EQ(row[2], "10");
      }
    }
    session().poller().stop();
    session().disconnect();
  }
}

TEST_F(Polling, AModbusTcpPeerThatRestarts) {
  const int port = free_port();
  auto peer = std::make_unique<LibmodbusServer>(port);
  {
    auto guard = peer->guard();
    peer->tables().tab_registers[0] = 42;
  }
  session().connect({{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", port}, {"timeoutMs", 200}});
  poll_four_registers();
  ASSERT_TRUE(eventually([] { return good("a") >= 5; }, 10s));

  peer.reset();  // the device restarts: its connection closes and nothing listens for a while
  ASSERT_TRUE(eventually([] { return status() == "lost"; }));
  EXPECT_TRUE(eventually(
      [port] {
        return session().connection()["error"] ==
               "Could not connect to 127.0.0.1:" + std::to_string(port) + " - the connection was refused.";
      },
      8s))
      << "a reconnect was tried while it was down";
  const std::int64_t good_while_down = good("a");

  peer = std::make_unique<LibmodbusServer>(port);
  ASSERT_TRUE(eventually([] { return status() == "connected"; }, 10s));
  ASSERT_TRUE(eventually([&] { return good("a") >= good_while_down + 5; }, 10s)) << "polling goes on by itself";
  EXPECT_EQ(block_state("a")["values"], Json({0, 0, 0, 0})) << "the restarted device's own values";
}

// A Modbus TCP device that the test switches between answering in full, answering only the
// first `part` bytes of each reply, and not answering at all, while the connection stays open.
// Going away ends the connection, as a device that is switched off does: a master that keeps
// polling would otherwise keep its script running for ever.
class MoodyPeer {
 public:
  MoodyPeer()
      : peer_([this](int fd) {
          {
            std::lock_guard lock(connection_mutex_);
            if (closing_) return;
            connection_ = fd;
          }
          serve(fd);
          std::lock_guard lock(connection_mutex_);
          connection_ = -1;
        }) {}
  ~MoodyPeer() {
    std::lock_guard lock(connection_mutex_);
    closing_ = true;
    if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
  }

  int port() const { return peer_.port(); }
  // How many bytes of each reply go out: all of them (SIZE_MAX), some, or none.
  void answer(std::size_t part) { part_ = part; }

 private:
  void serve(int fd) {
    for (;;) {
      const Bytes header = testing::receive_exactly(fd, MBAP_HEADER_SIZE, 10s);
      if (header.size() < MBAP_HEADER_SIZE) return;
      const Bytes pdu = testing::receive_exactly(fd, static_cast<std::size_t>(be16(header, 4) - 1), 1s);
      if (pdu.size() < 5) return;
      const int quantity = be16(pdu, 3);
      Bytes reply{header[0], header[1], 0, 0};
      put_be16(reply, 3 + 2 * quantity);
      reply.push_back(header[6]);
      reply.push_back(pdu[0]);
      reply.push_back(static_cast<std::uint8_t>(2 * quantity));
      for (int i = 0; i < quantity; ++i) put_be16(reply, 100 + i);
      const std::size_t part = part_;
      if (part > 0) testing::send_all(fd, ByteView(reply).first(std::min(part, reply.size())));
    }
  }

  std::atomic<std::size_t> part_{SIZE_MAX};
  // Taken by the peer's thread and the destructor; guards the two below, so that the
  // destructor never shuts down a descriptor the peer has already closed.
  std::mutex connection_mutex_;
  int connection_ = -1;   // the connection being served, or -1
  bool closing_ = false;  // set once by the destructor
  testing::LoopbackPeer peer_;
};

TEST_F(Polling, AModbusTcpPeerThatStopsAnsweringWithTheConnectionOpen) {
  MoodyPeer peer;
  session().connect({{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", peer.port()}, {"timeoutMs", 100}});
  poll_four_registers();
  ASSERT_TRUE(eventually([] { return good("a") >= 5; }, 10s));

  peer.answer(0);
  const std::int64_t failed_before = block_state("a")["failed"].get<std::int64_t>();
  ASSERT_TRUE(eventually([&] { return block_state("a")["failed"].get<std::int64_t>() >= failed_before + 5; }, 10s))
      << "each poll gives up after its time-out and the next one follows";
  const Json last = block_state("a")["last"];
  EXPECT_EQ(last["kind"], "timeout");
  EXPECT_EQ(last["error"], "No reply from unit 1 within 100 ms");
  EXPECT_EQ(status(), "connected") << "a silent device is not a lost connection";
  EXPECT_EQ(block_state("a")["values"], Json({100, 101, 102, 103})) << "the last good values stay";

  peer.answer(SIZE_MAX);
  const std::int64_t good_before = good("a");
  ASSERT_TRUE(eventually([&] { return good("a") >= good_before + 5; }, 10s)) << "answered again on the same connection";
}

TEST_F(Polling, AModbusTcpPeerThatAnswersHalfAFrame) {
  MoodyPeer peer;
  session().connect({{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", peer.port()}, {"timeoutMs", 200}});
  const auto master = session().require();
  const Request read = read_request(1, 3, 0, 4);
  struct Case {
    std::string_view name;
    std::size_t part;  // of a 17-byte reply
    std::string error;
  };
  const Case cases[] = {
      {"half a header", 3, "The reply header was cut short."},
      {"a header and part of the PDU", 10, "The reply was cut short."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.answer(c.part);
    const Result cut = master->execute(read);
    EXPECT_EQ(cut.kind, "frame");
    EXPECT_EQ(cut.error, c.error);
    peer.answer(SIZE_MAX);
    const Result whole = master->execute(read);
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.values, (std::vector<int>{100, 101, 102, 103}));
  }
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(master->broken(), nullptr);
}

// Reads ten holding registers through libmodbus over and over until told to stop; counts the
// good and the failed reads.
class RtuPoller {
 public:
  explicit RtuPoller(const std::string& path) {
    context_ = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(context_, 1);
    modbus_set_response_timeout(context_, 0, 200000);
    if (modbus_connect(context_) != 0) return;
    thread_ = std::thread([this] {
      std::uint16_t registers[10];
      while (!stop_) {
        if (modbus_read_registers(context_, 0, 10, registers) == 10) {
          ++good_;
        } else {
          ++failed_;
          modbus_flush(context_);
        }
      }
    });
  }
  ~RtuPoller() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    modbus_close(context_);
    modbus_free(context_);
  }
  int good() const { return good_; }
  int failed() const { return failed_; }

 private:
  modbus_t* context_;
  std::atomic<bool> stop_{false};
  std::atomic<int> good_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

class Simulating : public ::testing::Test {
 protected:
  Simulating() {
    simulator().stop();
    simulator().set_faults({{"delayMs", 0}, {"dropPercent", 0}, {"exceptionPercent", 0}, {"anyUnit", false}});
  }
  ~Simulating() override { simulator().stop(); }
};

TEST_F(Simulating, ItsSerialPortVanishesWhileAClientPollsIt) {
  PtyPair pair;
  const Json settings = {{"mode", "serial"}, {"port", pair.a()}, {"unit", 1}, {"size", 100}};
  simulator().start(settings);
  const long threads_before = testing::process_status("Threads");
  {
    RtuPoller client(pair.b());
    ASSERT_TRUE(eventually([&] { return client.good() >= 10; }, 10s));

    pair.stop();  // the simulator's adapter is pulled out under its client
    ASSERT_TRUE(eventually([] { return simulator().state(0)["status"] == "stopped"; }));
    const Json stopped = simulator().state(0);
    // Pulled out while it waited for a request or while it answered one: either is told.
    const std::string error = stopped["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Could not read from " + pair.a()) || error.starts_with("Could not write to " + pair.a()))
        << error;
    EXPECT_EQ(stopped["hint"], "The adapter may have been unplugged.");
  }  // the client gives up on its vanished line and ends
  EXPECT_TRUE(eventually([&] { return testing::process_status("Threads") <= threads_before; }))
      << "the simulator's thread is gone";

  pair.start();
  simulator().start(settings);  // the user starts it again once the adapter is back
  RtuPoller client(pair.b());
  EXPECT_TRUE(eventually([&] { return client.good() >= 10; }, 10s)) << "served again";
}

// A client that polls ten holding registers `reads` times over Modbus TCP and checks each
// answer.
void poll_simulator(int port, int reads, std::atomic<int>& served, std::atomic<int>& wrong) {
  modbus_t* context = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(context, 1);
  modbus_set_response_timeout(context, 5, 0);
  if (modbus_connect(context) != 0) {
    ++wrong;
    modbus_free(context);
    return;
  }
  std::uint16_t registers[10];
  for (int i = 0; i < reads; ++i) {
    if (modbus_read_registers(context, 0, 10, registers) != 10) {
      ++wrong;
      continue;
    }
    for (int r = 0; r < 10; ++r) {
      if (registers[r] != 100 + r) {
        ++wrong;
        break;
      }
    }
    ++served;
  }
  modbus_close(context);
  modbus_free(context);
}

int connect_to(int port) {
  const int fd = testing::connect_loopback(port);
  if (fd >= 0) {
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  return fd;
}

TEST_F(Simulating, SixtyFourClientsPollWhileEightMoreSendGarbageAndStalledFrames) {
  constexpr int POLLERS = 64;
  constexpr int READS = 40;
  const int port = free_port();
  simulator().start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port}, {"unit", 1}, {"size", 1000}});
  simulator().write("holding", 0, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
  const long threads_before = testing::process_status("Threads");
  const long memory_before = testing::process_status("VmRSS");

  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 4; ++i) {
    // Noise, reconnecting whenever the simulator hangs up on it.
    attackers.emplace_back([port, i, &stop] {
      std::mt19937 random(static_cast<unsigned>(i));
      Bytes noise(64);
      int fd = connect_to(port);
      while (!stop) {
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        if (fd < 0 || send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) < 0) {
          if (fd >= 0) close(fd);
          fd = connect_to(port);
        }
        std::this_thread::sleep_for(1ms);  // a steady stream, not a flood
      }
      if (fd >= 0) close(fd);
    });
  }
  for (const char* stalled : {"00 01 00", "00 01 00 00 00 06", "00 01 00 00 00 06 01 03", "00 01 00 00 00 0B 01 10 00"}) {
    // Half a frame, then nothing, with the connection held open.
    attackers.emplace_back([port, stalled, &stop] {
      const int fd = connect_to(port);
      if (fd >= 0) testing::send_all(fd, parse_hex(stalled));
      while (!stop) std::this_thread::sleep_for(10ms);
      if (fd >= 0) close(fd);
    });
  }

  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> pollers;
  long peak_threads = 0;
  for (int i = 0; i < POLLERS; ++i) pollers.emplace_back([&] { poll_simulator(port, READS, served, wrong); });
  ASSERT_TRUE(eventually(
      [&] {
        peak_threads = std::max(peak_threads, testing::process_status("Threads"));
        return served + wrong >= POLLERS * READS;
      },
      120s));
  for (auto& poller : pollers) poller.join();
  EXPECT_EQ(served, POLLERS * READS) << "every polling client got every answer";
  EXPECT_EQ(wrong, 0);
  // The pollers' and the attackers' threads here, one server thread for each of their
  // connections, and a few more.
  EXPECT_LE(peak_threads, threads_before + 2 * (POLLERS + 8) + 8);

  stop = true;
  for (auto& attacker : attackers) attacker.join();
  EXPECT_TRUE(eventually([&] { return testing::process_status("Threads") <= threads_before; }, 10s))
      << "every client thread of the simulator ended with its connection";
  EXPECT_LT(testing::process_status("VmRSS") - memory_before, 64 * 1024) << "kB grown";
  EXPECT_LE(simulator().log().all().size(), 5000U) << "the log keeps its bound";
  EXPECT_GE(simulator().state(0)["stats"]["replies"].get<std::int64_t>(), POLLERS * READS);
}

TEST_F(Polling, TheDiskFillsDuringARecording) {
  testing::SmallMount disk("16k");
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a small tmpfs (root)";
  // The demo devices listen at 9600 baud; three registers keep each poll short.
  session().connect({{"mode", "demo"}, {"baud", 9600}});
  session().poller().set_blocks({Block{"a", 1, 4, 0, 3, 0.01, true}});
  session().poller().start();
  const auto file = disk.path() / "full.csv";
  session().recorder().start(file, {column_of("a", 0), column_of("a", 1), column_of("a", 2)}, 0);
  ASSERT_TRUE(eventually([] { return !session().recorder().status()["active"].get<bool>(); }, 60s))
      << "16 KiB never filled: " << session().recorder().status().dump() << " " << block_state("a").dump();
  const Json record = session().recorder().status();
  EXPECT_EQ(record["error"], "Recording stopped: No space left on device");
  const auto rows = recorded_rows(file);
  EXPECT_EQ(rows.size(), record["rows"].get<std::size_t>()) << "every row counted is in the file, whole";
  EXPECT_GT(rows.size(), 50U);
  for (const auto& row : rows) ASSERT_EQ(row.size(), 4U);
  const std::int64_t good_then = good("a");
  EXPECT_TRUE(eventually([&] { return good("a") >= good_then + 5; }, 10s)) << "polling goes on without the recording";
}

}  // namespace
}  // namespace tolvane
