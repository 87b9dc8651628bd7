// The transaction engine over RTU on real pseudo-terminals, with a scripted device on the far end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "master/master.hpp"
#include "protocol/crc.hpp"
#include "protocol/hex.hpp"
#include "support/eventually.hpp"
#include "support/line_peers.hpp"
#include "transport/serial.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using testing::RawPort;
using testing::ScriptedDevice;

// Parses the hex and appends the CRC computed over those bytes, so the frames below are written
// without their last two bytes.
Bytes rtu(const std::string& hex_without_crc) { return with_crc(parse_hex(hex_without_crc)); }

// The request for two holding registers at 0 from slave 1, and a good reply with 1 and 2.
const Request READ_TWO = read_request(1, 3, 0, 2);
// The eight bytes the master should put on the wire for READ_TWO: unit 1, function 3, address 0,
// quantity 2, then the CRC.
const Bytes READ_TWO_FRAME = rtu("01 03 00 00 00 02");
// Byte count 4, then registers 1 and 2; nine bytes in all with the CRC.
const Bytes READ_TWO_REPLY = rtu("01 03 04 00 01 00 02");

// Our master on end a of a pseudo-terminal pair; each test puts a ScriptedDevice on end b to play
// the slave.
class MasterOnPty : public ::testing::Test {
 protected:
  // Defaults for every test: RTU at 9600 baud, a 1 s time-out and no retries, echo off until a
  // test calls set_echo; tests that need other values pass them to execute.
  MasterOnPty() {
    auto transport = std::make_shared<SerialTransport>(pair_.a(), 9600);
    transport->open();
    log_ = std::make_shared<TrafficLog>();
    stats_ = std::make_shared<Stats>();
    master_ = std::make_unique<Master>(transport, MasterOptions{"rtu", 1.0, 0, 0.0, false, log_, stats_});
  }

  // Log lines as "kind: text [hex]", for whole-sequence comparisons.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_->all()) {
      // Info lines carry no hex and so read as "kind: text" with no brackets.
      lines.push_back(entry.kind + ": " + entry.text + (entry.hex.empty() ? "" : " [" + entry.hex + "]"));
    }
    return lines;
  }

  // Matches an entry's whole text, not a part of it.
  bool logged(const std::string& text) const {
    for (const auto& entry : log_->all()) {
      if (entry.text == text) return true;
    }
    return false;
  }

  // Declared first, so the pair exists before the constructor opens end a and outlives the master,
  // which is destroyed first.
  PtyPair pair_;
  std::shared_ptr<TrafficLog> log_;
  std::shared_ptr<Stats> stats_;
  std::unique_ptr<Master> master_;
};

// The device replies only if it heard exactly the expected frame; any other request gets silence,
// and the master times out.
TEST_F(MasterOnPty, ReadsAReplyByItsPredictedLength) {
  ScriptedDevice device(pair_.b(), [](RawPort& port) {
    if (port.read(8, 2s) == READ_TWO_FRAME) port.write(READ_TWO_REPLY);
  });
  const Result result = master_->execute(READ_TWO);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.values, (std::vector<int>{1, 2}));
  EXPECT_EQ(result.tx, hexdump(READ_TWO_FRAME));
  EXPECT_EQ(result.rx, hexdump(READ_TWO_REPLY));
  EXPECT_EQ(result.attempts, 1);
  // The time is measured and falls within the 1 s time-out.
  ASSERT_TRUE(result.ms);
  EXPECT_GT(*result.ms, 0);
  EXPECT_LT(*result.ms, 1000);
  // One tx line and one rx line and nothing else: a good transaction logs no info or error lines.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "tx: Read Holding Registers · address 0 (0x0000) · 2 registers [01 03 00 00 00 02 C4 0B]",
                             "rx: 2 registers [" + hexdump(READ_TWO_REPLY) + "]",
                         }));
  // Entry 1 is the rx line, which carries the slave, the function code and the time.
  const auto entries = log_->all();
  EXPECT_EQ(entries[1].extras.slave, 1);
  EXPECT_EQ(entries[1].extras.fc, 3);
  EXPECT_TRUE(entries[1].extras.ms.has_value());
  EXPECT_EQ(stats_->requests, 1);
  EXPECT_EQ(stats_->replies, 1);
}

// The reply comes in bursts of 2, 4 and 3 bytes, 15 ms apart, which is longer than 3.5 characters
// at 9600 baud (3.6 ms); the master still returns the nine bytes as one reply.
TEST_F(MasterOnPty, AReplyInBurstsIsGatheredWhole) {
  ScriptedDevice device(pair_.b(), [](RawPort& port) {
    port.read(8, 2s);
    const ByteView reply(READ_TWO_REPLY);
    port.write(reply.first(2));
    std::this_thread::sleep_for(15ms);
    port.write(reply.subspan(2, 4));
    std::this_thread::sleep_for(15ms);
    port.write(reply.subspan(6));
  });
  const Result result = master_->execute(READ_TWO);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.values, (std::vector<int>{1, 2}));
}

// The echo is the eight request bytes; the reply follows 5 ms later, and the master drops the echo
// without logging a mismatch.
TEST_F(MasterOnPty, EchoSettingOnSwallowsTheAdaptersEcho) {
  master_->set_echo(true);
  ScriptedDevice device(pair_.b(), [](RawPort& port) {
    const Bytes request = port.read(8, 2s);
    port.write(request);  // what an echoing RS-485 adapter hands back
    std::this_thread::sleep_for(5ms);
    port.write(READ_TWO_REPLY);
  });
  const Result result = master_->execute(READ_TWO);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.values, (std::vector<int>{1, 2}));
  EXPECT_FALSE(logged("Echo expected but the adapter sent back something else"));
}

// No echo comes, and the reply comes 500 ms late, still inside the 1 s time-out: the missing echo
// is logged, yet the reply is taken.
TEST_F(MasterOnPty, EchoSettingOnWithoutAnEchoLogsItAndReadsOn) {
  master_->set_echo(true);
  ScriptedDevice device(pair_.b(), [](RawPort& port) {
    port.read(8, 2s);
    std::this_thread::sleep_for(500ms);  // well after the 0.2 s echo wait: the reply is read normally
    port.write(READ_TWO_REPLY);
  });
  const Result result = master_->execute(READ_TWO);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(logged("Echo expected but the adapter sent back something else"));
}

// A reply that comes at once, with no echo before it, is read where the echo should be; the result
// is a frame error, not a time-out, because bytes did come.
TEST_F(MasterOnPty, EchoSettingOnEatsAPromptReplyAsTheEcho) {
  master_->set_echo(true);
  ScriptedDevice device(pair_.b(), [](RawPort& port) {
    port.read(8, 2s);
    port.write(READ_TWO_REPLY);
  });
  const Result result = master_->execute(READ_TWO, 0.3);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.kind, "frame") << result.error;
  EXPECT_TRUE(logged("Echo expected but the adapter sent back something else"));
}

// Echo and reply arrive in one write of 17 bytes; the master skips the echo, returns the reply's
// values and logs the advice.
TEST_F(MasterOnPty, EchoOffWithAnEchoingAdapterGivesTheAdvice) {
  ScriptedDevice device(pair_.b(), [](RawPort& port) {
    const Bytes request = port.read(8, 2s);
    Bytes both = request;
    both.insert(both.end(), READ_TWO_REPLY.begin(), READ_TWO_REPLY.end());
    port.write(both);
  });
  const Result result = master_->execute(READ_TWO);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.values, (std::vector<int>{1, 2}));
  EXPECT_TRUE(logged("The adapter echoed the request back before the reply. Turn on 'Adapter echoes what it sends' in "
                     "the connection settings to skip this."));
}

// Only the eight echoed bytes come back, so the result is a time-out whose error names the echo.
TEST_F(MasterOnPty, EchoOffWithOnlyTheEchoComingBack) {
  ScriptedDevice device(pair_.b(), [](RawPort& port) { port.write(port.read(8, 2s)); });
  const Result result = master_->execute(READ_TWO);
  EXPECT_EQ(result.kind, "timeout");
  EXPECT_EQ(result.error, "No reply from slave 1 - only the adapter's own echo came back");
  EXPECT_EQ(result.hint, TIMEOUT_HINT);
}

// A single-register write's reply is byte for byte the request, so with echo off the first copy is
// taken as the confirmation; the device's real reply is left over.
TEST_F(MasterOnPty, EchoOffASingleWriteTakesItsEchoAsTheConfirmation) {
  const Request write = write_register(1, 1, 3);
  const Bytes frame = rtu("01 06 00 01 00 03");
  ScriptedDevice device(pair_.b(), [&](RawPort& port) {
    const Bytes request = port.read(8, 2s);
    Bytes both = request;
    both.insert(both.end(), frame.begin(), frame.end());  // the echo, then the device's real reply
    port.write(both);
    // The leftover copy must not answer the read: the master discards it before the read's reply,
    // as the logged line checks.
    if (port.read(8, 2s) == READ_TWO_FRAME) port.write(READ_TWO_REPLY);
  });
  const Result first = master_->execute(write);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.data, Json({{"echo", true}}));
  const Result second = master_->execute(READ_TWO);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(logged("Discarded a second copy of the reply"));
}

TEST_F(MasterOnPty, GarbledAndStrangeReplies) {
  // Flips every bit of the CRC's last byte, so only the CRC is wrong.
  const Bytes bad_crc = [] {
    Bytes frame = rtu("01 03 04 00 01 00 02");
    frame.back() ^= 0xFF;
    return frame;
  }();
  struct Case {
    std::string_view name;
    Bytes reply;
    std::string kind;
    std::string error;
    std::string hint;
  };
  // The good reply's two CRC bytes; the error shows the two bytes received beside the two the data
  // needs.
  const std::string expected_crc = hexdump(ByteView(READ_TWO_REPLY).subspan(7));
  const Case cases[] = {
      {"bad CRC", bad_crc, "crc",
       "CRC error: the reply ends " + hexdump(ByteView(bad_crc).subspan(7)) + ", the bytes before it need " +
           expected_crc,
       CRC_HINT},
      {"another slave", rtu("02 03 04 00 01 00 02"), "frame", "The reply came from slave 2, not 1.",
       "Two devices may share this slave ID, or another master is on the line."},
      {"one byte", parse_hex("01"), "frame", "The reply was cut short: 1 byte.", CRC_HINT},
      {"three bytes", parse_hex("01 03 04"), "frame", "The reply was cut short: 3 bytes.", CRC_HINT},
      {"exception", rtu("01 83 02"), "exception", "Exception 02: Illegal data address",
       std::string(find_exception(2)->hint)},
      {"wrong length", rtu("01 03 02 00 01"), "frame", "Expected 4 data bytes for 2 registers, got 2.", ""},
  };
  // The stats run across all cases: the CRC case adds one CRC error, and the cut-short,
  // other-slave and wrong-length cases add four frame errors; the exception adds one to replies
  // and exceptions instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each case, so the exception's counts are checked as increases.
    const auto before = stats_->as_dict();
    ScriptedDevice device(pair_.b(), [&](RawPort& port) {
      port.read(8, 2s);
      port.write(c.reply);
    });
    // A 0.5 s time-out and no retries: each case is a single attempt.
    const Result result = master_->execute(READ_TWO, 0.5, 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.hint, c.hint);
    EXPECT_EQ(result.tx, hexdump(READ_TWO_FRAME));
    EXPECT_EQ(result.rx, hexdump(c.reply)) << "everything heard";
    if (c.kind == "exception") {
      EXPECT_EQ(result.code, 2);
      EXPECT_TRUE(result.ms.has_value());
      EXPECT_EQ(stats_->exceptions, before["exceptions"].get<int>() + 1);
      EXPECT_EQ(stats_->replies, before["replies"].get<int>() + 1);
    }
    // An exception reply is logged as rx, while every other case is logged as error; each is
    // tagged with its kind.
    const LogEntry last = log_->all().back();
    EXPECT_EQ(last.kind, c.kind == "exception" ? "rx" : "error");
    EXPECT_EQ(last.extras.err, c.kind);
  }
  EXPECT_EQ(stats_->crc_errors, 1);
  EXPECT_EQ(stats_->frame_errors, 4);
}

// Retries 2, so up to three attempts; the device sends a good reply only if a second request comes
// within 500 ms.
TEST_F(MasterOnPty, GarbledRepliesAreRetriedButExceptionsAreNot) {
  Bytes garbled = READ_TWO_REPLY;
  // Changes a data byte but not the CRC, so the CRC check fails.
  garbled[4] ^= 0x10;
  struct Case {
    std::string_view name;
    Bytes first_reply;
    bool ok;
    int attempts;
  };
  const Case cases[] = {
      {"bad CRC, then a good reply", garbled, true, 2},
      {"good CRC from another slave, then a good reply", rtu("02 03 04 00 01 00 02"), true, 2},
      {"good CRC with a wrong byte count, then a good reply", rtu("01 03 05 00 01 00 02"), true, 2},
      {"exception reply", rtu("01 83 04"), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    ScriptedDevice device(pair_.b(), [&](RawPort& port) {
      port.read(8, 2s);
      port.write(c.first_reply);
      if (!port.read(8, 500ms).empty()) port.write(READ_TWO_REPLY);
    });
    const Result result = master_->execute(READ_TWO, 1.0, 2);
    EXPECT_EQ(result.ok, c.ok) << result.error;
    EXPECT_EQ(result.attempts, c.attempts);
    // "Retrying (2 of 3)" is logged only when a second attempt starts; an exception reply ends the
    // transaction at once.
    EXPECT_EQ(logged("Retrying (2 of 3)"), c.attempts > 1);
  }
}

TEST(MasterTiming, RtuKeepsThreeAndAHalfCharactersBetweenTransactions) {
  // A pseudo-terminal ignores the rate, so the bytes come at once; the quiet time the master
  // keeps comes from the rate it was set to: 3.5 characters of 10 bits at 1200 baud.
  PtyPair pair;
  auto transport = std::make_shared<SerialTransport>(pair.a(), 1200);
  transport->open();
  Master master(transport, MasterOptions{"rtu", 1.0, 0, 0.0, false, nullptr, nullptr});
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> heard;
  std::vector<Clock::time_point> replied;
  {
    ScriptedDevice device(pair.b(), [&](RawPort& port) {
      for (int i = 0; i < 3; ++i) {
        // A short read ends the device early; the master's next execute then times out and the
        // ASSERT below fails.
        if (port.read(8, 3s).size() < 8) return;
        heard.push_back(Clock::now());
        // Timed before the write: the master cannot hear a reply before it is begun, while a
        // time taken after the write may come late when this thread is put aside.
        replied.push_back(Clock::now());
        port.write(READ_TWO_REPLY);
      }
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(master.execute(READ_TWO).ok);
  }
  ASSERT_EQ(heard.size(), 3U);
  // 3.5 characters of 10 bits at 1200 baud: 3.5 × 10 / 1200 ≈ 29.2 ms, which the master must leave
  // between hearing a reply and sending the next request.
  const auto three_and_a_half = std::chrono::duration<double>(3.5 * 10 / 1200);
  for (std::size_t i = 1; i < heard.size(); ++i) {
    EXPECT_GE(heard[i] - replied[i - 1], three_and_a_half) << "transaction " << i + 1;
  }
}

// No device on end b: three attempts of 200 ms each; every attempt logs its tx and error lines,
// with a retry line between attempts.
TEST_F(MasterOnPty, SilentDeviceWithRetries) {
  const Result result = master_->execute(READ_TWO, 0.2, 2);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.kind, "timeout");
  EXPECT_EQ(result.attempts, 3);
  EXPECT_EQ(result.error, "No reply from slave 1 within 200 ms");
  EXPECT_EQ(result.hint, TIMEOUT_HINT);
  EXPECT_EQ(result.rx, "");
  EXPECT_EQ(stats_->requests, 3);
  EXPECT_EQ(stats_->timeouts, 3);
  const std::string tx = "tx: Read Holding Registers · address 0 (0x0000) · 2 registers [" + hexdump(READ_TWO_FRAME) + "]";
  const std::string error = "error: No reply from slave 1 within 200 ms";
  EXPECT_EQ(log_lines(), (std::vector<std::string>{tx, error, "info: Retrying (2 of 3)", tx, error,
                                                   "info: Retrying (3 of 3)", tx, error}));
}

// True once at least `count` bytes wait to be read at the terminal `path`, seen through a
// descriptor of its own, which shares the terminal's input and takes none of it.
bool bytes_waiting(const std::string& path, int count) {
  // Non-blocking, so the open never waits; if the open or the ioctl fails, the result is false and
  // the caller simply polls again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int waiting = 0;
  const bool got = ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= count;
  ::close(fd);
  return got;
}

// The two stray bytes are already queued before the request; the device never answers, so both
// attempts time out, yet with quiet set only the info line for the discarded bytes is logged.
TEST_F(MasterOnPty, QuietRequestsLeaveOnlyInfoLines) {
  ScriptedDevice device(pair_.b(), [](RawPort& port) { port.write(parse_hex("55 55")); });
  ASSERT_TRUE(testing::eventually([&] { return bytes_waiting(pair_.a(), 2); })) << "the stray bytes came";
  // The fourth argument asks for a quiet request; the stats still count both attempts.
  const Result result = master_->execute(READ_TWO, 0.1, 1, true);
  EXPECT_EQ(result.attempts, 2);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"info: Discarded 2 bytes that arrived between requests [55 55]"});
  EXPECT_EQ(stats_->requests, 2);
}

// Unit 0 is a broadcast: the master sends and returns at once, with no reply awaited, no time
// measured and no reply counted.
TEST_F(MasterOnPty, BroadcastExpectsNoReply) {
  Bytes heard;
  {
    ScriptedDevice device(pair_.b(), [&](RawPort& port) { heard = port.read(8, 2s); });
    const Result result = master_->execute(write_register(0, 5, 7));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.data, Json({{"broadcast", true}}));
    EXPECT_FALSE(result.ms.has_value());
  }
  // The device's scope has closed, so heard holds what it read.
  EXPECT_EQ(heard, rtu("00 06 00 05 00 07"));
  EXPECT_EQ(stats_->requests, 1);
  EXPECT_EQ(stats_->replies, 0);
  EXPECT_TRUE(logged("Broadcast sent - devices do not reply to slave 0"));
}

// send_raw hands back whatever came, even a malformed five-byte frame, as a success; the request
// is described by decoding the frame that was sent.
TEST_F(MasterOnPty, RawFramesComeBackWhole) {
  ScriptedDevice device(pair_.b(), [](RawPort& port) {
    port.read(8, 2s);
    port.write(parse_hex("01 03 04 00 01"));  // malformed on purpose: shown as it came
  });
  const Result answered = master_->send_raw(READ_TWO_FRAME);
  ASSERT_TRUE(answered.ok);
  EXPECT_EQ(answered.rx, "01 03 04 00 01");
  EXPECT_EQ(answered.data, Json({{"bytes", {1, 3, 4, 0, 1}}}));
  EXPECT_EQ(answered.request.describe(), "Read Holding Registers · address 0 (0x0000) · 2 registers");

  // A raw frame with no answer times out after 0.2 s and adds one time-out to the stats.
  const Result silent = master_->send_raw(parse_hex("01 11"), 0.2);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.error, "No reply within 200 ms.");
  EXPECT_EQ(silent.kind, "timeout");
  EXPECT_TRUE(logged("No reply within 200 ms"));
  EXPECT_EQ(stats_->timeouts, 1);
}

// The device listens for 100 ms after each request; any byte heard then means a second request
// came before the reply and adds a third entry to heard.
TEST_F(MasterOnPty, TwoCallersTakeTurns) {
  std::vector<Bytes> heard;
  ScriptedDevice device(pair_.b(), [&](RawPort& port) {
    for (int i = 0; i < 2; ++i) {
      const Bytes request = port.read(8, 3s);
      heard.push_back(request);
      // A second request arriving before this reply is sent would show up here.
      if (!port.read(1, 100ms).empty()) heard.push_back(Bytes{0xEE});
      port.write(request == READ_TWO_FRAME ? READ_TWO_REPLY : rtu("01 06 00 01 00 03"));
    }
  });
  Result first;
  // first is written on the other thread and read only after the join; the 20 ms sleep lets that
  // thread reach the line first.
  std::thread other([&] { first = master_->execute(READ_TWO); });
  std::this_thread::sleep_for(20ms);
  const Result second = master_->execute(write_register(1, 1, 3));
  other.join();
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_TRUE(second.ok) << second.error;
  ASSERT_EQ(heard.size(), 2U) << "requests overlapped on the line";
}

// With the pair stopped nothing can be sent, so tx stays empty; the master keeps the failure, and
// its message matches the result's error.
TEST_F(MasterOnPty, ALostLineMarksTheMasterBroken) {
  pair_.stop();
  const Result result = master_->execute(READ_TWO);
  EXPECT_EQ(result.kind, "transport");
  EXPECT_EQ(result.tx, "");
  ASSERT_NE(master_->broken(), nullptr);
  EXPECT_EQ(master_->broken()->what(), result.error);
  EXPECT_EQ(log_->all().back().extras.err, "transport");
}

}  // namespace
}  // namespace tolvane
