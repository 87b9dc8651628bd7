// Many masters on many servers for a while: 1000 Modbus TCP connections across 10 servers of the
// shared event loop, each polling every 100 ms, as a plant of simulated devices is used in a
// test bench. Every request must be answered; the reply times, the resident memory and the
// thread count are reported and held to generous bounds (a shared, busy machine). The masters
// run on this test's own thread over epoll, so that the threads counted are the servers'.
//
// TOLVANE_SCALE_SECONDS sets how long the masters poll (60 by default). Run with
// `ctest -L scale`.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include "protocol/hex.hpp"
#include "server/event_loop.hpp"
#include "server/open_files.hpp"
#include "server/tcp_server.hpp"
#include "support/line_peers.hpp"
#include "support/process_status.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int SERVERS = 10;
constexpr int MASTERS_PER_SERVER = 100;
constexpr int MASTERS = SERVERS * MASTERS_PER_SERVER;
constexpr auto POLL_EVERY = 100ms;
constexpr std::size_t REPLY_SIZE = 11;  // to a read of one holding register

std::chrono::seconds scale_duration() {
  const char* text = std::getenv("TOLVANE_SCALE_SECONDS");
  const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// The wall clock in ns, as the kernel stamps received data.
std::int64_t wall_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One polling master; its socket blocks, and is read without waiting.
struct Master {
  int fd = -1;
  Clock::duration offset{};      // when in each period it asks
  std::int64_t asked_ns = 0;     // wall-clock ns when the request in flight was sent
  bool waiting = false;          // a request is in flight
  std::uint16_t transaction = 0;
  std::size_t got = 0;           // bytes of the reply so far
  std::uint8_t reply[REPLY_SIZE] = {};
};

struct Tally {
  long sent = 0;
  long answered = 0;
  long wrong = 0;    // replies that were not the one asked for
  long skipped = 0;  // polls not sent because the last reply had not come
  std::vector<double> reply_ms;
};

void send_request(Master& master, Tally& tally) {
  ++master.transaction;
  const std::uint8_t request[] = {static_cast<std::uint8_t>(master.transaction >> 8),
                                  static_cast<std::uint8_t>(master.transaction), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  master.asked_ns = wall_ns();
  master.waiting = true;
  master.got = 0;
  // Twelve bytes into an empty socket buffer: sent whole or the connection has failed.
  if (send(master.fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) ++tally.sent;
}

// The reply time runs from the send to the moment the kernel took the reply's last bytes in
// (SO_TIMESTAMPNS), not to when this thread came round to read them: on a busy machine the
// masters' own thread may wait its turn for the processor, which is no time of the servers'.
void receive_reply(Master& master, Tally& tally) {
  for (;;) {
    iovec into{master.reply + master.got, REPLY_SIZE - master.got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &into;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(master.fd, &message, MSG_DONTWAIT);
    if (n <= 0) return;
    std::int64_t arrived_ns = wall_ns();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        arrived_ns = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
      }
    }
    master.got += static_cast<std::size_t>(n);
    if (master.got < REPLY_SIZE) continue;
    const int transaction = master.reply[0] << 8 | master.reply[1];
    const bool right = master.waiting && transaction == master.transaction && master.reply[7] == 3 &&
                       master.reply[9] == 0 && master.reply[10] == 100;
    ++(right ? tally.answered : tally.wrong);
    tally.reply_ms.push_back(static_cast<double>(arrived_ns - master.asked_ns) / 1e6);
    master.waiting = false;
    master.got = 0;
  }
}


double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

TEST(ServerScale, AThousandMastersPollingTenServers) {
  raise_open_file_limit();
  (void)server_loop();
  const long threads_before = testing::process_status("Threads");
  std::vector<std::unique_ptr<TcpServer>> servers;
  for (int i = 0; i < SERVERS; ++i) {
    DeviceOptions options;
    options.holding = 10;
    auto device = std::make_shared<Device>(1, "Unit", options);
    device->holding[0] = 100;
    servers.push_back(std::make_unique<TcpServer>(std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{device})));
  }

  const int poller = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(poller, 0);
  std::vector<Master> masters(MASTERS);
  for (int i = 0; i < MASTERS; ++i) {
    Master& master = masters[static_cast<std::size_t>(i)];
    master.fd = testing::connect_loopback(servers[static_cast<std::size_t>(i % SERVERS)]->port());
    ASSERT_GE(master.fd, 0) << "master " << i;
    const int yes = 1;
    setsockopt(master.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    setsockopt(master.fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes);
    master.offset = POLL_EVERY * i / MASTERS;  // spread evenly over the period
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u32 = static_cast<std::uint32_t>(i);
    ASSERT_EQ(epoll_ctl(poller, EPOLL_CTL_ADD, master.fd, &interest), 0);
  }

  Tally tally;
  tally.reply_ms.reserve(static_cast<std::size_t>(MASTERS) * 10 * 70);
  long peak_threads = 0;
  long peak_rss_kb = 0;
  const auto start = Clock::now();
  const auto polling_ends = start + scale_duration();
  std::size_t next = 0;  // the next master due, in order of offsets
  Clock::time_point period = start;
  epoll_event ready[256];
  for (;;) {
    const auto now = Clock::now();
    // The masters whose time has come in this period ask (or skip while their reply is out).
    while (now < polling_ends && period + masters[next].offset <= now) {
      Master& master = masters[next];
      if (master.waiting) {
        ++tally.skipped;
      } else {
        send_request(master, tally);
      }
      if (++next == masters.size()) {
        next = 0;
        period += POLL_EVERY;
        peak_threads = std::max(peak_threads, testing::process_status("Threads"));
        peak_rss_kb = std::max(peak_rss_kb, testing::process_status("VmRSS"));
      }
    }
    const bool draining = now >= polling_ends;
    if (draining && (tally.answered + tally.wrong == tally.sent || now > polling_ends + 10s)) break;
    const auto due = draining ? now + 10ms : period + masters[next].offset;
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    const int n = epoll_wait(poller, ready, 256, static_cast<int>(std::max<long>(wait_ms, 0)));
    for (int i = 0; i < n; ++i) receive_reply(masters[ready[i].data.u32], tally);
  }

  const double p50 = percentile(tally.reply_ms, 0.50);
  const double p99 = percentile(tally.reply_ms, 0.99);
  const double worst = tally.reply_ms.empty() ? 0 : *std::max_element(tally.reply_ms.begin(), tally.reply_ms.end());
  std::cout << "[ figures  ] " << MASTERS << " masters on " << SERVERS << " servers for "
            << scale_duration().count() << " s: " << tally.sent << " requests, " << tally.answered << " answered, "
            << tally.wrong << " wrong, " << tally.skipped << " polls skipped (reply still out); reply time p50 " << p50
            << " ms, p99 " << p99 << " ms, worst " << worst << " ms; resident memory at most " << peak_rss_kb / 1024
            << " MB; threads at most " << peak_threads << " (" << threads_before << " before the servers)\n";
  RecordProperty("requests", std::to_string(tally.sent));
  RecordProperty("p99_ms", std::to_string(p99));
  RecordProperty("rss_mb", std::to_string(peak_rss_kb / 1024));

  EXPECT_GT(tally.sent, 0);
  EXPECT_EQ(tally.answered, tally.sent) << "every request answered";
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_LT(p99, 50.0);
  EXPECT_LT(peak_rss_kb, 200L * 1024);
  EXPECT_LE(peak_threads, threads_before + 8);

  for (Master& master : masters) ::close(master.fd);
  ::close(poller);
  for (auto& server : servers) server->close();
}

}  // namespace
}  // namespace tolvane
