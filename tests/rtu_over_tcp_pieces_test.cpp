// The master reading RTU replies that come in pieces: through a TCP gateway (a loopback peer
// here), which forwards a reply as its serial side delivers it, the pieces are awaited until the
// time-out; on a serial line (a socat pseudo-terminal pair) a pause still ends the reply.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "master/master.hpp"
#include "protocol/crc.hpp"
#include "protocol/hex.hpp"
#include "support/line_peers.hpp"
#include "transport/serial.hpp"
#include "transport/tcp.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Request READ_TWO = read_request(1, 3, 0, 2);
const Bytes READ_TWO_FRAME = with_crc(parse_hex("01 03 00 00 00 02"));
// Nine bytes: slave, function, count, two registers (1 and 2), CRC.
const Bytes READ_TWO_REPLY = with_crc(parse_hex("01 03 04 00 01 00 02"));
// The reply cut in three, as a gateway forwards it.
const std::vector<ByteView> PIECES = {ByteView(READ_TWO_REPLY).first(3), ByteView(READ_TWO_REPLY).subspan(3, 3),
                                      ByteView(READ_TWO_REPLY).subspan(6)};

Bytes first_pieces(std::size_t count) {
  Bytes bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), PIECES[i].begin(), PIECES[i].end());
  return bytes;
}

struct Case {
  std::string_view name;
  bool serial;                     // a pseudo-terminal at 9600 baud rather than a TCP gateway
  std::size_t pieces;              // how many of the three pieces the device sends
  std::chrono::milliseconds gap;   // between pieces
  double timeout;                  // the master's reply time-out, seconds
  std::string kind;                // empty for a good reply; "cut" for any reply cut short
  std::string error;
};

// One request, answered with `c.pieces` pieces `c.gap` apart; the master's result and how long
// the transaction took.
std::pair<Result, Clock::duration> transact(const Case& c) {
  const auto answer = [&c](auto& send) {
    for (std::size_t i = 0; i < c.pieces; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.gap);
      send(PIECES[i]);
    }
  };
  Result result;
  Clock::duration took{};
  const auto run = [&](std::shared_ptr<Transport> transport) {
    transport->open();
    Master master(transport, MasterOptions{"rtu", c.timeout, 0, 0.0, false, nullptr, nullptr});
    const auto started = Clock::now();
    result = master.execute(READ_TWO);
    took = Clock::now() - started;
    transport->close();
  };
  if (c.serial) {
    testing::PtyPair pair;
    testing::ScriptedDevice device(pair.b(), [&](testing::RawPort& port) {
      if (port.read(READ_TWO_FRAME.size(), 5s) != READ_TWO_FRAME) return;
      auto send = [&port](ByteView piece) { port.write(piece); };
      answer(send);
    });
    run(std::make_shared<SerialTransport>(pair.a(), 9600));
  } else {
    // The gateway keeps the connection open after its last piece until the master leaves.
    testing::LoopbackPeer gateway([&](int fd) {
      if (testing::receive_exactly(fd, READ_TWO_FRAME.size(), 5s) != READ_TWO_FRAME) return;
      auto send = [fd](ByteView piece) { testing::send_all(fd, piece); };
      answer(send);
      testing::receive_some(fd, 1, 60s);
    });
    run(std::make_shared<TcpTransport>("127.0.0.1", gateway.port()));
  }
  return {result, took};
}

TEST(RtuReplyInPieces, AGatewaysPiecesAreAwaitedUntilTheTimeOutAndASerialPauseEndsTheReply) {
  // Through the gateway the pieces come 0.3 s apart, far more than a serial line's silence (0.1 s
  // for this reply) and a tenth of the time-out. On the serial line they come 1 s apart: a
  // master that reads on after a pause would have to be kept from running for most of a second
  // to be fooled.
  const Case cases[] = {
      {"gateway, all three pieces", false, 3, 300ms, 3.0, "", ""},
      {"gateway, the first piece only", false, 1, 300ms, 3.0, "frame", "The reply was cut short: 3 bytes."},
      {"gateway, two pieces of three", false, 2, 300ms, 3.0, "frame", "The reply was cut short: 6 bytes."},
      {"serial line, all three pieces", true, 3, 1000ms, 3.0, "cut", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [result, took] = transact(c);
    if (c.kind.empty()) {
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.values, (std::vector<int>{1, 2}));
      EXPECT_EQ(result.rx, hexdump(READ_TWO_REPLY));
      continue;
    }
    EXPECT_FALSE(result.ok);
    if (c.kind == "cut") {
      // What the first pause left: the first piece, as a reply cut short or with a bad CRC.
      EXPECT_TRUE(result.kind == "frame" || result.kind == "crc") << result.kind << ": " << result.error;
      EXPECT_LT(result.rx.size(), hexdump(READ_TWO_REPLY).size()) << result.rx;
      continue;
    }
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.error, c.error);
    // A reply that never completes is given up at the time-out, not at the first pause.
    EXPECT_EQ(result.rx, hexdump(first_pieces(c.pieces)));
    EXPECT_GE(took, std::chrono::duration<double>(c.timeout));
    EXPECT_LT(took, std::chrono::duration<double>(c.timeout) + 20s);
  }
}

}  // namespace
}  // namespace tolvane
