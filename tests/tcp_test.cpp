// The TCP transport and the master's Modbus TCP framing against scripted loopback peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "master/master.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "support/eventually.hpp"
#include "support/line_peers.hpp"
#include "transport/tcp.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::receive_exactly;
using testing::send_all;
using Clock = std::chrono::steady_clock;

// Turns the outcome of open() into one comparable string: a TransportError becomes its message and
// hint joined by " | ", and a successful open gives "connected", which the timeout test below also
// uses as its signal to keep trying.
std::string connect_failure(TcpTransport& transport) {
  try {
    transport.open();
  } catch (const TransportError& e) {
    return std::string(e.what()) + " | " + e.hint();
  }
  return "connected";
}

// A listening loopback socket with the given backlog; `port` receives its port.
int loopback_listener(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, backlog);
  // The zeroed address asked bind for port 0, so the system chose a free port; getsockname reads
  // that choice back, and ntohs converts it from network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port nothing listens on: the system's pick, released again.
int unused_port() {
  int port = 0;
  // The listener is closed at once, so the port was free a moment ago and nothing listens on it
  // now; the test below expects a connect to it to be refused.
  close(loopback_listener(1, port));
  return port;
}

TEST(TcpTransport, ConnectFailuresAreExplained) {
  const int port = unused_port();
  TcpTransport refused("127.0.0.1", port);
  EXPECT_EQ(connect_failure(refused), "Could not connect to 127.0.0.1:" + std::to_string(port) +
                                          " - the connection was refused. | Nothing is listening on that port. "
                                          "Modbus TCP normally uses 502.");
  EXPECT_FALSE(refused.is_open());

  // The resolver's own error text sits between the fixed prefix and the hint, so only the start
  // and the end of the message are checked.
  TcpTransport unknown("no-such-host.invalid", 502);
  const std::string message = connect_failure(unknown);
  EXPECT_TRUE(message.starts_with("Could not connect to no-such-host.invalid:502: ")) << message;
  EXPECT_TRUE(message.ends_with("| Check the IP address and that the device is powered and on the network.")) << message;
  EXPECT_EQ(unknown.label(), "no-such-host.invalid:502");
}

TEST(TcpTransport, AConnectThatIsNeverAnsweredTimesOut) {
  // A listener that never accepts, with its queue already full, drops further handshakes.
  int port = 0;
  const int listener = loopback_listener(0, port);
  // Each filler stays alive in the vector, so its connection keeps holding a slot in the
  // zero-backlog queue; the loop stops at the first attempt that does not connect, after at most
  // four tries with a 0.3 timeout each.
  std::vector<std::unique_ptr<TcpTransport>> fillers;
  std::string message = "connected";
  for (int i = 0; i < 4 && message == "connected"; ++i) {
    fillers.push_back(std::make_unique<TcpTransport>("127.0.0.1", port, 0.3));
    message = connect_failure(*fillers.back());
  }
  close(listener);
  EXPECT_EQ(message, "No answer from 127.0.0.1:" + std::to_string(port) +
                         ". | Check the IP address and port, and that this PC is on the same network.");
}

class ConnectedTcp : public ::testing::Test {
 protected:
  // The peer is created first so that its port exists before the transport connects; the script
  // gets the peer's end of the connection as a socket descriptor.
  void connect_to(std::function<void(int)> script) {
    peer_ = std::make_unique<LoopbackPeer>(std::move(script));
    transport_ = std::make_unique<TcpTransport>("127.0.0.1", peer_->port());
    transport_->open();
  }

  std::unique_ptr<LoopbackPeer> peer_;
  std::unique_ptr<TcpTransport> transport_;
};

TEST_F(ConnectedTcp, ReadReturnsExactlyWhatWasAskedAndLeavesTheRest) {
  connect_to([](int fd) {
    send_all(fd, parse_hex("01 02 03 04 05 06 07 08 09 0A 0B 0C"));
    // Waiting for one byte keeps the peer's end open until the final write releases it, so the
    // reads are not cut short by a close.
    receive_exactly(fd, 1, 2s);
  });
  // The pause lets all 12 bytes arrive, so discard_input sees the whole remainder.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hexdump(transport_->read(7, 1.0)), "01 02 03 04 05 06 07");
  EXPECT_EQ(hexdump(transport_->discard_input()), "08 09 0A 0B 0C");
  EXPECT_TRUE(transport_->discard_input().empty());
  const auto start = Clock::now();
  // A zero timeout returns at once with nothing, while 0.1 must really wait; 90 ms rather than 100
  // leaves slack for clock granularity.
  EXPECT_TRUE(transport_->read(5, 0).empty());
  EXPECT_TRUE(transport_->read(5, 0.1).empty()) << "waits again after a discard";
  EXPECT_GE(Clock::now() - start, 90ms);
  transport_->write(Bytes{1});
}

TEST_F(ConnectedTcp, APeerThatClosesIsReportedByTheNextRead) {
  // The empty script ends at once, so the connection has already ended by the time of the first
  // read, though discard_input still returns empty without an error.
  connect_to([](int) {});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(transport_->discard_input().empty());
  try {
    transport_->read(1, 1.0);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), transport_->label() + " closed the connection.");
    EXPECT_EQ(e.hint(), "The device or gateway may allow only one connection at a time.");
  }
}

TEST_F(ConnectedTcp, CloseEndsAReadOnAnotherThread) {
  // The peer holds the connection open for up to 5 s and sends nothing, so the reader blocks in
  // its 30 s read until close() ends it with a "dropped" error. A write after close() then fails
  // with a different message.
  connect_to([](int fd) { receive_exactly(fd, 1, 5s); });
  std::string message;
  std::thread reader([&] {
    try {
      transport_->read(10, 30.0);
      message = "returned";
    } catch (const TransportError& e) {
      message = e.what();
    }
  });
  std::this_thread::sleep_for(50ms);
  transport_->close();
  reader.join();
  EXPECT_EQ(message, "The connection to " + transport_->label() + " dropped.");
  try {
    transport_->write(Bytes{1});
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "The connection is closed.");
  }
}

// A Modbus TCP peer answering each request through `answer`, which gets the request frame
// and returns the bytes to send back (several replies may be in them).
std::unique_ptr<LoopbackPeer> modbus_peer(std::function<Bytes(const Bytes& request)> answer) {
  // Each loop reads one MBAP header, then the rest of the frame. The length field at offset 4
  // counts the unit id, which is already in the header, hence the -1: a read request's length of 6
  // leaves 5 PDU bytes. A short header, meaning nothing more arrived within 3 s, ends the loop.
  return std::make_unique<LoopbackPeer>([answer = std::move(answer)](int fd) {
    for (;;) {
      Bytes request = receive_exactly(fd, MBAP_HEADER_SIZE, 3s);
      if (request.size() < MBAP_HEADER_SIZE) return;
      const Bytes pdu = receive_exactly(fd, static_cast<std::size_t>(be16(request, 4) - 1), 1s);
      request.insert(request.end(), pdu.begin(), pdu.end());
      send_all(fd, answer(request));
    }
  });
}

// The reply to a read of two registers (1 and 2) with the given transaction id and unit.
Bytes two_registers(int tid, int unit) {
  Request reply;
  reply.slave = unit;
  // Function 3 with a byte count of 4, then the big-endian register values 1 and 2; tcp_frame
  // wraps it exactly as it wraps a request.
  reply.pdu = parse_hex("03 04 00 01 00 02");
  return tcp_frame(reply, tid);
}

class MasterOverTcp : public ::testing::Test {
 protected:
  void connect_to(std::function<Bytes(const Bytes&)> answer) {
    peer_ = modbus_peer(std::move(answer));
    auto transport = std::make_shared<TcpTransport>("127.0.0.1", peer_->port());
    transport->open();
    master_ = std::make_unique<Master>(transport, MasterOptions{"tcp", 1.0, 0, 0.0, false, log_, nullptr});
  }

  // Matches whole entry texts only, not substrings.
  bool logged(const std::string& text) const {
    for (const auto& entry : log_->all()) {
      if (entry.text == text) return true;
    }
    return false;
  }

  std::shared_ptr<TrafficLog> log_ = std::make_shared<TrafficLog>();
  std::unique_ptr<LoopbackPeer> peer_;
  std::unique_ptr<Master> master_;
};

TEST_F(MasterOverTcp, TransactionIdsCountUpAndWrap) {
  std::vector<int> seen;
  connect_to([&](const Bytes& request) {
    seen.push_back(be16(request, 0));
    // request[6] is the unit id in the MBAP header, so the reply echoes both the transaction id
    // and the unit.
    return two_registers(be16(request, 0), request[6]);
  });
  const Request read = read_request(1, 3, 0, 2);
  EXPECT_TRUE(master_->execute(read).ok);
  EXPECT_TRUE(master_->execute(read).ok);
  // Advancing the counter until it hands out 65534 makes the next two requests use 65535 and then
  // wrap to 0, which gives the expected sequence 1, 2, 65535, 0.
  while (master_->next_tid() != 65534) {
  }
  EXPECT_TRUE(master_->execute(read).ok);
  const Result wrapped = master_->execute(read);
  EXPECT_TRUE(wrapped.ok) << wrapped.error;
  // The first two bytes of the sent frame are the transaction id, so "00 00" confirms the wrap on
  // the wire.
  EXPECT_EQ(wrapped.tx.substr(0, 5), "00 00");
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 65535, 0}));
}

TEST_F(MasterOverTcp, ALateReplyIsIgnoredAndTheWaitGoesOn) {
  connect_to([](const Bytes& request) {
    const int tid = be16(request, 0);
    // Each answer starts with a reply carrying the previous transaction id, and the real reply
    // follows in the same send.
    Bytes both = two_registers(tid - 1, 1);
    const Bytes current = two_registers(tid, 1);
    both.insert(both.end(), current.begin(), current.end());
    return both;
  });
  // Using up id 1 here makes the request carry id 2, so the stale reply carries id 1, the id the
  // log message names.
  master_->next_tid();  // so the stale reply has a believable id
  const Result result = master_->execute(read_request(1, 3, 0, 2));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.values, (std::vector<int>{1, 2}));
  EXPECT_TRUE(logged("Ignored a late reply to transaction 1"));
}

TEST_F(MasterOverTcp, RepliesFromAnotherUnitAreFrameErrorsSaveToUnit255) {
  connect_to([](const Bytes& request) { return two_registers(be16(request, 0), 3); });
  const Result other = master_->execute(read_request(1, 3, 0, 2));
  EXPECT_EQ(other.kind, "frame");
  EXPECT_EQ(other.error, "The reply came from unit 3, not 1.");
  EXPECT_EQ(other.rx, hexdump(two_registers(1, 3)));
  // Addressed to unit 255, the same unit-3 reply is accepted.
  const Result anyone = master_->execute(read_request(255, 3, 0, 2));
  EXPECT_TRUE(anyone.ok) << anyone.error;
  EXPECT_EQ(anyone.values, (std::vector<int>{1, 2}));
}

TEST_F(MasterOverTcp, AHeaderThatIsNotModbusTcp) {
  connect_to([](const Bytes& request) {
    Bytes reply = two_registers(be16(request, 0), 1);
    // Byte 3 is the low byte of the protocol id; the length stays 7, the unit id plus the six PDU
    // bytes.
    reply[3] = 1;  // protocol id 1
    return reply;
  });
  const Result result = master_->execute(read_request(1, 3, 0, 2));
  EXPECT_EQ(result.kind, "frame");
  EXPECT_EQ(result.error, "Not a Modbus TCP reply (protocol 1, length 7).");
  EXPECT_EQ(result.hint, "Is this an RTU-over-TCP gateway? Pick 'RTU over TCP' instead.");
}

TEST_F(MasterOverTcp, SilentUnitTimesOut) {
  connect_to([](const Bytes&) { return Bytes{}; });
  // The second argument overrides the 1.0 timeout from the options, and it appears as 200 ms in
  // the message.
  const Result result = master_->execute(read_request(1, 3, 0, 2), 0.2);
  EXPECT_EQ(result.kind, "timeout");
  EXPECT_EQ(result.error, "No reply from unit 1 within 200 ms");
  EXPECT_EQ(result.hint,
            "Check the unit ID - many devices only answer 1 or 255 - and that nothing else is using the connection.");
}

TEST_F(MasterOverTcp, APeerThatClosesIsReconnectedButNotWhenItClosesAgainBeforeAnswering) {
  std::atomic<int> accepted{0};
  peer_ = std::make_unique<LoopbackPeer>([&accepted](int fd) {
    ++accepted;
    // 12 bytes make one whole read request, 7 header bytes plus a 5-byte PDU; the script then
    // returns without answering, ending that connection.
    receive_exactly(fd, 12, 2s);
  });
  auto transport = std::make_shared<TcpTransport>("127.0.0.1", peer_->port());
  transport->open();
  master_ = std::make_unique<Master>(transport, MasterOptions{"tcp", 1.0, 0, 0.0, false, log_, nullptr});
  const Result result = master_->execute(read_request(1, 3, 0, 2));
  EXPECT_EQ(result.kind, "transport");
  EXPECT_EQ(result.error, transport->label() + " closed the connection.");
  EXPECT_EQ(master_->broken(), nullptr) << "the peer took a new connection at once";
  EXPECT_TRUE(logged("Reconnected - " + transport->label()));

  // Once the peer holds the new connection (not merely its backlog, which a closing listener
  // resets), that connection ends too, with nothing answered over it.
  ASSERT_TRUE(testing::eventually([&accepted] { return accepted == 2; }));
  // Destroying the peer ends the second accepted connection before it answers anything, and the
  // master's second failure then leaves broken() set with that error.
  peer_.reset();
  const Result again = master_->execute(read_request(1, 3, 0, 2));
  EXPECT_EQ(again.kind, "transport");
  EXPECT_EQ(again.error, transport->label() + " closed the connection again before answering anything.");
  ASSERT_NE(master_->broken(), nullptr);
  EXPECT_STREQ(master_->broken()->what(), again.error.c_str());
}

}  // namespace
}  // namespace tolvane
