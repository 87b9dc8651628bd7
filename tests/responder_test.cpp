// The responders: RTU requests cut out of a serial byte stream (socat pseudo-terminals), and
// the TCP server in both framings, with scripted masters and libmodbus as an independent one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "protocol/crc.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "server/rtu_responder.hpp"
#include "server/tcp_server.hpp"
#include "support/line_peers.hpp"
#include "support/process_status.hpp"
#include "transport/serial.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using testing::RawPort;

// Turns hex text into an RTU frame by adding the CRC with with_crc. It is used for both requests
// and expected replies.
Bytes rtu(const std::string& hex) { return with_crc(parse_hex(hex)); }

// A device with counting registers: holding n holds 100 + n.
std::shared_ptr<Device> counting_device(int unit) {
  // Makes 100 coils and 100 holding registers, where holding n holds 100 + n. Reading address 0
  // therefore returns 0x0064 and address 5 returns 0x0069, which the replies below expect.
  DeviceOptions options;
  options.coils = 100;
  options.holding = 100;
  auto device = std::make_shared<Device>(unit, "Test slave", options);
  for (std::size_t i = 0; i < device->holding.size(); ++i) device->holding[i] = static_cast<std::uint16_t>(100 + i);
  return device;
}

// Collects the responders' events, from any thread.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;  // "kind: text [hex]"

  EventCallback callback() {
    // The callback captures this, so the Events object must outlive every responder that calls it.
    // The mutex guards seen, because a responder thread appends while the test reads.
    return [this](const std::string& kind, const std::string& text, ByteView data) {
      std::lock_guard lock(mutex);
      seen.push_back(kind + ": " + text + " [" + hexdump(data) + "]");
    };
  }
  // Returns a copy taken under the lock, so the test can inspect it while events keep arriving.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The responder serves bus_ on end a of the pseudo-terminal pair at 9600 baud, on its own thread.
// The test acts as the master, writing and reading raw bytes on end b.
class RtuOnPty : public ::testing::Test {
 protected:
  // Members are built in declaration order, so pair_ exists before port_ and master_ take its
  // ends. The serving thread starts only after port_ is open.
  RtuOnPty() : bus_({counting_device(1)}), port_(pair_.a(), 9600), master_(pair_.b()) {
    port_.open();
    thread_ = std::thread([this] {
      TransportStream stream(port_);
      RtuResponder(stream, bus_, events_.callback()).serve(stop_);
    });
  }
  // Setting stop_ lets serve, which watches it, return, so join does not hang. This runs before
  // the members are destroyed, so the port is still there while the thread finishes.
  ~RtuOnPty() override {
    stop_ = true;
    thread_.join();
  }

  PtyPair pair_;
  Bus bus_;
  SerialTransport port_;
  RawPort master_;
  Events events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Both frames arrive in one write and must each be cut out and answered. Holding 0 and 5 give 0x64
// and 0x69, so the 14 bytes read back are two 7-byte replies.
TEST_F(RtuOnPty, TwoRequestsInOneReadAreBothAnswered) {
  Bytes both = rtu("01 03 00 00 00 01");
  const Bytes second = rtu("01 03 00 05 00 01");
  both.insert(both.end(), second.begin(), second.end());
  master_.write(both);
  EXPECT_EQ(hexdump(master_.read(14, 2s)), hexdump(rtu("01 03 02 00 64")) + " " + hexdump(rtu("01 03 02 00 69")));
}

// The request arrives in three writes 5 ms apart, yet it must be joined into one request.
// Registers 1 and 2 give 0x65 and 0x66, and a further 200 ms read must find nothing.
TEST_F(RtuOnPty, ARequestInBurstsIsAnsweredOnce) {
  const Bytes request = rtu("01 03 00 01 00 02");
  const ByteView view(request);
  master_.write(view.first(3));
  std::this_thread::sleep_for(5ms);
  master_.write(view.subspan(3, 3));
  std::this_thread::sleep_for(5ms);
  master_.write(view.subspan(6));
  EXPECT_EQ(master_.read(9, 2s), rtu("01 03 04 00 65 00 66"));
  EXPECT_TRUE(master_.read(1, 200ms).empty()) << "answered once";
}

// Each case sends one frame and expects no reply within 300 ms. An incomplete or damaged frame
// adds exactly one error event that shows its bytes. A valid frame for unit 9, which the bus does
// not have, adds no event.
TEST_F(RtuOnPty, DamagedForeignAndPartialRequests) {
  struct Case {
    std::string_view name;
    Bytes sent;
    std::string event;  // empty: none
  };
  Bytes bad_crc = rtu("01 03 00 00 00 01");
  // Flipping the low bit of the first CRC byte (index 6, after the six data bytes) keeps the
  // length but breaks the CRC.
  bad_crc[6] ^= 0x01;
  const Case cases[] = {
      {"incomplete", parse_hex("01 03 00 00 00"), "error: Ignored 5 bytes - an incomplete request [01 03 00 00 00]"},
      {"bad CRC", bad_crc, "error: Ignored a request with a bad CRC [" + hexdump(bad_crc) + "]"},
      {"another unit", rtu("09 03 00 00 00 01"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken for each case, because the fixture's events pile up across the loop.
    const std::size_t before = events_.all().size();
    master_.write(c.sent);
    EXPECT_TRUE(master_.read(1, 300ms).empty()) << "no reply";
    const auto events = events_.all();
    if (c.event.empty()) {
      EXPECT_EQ(events.size(), before);
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), c.event);
    }
  }
}

TEST_F(RtuOnPty, BytesWithoutAPausePastAnyRequestAreThrownAway) {
  // 0x41 is no function with a known length, so only a pause could end such a frame; a
  // stream without one must not pile up.
  master_.write(Bytes(3000, 0x41));
  // The pause ends whatever is still held, so the request after it starts a fresh frame.
  std::this_thread::sleep_for(100ms);
  master_.write(rtu("01 03 00 00 00 01"));
  EXPECT_EQ(master_.read(7, 2s), rtu("01 03 02 00 64")) << "the next request after a pause is answered";
  const auto events = events_.all();
  ASSERT_FALSE(events.empty());
  // Every "longer than any request" event is expected to show 32 bytes of 0x41.
  const std::string shown = hexdump(Bytes(32, 0x41));
  std::size_t thrown = 0;
  for (const auto& event : events) {
    if (!event.starts_with("error: ")) continue;
    if (event.find("longer than any request") == std::string::npos) {
      // What is left when the pause comes is taken as one frame, a damaged one.
      EXPECT_TRUE(event.starts_with("error: Ignored a request with a bad CRC")) << event;
      continue;
    }
    EXPECT_NE(event.find(" bytes - longer than any request, with no pause in them [" + shown + "]"), std::string::npos)
        << event;
    // The number of ignored bytes is parsed starting just after "error: Ignored ". stoul stops at
    // the space that follows it.
    thrown += std::stoul(event.substr(std::string("error: Ignored ").size()));
  }
  // Up to RTU_FRAME_MAX bytes may still be held when the pause comes, and those are reported as
  // one bad-CRC frame instead. So the counted bytes must reach at least 3000 minus that.
  EXPECT_GE(thrown, 3000U - RTU_FRAME_MAX) << "all but what may be left for the pause";
}

// Slave 0 with function 6 writes 0x1234 into holding 3 but gets nothing back. The only event is
// the received request, with no tx. The device lock is taken before reading holding, because the
// responder thread writes to it.
TEST_F(RtuOnPty, BroadcastIsAppliedWithoutAReply) {
  const Bytes request = rtu("00 06 00 03 12 34");
  master_.write(request);
  EXPECT_TRUE(master_.read(1, 300ms).empty());
  EXPECT_EQ(events_.all(), std::vector<std::string>{"rx: Request [" + hexdump(request) + "]"});
  std::lock_guard lock(bus_.device_for(1)->lock);
  EXPECT_EQ(bus_.device_for(1)->holding[3], 0x1234);
}

// The frame can end only at the silence, not at a known length. The reply 94 01 is function 0x14
// with its high bit set, followed by exception code 1.
TEST_F(RtuOnPty, AFunctionOfUnknownLengthIsAnsweredAfterTheSilence) {
  master_.write(rtu("01 14 06 06 00 01 00 00 00 02"));
  EXPECT_EQ(master_.read(5, 2s), rtu("01 94 01"));
}

// reply_delay is in seconds, so 0.3 means the 7-byte reply may not arrive earlier than 300 ms
// after the write.
TEST_F(RtuOnPty, ReplyDelayIsKept) {
  bus_.reply_delay = 0.3;
  const auto start = std::chrono::steady_clock::now();
  master_.write(rtu("01 03 00 00 00 01"));
  EXPECT_EQ(master_.read(7, 3s).size(), 7U);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Sends the hex text and reads reply_size bytes back as hex. The tests ask for 1 byte and expect
// "" to show that nothing came within wait.
std::string ask(int fd, const std::string& request, std::size_t reply_size, std::chrono::milliseconds wait = 2s) {
  testing::send_all(fd, parse_hex(request));
  return hexdump(testing::receive_exactly(fd, reply_size, wait));
}

// The MBAP header is the transaction ID, protocol 0, a length covering the unit and the PDU, and
// the unit. That length is 6 for the read, 5 for the one-register reply, and 3 for an exception.
// Unit 7 gets function 0x83 with exception 0x0B. Both a nonzero protocol and a header announcing 7
// bytes but followed by only the unit get no reply, yet the connection goes on serving.
TEST(TcpServerModbus, HeadersUnitsAndStrangeRequests) {
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(1)});
  Events events;
  TcpServer server(bus, "127.0.0.1", 0, "tcp", events.callback());
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "12 34 00 00 00 06 FF 03 00 00 00 01", 11), "12 34 00 00 00 05 FF 03 02 00 64")
      << "the id and unit of the request come back";
  EXPECT_EQ(ask(fd, "00 02 00 00 00 06 00 03 00 01 00 01", 11), "00 02 00 00 00 05 00 03 02 00 65")
      << "unit 0 is the one device";
  EXPECT_EQ(ask(fd, "00 03 00 00 00 06 07 03 00 00 00 01", 9), "00 03 00 00 00 03 07 83 0B") << "absent unit";
  EXPECT_EQ(ask(fd, "00 04 00 01 00 06 01 03 00 00 00 01", 1, 300ms), "") << "protocol 1 is dropped";
  EXPECT_EQ(ask(fd, "00 05 00 00 00 06 01 03 00 02 00 01", 11), "00 05 00 00 00 05 01 03 02 00 66")
      << "and the next request is answered";
  EXPECT_EQ(ask(fd, "00 06 00 00 00 07 01", 1, 1500ms), "") << "a header with no PDU gets nothing";
  EXPECT_EQ(ask(fd, "00 07 00 00 00 06 01 03 00 03 00 01", 11), "00 07 00 00 00 05 01 03 02 00 67");
  close(fd);
  const auto seen = events.all();
  ASSERT_GE(seen.size(), 2U);
  // The first events record the raw frames in both directions, header included.
  EXPECT_EQ(seen[0], "rx: Request [12 34 00 00 00 06 FF 03 00 00 00 01]");
  EXPECT_EQ(seen[1], "tx: Reply [12 34 00 00 00 05 FF 03 02 00 64]");
}

TEST(TcpServerModbus, ImpossibleLengthsEndTheConnection) {
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(1)});
  Events events;
  TcpServer server(bus, "127.0.0.1", 0, "tcp", events.callback());
  // The lengths 0xFFFF, 0, 1 and 0xFF all fall outside 2..254, so each one must close its
  // connection. The expected text reads the same length back with be16 at offset 4.
  for (const char* header : {"00 01 00 00 FF FF 01", "00 01 00 00 00 00 01", "00 01 00 00 00 01 01", "00 01 00 00 00 FF 01"}) {
    SCOPED_TRACE(header);
    const int fd = testing::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // The valid request after it must not be taken as part of a 65 KB PDU.
    testing::send_all(fd, parse_hex(std::string(header) + " 00 02 00 00 00 06 01 03 00 00 00 01"));
    char byte = 0;
    // Closed with the request behind the header unread, so the close may come as a reset.
    EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "closed, with no reply";
    close(fd);
    const int length = be16(parse_hex(header), 4);
    EXPECT_EQ(events.all().back(), "error: Closed the connection: a header announced " + std::to_string(length) +
                                       " bytes, and Modbus TCP requests have 2 to 254 [" + header + "]");
  }
  const int fd = testing::connect_loopback(server.port());
  EXPECT_EQ(ask(fd, "00 09 00 00 00 06 01 03 00 00 00 01", 11), "00 09 00 00 00 05 01 03 02 00 64")
      << "other connections are served";
  close(fd);
}

TEST(TcpServerModbus, SilentConnectionsMakeRoomForAPollingMaster) {
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(1)});
  Events events;
  TcpServer server(bus, "127.0.0.1", 0, "tcp", events.callback());
  // Counts the process's threads before any client connects, so the bound below is relative to it.
  const long threads_before = testing::process_status("Threads");
  const int master = testing::connect_loopback(server.port());
  ASSERT_EQ(ask(master, "00 01 00 00 00 06 01 03 00 00 00 01", 11), "00 01 00 00 00 05 01 03 02 00 64");
  // Silent connections, all newer than the master's last request. A short pause after each
  // lets the server take them in the order they were made, which decides who is ended.
  std::vector<int> silent;
  // Opens 3 × DEFAULT_MAX_CLIENTS silent connections, three times what the server keeps.
  for (std::size_t i = 0; i < 3 * DEFAULT_MAX_CLIENTS; ++i) {
    silent.push_back(testing::connect_loopback(server.port()));
    std::this_thread::sleep_for(1ms);
  }
  // Each connection beyond the limit ended the oldest silent one; their threads leave.
  long threads = 0;
  for (int i = 0; i < 100; ++i) {
    threads = testing::process_status("Threads");
    // Polls up to 100 times, 20 ms apart, until the thread count settles at the limit plus one
    // over the starting count.
    if (threads <= threads_before + static_cast<long>(DEFAULT_MAX_CLIENTS) + 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(threads, threads_before + static_cast<long>(DEFAULT_MAX_CLIENTS) + 1);
  // The master and 99 silent ones stay; the end of a connection reads as readable.
  const auto ended = [&silent] {
    std::size_t count = 0;
    for (int fd : silent) {
      pollfd closing{fd, POLLIN, 0};
      count += poll(&closing, 1, 0) == 1 ? 1 : 0;
    }
    return count;
  };
  // Apart from the master, DEFAULT_MAX_CLIENTS − 1 silent connections stay, and every other one
  // must be ended. With 100 clients that is 300 − 99 = 201.
  const std::size_t evicted = silent.size() - (DEFAULT_MAX_CLIENTS - 1);
  for (int i = 0; i < 1500 && ended() < evicted; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended(), evicted);
  EXPECT_EQ(ask(master, "00 02 00 00 00 06 01 03 00 01 00 01", 11), "00 02 00 00 00 05 01 03 02 00 65")
      << "the master is still served";
  std::size_t notes = 0;
  // The "100 clients are connected" note must appear once, not once per ended connection.
  for (const auto& event : events.all()) notes += event.starts_with("info: 100 clients are connected") ? 1 : 0;
  EXPECT_EQ(notes, 1U) << "said once";
  for (int fd : silent) close(fd);
  close(master);
}

// Masters that open their sessions all at once, each with libmodbus's connect time-out (0.5 s):
// every one gets in at the first try and is served.
TEST(TcpServerModbus, ABurstOfConnectionsGetsInAtOnce) {
  constexpr int CLIENTS = 64;
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(1)});
  TcpServer server(bus, "127.0.0.1", 0, "tcp");
  // The latch holds every thread until all 64 have made their context, so the connects start
  // together.
  std::latch start(CLIENTS);
  std::atomic<int> connected{0};
  std::atomic<int> served{0};
  std::vector<std::thread> masters;
  for (int i = 0; i < CLIENTS; ++i) {
    masters.emplace_back([&] {
      modbus_t* master = modbus_new_tcp("127.0.0.1", server.port());
      modbus_set_slave(master, 1);
      start.arrive_and_wait();
      // Only a zero return counts as connected. A failed connect skips the read but still frees
      // the context.
      if (modbus_connect(master) == 0) {
        ++connected;
        std::uint16_t value = 0;
        // Holding 0 of the counting device is 100, so a correct value proves the read was served.
        if (modbus_read_registers(master, 0, 1, &value) == 1 && value == 100) ++served;
        modbus_close(master);
      }
      modbus_free(master);
    });
  }
  for (auto& master : masters) master.join();
  EXPECT_EQ(connected, CLIENTS);
  EXPECT_EQ(served, CLIENTS);
}

TEST(TcpServerModbus, ClientsAreServedAtOnceAndCloseEndsThemAll) {
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(1)});
  // Built from the bus alone. Two connections are served side by side, and closing one leaves the
  // other working.
  auto server = std::make_unique<TcpServer>(bus);
  const int first = testing::connect_loopback(server->port());
  const int second = testing::connect_loopback(server->port());
  EXPECT_EQ(ask(first, "00 01 00 00 00 06 01 03 00 00 00 01", 11), "00 01 00 00 00 05 01 03 02 00 64");
  EXPECT_EQ(ask(second, "00 01 00 00 00 06 01 03 00 00 00 01", 11), "00 01 00 00 00 05 01 03 02 00 64");
  close(first);
  EXPECT_EQ(ask(second, "00 02 00 00 00 06 01 03 00 01 00 01", 11), "00 02 00 00 00 05 01 03 02 00 65");

  // close() ends the remaining connection, which then reads 0 for an orderly end. It also stops
  // the listening socket, so new connects fail.
  server->close();
  char byte = 0;
  EXPECT_EQ(recv(second, &byte, 1, 0), 0) << "the connection was ended";
  EXPECT_LT(testing::connect_loopback(server->port()), 0) << "nothing listens any more";
  close(second);
  // The server is destroyed only after the explicit close().
  server.reset();
}

// A second server on the first one's port must throw std::system_error carrying EADDRINUSE.
TEST(TcpServerModbus, BindFailuresComeOutAsTheSystemError) {
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(1)});
  TcpServer taken(bus);
  try {
    TcpServer again(bus, "127.0.0.1", taken.port());
    FAIL() << "bound a busy port";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
}

// In "rtu" framing the TCP stream carries bare RTU frames with their CRC and no MBAP header. Unit
// 3 answers 0x64 for holding 0.
TEST(TcpServerRtu, RtuFramesOverTcp) {
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(3)});
  TcpServer server(bus, "127.0.0.1", 0, "rtu");
  const int fd = testing::connect_loopback(server.port());
  EXPECT_EQ(ask(fd, hexdump(rtu("03 03 00 00 00 01")), 7), hexdump(rtu("03 03 02 00 64")));
  EXPECT_EQ(ask(fd, hexdump(rtu("FF 03 00 00 00 01")), 1, 300ms), "") << "255 is just another unit here";
  close(fd);
}

// libmodbus acts as an independent master. Registers 10..12 read 110..112, and the writes land in
// holding 20 and 21 and in coil 5. A two-register read at 99 runs past the 100-register table and
// fails with EMBXILADD.
TEST(TcpServerModbus, LibmodbusMasterReadsAndWrites) {
  auto device = counting_device(1);
  auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{device});
  TcpServer server(bus);
  modbus_t* master = modbus_new_tcp("127.0.0.1", server.port());
  ASSERT_EQ(modbus_connect(master), 0);
  modbus_set_slave(master, 1);
  std::uint16_t registers[3] = {};
  ASSERT_EQ(modbus_read_registers(master, 10, 3, registers), 3);
  EXPECT_EQ(std::vector<int>(registers, registers + 3), (std::vector<int>{110, 111, 112}));
  const std::uint16_t written[2] = {7, 8};
  ASSERT_EQ(modbus_write_registers(master, 20, 2, written), 2);
  ASSERT_EQ(modbus_write_bit(master, 5, 1), 1);
  EXPECT_EQ(modbus_read_registers(master, 99, 2, registers), -1) << "past the table";
  EXPECT_EQ(errno, EMBXILADD);
  modbus_close(master);
  modbus_free(master);
  // The device is checked under its lock, after the master has closed.
  std::lock_guard lock(device->lock);
  EXPECT_EQ(device->holding[20], 7);
  EXPECT_EQ(device->holding[21], 8);
  EXPECT_EQ(device->coils[5], 1);
}

}  // namespace
}  // namespace tolvane
