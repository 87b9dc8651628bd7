// The master against a slave that misbehaves at the protocol level, on each kind of line: RTU
// on a pseudo-terminal pair (socat), RTU over TCP and Modbus TCP on loopback. A scripted slave
// answers the first request as the row says (a spoilt CRC, a reply cut short, split, late, sent
// twice, a connection closed...) and every later one properly; the row says what the master
// makes of it: the result, the outcome logged for the first attempt, the retries, and that the
// next request then gets its own answer. Where libmodbus's client applies (RTU serial, Modbus
// TCP), it meets a fresh copy of the same slave and its outcome is recorded beside ours.

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "master/master.hpp"
#include "protocol/crc.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "support/eventually.hpp"
#include "support/line_peers.hpp"
#include "transport/serial.hpp"
#include "transport/tcp.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LoopbackPeer;
using testing::PtyPair;
using testing::RawPort;

enum class Line { rtu, rtuTcp, tcp };

const char* line_name(Line line) {
  switch (line) {
    case Line::rtu: return "RTU serial";
    case Line::rtuTcp: return "RTU over TCP";
    case Line::tcp: return "Modbus TCP";
  }
  return "";
}

bool mbap(Line line) { return line == Line::tcp; }

// What the slave puts on the wire for one request: pieces, each after its wait, then how the
// connection ends (closing means nothing on a serial line).
struct Piece {
  std::chrono::milliseconds wait;
  Bytes bytes;
};
enum class End { keep, close, reset };
struct Answer {
  std::vector<Piece> pieces;
  End end = End::keep;
};

// The request as the slave reads it: a read of holding registers.
struct Heard {
  int tid = 0;
  int unit = 0;
  int address = 0;
  int quantity = 0;
};

Heard heard(const Bytes& request, Line line) {
  const ByteView pdu = mbap(line) ? ByteView(request).subspan(7) : ByteView(request).subspan(1);
  return {mbap(line) ? be16(request, 0) : 0, mbap(line) ? request[6] : request[0], be16(pdu, 1), be16(pdu, 3)};
}

// A reply frame for `unit` with the PDU `pdu`, framed for the line.
Bytes framed(Line line, int tid, int unit, const Bytes& pdu) {
  Request reply;
  reply.slave = unit;
  reply.pdu = pdu;
  return mbap(line) ? tcp_frame(reply, tid) : rtu_frame(reply);
}

// The good reply: register n of a read at `address` holds address + n + 1, so that a reply
// tells which request it answers.
Bytes good_reply(const Heard& request, Line line) {
  Bytes pdu{3, static_cast<std::uint8_t>(2 * request.quantity)};
  for (int i = 0; i < request.quantity; ++i) put_be16(pdu, request.address + i + 1);
  return framed(line, request.tid, request.unit, pdu);
}

// A frame changed where the RTU CRC or MBAP header put a field: `rtu_at` or `tcp_at` is the
// byte's index; RTU frames get their CRC made anew, so that only the field is wrong.
Bytes with_byte(Bytes frame, Line line, std::size_t rtu_at, std::size_t tcp_at, int delta) {
  const std::size_t at = mbap(line) ? tcp_at : rtu_at;
  frame[at] = static_cast<std::uint8_t>(frame[at] + delta);
  if (mbap(line)) return frame;
  return with_crc(ByteView(frame).first(frame.size() - 2));
}

Bytes joined(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// How the slave answers the first request: from the request frame and its good reply.
using Fault = std::function<Answer(const Bytes& request, const Bytes& good, Line line)>;

Answer now(Bytes bytes, End end = End::keep) { return {{{0ms, std::move(bytes)}}, end}; }

// A slave that answers its first `faulty` requests (counted across connections) through the
// fault and every later one properly, on whichever line it is given.
class Slave {
 public:
  Slave(Line line, Fault fault, int faulty = 1) : line_(line), fault_(std::move(fault)), faulty_(faulty) {}

  std::size_t request_size() const { return mbap(line_) ? 12 : 8; }

  Answer answer(const Bytes& request) {
    const Bytes good = good_reply(heard(request, line_), line_);
    return ++requests_ <= faulty_ ? fault_(request, good, line_) : now(good);
  }

  // Every piece of the answers begun so far has been sent.
  void delivered() { ++delivered_; }
  bool quiet() const { return delivered_ == requests_; }
  int requests() const { return requests_; }

  std::atomic<bool> stop{false};

 private:
  const Line line_;
  const Fault fault_;
  const int faulty_;
  std::atomic<int> requests_{0};
  std::atomic<int> delivered_{0};
};

// The slave's end of a serial line, on its own thread until stopped.
class SerialSlave {
 public:
  SerialSlave(const std::string& path, Slave& slave) : port_(path), slave_(slave), thread_([this] { run(); }) {}
  ~SerialSlave() {
    slave_.stop = true;
    thread_.join();
  }

 private:
  void run() {
    while (!slave_.stop) {
      Bytes request = port_.read(slave_.request_size(), 50ms);
      if (request.empty()) continue;
      if (request.size() < slave_.request_size()) {
        const Bytes rest = port_.read(slave_.request_size() - request.size(), 1s);
        request.insert(request.end(), rest.begin(), rest.end());
      }
      for (const Piece& piece : slave_.answer(request).pieces) {
        std::this_thread::sleep_for(piece.wait);
        port_.write(piece.bytes);
      }
      slave_.delivered();
    }
  }

  RawPort port_;
  Slave& slave_;
  std::thread thread_;
};

// The slave behind a loopback TCP port: one connection at a time, as many as come.
std::unique_ptr<LoopbackPeer> tcp_slave(Slave& slave) {
  return std::make_unique<LoopbackPeer>([&slave](int fd) {
    while (!slave.stop) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 50) == 0) continue;
      const Bytes request = testing::receive_exactly(fd, slave.request_size(), 1s);
      if (request.size() < slave.request_size()) return;  // the master closed
      const Answer answer = slave.answer(request);
      for (const Piece& piece : answer.pieces) {
        std::this_thread::sleep_for(piece.wait);
        testing::send_all(fd, piece.bytes);
      }
      if (answer.end == End::reset) {
        const linger abort{1, 0};  // closing sends a reset, not the orderly end
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else if (answer.end == End::close) {
        shutdown(fd, SHUT_WR);  // the end goes out now, before the slave counts the answer sent
      }
      slave.delivered();
      if (answer.end != End::keep) return;  // the peer closes the connection
    }
  });
}

// The slave on its line with our master on the other end.
class Rig {
 public:
  Rig(Line line, Slave& slave, double timeout, int retries, bool echo) {
    std::shared_ptr<Transport> transport;
    if (line == Line::rtu) {
      pair_ = std::make_unique<PtyPair>();
      serial_ = std::make_unique<SerialSlave>(pair_->b(), slave);
      transport = std::make_shared<SerialTransport>(pair_->a(), 9600);  // 3.5 characters: 3.6 ms
    } else {
      peer_ = tcp_slave(slave);
      transport = std::make_shared<TcpTransport>("127.0.0.1", peer_->port());
    }
    transport->open();
    master_ = std::make_unique<Master>(
        transport, MasterOptions{mbap(line) ? "tcp" : "rtu", timeout, retries, 0.0, echo, log_, stats_});
  }
  ~Rig() {
    master_->transport().close();  // lets a TCP slave see the end of its connection
    master_.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Master& master() { return *master_; }
  TrafficLog& log() { return *log_; }
  Stats& stats() { return *stats_; }
  std::string serial_path() const { return pair_ ? pair_->a() : ""; }

 private:
  std::shared_ptr<TrafficLog> log_ = std::make_shared<TrafficLog>();
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  std::unique_ptr<PtyPair> pair_;
  std::unique_ptr<SerialSlave> serial_;
  std::unique_ptr<LoopbackPeer> peer_;
  std::unique_ptr<Master> master_;
};

// libmodbus's client reading the same two registers from a fresh copy of the slave: "ok" and
// the values, or libmodbus's own words for what went wrong.
std::string libmodbus_outcome(Line line, const Fault& fault, double timeout) {
  Slave slave(line, fault);
  std::unique_ptr<PtyPair> pair;
  std::unique_ptr<SerialSlave> serial;
  std::unique_ptr<LoopbackPeer> peer;
  modbus_t* client = nullptr;
  if (line == Line::rtu) {
    pair = std::make_unique<PtyPair>();
    serial = std::make_unique<SerialSlave>(pair->b(), slave);
    client = modbus_new_rtu(pair->a().c_str(), 9600, 'N', 8, 1);
  } else {
    peer = tcp_slave(slave);
    client = modbus_new_tcp("127.0.0.1", peer->port());
  }
  if (client == nullptr) return "no client";
  modbus_set_slave(client, 1);
  const auto whole_s = static_cast<std::uint32_t>(timeout);
  modbus_set_response_timeout(client, whole_s, static_cast<std::uint32_t>((timeout - whole_s) * 1e6));
  std::string outcome;
  if (modbus_connect(client) != 0) {
    outcome = std::string("connect: ") + modbus_strerror(errno);
  } else {
    std::uint16_t values[2] = {};
    const int got = modbus_read_registers(client, 0, 2, values);
    outcome = got == 2 ? "ok " + std::to_string(values[0]) + "," + std::to_string(values[1]) : modbus_strerror(errno);
    modbus_close(client);
  }
  modbus_free(client);
  eventually([&] { return slave.quiet(); }, 5s);
  return outcome;
}

// What the row expects of our master for the first request (two registers at 0).
struct Expect {
  bool ok = true;
  int attempts = 1;
  std::string first;  // the outcome logged for the first attempt; empty when it was good
  std::string error;  // the result's error when not ok; empty: not checked
};

struct Row {
  std::string name;
  Line line;
  Fault fault;
  Expect ours;
  // libmodbus's outcome for the same first request where its client applies; empty where it
  // does not. Where it differs from ours, `why` says why ours is right.
  std::string libmodbus = {};
  std::string why = {};
  int retries = 1;
  double timeout = 1.0;
  bool echo = false;
  // The next request waits until the slave has sent all of its first answer (a copy or a
  // part that comes after the master gave up); otherwise it goes at once.
  bool after_leftovers = true;
  // How many requests meet the fault; the rest are answered properly.
  int faulty = 1;
};

// One row: the first request meets the fault; then a different request gets its own answer.
void run_row(const Row& row) {
  SCOPED_TRACE(std::string(line_name(row.line)) + ": " + row.name);
  Slave slave(row.line, row.fault, row.faulty);
  Rig rig(row.line, slave, row.timeout, row.retries, row.echo);

  const Result first = rig.master().execute(read_request(1, 3, 0, 2));
  EXPECT_EQ(first.ok, row.ours.ok) << first.error;
  EXPECT_EQ(first.attempts, row.ours.attempts);
  if (row.ours.ok) {
    EXPECT_EQ(first.values, (std::vector<int>{1, 2})) << "the first request's own values";
  } else if (!row.ours.error.empty()) {
    EXPECT_EQ(first.error, row.ours.error);
  }
  std::vector<std::string> outcomes;  // the outcomes of the failed attempts, in order
  for (const LogEntry& entry : rig.log().all()) {
    if (entry.kind == "error" && entry.extras.err) outcomes.push_back(*entry.extras.err);
  }
  if (row.ours.first.empty()) {
    EXPECT_TRUE(outcomes.empty()) << outcomes.front();
  } else {
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.front(), row.ours.first);
    if (!row.ours.ok) {
      EXPECT_EQ(first.kind, row.ours.first);
    }
  }
  const auto counted = [&](const std::string& kind) {
    return static_cast<std::int64_t>(std::count(outcomes.begin(), outcomes.end(), kind));
  };
  EXPECT_EQ(rig.stats().crc_errors, counted("crc"));
  EXPECT_EQ(rig.stats().frame_errors, counted("frame"));
  EXPECT_EQ(rig.stats().timeouts, counted("timeout"));
  EXPECT_EQ(rig.stats().requests, first.attempts);

  if (row.after_leftovers) {
    ASSERT_TRUE(eventually([&] { return slave.quiet(); }, 10s));
  }
  const Result next = rig.master().execute(read_request(1, 3, 10, 3), 2.0, 2);
  EXPECT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.values, (std::vector<int>{11, 12, 13})) << "the next request's own values";

  if (!row.libmodbus.empty() && row.line != Line::rtuTcp) {
    EXPECT_EQ(libmodbus_outcome(row.line, row.fault, row.timeout), row.libmodbus) << "libmodbus beside ours. " << row.why;
  }
}

// Faults on the reply's content.
Fault bad_crc() {
  return [](const Bytes&, Bytes good, Line) {
    good.back() ^= 0xFF;
    return now(good);
  };
}
Fault byte_count(int delta) {
  return [delta](const Bytes&, const Bytes& good, Line line) { return now(with_byte(good, line, 2, 8, delta)); };
}
Fault wrong_unit() {
  return [](const Bytes&, const Bytes& good, Line line) { return now(with_byte(good, line, 0, 6, 1)); };
}
Fault wrong_function() {
  return [](const Bytes&, const Bytes& good, Line line) { return now(with_byte(good, line, 1, 7, 1)); };
}
Fault truncate(std::size_t bytes) {
  return [bytes](const Bytes&, const Bytes& good, Line) { return now(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(bytes))); };
}
Fault trailing(Bytes extra) {
  return [extra](const Bytes&, const Bytes& good, Line) { return now(joined({good, extra})); };
}
Fault leading(Bytes extra) {
  return [extra](const Bytes&, const Bytes& good, Line) { return now(joined({extra, good})); };
}
Fault echo() {
  return [](const Bytes& request, const Bytes& good, Line) { return now(joined({request, good})); };
}
Fault mbap_field(std::size_t at, int delta) {
  return [at, delta](const Bytes&, Bytes good, Line) {
    const int value = be16(good, at) + delta;
    good[at] = static_cast<std::uint8_t>(value >> 8);
    good[at + 1] = static_cast<std::uint8_t>(value);
    return now(good);
  };
}

// Faults on the reply's timing.
Fault split(std::size_t at, std::chrono::milliseconds gap) {
  return [at, gap](const Bytes&, const Bytes& good, Line) {
    const auto cut = good.begin() + static_cast<std::ptrdiff_t>(at);
    return Answer{{{0ms, Bytes(good.begin(), cut)}, {gap, Bytes(cut, good.end())}}};
  };
}
Fault slow_chars(std::chrono::milliseconds gap) {
  return [gap](const Bytes&, const Bytes& good, Line) {
    Answer answer;
    for (std::uint8_t byte : good) answer.pieces.push_back({answer.pieces.empty() ? 0ms : gap, Bytes{byte}});
    return answer;
  };
}
Fault twice(std::chrono::milliseconds gap) {
  return [gap](const Bytes&, const Bytes& good, Line) { return Answer{{{0ms, good}, {gap, good}}}; };
}
Fault late(std::chrono::milliseconds delay) {
  return [delay](const Bytes&, const Bytes& good, Line) { return Answer{{{delay, good}}}; };
}

// Faults on the connection.
Fault close_before() {
  return [](const Bytes&, const Bytes&, Line) { return Answer{{}, End::close}; };
}
Fault close_after() {
  return [](const Bytes&, const Bytes& good, Line) { return now(good, End::close); };
}
Fault reset() {
  return [](const Bytes&, const Bytes&, Line) { return Answer{{}, End::reset}; };
}

const Line ALL[] = {Line::rtu, Line::rtuTcp, Line::tcp};
const Line RTU_FRAMED[] = {Line::rtu, Line::rtuTcp};

// A row for each of `lines`.
template <std::size_t N>
void for_lines(const Line (&lines)[N], const Row& row) {
  for (const Line line : lines) {
    Row on_line = row;
    on_line.line = line;
    run_row(on_line);
  }
}

const Expect RETRIED_CRC{true, 2, "crc", ""};
const Expect RETRIED_FRAME{true, 2, "frame", ""};
const Expect FIRST_TIME{true, 1, "", ""};

// Rows for more than one line kind carry libmodbus's outcome on the first of them it applies
// to (RTU serial or Modbus TCP); a row for one line kind only has its own.
TEST(MasterFaults, GarbledRepliesAreCountedAndRetried) {
  run_row({"bad CRC", Line::rtu, bad_crc(), RETRIED_CRC, "Invalid CRC"});
  run_row({"bad CRC", Line::rtuTcp, bad_crc(), RETRIED_CRC});
  const std::string count_ends_frame =
      "The CRC closes the frame where it stands: a reply that says more bytes than it has is "
      "garbled, not missing.";
  run_row({"byte count one more", Line::rtu, byte_count(1), RETRIED_FRAME, "Connection timed out", count_ends_frame});
  run_row({"byte count one more", Line::rtuTcp, byte_count(1), RETRIED_FRAME});
  run_row({"byte count one more", Line::tcp, byte_count(1), RETRIED_FRAME, "Connection timed out",
           "The MBAP length says where the reply ends: the byte count inside it is wrong, not late."});
  run_row({"byte count one less", Line::rtu, byte_count(-1), RETRIED_FRAME, "Invalid CRC"});
  run_row({"byte count one less", Line::rtuTcp, byte_count(-1), RETRIED_FRAME});
  run_row({"byte count one less", Line::tcp, byte_count(-1), RETRIED_FRAME, "Invalid data"});
  run_row({"wrong unit", Line::rtu, wrong_unit(), RETRIED_FRAME, "Response not from requested slave"});
  run_row({"wrong unit", Line::rtuTcp, wrong_unit(), RETRIED_FRAME});
  run_row({"wrong unit", Line::tcp, wrong_unit(), RETRIED_FRAME, "ok 1,2",
           "A server answers with the unit it was asked; another unit's reply is from a device that was not "
           "asked (unit 255, 'whoever is there', is taken from any)."});
  run_row({"wrong function", Line::rtu, wrong_function(), RETRIED_FRAME, "Invalid data"});
  run_row({"wrong function", Line::rtuTcp, wrong_function(), RETRIED_FRAME});
  run_row({"wrong function", Line::tcp, wrong_function(), RETRIED_FRAME, "Invalid data"});
  const std::string bytes_came = "Bytes came: the device answered, badly; silence is not what happened.";
  run_row({"cut after 3 bytes", Line::rtu, truncate(3), RETRIED_FRAME, "Connection timed out", bytes_came});
  run_row({"cut after 3 bytes", Line::rtuTcp, truncate(3), RETRIED_FRAME});
  run_row({"cut after 3 bytes", Line::tcp, truncate(3), RETRIED_FRAME, "Connection timed out", bytes_came});
  run_row({"cut after 9 bytes", Line::tcp, truncate(9), RETRIED_FRAME, "Connection timed out", bytes_came});
  run_row({"a trailing 00", Line::rtu, trailing({0x00}), RETRIED_FRAME, "ok 1,2",
           "With no pause the byte is part of the frame, whose CRC then fails; taken, it is left on the line "
           "to spoil the next reply."});
  run_row({"a trailing 00", Line::rtuTcp, trailing({0x00}), RETRIED_FRAME});
  run_row({"a trailing 00", Line::tcp, trailing({0x00}), RETRIED_FRAME, "ok 1,2",
           "The byte would be read as the start of the next reply's header."});
  run_row({"a leading 00", Line::rtu, leading({0x00}), RETRIED_FRAME, "Invalid CRC"});
  run_row({"a leading 00", Line::rtuTcp, leading({0x00}), RETRIED_FRAME});
  run_row({"a leading 00", Line::tcp, leading({0x00}), RETRIED_FRAME, "Invalid data"});
  run_row({"a leading FF", Line::rtu, leading({0xFF}), RETRIED_FRAME, "Response not from requested slave"});
  run_row({"a leading FF", Line::rtuTcp, leading({0xFF}), RETRIED_FRAME});
  run_row({"a leading FF", Line::tcp, leading({0xFF}), RETRIED_FRAME, "Invalid data"});
}

TEST(MasterFaults, ModbusTcpHeaders) {
  const std::string framing = "The MBAP header frames the stream: a reply read past a wrong one leaves bytes "
                              "behind, or takes the next reply's, and only protocol 0 is Modbus.";
  run_row({"protocol id 1", Line::tcp, mbap_field(2, 1), RETRIED_FRAME, "ok 1,2", framing});
  run_row({"length one more", Line::tcp, mbap_field(4, 1), RETRIED_FRAME, "ok 1,2", framing});
  run_row({"length one less", Line::tcp, mbap_field(4, -1), RETRIED_FRAME, "ok 1,2", framing});
  // Another transaction's reply is not this one's: it is passed over and the wait goes on, and
  // when ours never comes the attempt times out and is retried.
  run_row({"transaction id one more", Line::tcp, mbap_field(0, 1), {true, 2, "timeout", ""}, "Invalid data", "", 1,
           0.5});
  run_row({"transaction id one less", Line::tcp, mbap_field(0, -1), {true, 2, "timeout", ""}, "Invalid data", "", 1,
           0.5});
}

TEST(MasterFaults, TheTransactionIdSaysWhetherAReplyIsLateOrWasNeverAskedFor) {
  struct Case {
    int delta;
    std::string note;
  };
  const Case cases[] = {
      {-1, "Ignored a late reply to transaction 0"},
      {1, "Ignored a reply to transaction 2, which was never sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    Slave slave(Line::tcp, mbap_field(0, c.delta));
    Rig rig(Line::tcp, slave, 0.3, 0, false);
    EXPECT_EQ(rig.master().execute(read_request(1, 3, 0, 2)).kind, "timeout");
    const auto entries = rig.log().all();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.text == c.note; }));
  }
}

TEST(MasterFaults, EchoesAreSwallowedOnlyWhenTheLineSaysSo) {
  for (const Line line : RTU_FRAMED) {
    Row echoed{"echo, setting on", line, echo(), FIRST_TIME};
    echoed.echo = true;
    echoed.faulty = 1000;  // an echoing adapter echoes every request
    run_row(echoed);
  }
  // Taken, with the advice to turn the setting on (see master_serial_test.cpp).
  for_lines(RTU_FRAMED, {"echo, setting off", Line::rtu, echo(), FIRST_TIME});
  run_row({"echo", Line::tcp, echo(), RETRIED_FRAME, "Invalid data"});
}

TEST(MasterFaults, RepliesInParts) {
  run_row({"split with no gap", Line::rtu, split(4, 0ms), FIRST_TIME, "ok 1,2"});
  run_row({"split with no gap", Line::rtuTcp, split(4, 0ms), FIRST_TIME});
  run_row({"split with no gap", Line::tcp, split(4, 0ms), FIRST_TIME, "ok 1,2"});
  // 300 ms is far beyond 3.5 characters (3.6 ms at 9600 baud) and the 20 ms a USB adapter's
  // bursts may stand apart.
  const std::string pause = "libmodbus waits 500 ms between bytes; on RTU a pause over 3.5 characters ends the frame.";
  run_row({"split with a 300 ms gap", Line::rtu, split(4, 300ms), {false, 1, "frame", "The reply was cut short: 4 bytes."},
           "ok 1,2", pause, 0});
  // 80 ms: still four times the 20 ms allowed, yet short enough that a master waiting 100 ms
  // for the rest would take it.
  run_row({"split with an 80 ms gap", Line::rtu, split(4, 80ms), {false, 1, "frame", "The reply was cut short: 4 bytes."},
           "ok 1,2", pause, 0});
  run_row({"split with a 300 ms gap", Line::rtuTcp, split(4, 300ms), FIRST_TIME});
  run_row({"split with a 300 ms gap", Line::tcp, split(4, 300ms), FIRST_TIME, "ok 1,2"});
  run_row({"characters 300 ms apart", Line::rtu, slow_chars(300ms), {false, 1, "frame", "The reply was cut short: 1 byte."},
           "ok 1,2", pause, 0});
  // A TCP reply's parts may take the whole time-out, in the header or after it.
  run_row({"header split with a 1.5 s gap", Line::tcp, split(3, 1500ms), FIRST_TIME, "", "", 1, 3.0});
  run_row({"body split with a 1.5 s gap", Line::tcp, split(9, 1500ms), FIRST_TIME, "", "", 1, 3.0});
  run_row({"split with a 1.5 s gap", Line::rtuTcp, split(4, 1500ms), FIRST_TIME, "", "", 1, 3.0});
  run_row({"characters 30 ms apart", Line::rtuTcp, slow_chars(30ms), FIRST_TIME, "", "", 1, 3.0});
  run_row({"characters 30 ms apart", Line::tcp, slow_chars(30ms), FIRST_TIME, "ok 1,2", "", 1, 3.0});
}

TEST(MasterFaults, CopiesAndLateRepliesNeverAnswerTheNextRequest) {
  run_row({"twice at once", Line::rtu, twice(0ms), FIRST_TIME, "ok 1,2"});
  run_row({"twice at once", Line::rtuTcp, twice(0ms), FIRST_TIME});
  run_row({"twice at once", Line::tcp, twice(0ms), FIRST_TIME, "ok 1,2"});
  run_row({"twice 100 ms apart", Line::rtu, twice(100ms), FIRST_TIME, "ok 1,2"});
  run_row({"twice 100 ms apart", Line::rtuTcp, twice(100ms), FIRST_TIME});
  run_row({"twice 100 ms apart", Line::tcp, twice(100ms), FIRST_TIME, "ok 1,2"});
  // The late reply comes during the next request, which reads three registers, not two: on RTU
  // it cannot be that request's answer and is refused; on Modbus TCP its transaction id tells.
  for (const Line line : ALL) {
    Row late_row{"late by 800 ms", line, late(800ms), {false, 1, "timeout", ""},
                 line == Line::rtuTcp ? "" : "Connection timed out", "", 0, 0.5};
    late_row.after_leftovers = false;
    run_row(late_row);
  }
}

TEST(MasterFaults, ConnectionsClosedOrResetAreReconnected) {
  run_row({"closed before the reply", Line::rtuTcp, close_before(), {false, 1, "transport", ""}});
  run_row({"closed before the reply", Line::tcp, close_before(), {false, 1, "transport", ""},
           "Connection reset by peer"});
  run_row({"closed after the reply", Line::rtuTcp, close_after(), FIRST_TIME});
  run_row({"closed after the reply", Line::tcp, close_after(), FIRST_TIME, "ok 1,2"});
  run_row({"reset", Line::rtuTcp, reset(), {false, 1, "transport", ""}});
  run_row({"reset", Line::tcp, reset(), {false, 1, "transport", ""}, "Connection reset by peer"});
}

}  // namespace
}  // namespace tolvane
