// Fault rules as a master meets them: the bytes a simulator puts on the wire under each rule,
// on exactly the requests its trigger selects, read by a raw client on loopback (Modbus TCP and
// RTU over TCP) and on a pseudo-terminal (serial), with the log and the counters saying so.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "protocol/crc.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::receive_some;
using testing::send_all;

// Read holding 0, two registers, from unit 1.
const Bytes READ_PDU{0x03, 0x00, 0x00, 0x00, 0x02};
// The device's answer to it: holding 0 and 1 hold 0x1234 and 0x5678.
const Bytes REPLY_PDU{0x03, 0x04, 0x12, 0x34, 0x56, 0x78};

// Builds a Modbus TCP frame: the transaction and protocol ids big-endian, then a length that
// counts the unit byte and the PDU, then the unit, then the PDU. For READ_PDU and tid 1 the length
// is 5 + 1 = 6, giving 00 01 00 00 00 06 01 03 00 00 00 02. `length_delta` makes the length
// disagree with the bytes that follow, as wrongLength is expected to. The casts keep only the low
// 16 bits of tid and protocol.
Bytes mbap(int tid, int unit, const Bytes& pdu, int protocol = 0, int length_delta = 0) {
  Bytes out{static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid & 0xFF),
            static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol & 0xFF)};
  const int length = static_cast<int>(pdu.size()) + 1 + length_delta;
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit));
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

// An RTU frame is the unit, the PDU and the CRC that with_crc appends, so the normal reply here is
// 1 + 6 + 2 = 9 bytes.
Bytes rtu(int unit, const Bytes& pdu) {
  Bytes out{static_cast<std::uint8_t>(unit)};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return with_crc(out);
}

// Concatenates the parts in the order given, so joined({normal, normal}) is the reply sent twice.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What a raw client saw after sending one request on a connection of its own.
struct Seen {
  Bytes bytes;
  bool closed = false;  // the server closed the connection in order
  bool reset = false;   // the server reset it
  std::chrono::steady_clock::duration first_byte{};  // from the request to the first byte
};

// Reads until `expected` bytes have come (or the connection ends), then once more briefly for
// anything the rule should not have added. A missing reply is waited for `silence` only: a
// slow machine can make a reply late, never make one up.
Seen read_answer(int fd, std::size_t expected, std::chrono::milliseconds silence = 150ms) {
  Seen seen;
  const auto sent = std::chrono::steady_clock::now();
  for (;;) {
    const bool have_all = seen.bytes.size() >= expected;
    std::uint8_t buffer[512];
    pollfd watched{fd, POLLIN, 0};
    // Until `expected` bytes are in, each poll may wait 10 s, which only a lost reply runs out.
    // Once they are in, or when nothing is expected (noReply, closeBefore, reset), the wait
    // shrinks to `silence`, and a quiet spell that long ends the read.
    const int wait_ms = have_all || expected == 0 ? static_cast<int>(silence.count()) : 10'000;
    if (poll(&watched, 1, wait_ms) <= 0) break;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // recv returning 0 is an orderly close. A failure counts as a reset only for ECONNRESET, and
    // any other error just ends the read.
    if (got == 0) {
      seen.closed = true;
      break;
    }
    if (got < 0) {
      seen.reset = errno == ECONNRESET;
      break;
    }
    // Timed from when reading began, just after the request was sent, to the first chunk only.
    if (seen.bytes.empty()) seen.first_byte = std::chrono::steady_clock::now() - sent;
    seen.bytes.insert(seen.bytes.end(), buffer, buffer + got);
  }
  return seen;
}

class FaultRulesOnTheWire : public ::testing::Test {
 protected:
  // Holding 0 and 1 get 0x1234 and 0x5678, so an unfaulted reply to READ_PDU is exactly REPLY_PDU.
  void start(const std::string& mode) {
    port_ = testing::free_port();
    sim_.start({{"mode", mode}, {"listen", "127.0.0.1"}, {"tcpPort", port_}, {"unit", 1}, {"size", 100}});
    sim_.write("holding", 0, {0x1234, 0x5678});
  }
  // Replaces the simulator's fault set with `list`, which is why each case below sees a single
  // rule.
  void rules(const Json& list) { sim_.set_faults({{"rules", list}}); }
  void TearDown() override { sim_.stop(); }

  // One request on a fresh connection.
  Seen ask(const Bytes& request, std::size_t expected) {
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    send_all(fd, request);
    Seen seen = read_answer(fd, expected);
    ::close(fd);
    return seen;
  }

  // Collects log entries whose text starts with "fault: ", since rfind at position 0 is a prefix
  // test. The log keeps earlier entries, so callers compare counts taken before and after.
  std::vector<std::string> fault_lines() {
    std::vector<std::string> lines;
    const Json state = sim_.state(0);
    for (const Json& entry : state["log"]) {
      const std::string text = entry.value("text", "");
      if (text.rfind("fault: ", 0) == 0) lines.push_back(text);
    }
    return lines;
  }

  Simulator sim_;
  int port_ = 0;
};

// One rule under test. `closed` and `reset` are what the raw client must see, and they are checked
// on struck requests only.
struct WireCase {
  const char* name;
  Json rule;  // the rule without its trigger: every 2nd request
  // What a struck request brings, from its transaction id, the request and the normal reply.
  std::function<Bytes(int tid, const Bytes& request, const Bytes& normal)> expected;
  bool closed = false;
  bool reset = false;
};

TEST_F(FaultRulesOnTheWire, ModbusTcpRepliesAreWhatTheRuleSaysOnEverySecondRequest) {
  start("tcp");
  const std::vector<WireCase> cases = {
      {"noReply", {{"fault", "noReply"}}, [](int, auto&, auto&) { return Bytes{}; }},
      {"exception", {{"fault", "exception"}, {"exceptionCode", 4}},
       [](int tid, auto&, auto&) { return mbap(tid, 1, {0x83, 0x04}); }},
      {"wrongUnit", {{"fault", "wrongUnit"}, {"unitId", 9}}, [](int tid, auto&, auto&) { return mbap(tid, 9, REPLY_PDU); }},
      {"wrongFunction", {{"fault", "wrongFunction"}, {"functionCode", 4}},
       [](int tid, auto&, auto&) { return mbap(tid, 1, {0x04, 0x04, 0x12, 0x34, 0x56, 0x78}); }},
      {"wrongByteCount", {{"fault", "wrongByteCount"}, {"delta", 1}},
       [](int tid, auto&, auto&) { return mbap(tid, 1, {0x03, 0x05, 0x12, 0x34, 0x56, 0x78}); }},
      {"truncate", {{"fault", "truncate"}, {"afterBytes", 5}},
       [](int, auto&, const Bytes& normal) { return Bytes(normal.begin(), normal.begin() + 5); }},
      {"trailing", {{"fault", "trailing"}, {"bytes", "FF EE"}},
       [](int, auto&, const Bytes& normal) { return joined({normal, {0xFF, 0xEE}}); }},
      {"leading", {{"fault", "leading"}, {"bytes", "00"}}, [](int, auto&, const Bytes& normal) { return joined({{0x00}, normal}); }},
      {"echo", {{"fault", "echo"}}, [](int, const Bytes& request, const Bytes& normal) { return joined({request, normal}); }},
      {"split", {{"fault", "split"}, {"atBytes", 4}, {"gapChars", 20}}, [](int, auto&, const Bytes& normal) { return normal; }},
      {"slowChars", {{"fault", "slowChars"}, {"gapChars", 1}}, [](int, auto&, const Bytes& normal) { return normal; }},
      {"twice", {{"fault", "twice"}}, [](int, auto&, const Bytes& normal) { return joined({normal, normal}); }},
      {"wrongTid next", {{"fault", "wrongTid"}}, [](int tid, auto&, auto&) { return mbap(tid + 1, 1, REPLY_PDU); }},
      {"wrongTid previous", {{"fault", "wrongTid"}, {"tid", "previous"}},
       [](int tid, auto&, auto&) { return mbap(tid - 1, 1, REPLY_PDU); }},
      {"wrongProtocol", {{"fault", "wrongProtocol"}, {"protocolId", 1}},
       [](int tid, auto&, auto&) { return mbap(tid, 1, REPLY_PDU, 1); }},
      {"wrongLength", {{"fault", "wrongLength"}, {"delta", 1}}, [](int tid, auto&, auto&) { return mbap(tid, 1, REPLY_PDU, 0, 1); }},
      {"closeBefore", {{"fault", "closeBefore"}}, [](int, auto&, auto&) { return Bytes{}; }, true},
      {"closeAfter", {{"fault", "closeAfter"}}, [](int, auto&, const Bytes& normal) { return normal; }, true},
      {"reset", {{"fault", "reset"}}, [](int, auto&, auto&) { return Bytes{}; }, false, true},
  };
  // Each case replaces the rule set, so its single rule, with trigger every 2, strikes tids 2 and
  // 4 of the four requests.
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json rule = c.rule;
    rule["trigger"] = {{"every", 2}};
    rules(Json::array({rule}));
    // The log still holds earlier cases' lines, so only its growth is checked.
    const std::size_t faults_before = fault_lines().size();
    for (int tid = 1; tid <= 4; ++tid) {
      const Bytes request = mbap(tid, 1, READ_PDU);
      const Bytes normal = mbap(tid, 1, REPLY_PDU);
      const bool struck = tid % 2 == 0;
      // The expected size steers read_answer. For truncate it is 5 of the 13 normal bytes, for
      // twice it is 26, and for noReply it is 0, which waits only the silence.
      const Bytes want = struck ? c.expected(tid, request, normal) : normal;
      const Seen seen = ask(request, want.size());
      EXPECT_EQ(seen.bytes, want) << "request " << tid;
      if (struck) {
        EXPECT_EQ(seen.closed, c.closed) << "request " << tid;
        EXPECT_EQ(seen.reset, c.reset) << "request " << tid;
      } else {
        // On unstruck requests only the absence of a reset is checked.
        EXPECT_FALSE(seen.reset) << "request " << tid;
      }
    }
    // matched 4 and fired 2 can hold for every case only if setting the rules starts the counts
    // again.
    const Json counts = sim_.state(0)["ruleCounts"];
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0]["matched"], 4);
    EXPECT_EQ(counts[0]["fired"], 2);
    EXPECT_EQ(fault_lines().size() - faults_before, 2u);
  }
}

TEST_F(FaultRulesOnTheWire, RtuOverTcpRepliesKeepOrSpoilTheirCrcAsTheRuleSays) {
  start("rtu-tcp");
  const Bytes normal = rtu(1, REPLY_PDU);
  // badCrc is expected to flip every bit of both CRC bytes and leave the rest alone.
  Bytes spoilt = normal;
  spoilt[spoilt.size() - 2] ^= 0xFF;
  spoilt[spoilt.size() - 1] ^= 0xFF;
  const std::vector<std::pair<Json, Bytes>> cases = {
      {{{"fault", "badCrc"}}, spoilt},
      {{{"fault", "wrongUnit"}, {"unitId", 7}}, rtu(7, REPLY_PDU)},
      {{{"fault", "exception"}, {"exceptionCode", 2}}, rtu(1, {0x83, 0x02})},
      {{{"fault", "leading"}, {"bytes", "FF"}}, joined({{0xFF}, normal})},
      {{{"fault", "echo"}}, joined({rtu(1, READ_PDU), normal})},
  };
  for (const auto& [rule, want] : cases) {
    SCOPED_TRACE(rule.dump());
    Json with_trigger = rule;
    // Trigger only 1 strikes the first request after the rules are set. The second ask shows that
    // the next request passes untouched.
    with_trigger["trigger"] = {{"only", 1}};
    rules(Json::array({with_trigger}));
    EXPECT_EQ(ask(rtu(1, READ_PDU), want.size()).bytes, want);
    EXPECT_EQ(ask(rtu(1, READ_PDU), normal.size()).bytes, normal) << "only the first request is struck";
  }
}

TEST_F(FaultRulesOnTheWire, LateAndSplitRepliesWaitAtLeastWhatTheRuleSays) {
  start("tcp");
  const Bytes normal = mbap(1, 1, REPLY_PDU);
  rules(Json::array({{{"fault", "late"}, {"delayMs", 300}, {"trigger", {{"every", 1}}}}}));
  // The late rule must hold back the first byte by at least delayMs, and the bytes themselves stay
  // unchanged.
  const Seen late = ask(mbap(1, 1, READ_PDU), normal.size());
  EXPECT_EQ(late.bytes, normal);
  EXPECT_GE(late.first_byte, 300ms);

  // 9600 baud (the settings' default): 100 characters are about 115 ms. The parts arrive as
  // separate reads, the second no sooner than the gap.
  rules(Json::array({{{"fault", "split"}, {"atBytes", 4}, {"gapChars", 100}, {"trigger", {{"every", 1}}}}}));
  const int fd = connect_loopback(port_);
  send_all(fd, mbap(1, 1, READ_PDU));
  const auto sent = std::chrono::steady_clock::now();
  // receive_some returns what the first read brings, up to 64 bytes. Getting exactly 4 shows the
  // split landed in a read of its own.
  const Bytes first = receive_some(fd, 64, 5s);
  const Bytes second = testing::receive_exactly(fd, normal.size() - first.size(), 5s);
  const auto whole = std::chrono::steady_clock::now() - sent;
  ::close(fd);
  EXPECT_EQ(first, Bytes(normal.begin(), normal.begin() + 4));
  EXPECT_EQ(joined({first, second}), normal);
  // Checks at least 100 ms, a little under the roughly 115 ms that 100 characters take.
  EXPECT_GE(whole, 100ms);
}

TEST_F(FaultRulesOnTheWire, TriggersStrikeExactlyTheRequestsTheySelect) {
  start("tcp");
  // An exception reply marks a struck request at once, without waiting for a silence.
  const auto pattern = [&](int requests, const Bytes& pdu = READ_PDU) {
    std::string seen;
    const int fd = connect_loopback(port_);
    for (int tid = 1; tid <= requests; ++tid) {
      send_all(fd, mbap(tid, 1, pdu));
      // Nine bytes are the MBAP header, the function code and one more byte. A full exception
      // reply is 9 bytes (length 3) and a two-register read reply is 13 (length 7), so length + 6
      // - 9 is what remains: 0 or 4.
      const Bytes header = testing::receive_exactly(fd, 9, 5s);
      EXPECT_EQ(header.size(), 9u);
      if (header.size() < 9) break;
      const int length = header[4] << 8 | header[5];
      testing::receive_exactly(fd, static_cast<std::size_t>(length) + 6 - 9, 5s);
      // A function code with its high bit set, such as 0x83, marks an exception, so each struck
      // request shows as X.
      seen += (header[7] & 0x80) ? 'X' : '.';
    }
    ::close(fd);
    return seen;
  };
  // Builds a one-rule list: an exception fault with `trigger`, merged with selection keys such as
  // functions, addresses or unit.
  const auto exception_on = [](const Json& trigger, const Json& selection = Json::object()) {
    Json rule{{"fault", "exception"}, {"trigger", trigger}};
    rule.update(selection);
    return Json::array({rule});
  };
  struct Case {
    const char* name;
    Json rules;
    std::string want;
  };
  // every 3 strikes requests 3, 6 and 9, and the sequence repeats ok, fault, fault. The window
  // from 0 to one hour is open from the start, and the one from one to two hours is not yet open.
  // The read of holding 0 and 1 with function 3 on unit 1 matches addresses 1 and 5, which include
  // 1. It does not match addresses 2 and 5, functions 4 and 16, or unit 2.
  const std::vector<Case> cases = {
      {"every 3rd", exception_on({{"every", 3}}), "..X..X..X"},
      {"only the 4th", exception_on({{"only", 4}}), "...X....."},
      {"a sequence, repeated", exception_on({{"sequence", {"ok", "fault", "fault"}}}), ".XX.XX.XX"},
      {"a window open now", exception_on({{"fromMs", 0}, {"toMs", 3'600'000}}), "XXXXXXXXX"},
      {"a window still to come", exception_on({{"fromMs", 3'600'000}, {"toMs", 7'200'000}}), "........."},
      {"another function", exception_on({{"every", 1}}, {{"functions", {4, 16}}}), "........."},
      {"addresses that overlap", exception_on({{"every", 1}}, {{"addresses", {1, 5}}}), "XXXXXXXXX"},
      {"addresses beside", exception_on({{"every", 1}}, {{"addresses", {2, 5}}}), "........."},
      {"another unit", exception_on({{"every", 1}}, {{"unit", 2}}), "........."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    EXPECT_EQ(pattern(9), c.want);
  }

  // A seeded draw repeats exactly after a restart, and another seed draws otherwise.
  rules(exception_on({{"percent", 50}, {"seed", 42}}));
  // Forty draws at 50 percent must show both outcomes, or the comparisons below would prove
  // nothing.
  const std::string first = pattern(40);
  EXPECT_NE(first.find('X'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
  sim_.stop();
  // Restarted with no settings, the simulator is expected to come back on the same port with the
  // same seeded rule and draw the same 40 outcomes again.
  sim_.start(Json::object());
  EXPECT_EQ(pattern(40), first);
  rules(exception_on({{"percent", 50}, {"seed", 43}}));
  EXPECT_NE(pattern(40), first);
  // A rule without a seed is given one, shown with the faults, so the run can be repeated.
  rules(exception_on({{"percent", 50}}));
  // The seed the simulator picked shows in faults() as an integer inside the rule's trigger.
  EXPECT_TRUE(sim_.faults()->as_json()["rules"][0]["trigger"]["seed"].is_number_integer());
}

TEST_F(FaultRulesOnTheWire, TheLogNamesTheRuleAndTheDeviceCountsTheFault) {
  start("tcp");
  // Rule 1 strikes request 3 with badCrc, and rule 2 strikes request 2 with noReply.
  rules(Json::array({{{"fault", "badCrc"}, {"trigger", {{"sequence", {"ok", "ok", "fault"}}}}},
                     {{"fault", "noReply"}, {"trigger", {{"only", 2}}}}}));
  // Request 2 expects no bytes, and the others expect the 13-byte normal reply.
  for (int tid = 1; tid <= 3; ++tid) ask(mbap(tid, 1, READ_PDU), tid == 2 ? 0 : 13);
  const std::vector<std::string> lines = fault_lines();
  // Lines come in the order the faults happened, so rule 2's line comes first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("fault: no reply - rule 2", 0), 0u) << lines[0];
  // A CRC means nothing on Modbus TCP: the reply goes out as it was, and the line says so.
  EXPECT_EQ(lines[1].rfind("fault: bad CRC - rule 1, request 3 of the sequence", 0), 0u) << lines[1];
  const Json state = sim_.state(0);
  // Both rules matched all three requests, even though rule 2 dropped the second, and each fired
  // once. The dropped reply shows in the device's stats.
  EXPECT_EQ(state["ruleCounts"], Json::parse(R"([{"matched":3,"fired":1},{"matched":3,"fired":1}])"));
  EXPECT_EQ(state["stats"]["dropped"], 1);
}

TEST(FaultRulesOnASerialLine, TheSlaveSpoilsItsReplyOnThePseudoTerminal) {
  // The simulator takes one end of the pseudo-terminal pair at 19200 baud, and a raw master takes
  // the other end.
  testing::PtyPair line;
  Simulator sim;
  sim.start({{"mode", "serial"}, {"port", line.a()}, {"baud", 19200}, {"unit", 1}, {"size", 100}});
  sim.write("holding", 0, {0x1234, 0x5678});
  // slowChars only stretches the gaps between characters, so with it on every request, even
  // requests come back with both CRC bytes flipped and odd ones come back unchanged.
  sim.set_faults({{"rules", Json::array({{{"fault", "badCrc"}, {"trigger", {{"every", 2}}}},
                                         {{"fault", "slowChars"}, {"gapChars", 2}, {"trigger", {{"every", 1}}}}})}});
  testing::RawPort master(line.b());
  const Bytes normal = rtu(1, REPLY_PDU);
  Bytes spoilt = normal;
  spoilt[spoilt.size() - 2] ^= 0xFF;
  spoilt[spoilt.size() - 1] ^= 0xFF;
  for (int i = 1; i <= 4; ++i) {
    master.write(rtu(1, READ_PDU));
    EXPECT_EQ(master.read(normal.size(), 5s), i % 2 == 0 ? spoilt : normal) << "request " << i;
  }
  sim.stop();
}

}  // namespace
}  // namespace tolvane
