// The master on the demo line: real timing from the baud rate, settings that must match the
// instruments, noise, broadcasts and closing under a reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "device/mapped.hpp"
#include "master/master.hpp"
#include "protocol/crc.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "transport/demo.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct DemoLine {
  explicit DemoLine(int baud = 9600, char parity = 'N', double stop_bits = 1.0, double noise = 0.0)
      : bus(demo_bus()), transport(std::make_shared<DemoTransport>(bus, baud, parity, stop_bits, noise)) {
    transport->open();
    master = std::make_unique<Master>(transport, MasterOptions{.framing = "rtu", .timeout = 0.5});
  }
  std::shared_ptr<Bus> bus;
  std::shared_ptr<DemoTransport> transport;
  std::unique_ptr<Master> master;
};

TEST(DemoLine, LabelNamesTheLine) {
  EXPECT_EQ(DemoTransport(demo_bus()).label(), "Demo devices \u00b7 9600 8N1");
  EXPECT_EQ(DemoTransport(demo_bus(), 19200, 'E', 1.5).label(), "Demo devices \u00b7 19200 8E1.5");
}

TEST(DemoLine, ReadingTenRegistersTakesTheWireTime) {
  DemoLine line;
  const auto start = Clock::now();
  const Result result = line.master->execute(read_request(2, 3, 0, 10));
  const double whole = ms_since(start);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_TRUE(result.ms);
  // The request's 8 bytes, 3 ms of think time at least and the reply's 25 bytes at 1.04 ms
  // each: the exchange can never be quicker than that, however the threads are scheduled.
  EXPECT_GE(whole, (8 + 25) * 10.0 / 9.6 + 3.0);
  // From the end of the write, about 29 to 36 ms on an idle machine: never less than the think
  // time and the reply's bytes, and never more than the whole exchange.
  EXPECT_GE(*result.ms, 25 * 10.0 / 9.6 + 3.0);
  EXPECT_LE(*result.ms, whole);
}

// However late the master's thread wakes from the write, the reply it then reads can never be
// timed shorter than the reply's own wire time: the device starts thinking when the request has
// really left. Five lines polled side by side while busy threads hold the processors make late
// wake-ups common.
TEST(DemoLine, NoReplyIsTimedShorterThanItsWireTime) {
  std::atomic<bool> busy{true};
  std::vector<std::thread> spinners;
  const unsigned processors = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  for (unsigned i = 0; i < processors; ++i) {
    spinners.emplace_back([&busy] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  }
  constexpr int LINES = 5;
  constexpr int POLLS = 100;
  // One register from the temperature controller: a 7-byte reply, 7.3 ms on the wire.
  const double reply_wire_ms = 7 * 10.0 / 9.6;
  std::vector<std::vector<double>> times(LINES);
  std::vector<std::string> failures(LINES);
  std::vector<std::thread> pollers;
  for (int l = 0; l < LINES; ++l) {
    pollers.emplace_back([&, l] {
      DemoLine line;
      for (int i = 0; i < POLLS; ++i) {
        const Result result = line.master->execute(read_request(2, 3, 1, 1), 2.0);
        if (!result.ok || !result.ms) {
          failures[l] = result.error;
          return;
        }
        times[l].push_back(*result.ms);
      }
    });
  }
  for (auto& poller : pollers) poller.join();
  busy = false;
  for (auto& spinner : spinners) spinner.join();

  int too_short = 0;
  double shortest = 1e9;
  for (int l = 0; l < LINES; ++l) {
    EXPECT_EQ(failures[l], "") << "line " << l;
    for (const double ms : times[l]) {
      if (ms < reply_wire_ms) ++too_short;
      shortest = std::min(shortest, ms);
    }
  }
  EXPECT_EQ(too_short, 0) << "the shortest reply took " << shortest << " ms";
}

TEST(DemoLine, OnlyTheInstrumentsOwnSettingsAreHeard) {
  struct Case {
    std::string_view name;
    int baud;
    char parity;
    double stop_bits;
    int data_bits;
    bool answered;
  };
  const Case cases[] = {
      {"9600 8N1", 9600, 'N', 1, 8, true},
      {"7 data bits play no part", 9600, 'N', 1, 7, true},
      {"even parity", 9600, 'E', 1, 8, false},
      {"19200 baud", 19200, 'N', 1, 8, false},
      {"two stop bits", 9600, 'N', 2, 8, false},
  };
  for (const auto& c : cases) {
    DemoLine line(c.baud, c.parity, c.stop_bits);
    // A short wait where nothing can come; a long one where a reply must, for a loaded machine.
    const Result result = line.master->execute(read_request(1, 4, 0, 2), c.answered ? 5.0 : 0.15);
    EXPECT_EQ(result.ok, c.answered) << c.name << ": " << result.error;
    if (!c.answered) {
      EXPECT_EQ(result.kind, "timeout") << c.name;
    }
  }
}

TEST(DemoLine, FullNoiseGarblesEveryReply) {
  DemoLine line(9600, 'N', 1, 1.0);
  for (int i = 0; i < 5; ++i) {
    const Result result = line.master->execute(read_request(3, 3, 0, 10), 0.3);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.kind == "crc" || result.kind == "frame" || result.kind == "timeout") << result.kind;
  }
  EXPECT_GE(line.master->stats().crc_errors, 1);
  line.transport->set_noise(0.0);
  EXPECT_TRUE(line.master->execute(read_request(3, 3, 0, 10)).ok);
}

TEST(DemoLine, AWriteTakesItsWireTime) {
  DemoLine slow(1200);
  const auto start = Clock::now();
  slow.transport->write(Bytes(8, 0x00));
  const double took = ms_since(start);
  EXPECT_GE(took, 66.0);  // 8 x 10 bits at 1200 baud
  EXPECT_LT(took, 1000.0) << "it returns when the frame has left, waiting for nothing else";
}

TEST(DemoLine, ABroadcastBringsNoReply) {
  DemoLine line;
  const Result result = line.master->execute(write_register(0, 1, 300));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.data, Json({{"broadcast", true}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(line.transport->discard_input().empty());
  EXPECT_EQ(line.master->execute(read_request(2, 3, 1, 1)).values, std::vector<int>{300}) << "every device heard it";
}

TEST(DemoLine, RepliesArriveOnlyWhenDue) {
  DemoLine line;
  const auto start = Clock::now();
  line.transport->write(with_crc(parse_hex("01 04 00 00 00 02")));
  const Bytes reply = line.transport->read(9, 1.0);
  const double whole = ms_since(start);
  EXPECT_EQ(reply.size(), 9U);
  EXPECT_TRUE(crc_ok(reply));
  // The request's 8 bytes, 3 ms of think time at least and the reply's 9 bytes: a reader that
  // asked at once waited for all of it, however late its thread ran.
  EXPECT_GE(whole, (8 + 9) * 10.0 / 9.6 + 3.0);
  EXPECT_TRUE(line.transport->discard_input().empty()) << "nothing more came";
}

TEST(DemoLine, ClosingDuringAReplyEndsTheRead) {
  DemoLine line;
  line.transport->write(with_crc(parse_hex("06 03 02 8A 00 7D")));  // a long reply from the panel monitor
  std::string message;
  std::thread reader([&] {
    try {
      line.transport->read(255, 2.0);
      message = "returned";
    } catch (const TransportError& e) {
      message = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  line.transport->close();
  reader.join();
  EXPECT_EQ(message, "The demo line is closed.");
  try {
    line.transport->read(1, 0.1);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "The demo line is closed.");
    EXPECT_EQ(e.hint(), "");
  }
}

TEST(DemoLine, InstrumentsAnswerThroughTheMaster) {
  DemoLine line;
  const Result voltages = line.master->execute(read_request(1, 4, 0, 6));
  ASSERT_TRUE(voltages.ok) << voltages.error;
  const Result setpoint = line.master->execute(write_register(2, 1, 700));
  ASSERT_TRUE(setpoint.ok) << setpoint.error;
  EXPECT_EQ(line.master->execute(read_request(2, 3, 1, 1)).values, std::vector<int>{700});
  const Result gap = line.master->execute(read_request(6, 3, 540, 6));
  EXPECT_EQ(gap.kind, "exception");
  EXPECT_EQ(gap.code, 2);
  const Result identity = line.master->execute(device_identification(5, 2));
  ASSERT_TRUE(identity.ok) << identity.error;
  EXPECT_EQ(identity.data["objects"]["Product code"], "MCB-630 demo, trip unit 5.2 E");
}

}  // namespace
}  // namespace tolvane
