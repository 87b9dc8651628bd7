// The TCP servers on the shared event loop, against real sockets on loopback: the connection
// rules (a limit that refuses or evicts, idle connections closed, a window of refusals), the
// deliveries a bus asks for (pieces after waits, then a close or a reset), one connection's
// late reply that holds up its own later requests but nobody else's, RTU frames cut as the
// serial responder cuts them, and a thousand connections served and ended on a few threads.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/crc.hpp"
#include "protocol/hex.hpp"
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/event_loop.hpp"
#include "server/open_files.hpp"
#include "server/tcp_server.hpp"
#include "support/eventually.hpp"
#include "support/line_peers.hpp"
#include "support/process_status.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connect_loopback;
using testing::eventually;
using testing::receive_exactly;
using testing::send_all;

// Reads holding register 0 of unit 1 (holding n holds 100 + n), and its reply.
const std::string READ_ZERO = "00 01 00 00 00 06 01 03 00 00 00 01";
const std::string READ_ZERO_REPLY = "00 01 00 00 00 05 01 03 02 00 64";

std::shared_ptr<Device> counting_device(int unit) {
  DeviceOptions options;
  options.holding = 100;
  auto device = std::make_shared<Device>(unit, "Test slave", options);
  for (std::size_t i = 0; i < device->holding.size(); ++i) device->holding[i] = static_cast<std::uint16_t>(100 + i);
  return device;
}

std::shared_ptr<Bus> counting_bus() { return std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{counting_device(1)}); }

// A bus whose deliveries a test scripts: `script` maps a request to what goes on the wire.
// Set before the server starts; called from the loop's threads.
class ScriptedBus : public Bus {
 public:
  explicit ScriptedBus(std::function<Delivery(ByteView request)> script)
      : Bus({counting_device(1)}), script_(std::move(script)) {}
  Delivery respond(Framing, ByteView request, int) override { return script_(request); }

 private:
  const std::function<Delivery(ByteView)> script_;
};

// The server's events, from any thread.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;  // "kind: text"

  EventCallback callback() {
    return [this](const std::string& kind, const std::string& text, ByteView) {
      std::lock_guard lock(mutex);
      seen.push_back(kind + ": " + text);
    };
  }
  std::size_t starting(const std::string& start) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const std::string& event) { return event.starts_with(start); }));
  }
};

std::string ask(int fd, const std::string& request, std::size_t reply_size, std::chrono::milliseconds wait = 5s) {
  send_all(fd, parse_hex(request));
  return hexdump(receive_exactly(fd, reply_size, wait));
}

// How the server ended a connection, as its client sees it once everything sent was read:
// "eof", "reset", or "open" when nothing came within `wait`.
std::string ending(int fd, std::chrono::milliseconds wait = 10s) {
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return "open";
  std::uint8_t byte = 0;
  const ssize_t got = recv(fd, &byte, 1, 0);
  if (got == 0) return "eof";
  if (got < 0 && errno == ECONNRESET) return "reset";
  return got > 0 ? "data" : "error " + std::to_string(errno);
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The loop's threads exist once any server has run: counts taken after this leave them out.
// Starts the loop's threads and has each of its contexts make what it keeps for its whole life
// (its polling descriptor, wake-up and timer descriptors come with the first socket it serves),
// so that a test counting threads or descriptors counts only those of its own servers.
void start_the_loop() {
  for (int i = 0; i < SERVER_LOOP_THREADS; ++i) {
    asio::io_context& context = server_loop();
    asio::ip::tcp::socket socket(context);
    socket.open(asio::ip::tcp::v4());
    asio::steady_timer timer(context);
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait([](const std::error_code&) {});
  }
}

// Closes the descriptors it holds on destruction.
struct Clients {
  std::vector<int> fds;
  ~Clients() {
    for (int fd : fds) ::close(fd);
  }
  int connect(int port) {
    fds.push_back(connect_loopback(port));
    return fds.back();
  }
};

// --- Connection rules --------------------------------------------------------------------

// With `refuse`, the connections beyond the limit are reset at once and those connected stay.
TEST(EventLoopServer, RefuseResetsNewcomersBeyondTheLimitAndKeepsTheOthers) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE("maxClients " + std::to_string(limit));
    Events events;
    TcpServer server(counting_bus(), "127.0.0.1", 0, "tcp", events.callback(), {},
                     ConnectionRules{.max_clients = limit, .beyond_max = BeyondMax::refuse});
    Clients clients;
    for (std::size_t i = 0; i < limit; ++i) {
      ASSERT_EQ(ask(clients.connect(server.port()), READ_ZERO, 11), READ_ZERO_REPLY);
    }
    for (int extra = 0; extra < 2; ++extra) {
      const int newcomer = clients.connect(server.port());
      ASSERT_GE(newcomer, 0) << "accepted before it is reset";
      EXPECT_EQ(ending(newcomer), "reset");
    }
    for (std::size_t i = 0; i < limit; ++i) {
      EXPECT_EQ(ask(clients.fds[i], READ_ZERO, 11), READ_ZERO_REPLY) << "client " << i << " still answers";
    }
    EXPECT_EQ(events.starting("info: " + std::to_string(limit) + (limit == 1 ? " client is" : " clients are") +
                              " connected, the most served at once: each new connection is now refused"),
              1U)
        << "said once";
  }
}

// With `evict`, a silent connection goes first, then the one heard from least recently.
TEST(EventLoopServer, EvictClosesTheIdlestToMakeRoom) {
  TcpServer server(counting_bus(), "127.0.0.1", 0, "tcp", {}, {}, ConnectionRules{.max_clients = 2});
  Clients clients;
  const int early = clients.connect(server.port());
  ASSERT_EQ(ask(early, READ_ZERO, 11), READ_ZERO_REPLY);
  const int silent = clients.connect(server.port());
  const int late = clients.connect(server.port());
  EXPECT_EQ(ending(silent), "eof") << "the silent one made room";
  ASSERT_EQ(ask(late, READ_ZERO, 11), READ_ZERO_REPLY);
  const int last = clients.connect(server.port());
  EXPECT_EQ(ending(early), "eof") << "then the one heard from least recently";
  EXPECT_EQ(ask(late, READ_ZERO, 11), READ_ZERO_REPLY);
  EXPECT_EQ(ask(last, READ_ZERO, 11), READ_ZERO_REPLY);
}

// A connection silent for idle_close_s is closed in order; one that keeps asking stays.
TEST(EventLoopServer, IdleConnectionsAreClosedInOrder) {
  constexpr double IDLE = 1.0;
  Events events;
  TcpServer server(counting_bus(), "127.0.0.1", 0, "tcp", events.callback(), {},
                   ConnectionRules{.idle_close_s = IDLE});
  Clients clients;
  const auto connected = Clock::now();
  const int quiet = clients.connect(server.port());
  const int busy = clients.connect(server.port());
  pollfd closing{quiet, POLLIN, 0};
  bool closed = false;
  for (const auto limit = Clock::now() + 30s; !closed && Clock::now() < limit;) {
    ASSERT_EQ(ask(busy, READ_ZERO, 11), READ_ZERO_REPLY) << "the busy one stays";
    closed = poll(&closing, 1, 0) == 1;
  }
  ASSERT_TRUE(closed);
  EXPECT_GE(Clock::now() - connected, std::chrono::duration<double>(IDLE)) << "not before its time";
  EXPECT_EQ(ending(quiet), "eof");
  EXPECT_EQ(ask(busy, READ_ZERO, 11), READ_ZERO_REPLY);
  EXPECT_EQ(events.starting("info: Closed 1 connection that had sent nothing for 1 s."), 1U);
}

// New connections in the window are reset; after it they are served.
TEST(EventLoopServer, TheRefusalWindowResetsNewConnectionsUntilItEnds) {
  constexpr double WINDOW_END = 3.0;
  Events events;
  const auto started = Clock::now();
  TcpServer server(counting_bus(), "127.0.0.1", 0, "tcp", events.callback(), {},
                   ConnectionRules{.refuse_from_s = 0, .refuse_to_s = WINDOW_END});
  Clients clients;
  EXPECT_EQ(ending(clients.connect(server.port())), "reset") << "at once, in the window";
  bool served = false;
  for (const auto limit = Clock::now() + 60s; !served && Clock::now() < limit;) {
    const int fd = connect_loopback(server.port());
    served = ask(fd, READ_ZERO, 11) == READ_ZERO_REPLY;
    ::close(fd);
  }
  ASSERT_TRUE(served);
  EXPECT_GE(Clock::now() - started, std::chrono::duration<double>(WINDOW_END)) << "not before the window ended";
  EXPECT_EQ(events.starting("info: New connections are refused from 0 s to 3 s after the start"), 1U);
}

// A server told to take more connections than the open-file limit allows says so once.
TEST(EventLoopServer, SaysWhenTheOpenFileLimitIsBelowItsConnections) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, static_cast<rlim_t>(open_descriptors() + 512));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Events events;
  {
    TcpServer server(counting_bus(), "127.0.0.1", 0, "tcp", events.callback(), {},
                     ConnectionRules{.max_clients = MAX_CLIENTS});
    TcpServer modest(counting_bus(), "127.0.0.1", 0, "tcp", events.callback(), {}, ConnectionRules{.max_clients = 100});
  }
  EXPECT_EQ(raise_open_file_limit(), static_cast<std::size_t>(saved.rlim_max)) << "the hard limit, when it can";
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(events.starting("info: The open-file limit is " + std::to_string(low.rlim_cur) +
                            ": this server's 10000 connections may not all be taken. Raise it with ulimit -n."),
            1U);
  EXPECT_EQ(events.starting("info: The open-file limit"), 1U) << "not for a server within it";
}

// --- Deliveries ----------------------------------------------------------------------------

// Each case: pieces after waits, then an ending; the client sees the bytes in order, each
// piece no sooner than its waits allow, then the end the delivery asked for.
TEST(EventLoopServer, DeliveriesGoOutPieceByPieceAndEndAsAsked) {
  struct Case {
    std::string_view name;
    Delivery delivery;
    std::string end;  // as ending() tells it
  };
  const std::vector<Case> cases = {
      {"one piece, kept", Delivery{{{0, parse_hex("0A 0B")}}, Ending::keep}, "open"},
      {"pieces with gaps, kept",
       Delivery{{{0.1, parse_hex("01 02")}, {0.3, parse_hex("03")}, {0.2, parse_hex("04 05 06")}}, Ending::keep},
       "open"},
      {"pieces, then closed", Delivery{{{0, parse_hex("01")}, {0.2, parse_hex("02")}}, Ending::close}, "eof"},
      {"pieces, then reset", Delivery{{{0.1, parse_hex("01 02 03")}, {0.2, parse_hex("04")}}, Ending::reset}, "reset"},
      {"closed at once", Delivery{{}, Ending::close}, "eof"},
      {"reset at once", Delivery{{}, Ending::reset}, "reset"},
      {"reset after a wait", Delivery{{{0.3, parse_hex("07")}}, Ending::reset}, "reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    TcpServer server(std::make_shared<ScriptedBus>([&c](ByteView) { return c.delivery; }), "127.0.0.1", 0, "tcp",
                     events.callback());
    Clients clients;
    const int fd = clients.connect(server.port());
    const auto sent = Clock::now();
    send_all(fd, parse_hex(READ_ZERO));
    double waited = 0;
    for (const Piece& piece : c.delivery.pieces) {
      waited += piece.wait_s;
      EXPECT_EQ(hexdump(receive_exactly(fd, piece.bytes.size(), 10s)), hexdump(piece.bytes));
      EXPECT_GE(Clock::now() - sent, std::chrono::duration<double>(waited)) << "no sooner than its waits";
    }
    EXPECT_EQ(ending(fd, c.end == "open" ? 300ms : 10s), c.end);
    if (!c.delivery.pieces.empty()) {
      const std::size_t parts = c.delivery.pieces.size();
      ASSERT_TRUE(eventually([&] {
        return events.starting(parts == 1 ? "tx: Reply" : "tx: Reply in " + std::to_string(parts) + " parts") == 1;
      })) << "reported once all is out";
    }
  }
}

// A peer that closes during a wait gets nothing, and its connection ends at once, long before
// the wait would have.
TEST(EventLoopServer, APeerThatLeavesDuringAWaitGetsNothing) {
  auto bus = std::make_shared<ScriptedBus>([](ByteView request) {
    return Delivery{{{30.0, Bytes(request.begin(), request.end())}}, Ending::keep};
  });
  Events events;
  TcpServer server(bus, "127.0.0.1", 0, "tcp", events.callback());
  Clients clients;
  const int leaving = clients.connect(server.port());
  send_all(leaving, parse_hex(READ_ZERO));
  ASSERT_TRUE(eventually([&] { return events.starting("rx: Request") == 1; }));
  shutdown(leaving, SHUT_WR);
  EXPECT_EQ(ending(leaving), "eof") << "ended with nothing sent";
  EXPECT_EQ(events.starting("tx: "), 0U);
}

// A late reply holds up the later requests of its own connection, never another connection.
TEST(EventLoopServer, ALateReplyHoldsUpItsOwnConnectionOnly) {
  // Unit 9 is answered after 30 s; everyone else at once.
  auto bus = std::make_shared<ScriptedBus>([](ByteView request) {
    return Delivery{{{request[6] == 9 ? 30.0 : 0.0, Bytes(request.begin(), request.end())}}, Ending::keep};
  });
  Events events;
  TcpServer server(bus, "127.0.0.1", 0, "tcp", events.callback());
  Clients clients;
  const int slow = clients.connect(server.port());
  const int quick = clients.connect(server.port());
  const std::string late = "00 01 00 00 00 06 09 03 00 00 00 01";
  const std::string after = "00 02 00 00 00 06 01 03 00 00 00 01";
  send_all(slow, parse_hex(late + " " + after));  // two requests in one go
  ASSERT_TRUE(eventually([&] { return events.starting("rx: Request") == 1; }));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ask(quick, READ_ZERO, 12), READ_ZERO) << "another connection is served meanwhile";
  }
  pollfd held{slow, POLLIN, 0};
  EXPECT_EQ(poll(&held, 1, 0), 0) << "nothing has come on the slow connection";
  EXPECT_EQ(events.starting("rx: Request"), 21U) << "its second request waits its turn, unread";
}

// Requests that come while a reply is held back wait for it, and the connection goes on after
// them: requests read during a delivery are not lost, in either framing.
TEST(EventLoopServer, RequestsThatComeDuringADeliveryAreAnsweredAfterIt) {
  struct Case {
    std::string_view name;
    std::string framing;
    Bytes slow;   // a request for address 9: echoed after 0.3 s
    Bytes quick;  // any other: echoed at once
  };
  const std::vector<Case> cases = {
      {"Modbus TCP", "tcp", parse_hex("00 01 00 00 00 06 01 03 00 09 00 01"),
       parse_hex("00 02 00 00 00 06 01 03 00 01 00 01")},
      {"RTU over TCP", "rtu", with_crc(parse_hex("01 03 00 09 00 01")), with_crc(parse_hex("01 03 00 01 00 01"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = std::make_shared<ScriptedBus>([&c](ByteView request) {
      const bool slow = Bytes(request.begin(), request.end()) == c.slow;
      return Delivery{{{slow ? 0.3 : 0.0, Bytes(request.begin(), request.end())}}, Ending::keep};
    });
    TcpServer server(bus, "127.0.0.1", 0, c.framing);
    Clients clients;
    const int fd = clients.connect(server.port());
    Bytes both = c.slow;
    both.insert(both.end(), c.quick.begin(), c.quick.end());
    send_all(fd, both);
    EXPECT_EQ(hexdump(receive_exactly(fd, both.size(), 10s)), hexdump(both)) << "the late one first";
    for (int i = 0; i < 3; ++i) {
      send_all(fd, c.slow);
      // Sent during the wait, and read then.
      send_all(fd, c.quick);
      EXPECT_EQ(hexdump(receive_exactly(fd, both.size(), 10s)), hexdump(both)) << "round " << i;
    }
    send_all(fd, c.quick);
    EXPECT_EQ(hexdump(receive_exactly(fd, c.quick.size(), 10s)), hexdump(c.quick)) << "and the connection goes on";
  }
}

// Requests read ahead in one go are answered one after another, in order.
TEST(EventLoopServer, PipelinedRequestsAreAnsweredInOrder) {
  TcpServer server(counting_bus());
  Clients clients;
  const int fd = clients.connect(server.port());
  std::string requests;
  std::string replies;
  for (int i = 0; i < 50; ++i) {
    const std::string id = hexdump(Bytes{0, static_cast<std::uint8_t>(i)});
    const std::string value = hexdump(Bytes{0, static_cast<std::uint8_t>(100 + i)});
    const std::string address = hexdump(Bytes{0, static_cast<std::uint8_t>(i)});
    requests += id + " 00 00 00 06 01 03 " + address + " 00 01 ";
    replies += (replies.empty() ? "" : " ") + id + " 00 00 00 05 01 03 02 " + value;
  }
  send_all(fd, parse_hex(requests));
  EXPECT_EQ(hexdump(receive_exactly(fd, 50 * 11, 10s)), replies);
}

// --- RTU frames over TCP -------------------------------------------------------------------

// Cut as on a serial line: whole frames answered, a frame cut short dropped after the silence,
// and bytes past the longest request with no pause in them dropped.
TEST(EventLoopServer, RtuFramesAreCutAsOnASerialLine) {
  struct Case {
    std::string_view name;
    Bytes sent;
    std::string reply;  // hex; empty: none
    std::string event;  // the start of the event expected, when any
  };
  const Bytes request = with_crc(parse_hex("01 03 00 00 00 01"));
  const std::vector<Case> cases = {
      {"a whole frame", request, hexdump(with_crc(parse_hex("01 03 02 00 64"))), "rx: Request"},
      {"two frames in one go", parse_hex(hexdump(request) + " " + hexdump(request)),
       hexdump(with_crc(parse_hex("01 03 02 00 64"))) + " " + hexdump(with_crc(parse_hex("01 03 02 00 64"))), ""},
      {"a frame cut short", Bytes(request.begin(), request.begin() + 5), "", "error: Ignored 5 bytes - an incomplete request"},
      {"noise without a pause", Bytes(300, 0x41), "", "error: Ignored 300 bytes - longer than any request"},
      {"a bad CRC", parse_hex("01 03 00 00 00 01 00 00"), "", "error: Ignored a request with a bad CRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    TcpServer server(counting_bus(), "127.0.0.1", 0, "rtu", events.callback());
    Clients clients;
    const int fd = clients.connect(server.port());
    send_all(fd, c.sent);
    if (!c.reply.empty()) {
      EXPECT_EQ(hexdump(receive_exactly(fd, parse_hex(c.reply).size(), 10s)), c.reply);
    }
    if (!c.event.empty()) {
      EXPECT_TRUE(eventually([&] { return events.starting(c.event) >= 1; }));
    }
    // The connection goes on: a whole frame after it is answered.
    EXPECT_EQ(hexdump(receive_exactly(fd, 7, 0ms)), "") << "nothing more came";
    send_all(fd, request);
    EXPECT_EQ(hexdump(receive_exactly(fd, 7, 10s)), hexdump(with_crc(parse_hex("01 03 02 00 64"))));
  }
}

// --- Many connections ---------------------------------------------------------------------

constexpr int MANY = 1000;

// Connects `n` clients and has each one asked once, all before any reply is read.
void connect_and_ask(Clients& clients, int port, int n) {
  for (int i = 0; i < n; ++i) {
    const int fd = clients.connect(port);
    ASSERT_GE(fd, 0) << "client " << i;
    send_all(fd, parse_hex(READ_ZERO));
  }
}

TEST(EventLoopServer, AThousandConnectionsAreServedOnAFewThreads) {
  raise_open_file_limit();
  start_the_loop();
  const long threads_before = testing::process_status("Threads");
  TcpServer server(counting_bus(), "127.0.0.1", 0, "tcp", {}, {}, ConnectionRules{.max_clients = MANY});
  Clients clients;
  connect_and_ask(clients, server.port(), MANY);
  int served = 0;
  for (int fd : clients.fds) served += hexdump(receive_exactly(fd, 11, 10s)) == READ_ZERO_REPLY ? 1 : 0;
  EXPECT_EQ(served, MANY);
  EXPECT_LE(testing::process_status("Threads"), threads_before + 3);
  for (int fd : clients.fds) served += ask(fd, READ_ZERO, 11) == READ_ZERO_REPLY ? 1 : 0;
  EXPECT_EQ(served, 2 * MANY) << "and again";
}

TEST(EventLoopServer, CloseEndsAThousandConnectionsAndLeavesNoThread) {
  raise_open_file_limit();
  start_the_loop();
  const long threads_before = testing::process_status("Threads");
  const long descriptors_before = open_descriptors();
  auto server = std::make_unique<TcpServer>(counting_bus(), "127.0.0.1", 0, "tcp", EventCallback{}, AcceptReport{},
                                            ConnectionRules{.max_clients = MANY});
  Clients clients;
  connect_and_ask(clients, server->port(), MANY);
  for (int fd : clients.fds) ASSERT_EQ(receive_exactly(fd, 11, 10s).size(), 11U);
  server->close();
  EXPECT_EQ(open_descriptors(), descriptors_before + MANY) << "only the clients' own are left";
  EXPECT_LE(testing::process_status("Threads"), threads_before);
  int ended = 0;
  for (int fd : clients.fds) ended += ending(fd) == "eof" ? 1 : 0;
  EXPECT_EQ(ended, MANY);
  EXPECT_LT(connect_loopback(server->port()), 0) << "nothing listens any more";
  server.reset();
}

}  // namespace
}  // namespace tolvane
