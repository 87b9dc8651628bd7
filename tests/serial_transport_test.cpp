// The serial transport on real pseudo-terminals made by socat.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "protocol/errors.hpp"
#include "protocol/hex.hpp"
#include "support/line_peers.hpp"
#include "transport/ports.hpp"
#include "transport/serial.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using testing::RawPort;

using Clock = std::chrono::steady_clock;

// Returns the seconds elapsed since start as a double, so the timing checks below can set both
// lower and upper bounds in seconds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Character time is the bits per character divided by baud: one start bit, the data bits, one
// parity bit unless parity is N, and the stop bits. For example, 8E1 is 1+8+1+1 = 11 bits, and
// 8N1.5 is 1+8+0+1.5 = 10.5 bits. A baud of 0 is expected to give 10.0, the bit count itself,
// rather than a division by zero.
TEST(SerialTransport, LabelAndCharacterTime) {
  struct Case {
    int baud;
    int data_bits;
    char parity;
    double stop_bits;
    std::string label;
    double char_time;
  };
  // The label joins the port name and the baud, then the data bits, parity letter and stop bits
  // written together, so fractional stop bits show as 1.5.
  const Case cases[] = {
      {19200, 8, 'E', 1, "COM3 \u00b7 19200 8E1", 11.0 / 19200},
      {9600, 8, 'N', 2, "COM3 \u00b7 9600 8N2", 11.0 / 9600},
      {9600, 8, 'N', 1.5, "COM3 \u00b7 9600 8N1.5", 10.5 / 9600},
      {9600, 7, 'O', 1, "COM3 \u00b7 9600 7O1", 10.0 / 9600},
      {0, 8, 'N', 1, "COM3 \u00b7 0 8N1", 10.0},
  };
  for (const auto& c : cases) {
    const SerialTransport transport("COM3", c.baud, c.data_bits, c.parity, c.stop_bits);
    EXPECT_EQ(transport.label(), c.label);
    EXPECT_DOUBLE_EQ(transport.char_time(), c.char_time) << c.label;
    // Constructing a transport only records its settings; it never opens the port.
    EXPECT_FALSE(transport.is_open());
  }
}

// The silence is 3.5 character times, but never less than 20 ms. At 1200 baud, 3.5 × 10 / 1200 ≈
// 29.2 ms is above the floor and is kept. At 2400 baud, ≈ 14.6 ms is raised to 0.020 s.
TEST(SerialTransport, SilenceHasA20MillisecondFloor) {
  EXPECT_NEAR(SerialTransport("p", 1200).silence(), 3.5 * 10 / 1200, 1e-12);
  EXPECT_DOUBLE_EQ(SerialTransport("p", 2400).silence(), 0.020);
  EXPECT_DOUBLE_EQ(SerialTransport("p", 115200).silence(), 0.020);
}

// The first six errors come from describe_open_failure, so each errno is checked through its text.
// EACCES, EBUSY and EWOULDBLOCK mean in use, ENOENT and ENODEV mean not there, and EIO means not
// responding. Text matching ignores case, and the earliest matching row wins, so a text with both
// "access is denied" and "semaphore" reads as in use.
TEST(SerialTransport, OpenErrorsAreExplained) {
  struct Case {
    std::string_view name;
    std::string error;
    std::string message;
    std::string_view hint_start;
  };
  const Case cases[] = {
      {"permission", describe_open_failure(EACCES), "COM3 is in use by another program.", "Close anything else"},
      {"busy", describe_open_failure(EBUSY), "COM3 is in use by another program.", "Close anything else"},
      {"locked by another program", describe_open_failure(EWOULDBLOCK), "COM3 is in use by another program.",
       "Close anything else"},
      {"no such file", describe_open_failure(ENOENT), "COM3 is not there.", "The adapter may have been unplugged"},
      {"no such device", describe_open_failure(ENODEV), "COM3 is not there.", "The adapter may have been unplugged"},
      {"device vanished", describe_open_failure(EIO), "COM3 is not responding.", "Unplug the adapter"},
      {"windows access denied", "could not open port 'COM3': Access is denied.", "COM3 is in use by another program.",
       "Close anything else"},
      {"first row wins, any case", "ACCESS IS DENIED after a SEMAPHORE time-out", "COM3 is in use by another program.",
       "Close anything else"},
      {"windows semaphore", "The semaphore timeout period has expired.", "COM3 is not responding.", "Unplug"},
      {"anything else", "Strange Failure", "Could not open COM3: Strange Failure", ""},
  };
  for (const auto& c : cases) {
    const auto [message, hint] = explain_open_error("COM3", c.error);
    EXPECT_EQ(message, c.message) << c.name;
    // Every string starts with an empty prefix, so the last case effectively checks only the
    // message.
    EXPECT_TRUE(hint.starts_with(c.hint_start)) << c.name << ": " << hint;
  }
}

// Returns the TransportError text, or "opened" if open succeeds, so a port that opens unexpectedly
// shows as a mismatch in the expectation. Exceptions of any other type still propagate.
std::string open_failure(SerialTransport& transport) {
  try {
    transport.open();
  } catch (const TransportError& e) {
    return e.what();
  }
  return "opened";
}

TEST(SerialTransport, PortsThatCannotBeOpened) {
  testing::TempDir dir;
  const auto plain_file = dir.write("not-a-tty", "x");
  PtyPair pair;
  RawPort other_program(pair.a());
  // The exclusive lock must already be held before the loop, or the held-by-another-program case
  // would open normally.
  ASSERT_TRUE(other_program.lock_exclusively());

  struct Case {
    std::string_view name;
    std::string port;
    std::string message;
  };
  // Names that are not ports, including the empty one, are quoted in the message, while missing or
  // busy ports are named bare.
  const Case cases[] = {
      {"missing port", "/dev/ttyNOSUCHPORT9", "/dev/ttyNOSUCHPORT9 is not there."},
      {"held by another program", pair.a(), pair.a() + " is in use by another program."},
      {"a file, not a port", plain_file.string(), "'" + plain_file.string() + "' is not a port name."},
      {"empty name", "", "'' is not a port name."},
  };
  for (const auto& c : cases) {
    SerialTransport transport(c.port, 9600);
    EXPECT_EQ(open_failure(transport), c.message) << c.name;
    // A failed open must leave the transport closed, not half open.
    EXPECT_FALSE(transport.is_open()) << c.name;
  }
}

// The port is never opened. Read, write and discard_input must each throw the same not-open error
// with an empty hint. ADD_FAILURE records a miss without leaving the loop, so every action is
// still tried.
TEST(SerialTransport, ClosedPortRefusesEverything) {
  SerialTransport transport("/dev/null", 9600);
  transport.close();  // never opened: nothing happens
  for (auto action : std::initializer_list<std::function<void()>>{
           [&] { transport.read(1, 0.01); }, [&] { transport.write(Bytes{1}); }, [&] { transport.discard_input(); }}) {
    try {
      action();
      ADD_FAILURE() << "no error";
    } catch (const TransportError& e) {
      EXPECT_STREQ(e.what(), "The port is not open.");
      EXPECT_EQ(e.hint(), "");
    }
  }
}

// Members are built in declaration order, so pair_ exists before device_ and port_ take its two
// ends. port_ opens end a at 9600 baud, and device_ drives end b as the far side of the line.
class OpenPty : public ::testing::Test {
 protected:
  OpenPty() : device_(pair_.b()), port_(pair_.a(), 9600) { port_.open(); }

  PtyPair pair_;
  RawPort device_;
  SerialTransport port_;
};

TEST_F(OpenPty, ReadsNeverReturnMoreThanAsked) {
  device_.write(parse_hex("01 02 03 04 05 06 07 08 09 0A 0B 0C"));
  // Twelve bytes are waiting, but the read stops at the seven asked for; the next read takes the
  // remaining five.
  EXPECT_EQ(hexdump(port_.read(7, 1.0)), "01 02 03 04 05 06 07");
  EXPECT_EQ(hexdump(port_.read(5, 1.0)), "08 09 0A 0B 0C");
  // Asking for zero bytes yields nothing, even with five seconds allowed.
  EXPECT_TRUE(port_.read(0, 5.0).empty());
}

TEST_F(OpenPty, ReadWithoutTimePollsOnce) {
  device_.write(parse_hex("AA BB"));
  // The 50 ms pause lets the two bytes cross the pseudo-terminal before the zero-time read looks
  // once and returns what it found.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(hexdump(port_.read(5, 0)), "AA BB");
  EXPECT_LT(seconds_since(start), 2.0) << "it does not wait for the rest";
}

TEST_F(OpenPty, DiscardTakesWhatIsWaitingAtOnce) {
  // With nothing waiting, discard_input returns an empty buffer. It returns the bytes it dropped,
  // and a second call finds none left.
  EXPECT_TRUE(port_.discard_input().empty());
  device_.write(parse_hex("01 02 03"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hexdump(port_.discard_input()), "01 02 03");
  EXPECT_TRUE(port_.discard_input().empty());
}

TEST_F(OpenPty, WritesReachTheOtherEnd) {
  port_.write(parse_hex("01 03 00 00 00 0A C5 CD"));
  EXPECT_EQ(hexdump(device_.read(8, 2s)), "01 03 00 00 00 0A C5 CD");
}

// At 9600 baud one character is about 1.04 ms, so 3.5 characters is about 3.6 ms, which the floor
// raises to 20 ms. The 15 ms lower bound allows for clock slack.
TEST_F(OpenPty, ReadToSilenceOnAQuietLineReturnsAfterOneWindow) {
  const auto start = Clock::now();
  EXPECT_TRUE(port_.read_to_silence(1.0).empty());
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.015);
  EXPECT_LT(took, 0.9) << "one silence window, not the whole second";
}

TEST_F(OpenPty, ReadToSilenceCollectsALongBurstWhole) {
  // At 300 baud the silence that ends a burst is 117 ms, far longer than a busy machine's
  // kernel takes to pass the pseudo-terminal's bytes on; the first byte is waited for on its
  // own, since a burst that has not begun is no silence inside one.
  SerialTransport slow(pair_.a(), 300);
  // port_ is closed first so that only the slower transport reads from end a.
  port_.close();
  slow.open();
  Bytes burst(300);
  // The cast wraps, so the 300 bytes run 0 to 255 and then 0 to 43.
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i);
  device_.write(burst);
  // This read may wait up to ten seconds for the burst's first byte.
  Bytes got = slow.read(1, 10.0);
  ASSERT_EQ(got.size(), 1U);
  const Bytes rest = slow.read_to_silence(10.0);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, burst);
}

TEST_F(OpenPty, ReadSomeReturnsTheFirstByteWithEverythingWaiting) {
  // With nothing waiting, read_some gives up after its 50 ms and returns empty.
  EXPECT_TRUE(port_.read_some(0.05).empty());
  device_.write(parse_hex("01 02 03 04"));
  std::this_thread::sleep_for(50ms);
  // Once bytes are waiting, all four come back in one call, not just the first.
  EXPECT_EQ(hexdump(port_.read_some(1.0)), "01 02 03 04");
}

TEST_F(OpenPty, CloseEndsAReadOnAnotherThread) {
  // ended is atomic because the reader writes it while this thread reads it. message is read only
  // after join, which orders the access.
  std::atomic<bool> ended{false};
  std::string message;
  std::thread reader([&] {
    try {
      port_.read(10, 30.0);
      message = "returned without error";
    } catch (const TransportError& e) {
      message = e.what();
    }
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  // After 50 ms, the 30 s read must still be blocked, so the end seen later is caused by close.
  EXPECT_FALSE(ended);
  port_.close();
  reader.join();
  EXPECT_EQ(message, "The port is not open.");
  EXPECT_FALSE(port_.is_open());
  port_.close();  // again: nothing
}

TEST_F(OpenPty, ALineThatGoesAwayFailsTheRead) {
  // Stopping the pair takes the line away from under the open port.
  pair_.stop();
  try {
    port_.read(1, 2.0);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not read from " + pair_.a() + ": ")) << e.what();
    EXPECT_EQ(e.hint(), "The adapter may have been unplugged.");
  }
}

// Descriptions of "n/a" or empty become "Serial port", a trailing "(device path)" is cut off, and
// whitespace-only text is kept. USB entries follow the others here, and ttyUSB9 precedes ttyUSB10,
// so numbers compare by value rather than character by character.
TEST(SerialPorts, EntriesFollowTheDescriptionAndSortRules) {
  const std::vector<PortInfo> reported = {
      {"/dev/ttyUSB10", "FT232R USB UART", "FTDI", true},
      {"/dev/ttyUSB9", "USB-Serial Controller (/dev/ttyUSB9)", "Prolific", true},
      {"/dev/ttyS0", "n/a", "", false},
      {"/dev/serial", "", "", false},
      {"/dev/ttyACM0", "  ", "", true},
  };
  std::string listed;
  for (const auto& entry : port_entries(reported)) listed += entry.as_json().dump() + "\n";
  EXPECT_EQ(listed,
            R"({"device":"/dev/ttyS0","description":"Serial port","manufacturer":"","usb":false})"
            "\n"
            R"({"device":"/dev/serial","description":"Serial port","manufacturer":"","usb":false})"
            "\n"
            R"({"device":"/dev/ttyACM0","description":"  ","manufacturer":"","usb":true})"
            "\n"
            R"({"device":"/dev/ttyUSB9","description":"USB-Serial Controller","manufacturer":"Prolific","usb":true})"
            "\n"
            R"({"device":"/dev/ttyUSB10","description":"FT232R USB UART","manufacturer":"FTDI","usb":true})"
            "\n");
}

TEST(SerialPorts, ListingOpensNoPortAndNamesRealDevices) {
  // Whatever this machine has, every entry names a device node and carries a description.
  for (const auto& entry : list_ports()) {
    // A machine with no ports yields an empty list, and the loop then checks nothing.
    EXPECT_TRUE(entry.device.starts_with("/dev/")) << entry.device;
    EXPECT_FALSE(entry.description.empty()) << entry.device;
  }
}

}  // namespace
}  // namespace tolvane
