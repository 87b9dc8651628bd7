// Fault rules: read from and written to JSON, the requests their triggers strike (with a clock
// the test sets), the bytes and waits they make of a reply, and their log lines. Expected RTU
// frames get their CRC from the bit-by-bit reference, not from the engine's table.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "faults/fault_rules.hpp"
#include "protocol/errors.hpp"
#include "protocol/hex.hpp"
#include "support/reference_crc.hpp"

namespace tolvane::faults {
namespace {

// Shorthand for parse_hex, so the frames below can be written as spaced hex text.
Bytes hex(std::string_view text) { return parse_hex(text); }

// `body` followed by its CRC, inverted when `spoilt`.
Bytes rtu(std::string_view body, bool spoilt = false) {
  Bytes frame = hex(body);
  // XOR with 0xFFFF inverts all sixteen bits, so a spoilt frame's CRC differs from the right one
  // in every bit and can never check out against its body.
  const std::uint16_t crc = testing::bitwise_crc(frame) ^ (spoilt ? 0xFFFF : 0);
  // Low byte first, then high byte: the order in which RTU frames carry their CRC.
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// Joins two byte strings into a new one and leaves both inputs as they are. It is used to build
// the expected frames that have leading or trailing bytes glued on.
Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Takes the half-open range [from, to) of bytes. Callers keep `to` within the size; for example,
// slice(N, 4, 9) of the nine-byte RTU reply is its last five bytes.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Read Holding Registers, unit 5, address 0x006B, 2 registers, and its replies.
const Bytes RTU_REQUEST = rtu("05 03 00 6B 00 02");
// The reply is unit 5, function 3, byte count 4, then the register values 0x000A and 0x000B. With
// the CRC it is nine bytes.
const Bytes RTU_REPLY = rtu("05 03 04 00 0A 00 0B");
// The exception reply repeats the function code with its top bit set (0x83) and gives exception
// code 2. With the CRC it is five bytes.
const Bytes RTU_EXCEPTION = rtu("05 83 02");
// The MBAP header is transaction id 0x1234, protocol id 0 and length 6. The length counts the unit
// byte and the five PDU bytes after it.
const Bytes TCP_REQUEST = hex("12 34 00 00 00 06 05 03 00 6B 00 02");
// Length 7 covers the unit, the function, the byte count and the four data bytes, so the whole
// frame is 13 bytes.
const Bytes TCP_REPLY = hex("12 34 00 00 00 07 05 03 04 00 0A 00 0B");
// Length 3 covers the unit, 0x83 and the exception code.
const Bytes TCP_EXCEPTION = hex("12 34 00 00 00 03 05 83 02");

constexpr double WAIT = 0.02;    // the device's own delay before its reply
constexpr double CHAR_S = 0.001;  // one character's time on the line

// This is the request above as the rules see it: unit 5, function 3, and its address range as a
// first address and a count (0x6B, 2 registers).
const RequestInfo READ{5, 3, std::pair{0x6B, 2}};

// Parses the JSON text and the rule list in one step. A rule that breaks a check throws BadInput
// from parse_rules.
std::vector<Rule> rules_of(std::string_view json) { return parse_rules(Json::parse(json)); }

// The strikes a single rule makes on its first request.
std::vector<Strike> first_strikes(RuleSet& set, const RequestInfo& request = READ) { return set.strike(request); }

// The selected requests (from 1) on which rule `index` fired, over `count` requests.
std::vector<int> fired_on(RuleSet& set, std::size_t index, int count, const RequestInfo& request = READ) {
  std::vector<int> fired;
  // n counts requests from 1, while strike.rule is the rule's index in the list from 0.
  for (int n = 1; n <= count; ++n) {
    for (const Strike& strike : set.strike(request)) {
      if (strike.rule == index) fired.push_back(n);
    }
  }
  return fired;
}

// Renders a delivery for the failure trace: each piece's wait and bytes, then how the connection
// ends.
std::string pieces_text(const Delivery& delivery) {
  std::string text;
  for (const Piece& piece : delivery.pieces) {
    text += "[" + std::to_string(piece.wait_s) + " s: " + hexdump(piece.bytes) + "] ";
  }
  // Any ending other than keep or close prints as reset.
  return text + (delivery.ending == Ending::keep ? "keep" : delivery.ending == Ending::close ? "close" : "reset");
}

void expect_delivery(const Delivery& actual, const std::vector<Piece>& pieces, Ending ending) {
  // The actual delivery is printed with any failure below, so a mismatch shows the whole result at
  // once.
  SCOPED_TRACE(pieces_text(actual));
  // ASSERT leaves this helper when the counts differ, so the loop never indexes past the end of
  // actual.pieces.
  ASSERT_EQ(actual.pieces.size(), pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Waits are seconds held as doubles, such as 5 * CHAR_S or WAIT + 1.5. They are compared
    // within 1e-9 so that sums of fractions do not fail on rounding.
    EXPECT_NEAR(actual.pieces[i].wait_s, pieces[i].wait_s, 1e-9) << "piece " << i;
    // The bytes are compared as hexdump text so that a failure prints both frames readably.
    EXPECT_EQ(hexdump(actual.pieces[i].bytes), hexdump(pieces[i].bytes)) << "piece " << i;
  }
  EXPECT_EQ(actual.ending, ending);
}

// --- JSON -----------------------------------------------------------------------------------

TEST(FaultRulesJson, GoodRulesRoundTripUnchanged) {
  // Each list is already in the form rules_json writes, with every default spelt out. Values at
  // the edges must survive reading and writing unchanged: 250.5 ms, delta -255, afterBytes 259,
  // 1000 as an offset, and a seed of exactly 2^53.
  const std::vector<std::string_view> cases = {
      R"([{"fault":"noReply","trigger":{"every":1}}])",
      R"([{"fault":"late","functions":[3,4],"addresses":[100,199],"unit":7,"trigger":{"every":3},"delayMs":1500}])",
      R"([{"fault":"late","trigger":{"percent":12.5,"seed":42},"minMs":100,"maxMs":250.5,"seed":9}])",
      R"([{"fault":"exception","trigger":{"only":5},"exceptionCode":6}])",
      R"([{"fault":"badCrc","trigger":{"sequence":["ok","ok","fault","ok"]}}])",
      R"([{"fault":"wrongUnit","trigger":{"fromMs":1000,"toMs":5000},"unitId":0}])",
      R"([{"fault":"wrongUnit","trigger":{"fromMs":250.5}}])",
      R"([{"fault":"wrongFunction","unit":0,"trigger":{"every":1},"functionCode":127}])",
      R"([{"fault":"wrongByteCount","trigger":{"every":1},"delta":-255}])",
      R"([{"fault":"truncate","trigger":{"every":1},"afterBytes":259}])",
      R"([{"fault":"trailing","trigger":{"every":1},"bytes":"00 FF"}])",
      R"([{"fault":"leading","trigger":{"every":2},"bytes":"AA"}])",
      R"([{"fault":"echo","trigger":{"percent":0,"seed":0}}])",
      R"([{"fault":"split","trigger":{"every":1},"gapChars":5}])",
      R"([{"fault":"split","trigger":{"every":1},"atBytes":4,"gapChars":0.5}])",
      R"([{"fault":"split","trigger":{"every":1},"atBytes":[2,7,1000],"gapChars":1000}])",
      R"([{"fault":"slowChars","trigger":{"every":1},"gapChars":0.1}])",
      R"([{"fault":"twice","trigger":{"every":1},"gapMs":60000}])",
      R"([{"fault":"wrongTid","trigger":{"every":1},"tid":"previous"}])",
      R"([{"fault":"wrongProtocol","trigger":{"percent":100,"seed":9007199254740992},"protocolId":65535}])",
      R"([{"fault":"wrongLength","trigger":{"every":1000000000},"delta":3}])",
      R"([{"fault":"closeBefore","trigger":{"every":1}},{"fault":"closeAfter","trigger":{"every":1}},)"
      R"({"fault":"reset","trigger":{"every":1}}])",
      R"([])",
  };
  for (const auto json : cases) {
    SCOPED_TRACE(std::string(json));
    const Json given = Json::parse(json);
    const Json written = rules_json(parse_rules(given));
    EXPECT_EQ(dump_json(written), dump_json(given));
  }
}

TEST(FaultRulesJson, ShortFormsAreWrittenWithWhatTheyMean) {
  struct Case {
    std::string_view given;
    std::string_view written;
  };
  // On the left is a short or loosely typed rule, on the right what it means once written out. A
  // missing trigger becomes every 1, and numbers given as strings ("2", "50") become numbers. A
  // null unit is dropped, and a one-entry offset list becomes a single number. Hex text is
  // normalised to upper-case spaced bytes. Each fault's default also appears: 1000 ms late,
  // exception 4, delta 1, cut after 3, byte 00, and split gap 5 where slowChars gap is 1. A late
  // range without a seed gets seed 1, and toMs alone gets fromMs 0.
  const std::vector<Case> cases = {
      {R"([{"fault":"late"}])", R"([{"fault":"late","trigger":{"every":1},"delayMs":1000}])"},
      {R"([{"fault":"exception","trigger":{"every":"2"}}])",
       R"([{"fault":"exception","trigger":{"every":2},"exceptionCode":4}])"},
      {R"([{"fault":"wrongByteCount","unit":null}])", R"([{"fault":"wrongByteCount","trigger":{"every":1},"delta":1}])"},
      {R"([{"fault":"truncate"}])", R"([{"fault":"truncate","trigger":{"every":1},"afterBytes":3}])"},
      {R"([{"fault":"trailing","bytes":"0xab,1"}])", R"([{"fault":"trailing","trigger":{"every":1},"bytes":"AB 01"}])"},
      {R"([{"fault":"leading"}])", R"([{"fault":"leading","trigger":{"every":1},"bytes":"00"}])"},
      {R"([{"fault":"split","atBytes":[3]}])", R"([{"fault":"split","trigger":{"every":1},"atBytes":3,"gapChars":5}])"},
      {R"([{"fault":"slowChars"}])", R"([{"fault":"slowChars","trigger":{"every":1},"gapChars":1}])"},
      {R"([{"fault":"twice"}])", R"([{"fault":"twice","trigger":{"every":1},"gapMs":0}])"},
      {R"([{"fault":"wrongTid"}])", R"([{"fault":"wrongTid","trigger":{"every":1},"tid":"next"}])"},
      {R"([{"fault":"wrongProtocol"}])", R"([{"fault":"wrongProtocol","trigger":{"every":1},"protocolId":1}])"},
      {R"([{"fault":"late","minMs":5,"maxMs":5}])",
       R"([{"fault":"late","trigger":{"every":1},"minMs":5,"maxMs":5,"seed":1}])"},
      {R"([{"fault":"noReply","trigger":{"toMs":500}}])", R"([{"fault":"noReply","trigger":{"fromMs":0,"toMs":500}}])"},
      {R"([{"fault":"noReply","trigger":{"percent":"50","seed":3}}])",
       R"([{"fault":"noReply","trigger":{"percent":50,"seed":3}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.given));
    EXPECT_EQ(dump_json(rules_json(parse_rules(Json::parse(c.given)))), dump_json(Json::parse(c.written)));
  }
}

// A percent trigger with no seed is given one when read, from 1 to 2^53, unlike a late range,
// which gets seed 1 above. Writing the rule out carries that seed, so the rule read back draws the
// same pattern.
TEST(FaultRulesJson, APercentWithoutSeedGetsOneThatJsonCarriesAndKeeps) {
  const std::vector<Rule> first = rules_of(R"([{"fault":"noReply","trigger":{"percent":30}}])");
  const std::uint64_t seed = first[0].trigger.seed;
  EXPECT_GE(seed, 1U);
  // 2^53 is the largest bound under which every whole number is exact in a double, and so in a
  // JSON number read as one.
  EXPECT_LE(seed, std::uint64_t{1} << 53);
  const Json written = rules_json(first);
  EXPECT_EQ(written[0]["trigger"]["seed"].get<std::uint64_t>(), seed);
  // Read back, the rule is the same one: the same seed, not a new one.
  EXPECT_EQ(parse_rules(written)[0].trigger.seed, seed);
  // Two lists made up at different times do not share a seed (one chance in 2^53 that they do).
  EXPECT_NE(rules_of(R"([{"fault":"noReply","trigger":{"percent":30}}])")[0].trigger.seed, seed);
}

// Every bad input must throw BadInput. Its text names the rule by its place from 1 and says what
// is allowed. Where a close key or fault name exists, the text suggests it.
TEST(FaultRulesJson, BadRulesAreRefusedWithASentenceNamingTheRule) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string_view message;
  };
  // A valid rule followed by a comma. Placing one or two of these in front of a bad rule puts it
  // at position 2 or 3, and the message must count to that position.
  const std::string ok = R"({"fault":"noReply"},)";
  std::string too_many = "[";
  // Builds MAX_RULES + 1 rules, one over the limit. The expected message puts that limit at 100.
  for (std::size_t i = 0; i <= MAX_RULES; ++i) too_many += (i ? "," : "") + std::string(R"({"fault":"echo"})");
  too_many += "]";
  std::string long_sequence = R"([{"fault":"echo","trigger":{"sequence":[)";
  // Builds 10001 entries, one more than the 10000 the message allows.
  for (int i = 0; i < 10001; ++i) long_sequence += i ? R"(,"ok")" : R"("ok")";
  long_sequence += "]}}]";
  const std::vector<Case> cases = {
      {"not a list", R"({"fault":"late"})",
       R"(Fault rules must be a list such as [{"fault": "late", "trigger": {"every": 2}}], not {"fault":"late"}.)"},
      {"too many", too_many, "A list holds at most 100 fault rules, not 101."},
      {"rule not an object", "[" + ok + "5]",
       R"(Rule 2 must be an object such as {"fault": "late", "trigger": {"every": 2}}, not 5.)"},
      {"no fault", R"([{"trigger":{"every":2}}])",
       "Rule 1: 'fault' is missing: use one of noReply, late, exception, badCrc, wrongUnit, wrongFunction, "
       "wrongByteCount, truncate, trailing, leading, echo, split, slowChars, twice, wrongTid, wrongProtocol, "
       "wrongLength, closeBefore, closeAfter or reset."},
      {"unknown fault, near one", "[" + ok + R"({"fault":"badCRC2"}])",
       "Rule 2: 'fault' must be one of noReply, late, exception, badCrc, wrongUnit, wrongFunction, wrongByteCount, "
       "truncate, trailing, leading, echo, split, slowChars, twice, wrongTid, wrongProtocol, wrongLength, "
       "closeBefore, closeAfter or reset, not 'badCRC2' - did you mean 'badCrc'?"},
      {"unknown fault, nothing near", R"([{"fault":"gremlins"}])",
       "Rule 1: 'fault' must be one of noReply, late, exception, badCrc, wrongUnit, wrongFunction, wrongByteCount, "
       "truncate, trailing, leading, echo, split, slowChars, twice, wrongTid, wrongProtocol, wrongLength, "
       "closeBefore, closeAfter or reset, not 'gremlins'."},
      {"misspelt key", R"([{"fault":"split","gapchar":3}])", "Rule 1: unknown key 'gapchar' - did you mean 'gapChars'?"},
      {"another fault's key", R"([{"fault":"badCrc","delayMs":5}])",
       "Rule 1: unknown key 'delayMs': a badCrc rule takes fault, functions, addresses, unit and trigger."},
      {"misspelt trigger key", R"([{"fault":"echo","trigger":{"evrey":2}}])",
       "Rule 1: unknown key 'evrey' in 'trigger' - did you mean 'every'?"},
      {"trigger without a kind", "[" + ok + ok + R"({"fault":"echo","trigger":{}}])",
       "Rule 3: 'trigger' needs one of percent, every, only, sequence or fromMs/toMs."},
      {"two trigger kinds", R"([{"fault":"echo","trigger":{"every":2,"only":3}}])",
       "Rule 1: 'trigger' takes one of percent, every, only, sequence or fromMs/toMs, not every and only together."},
      {"trigger not an object", R"([{"fault":"echo","trigger":3}])",
       R"(Rule 1: 'trigger' must be an object such as {"every": 2}, not 3.)"},
      {"seed without percent", R"([{"fault":"echo","trigger":{"every":2,"seed":4}}])",
       "Rule 1: 'seed' in 'trigger' goes with 'percent' only."},
      {"every of zero", R"([{"fault":"echo","trigger":{"every":0}}])",
       "Rule 1: 'every' must be a whole number from 1 to 1000000000, not 0."},
      {"only of a fraction", R"([{"fault":"echo","trigger":{"only":2.5}}])",
       "Rule 1: 'only' must be a whole number from 1 to 1000000000, not 2.5."},
      {"percent above 100", R"([{"fault":"echo","trigger":{"percent":101}}])",
       "Rule 1: 'percent' must be a number from 0 to 100, not 101."},
      {"percent as words", R"([{"fault":"echo","trigger":{"percent":"half"}}])",
       "Rule 1: 'percent' must be a number from 0 to 100, not 'half'."},
      {"seed beyond 2^53", R"([{"fault":"echo","trigger":{"percent":5,"seed":9007199254740993}}])",
       "Rule 1: 'seed' must be a whole number from 0 to 9007199254740992, not 9007199254740993."},
      {"empty sequence", R"([{"fault":"echo","trigger":{"sequence":[]}}])",
       R"(Rule 1: a sequence needs at least one entry, "ok" or "fault".)"},
      {"sequence of other words", R"([{"fault":"echo","trigger":{"sequence":["ok","fault","crc"]}}])",
       R"(Rule 1: a sequence holds "ok" and "fault" only (entry 3 is "crc").)"},
      {"sequence of numbers", R"([{"fault":"echo","trigger":{"sequence":[1]}}])",
       R"(Rule 1: a sequence holds "ok" and "fault" only (entry 1 is 1).)"},
      {"sequence too long", long_sequence, "Rule 1: a sequence holds at most 10000 entries, not 10001."},
      {"window backwards", R"([{"fault":"echo","trigger":{"fromMs":5000,"toMs":1000}}])",
       "Rule 1: 'fromMs' (5000) must not be above 'toMs' (1000)."},
      {"window before the start", R"([{"fault":"echo","trigger":{"fromMs":-1}}])",
       "Rule 1: 'fromMs' must be a number of 0 or more, not -1."},
      {"addresses backwards", R"([{"fault":"echo","addresses":[200,100]}])",
       "Rule 1: 'addresses' must run from low to high, not [200,100]."},
      {"addresses of one", R"([{"fault":"echo","addresses":[100]}])",
       "Rule 1: 'addresses' must be a first and a last address from 0 to 65535 such as [100, 199], not [100]."},
      {"address beyond 65535", R"([{"fault":"echo","addresses":[0,65536]}])",
       "Rule 1: 'addresses' must be a first and a last address from 0 to 65535 such as [100, 199], not [0,65536]."},
      {"functions empty", R"([{"fault":"echo","functions":[]}])",
       "Rule 1: 'functions' must be a list of function codes from 1 to 127 such as [3, 4], not []."},
      {"function 128", R"([{"fault":"echo","functions":[3,128]}])",
       "Rule 1: 'functions' must be a list of function codes from 1 to 127 such as [3, 4], not [3,128]."},
      {"unit 256", R"([{"fault":"echo","unit":256}])", "Rule 1: 'unit' must be a whole number from 0 to 255, not 256."},
      {"unit as true", R"([{"fault":"echo","unit":true}])", "Rule 1: 'unit' must be a whole number from 0 to 255, not true."},
      {"delay too long", R"([{"fault":"late","delayMs":600001}])",
       "Rule 1: 'delayMs' must be a number from 0 to 600000, not 600001."},
      {"delay and range", R"([{"fault":"late","delayMs":5,"minMs":1,"maxMs":2}])",
       "Rule 1: a late rule takes 'delayMs' or 'minMs' and 'maxMs', not both."},
      {"range half given", R"([{"fault":"late","minMs":1}])",
       "Rule 1: 'minMs' and 'maxMs' go together: give both, or 'delayMs' alone."},
      {"range backwards", R"([{"fault":"late","minMs":300,"maxMs":100}])",
       "Rule 1: 'minMs' (300) must not be above 'maxMs' (100)."},
      {"late seed alone", R"([{"fault":"late","seed":3}])",
       "Rule 1: 'seed' draws the delay between 'minMs' and 'maxMs': give them too."},
      {"exception code 0", R"([{"fault":"exception","exceptionCode":0}])",
       "Rule 1: 'exceptionCode' must be a whole number from 1 to 255, not 0."},
      {"function code 128", R"([{"fault":"wrongFunction","functionCode":128}])",
       "Rule 1: 'functionCode' must be a whole number from 1 to 127, not 128."},
      {"delta of 0", R"([{"fault":"wrongLength","delta":0}])",
       "Rule 1: 'delta' must be a whole number from -255 to 255 other than 0, not 0."},
      {"delta too large", R"([{"fault":"wrongByteCount","delta":256}])",
       "Rule 1: 'delta' must be a whole number from -255 to 255, not 256."},
      {"cut after 0", R"([{"fault":"truncate","afterBytes":0}])",
       "Rule 1: 'afterBytes' must be a whole number from 1 to 259, not 0."},
      {"bytes not hex", R"([{"fault":"trailing","bytes":"00 GG"}])",
       R"(Rule 1: 'bytes' must be hex text such as "00 FF": 'GG' is not a hex byte.)"},
      {"bytes empty", R"([{"fault":"leading","bytes":" "}])",
       "Rule 1: 'bytes' must be hex text of 1 to 256 bytes, not ' '."},
      {"bytes as a number", R"([{"fault":"leading","bytes":255}])",
       R"(Rule 1: 'bytes' must be hex text such as "00 FF", not 255.)"},
      {"split offsets not increasing", R"([{"fault":"split","atBytes":[4,4]}])",
       "Rule 1: 'atBytes' must be a byte offset from 1 to 1000, or a list of increasing offsets such as [2, 5], "
       "not [4,4]."},
      {"split at 0", R"([{"fault":"split","atBytes":0}])",
       "Rule 1: 'atBytes' must be a whole number from 1 to 1000, not 0."},
      {"split gap too small", R"([{"fault":"split","gapChars":0.4}])",
       "Rule 1: 'gapChars' must be a number from 0.5 to 1000, not 0.4."},
      {"slow gap too large", R"([{"fault":"slowChars","gapChars":101}])",
       "Rule 1: 'gapChars' must be a number from 0.1 to 100, not 101."},
      {"twice gap too long", R"([{"fault":"twice","gapMs":60001}])",
       "Rule 1: 'gapMs' must be a number from 0 to 60000, not 60001."},
      {"tid word", R"([{"fault":"wrongTid","tid":"last"}])", "Rule 1: 'tid' must be next or previous, not 'last'."},
      {"protocol 0", R"([{"fault":"wrongProtocol","protocolId":0}])",
       "Rule 1: 'protocolId' must be a whole number from 1 to 65535, not 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A case that parses has no message to check, so ADD_FAILURE marks it. Any exception other
    // than BadInput escapes the catch and fails the test.
    try {
      parse_rules(Json::parse(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const BadInput& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(FaultRulesJson, RulesBuiltInCodeMeetTheSameChecks) {
  // A Rule made in code never passes through parse_rules, so the RuleSet constructor has to run
  // the same checks. Here the split offsets 5 then 3 do not increase.
  Rule backwards;
  backwards.fault = Fault::split;
  backwards.at_bytes = {5, 3};
  EXPECT_THROW(RuleSet({backwards}), BadInput);
  Rule empty_sequence;
  // A sequence trigger left with no entries is refused just as the empty JSON sequence is.
  empty_sequence.trigger.kind = Trigger::Kind::sequence;
  EXPECT_THROW(RuleSet({empty_sequence}), BadInput);
  // A default-constructed Rule is accepted, so its defaults meet every check.
  EXPECT_EQ(RuleSet({Rule{}}).rules().size(), 1U);
}

// --- Triggers ---------------------------------------------------------------------------------

TEST(FaultRuleTriggers, EachKindFiresOnExactlyItsRequests) {
  struct Case {
    std::string_view name;
    std::string_view trigger;
    std::vector<int> fired;  // of 12 requests, 125 ms apart from the start (exact in binary)
  };
  // Request n is struck 125 * (n - 1) ms after the set was made. A window includes its start and
  // excludes its end. So 300-750 ms fires on n = 4, 5 and 6 (375, 500, 625 ms) but not on 7 (750
  // ms). toMs 250 takes n = 1 and 2 but not 3 (250 ms), and fromMs 1000 begins exactly at n = 9.
  // The five-entry sequence repeats, with faults at positions 2 and 3, giving 2, 3, 7, 8 and 12.
  const std::vector<Case> cases = {
      {"every", R"({"every":3})", {3, 6, 9, 12}},
      {"every request", R"({"every":1})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"only", R"({"only":5})", {5}},
      {"only beyond the run", R"({"only":13})", {}},
      {"sequence repeating", R"({"sequence":["ok","fault","fault","ok","ok"]})", {2, 3, 7, 8, 12}},
      {"window", R"({"fromMs":300,"toMs":750})", {4, 5, 6}},
      {"window from a time on", R"({"fromMs":1000})", {9, 10, 11, 12}},
      {"window up to a time", R"({"toMs":250})", {1, 2}},
      {"percent 0", R"({"percent":0,"seed":42})", {}},
      {"percent 100", R"({"percent":100,"seed":42})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // std::mt19937_64 is fully defined by the standard: these are its draws for seed 42 on
      // any machine, each top 53 bits as a fraction, firing below 0.25.
      {"percent 25, seed 42", R"({"percent":25,"seed":42})", {4, 6, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The clock lambda reads `now` by reference. Moving `now` between strikes is therefore the
    // only way time passes for the set.
    double now = 1000;
    RuleSet set(rules_of(R"([{"fault":"badCrc","trigger":)" + std::string(c.trigger) + "}]"), [&now] { return now; });
    std::vector<int> fired;
    for (int n = 1; n <= 12; ++n) {
      if (!set.strike(READ).empty()) fired.push_back(n);
      now += 0.125;
    }
    EXPECT_EQ(fired, c.fired);
    // matched counts every request the rule selects; fired counts only those its trigger struck.
    EXPECT_EQ(set.counters()[0].matched, 12);
    EXPECT_EQ(set.counters()[0].fired, static_cast<std::int64_t>(c.fired.size()));
  }
}

TEST(FaultRuleTriggers, OnlySelectedRequestsCountTowardsTheTrigger) {
  struct Case {
    std::string_view name;
    std::string_view selection;
    std::vector<int> selected;  // which of the requests below the rule takes, from 1
  };
  // Unit 5 then 6 alternately; function 3, 3, 4, 16, 3, 8 ...; addresses 0-9, 10-19 ...
  std::vector<RequestInfo> requests;
  // The function codes repeat every six requests. Function 8 takes no address range below.
  const int functions[] = {3, 3, 4, 16, 3, 8};
  for (int i = 0; i < 12; ++i) {
    const int fc = functions[i % 6];
    // Request i (from 0) covers addresses 10*i to 10*i+9, so request 2 covers 10-19 and request 5
    // covers 40-49. Function 8 gets nullopt instead of a range.
    requests.push_back({5 + i % 2, fc, fc == 8 ? std::nullopt : std::optional(std::pair{10 * i, 10})});
  }
  // [19,30] touches request 2 at its last address and request 4 at its first, so ranges overlap
  // inclusively at both ends. A request with no range is never taken by an address filter, even
  // 0-65535. For "all three", function 3 with unit 5 leaves requests 1, 5, 7 and 11, and request
  // 11 (100-109) lies outside 0-70.
  const std::vector<Case> cases = {
      {"functions", R"("functions":[3])", {1, 2, 5, 7, 8, 11}},
      {"functions of several", R"("functions":[4,16])", {3, 4, 9, 10}},
      {"unit", R"("unit":6)", {2, 4, 6, 8, 10, 12}},
      {"addresses overlapping at either end", R"("addresses":[19,30])", {2, 3, 4}},
      {"addresses inside a request", R"("addresses":[42,43])", {5}},
      {"request 8 has no address range", R"("addresses":[0,65535])", {1, 2, 3, 4, 5, 7, 8, 9, 10, 11}},
      {"all three", R"("functions":[3],"unit":5,"addresses":[0,70])", {1, 5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // "every 2" fires on every second selected request: the selection decides what counts.
    RuleSet set(rules_of(R"([{"fault":"echo",)" + std::string(c.selection) + R"(,"trigger":{"every":2}}])"));
    std::vector<int> fired;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!set.strike(requests[i]).empty()) fired.push_back(static_cast<int>(i) + 1);
    }
    std::vector<int> expected;
    // These are the second, fourth and later entries of the selection (indices 1, 3, ...), which
    // is where "every 2" must fire.
    for (std::size_t k = 1; k < c.selected.size(); k += 2) expected.push_back(c.selected[k]);
    EXPECT_EQ(fired, expected);
    // Requests the rule does not select are never counted as matched.
    EXPECT_EQ(set.counters()[0].matched, static_cast<std::int64_t>(c.selected.size()));
  }
}

TEST(FaultRuleTriggers, EveryRuleThatSelectsARequestCountsItAndStrikesInListOrder) {
  // Rule 1 fires on every second request, and rule 2 selects only function 16, so READ never
  // reaches it. Rule 3 fires on every request.
  RuleSet set(rules_of(R"([{"fault":"late","trigger":{"every":2}},{"fault":"badCrc","functions":[16]},)"
                       R"({"fault":"split","trigger":{"every":1}}])"));
  const auto first = set.strike(READ);
  // The first request strikes only rule 3, because rule 1's count is at 1 of 2.
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].fault, Fault::split);
  const auto second = set.strike(READ);
  ASSERT_EQ(second.size(), 2U);
  EXPECT_EQ(second[0].rule, 0U);
  // 1000 ms is a late rule's default delay.
  EXPECT_EQ(second[0].late_ms, 1000);
  EXPECT_EQ(second[1].rule, 2U);
  // A strike points into the set's own rule list for its parameters.
  EXPECT_EQ(second[1].parameters, &set.rules()[2]);
  const auto counts = set.counters();
  EXPECT_EQ(counts[0].matched, 2);
  EXPECT_EQ(counts[0].fired, 1);
  // Rule 2 counts nothing because READ is function 3, not 16.
  EXPECT_EQ(counts[1].matched, 0);
  EXPECT_EQ(counts[2].fired, 2);
}

// Rule 0 over `count` requests of READ.
std::vector<int> percent_pattern(RuleSet& set, int count) { return fired_on(set, 0, count); }

// A seeded percent depends only on its seed and how many requests it has seen. Two sets of the
// same rules agree. restart clears the counters and begins the draws again, and another seed gives
// another pattern.
TEST(FaultRuleTriggers, APercentWithASeedRepeatsAcrossSetsAndRestarts) {
  const auto rules = rules_of(R"([{"fault":"noReply","trigger":{"percent":30,"seed":7}}])");
  RuleSet a(rules);
  RuleSet b(rules);
  const auto pattern = percent_pattern(a, 200);
  EXPECT_EQ(percent_pattern(b, 200), pattern);
  a.restart();
  EXPECT_EQ(a.counters()[0].matched, 0);
  EXPECT_EQ(percent_pattern(a, 200), pattern);
  // Another seed gives another pattern.
  RuleSet other(rules_of(R"([{"fault":"noReply","trigger":{"percent":30,"seed":8}}])"));
  EXPECT_NE(percent_pattern(other, 200), pattern);
  // One draw per request whatever the percentage: a higher one fires on a superset.
  RuleSet more(rules_of(R"([{"fault":"noReply","trigger":{"percent":60,"seed":7}}])"));
  const auto wider = percent_pattern(more, 200);
  // std::includes needs both ranges sorted, and fired_on lists request numbers in ascending order.
  // Each request takes one draw compared against the percentage, so raising 30 to 60 keeps every
  // request that fired at 30.
  EXPECT_TRUE(std::includes(wider.begin(), wider.end(), pattern.begin(), pattern.end()));
}

TEST(FaultRuleTriggers, FiftyPercentLandsNearHalf) {
  // 10000 draws at one half have a standard deviation of 50. 4500 to 5500 is ten deviations on
  // each side, and with a fixed seed the count never changes between runs.
  RuleSet set(rules_of(R"([{"fault":"noReply","trigger":{"percent":50,"seed":123456}}])"));
  const auto fired = percent_pattern(set, 10000);
  EXPECT_GE(fired.size(), 4500U);
  EXPECT_LE(fired.size(), 5500U);
}

TEST(FaultRuleTriggers, AWindowCountsFromTheRestart) {
  double now = 50;
  // The clock reads 50 s when the set is made, and the window is 1000-2000 ms after that.
  RuleSet set(rules_of(R"([{"fault":"reset","trigger":{"fromMs":1000,"toMs":2000}}])"), [&now] { return now; });
  // At 51.5 s the set is 1500 ms old, inside the window.
  now = 51.5;
  EXPECT_EQ(set.strike(READ).size(), 1U);
  // restart moves the start to now (51.5 s), so the next strike is at 0 ms, before the window.
  set.restart();
  EXPECT_TRUE(set.strike(READ).empty());
  now = 53;
  EXPECT_EQ(set.strike(READ).size(), 1U);
  // 53.5 s is 2000 ms after the restart, the window's end, which is excluded.
  now = 53.5;
  EXPECT_TRUE(set.strike(READ).empty());
}

TEST(FaultRuleTriggers, LateDrawsStayWithinTheRangeAndRepeatAfterARestart) {
  RuleSet set(rules_of(R"([{"fault":"late","minMs":100,"maxMs":200,"seed":7}])"));
  std::vector<double> delays;
  // Each strike draws once from the seeded generator, and the delay is minMs + fraction * (maxMs -
  // minMs). For example, the first delay, 175.438530, is fraction 0.75438530 of the 100 ms range
  // above 100.
  for (int i = 0; i < 5; ++i) delays.push_back(set.strike(READ).at(0).late_ms);
  // std::mt19937_64 seeded with 7: its first draws, as fractions of the range.
  const std::vector<double> known = {175.438530, 194.930120, 111.741428, 189.191318, 114.127156};
  for (std::size_t i = 0; i < known.size(); ++i) EXPECT_NEAR(delays[i], known[i], 1e-5);
  set.restart();
  // This uses EXPECT_EQ rather than NEAR: after a restart the same draws must come out exactly.
  for (const double delay : delays) EXPECT_EQ(set.strike(READ).at(0).late_ms, delay);
}

TEST(FaultRuleTriggers, ManyThreadsStrikingAtOnceLoseNoCount) {
  // Eight threads, released together by the latch, strike 2000 times each.
  constexpr int THREADS = 8;
  constexpr int EACH = 2000;
  const auto rules = rules_of(R"([{"fault":"late","trigger":{"every":2}},)"
                              R"({"fault":"noReply","trigger":{"percent":50,"seed":99}}])");
  RuleSet set(rules);
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  // Each thread adds only to its own slot of `struck`, so the vector is never written by two
  // threads at once.
  std::vector<int> struck(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < EACH; ++i) struck[static_cast<std::size_t>(t)] += static_cast<int>(set.strike(READ).size());
    });
  }
  for (auto& thread : threads) thread.join();
  const auto counts = set.counters();
  // Not one of the 16000 requests may be lost from a count. "Every 2" must therefore fire on
  // exactly half of them however the threads interleave.
  EXPECT_EQ(counts[0].matched, THREADS * EACH);
  EXPECT_EQ(counts[0].fired, THREADS * EACH / 2);
  EXPECT_EQ(counts[1].matched, THREADS * EACH);
  // The draws are one sequence however the requests interleave: as many fire as in one thread.
  RuleSet alone(rules);
  // A fresh set of the same rules, struck 16000 times from one thread, gives the number of firings
  // that seed 99 makes in 16000 draws.
  EXPECT_EQ(counts[1].fired, static_cast<std::int64_t>(fired_on(alone, 1, THREADS * EACH).size()));
  int total = 0;
  for (const int n : struck) total += n;
  // Every firing shows up as exactly one strike returned to some thread.
  EXPECT_EQ(total, counts[0].fired + counts[1].fired);
}

// --- Shape ------------------------------------------------------------------------------------

ShapeContext context_for(Framing framing) {
  // exception_frame takes the unit, the function and, on TCP, the MBAP header from this request.
  // CHAR_S is what split and slowChars gaps are counted in.
  return {framing, framing == Framing::rtu ? ByteView(RTU_REQUEST) : ByteView(TCP_REQUEST), CHAR_S};
}

// One fault alone on one reply. It gives the expected pieces, each a wait in seconds before it and
// its bytes, and how the connection ends.
struct ShapeCase {
  std::string_view name;
  Framing framing;
  bool exception_reply;  // the device answered with exception 2 rather than the registers
  std::string rule;      // one rule's keys after "fault"
  std::vector<Piece> pieces;
  Ending ending = Ending::keep;
  std::string_view nothing = "";  // why the fault meant nothing here, as log_text says it
};

TEST(FaultShape, EachFaultOnEachFramingGivesItsPiecesAndEnding) {
  // Short names keep the table narrow. R and T are the framings, and N and M are the unchanged RTU
  // and TCP replies.
  const Framing R = Framing::rtu;
  const Framing T = Framing::mbap;
  const Bytes& N = RTU_REPLY;
  const Bytes& M = TCP_REPLY;
  // Without their own keys, the defaults work out like this. wrongUnit adds 1 to the unit (5 to
  // 6), and wrongFunction adds 1 to the function (3 to 4). wrongByteCount adds 1 to the count (4
  // to 5), and wrongTid adds 1 to the transaction id (0x1234 to 0x1235). Split cuts the nine bytes
  // into 4 and 5 with a five-character gap. Changed fields wrap: a count of 4 - 5 is 0xFF, and a
  // length of 7 - 255 is 0xFF08. RTU changes get a fresh CRC, so only badCrc leaves one that
  // fails.
  const std::vector<ShapeCase> cases = {
      {"noReply", R, false, R"("noReply")", {}},
      {"closeBefore", T, false, R"("closeBefore")", {}, Ending::close},
      {"reset", T, true, R"("reset")", {}, Ending::reset},
      {"exception on RTU", R, false, R"("exception")", {{WAIT, rtu("05 83 04")}}},
      {"exception on TCP", T, false, R"("exception","exceptionCode":6)", {{WAIT, hex("12 34 00 00 00 03 05 83 06")}}},
      {"badCrc", R, false, R"("badCrc")", {{WAIT, rtu("05 03 04 00 0A 00 0B", true)}}},
      {"badCrc on an exception", R, true, R"("badCrc")", {{WAIT, rtu("05 83 02", true)}}},
      {"badCrc on TCP", T, false, R"("badCrc")", {{WAIT, M}}, Ending::keep, "no CRC on Modbus TCP: sent as it was"},
      {"wrongUnit", R, false, R"("wrongUnit")", {{WAIT, rtu("06 03 04 00 0A 00 0B")}}},
      {"wrongUnit on TCP", T, false, R"("wrongUnit","unitId":9)", {{WAIT, hex("12 34 00 00 00 07 09 03 04 00 0A 00 0B")}}},
      {"wrongFunction", R, false, R"("wrongFunction")", {{WAIT, rtu("05 04 04 00 0A 00 0B")}}},
      {"wrongFunction on an exception", R, true, R"("wrongFunction")", {{WAIT, rtu("05 84 02")}}},
      {"wrongFunction on TCP", T, false, R"("wrongFunction","functionCode":16)",
       {{WAIT, hex("12 34 00 00 00 07 05 10 04 00 0A 00 0B")}}},
      {"wrongByteCount", R, false, R"("wrongByteCount")", {{WAIT, rtu("05 03 05 00 0A 00 0B")}}},
      {"wrongByteCount below 0", T, false, R"("wrongByteCount","delta":-5)",
       {{WAIT, hex("12 34 00 00 00 07 05 03 FF 00 0A 00 0B")}}},
      {"wrongByteCount on an exception", R, true, R"("wrongByteCount")", {{WAIT, RTU_EXCEPTION}}, Ending::keep,
       "no byte count in this reply: sent as it was"},
      {"truncate", R, false, R"("truncate")", {{WAIT, hex("05 03 04")}}},
      {"truncate beyond the reply", T, false, R"("truncate","afterBytes":200)", {{WAIT, M}}, Ending::keep,
       "the reply is only 13 bytes: nothing cut"},
      {"trailing", R, false, R"("trailing","bytes":"00 FF")", {{WAIT, cat(N, hex("00 FF"))}}},
      {"leading", T, false, R"("leading")", {{WAIT, cat(hex("00"), M)}}},
      {"echo", R, false, R"("echo")", {{WAIT, RTU_REQUEST}, {0, N}}},
      {"echo on TCP", T, true, R"("echo")", {{WAIT, TCP_REQUEST}, {0, TCP_EXCEPTION}}},
      {"split in half", R, false, R"("split")", {{WAIT, slice(N, 0, 4)}, {5 * CHAR_S, slice(N, 4, 9)}}},
      {"split at offsets", T, false, R"("split","atBytes":[2,7],"gapChars":1)",
       {{WAIT, slice(M, 0, 2)}, {CHAR_S, slice(M, 2, 7)}, {CHAR_S, slice(M, 7, 13)}}},
      {"split beyond the reply", R, true, R"("split","atBytes":10)", {{WAIT, RTU_EXCEPTION}}, Ending::keep,
       "the reply is only 5 bytes: sent in one piece"},
      {"slowChars", R, true, R"("slowChars","gapChars":2)",
       {{WAIT, hex("05")},
        {2 * CHAR_S, hex("83")},
        {2 * CHAR_S, hex("02")},
        {2 * CHAR_S, slice(RTU_EXCEPTION, 3, 4)},
        {2 * CHAR_S, slice(RTU_EXCEPTION, 4, 5)}}},
      {"twice", T, false, R"("twice","gapMs":50)", {{WAIT, M}, {0.05, M}}},
      {"twice at once", R, false, R"("twice")", {{WAIT, N}, {0, N}}},
      {"wrongTid", T, false, R"("wrongTid")", {{WAIT, hex("12 35 00 00 00 07 05 03 04 00 0A 00 0B")}}},
      {"wrongTid previous", T, true, R"("wrongTid","tid":"previous")", {{WAIT, hex("12 33 00 00 00 03 05 83 02")}}},
      {"wrongTid on RTU", R, false, R"("wrongTid")", {{WAIT, N}}, Ending::keep, "no transaction id on RTU: sent as it was"},
      {"wrongProtocol", T, false, R"("wrongProtocol","protocolId":7)",
       {{WAIT, hex("12 34 00 07 00 07 05 03 04 00 0A 00 0B")}}},
      {"wrongProtocol on RTU", R, false, R"("wrongProtocol")", {{WAIT, N}}, Ending::keep,
       "no protocol id on RTU: sent as it was"},
      {"wrongLength", T, false, R"("wrongLength","delta":3)", {{WAIT, hex("12 34 00 00 00 0A 05 03 04 00 0A 00 0B")}}},
      {"wrongLength below 0", T, false, R"("wrongLength","delta":-255)",
       {{WAIT, hex("12 34 00 00 FF 08 05 03 04 00 0A 00 0B")}}},
      {"wrongLength on RTU", R, false, R"("wrongLength")", {{WAIT, N}}, Ending::keep,
       "no length field on RTU: sent as it was"},
      {"closeAfter", T, false, R"("closeAfter")", {{WAIT, M}}, Ending::close},
      {"late", R, false, R"("late","delayMs":1500)", {{WAIT + 1.5, N}}},
  };
  // Faults that cannot apply to this framing or reply send the reply unchanged, and the log line
  // says why.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The default trigger is every 1, so the first request always strikes the single rule.
    RuleSet set(rules_of(R"([{"fault":)" + c.rule + "}]"));
    const auto strikes = first_strikes(set);
    ASSERT_EQ(strikes.size(), 1U);
    ShapeContext context = context_for(c.framing);
    const Bytes& reply = c.framing == Framing::rtu ? (c.exception_reply ? RTU_EXCEPTION : RTU_REPLY)
                                                  : (c.exception_reply ? TCP_EXCEPTION : TCP_REPLY);
    // Delivery::reply is the device's own answer, one piece after WAIT, and shape rebuilds it from
    // the strikes. A late delay adds to that wait, and an echo's request takes that wait, with the
    // reply following at 0.
    expect_delivery(shape(Delivery::reply(reply, WAIT), strikes, context), c.pieces, c.ending);
    // The reply is given only for the log line, so it can explain why a fault changed nothing. For
    // example, a 13-byte reply cannot be cut after 200 bytes.
    context.reply = reply;
    const std::string text = log_text(strikes[0], context);
    if (c.nothing.empty()) {
      // "every request" and "(request 1)" come from the default every-1 trigger on the first
      // strike.
      EXPECT_TRUE(text.ends_with("- rule 1, every request (request 1)")) << text;
    } else {
      EXPECT_TRUE(text.ends_with("(request 1) (" + std::string(c.nothing) + ")")) << text;
    }
  }
}

// Faults apply in stages, not in list order. Header changes come first, and the RTU CRC is
// recomputed and then inverted. Next, glued bytes are added and the result is cut. Then it is
// split into pieces, then the delay is added, and last come the echo and the second copy. A fault
// that replaces the device's answer is decided by the first in the list.
TEST(FaultShape, StrikesComposeByStageWhateverTheirOrderInTheList) {
  struct Case {
    std::string_view name;
    Framing framing;
    std::vector<std::string> rules;  // each rule's keys after "fault"
    std::vector<Piece> pieces;
    Ending ending = Ending::keep;
  };
  // The plain reply with its CRC inverted: the whole frame spoilt before any split.
  const Bytes spoilt = rtu("05 03 04 00 0A 00 0B", true);
  const Bytes& M = TCP_REPLY;
  // In every case below, each rule selects READ on the first request, so there are as many strikes
  // as rules. Glue wraps outward: leading 01 then 02 gives 02 01 before the frame. Where split and
  // slowChars meet, split's 10-character gap holds at offset 2 and the one-character gap holds
  // elsewhere. After an exception, closeAfter still ends the connection. Reset sends nothing
  // whatever its place in the list.
  const std::vector<Case> cases = {
      // The CRC is spoilt on the whole frame, then the frame is split, then the first piece is late.
      {"late, split, badCrc", Framing::rtu, {R"("late","delayMs":1500)", R"("split","atBytes":4)", R"("badCrc")"},
       {{WAIT + 1.5, slice(spoilt, 0, 4)}, {5 * CHAR_S, slice(spoilt, 4, 9)}}},
      {"badCrc, split, late", Framing::rtu, {R"("badCrc")", R"("split","atBytes":4)", R"("late","delayMs":1500)"},
       {{WAIT + 1.5, slice(spoilt, 0, 4)}, {5 * CHAR_S, slice(spoilt, 4, 9)}}},
      // A CRC made anew for a changed unit is then inverted, before or after in the list.
      {"badCrc, wrongUnit", Framing::rtu, {R"("badCrc")", R"("wrongUnit","unitId":9)"},
       {{WAIT, rtu("09 03 04 00 0A 00 0B", true)}}},
      {"two units, the last wins", Framing::rtu, {R"("wrongUnit","unitId":9)", R"("wrongUnit","unitId":10)"},
       {{WAIT, rtu("0A 03 04 00 0A 00 0B")}}},
      // Glued bytes are cut with the reply: the cut comes after the glue.
      {"truncate, leading", Framing::rtu, {R"("truncate","afterBytes":4)", R"("leading","bytes":"AA BB")"},
       {{WAIT, hex("AA BB 05 03")}}},
      {"leading twice, each around the last", Framing::mbap,
       {R"("leading","bytes":"01")", R"("leading","bytes":"02")", R"("trailing","bytes":"03")"},
       {{WAIT, cat(cat(hex("02 01"), M), hex("03"))}}},
      // The echo takes the wait, the late delay included; the reply, split and sent twice, follows.
      {"twice, split, echo, late", Framing::mbap,
       {R"("twice","gapMs":10)", R"("split","atBytes":4)", R"("echo")", R"("late","delayMs":100)"},
       {{WAIT + 0.1, TCP_REQUEST},
        {0, slice(M, 0, 4)},
        {5 * CHAR_S, slice(M, 4, 13)},
        {0.01, slice(M, 0, 4)},
        {5 * CHAR_S, slice(M, 4, 13)}}},
      {"split then slowChars keeps the split's gap", Framing::rtu,
       {R"("slowChars","gapChars":1)", R"("truncate","afterBytes":4)", R"("split","atBytes":2,"gapChars":10)"},
       {{WAIT, hex("05")}, {CHAR_S, hex("03")}, {10 * CHAR_S, hex("04")}, {CHAR_S, hex("00")}}},
      // Before the device: the first decides; the exception reply is shaped like any other.
      {"exception, wrongUnit, badCrc", Framing::rtu, {R"("exception","exceptionCode":2)", R"("wrongUnit")", R"("badCrc")"},
       {{WAIT, rtu("06 83 02", true)}}},
      {"noReply before exception", Framing::rtu, {R"("noReply")", R"("exception")"}, {}},
      {"exception before noReply", Framing::mbap, {R"("exception")", R"("noReply")", R"("closeAfter")"},
       {{WAIT, hex("12 34 00 00 00 03 05 83 04")}}, Ending::close},
      {"reset before closeAfter", Framing::mbap, {R"("closeAfter")", R"("reset")", R"("late")"}, {}, Ending::reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string json = "[";
    // Joins the rules with commas. json.size() > 1 becomes true once a rule follows the opening
    // bracket.
    for (const auto& rule : c.rules) json += (json.size() > 1 ? "," : "") + std::string(R"({"fault":)") + rule + "}";
    RuleSet set(rules_of(json + "]"));
    const auto strikes = first_strikes(set);
    ASSERT_EQ(strikes.size(), c.rules.size());
    const Bytes& reply = c.framing == Framing::rtu ? RTU_REPLY : TCP_REPLY;
    // The truncate case cuts the RTU reply to 05 03 04 00 before it is split at 2 and then sent
    // one byte at a time.
    expect_delivery(shape(Delivery::reply(reply, WAIT), strikes, context_for(c.framing)), c.pieces, c.ending);
  }
}

TEST(FaultShape, NoStrikesLeaveTheReplyAsItIs) {
  const Delivery normal = Delivery::reply(TCP_REPLY, WAIT);
  // With no strikes, the device's delivery passes through untouched: one piece after WAIT,
  // connection kept.
  expect_delivery(shape(normal, {}, context_for(Framing::mbap)), {{WAIT, TCP_REPLY}}, Ending::keep);
  // A request nobody answers stays unanswered by byte faults; an adapter still hears itself.
  RuleSet set(rules_of(R"([{"fault":"badCrc"},{"fault":"truncate"},{"fault":"echo"}])"));
  // Delivery{} is a request the device left unanswered. badCrc and truncate have no bytes to
  // change, but echo still sends the request back at once with wait 0.
  expect_delivery(shape(Delivery{}, first_strikes(set), context_for(Framing::rtu)), {{0, RTU_REQUEST}}, Ending::keep);
}

TEST(FaultShape, ExceptionFramesKeepTheRequestsFraming) {
  // Exception code 11 (0x0B) from the RTU request is unit 05, then 0x83 (function 3 with its top
  // bit set), then a fresh CRC.
  EXPECT_EQ(hexdump(exception_frame(context_for(Framing::rtu), 11)), hexdump(rtu("05 83 0B")));
  // On TCP the frame keeps the request's transaction id 0x1234 and protocol 0, with length 3.
  EXPECT_EQ(hexdump(exception_frame(context_for(Framing::mbap), 1)), "12 34 00 00 00 03 05 83 01");
}

// --- Log lines ----------------------------------------------------------------------------------

TEST(FaultLogText, SaysWhatStruckWhichRuleAndWhy) {
  struct Case {
    std::string_view name;
    std::string rules;
    int requests;  // the log line is that of the last request's first strike
    Framing framing;
    std::string_view text;
  };
  // Ordinals follow English: 2nd and 3rd, but 11th to 13th take "th", while 21st, 22nd, 101st and
  // 112th follow the last digit. The bracketed request number appears only where the trigger's own
  // words do not already name the request. So a sequence on a later pass reads "request 1 of the
  // sequence (request 4)". Defaults show in the fault words: delta +1, cut after 3, a 5-character
  // split gap.
  const std::vector<Case> cases = {
      {"sequence", R"([{"fault":"late","functions":[16]},{"fault":"badCrc","trigger":{"sequence":["ok","ok","fault"]}}])",
       3, Framing::rtu, "fault: bad CRC - rule 2, request 3 of the sequence"},
      {"sequence again", R"([{"fault":"badCrc","trigger":{"sequence":["fault","ok","ok"]}}])", 4, Framing::rtu,
       "fault: bad CRC - rule 1, request 1 of the sequence (request 4)"},
      {"every 2nd", R"([{"fault":"late","trigger":{"every":2},"delayMs":1500}])", 4, Framing::rtu,
       "fault: late reply (1500 ms) - rule 1, every 2nd request (request 4)"},
      {"percent", R"([{"fault":"noReply","trigger":{"percent":100,"seed":42}}])", 7, Framing::rtu,
       "fault: no reply - rule 1, 100% (seed 42), request 7"},
      {"a fraction of a percent", R"([{"fault":"reset","trigger":{"percent":99.5,"seed":1}}])", 1, Framing::mbap,
       "fault: connection reset - rule 1, 99.5% (seed 1), request 1"},
      {"only", R"([{"fault":"truncate","trigger":{"only":5}}])", 5, Framing::rtu,
       "fault: reply cut after 3 bytes - rule 1, request 5 only"},
      {"no CRC on TCP", R"([{"fault":"echo","unit":9},{"fault":"badCrc"}])", 1, Framing::mbap,
       "fault: bad CRC - rule 2, every request (request 1) (no CRC on Modbus TCP: sent as it was)"},
      {"3rd", R"([{"fault":"wrongUnit","trigger":{"every":3}}])", 3, Framing::rtu,
       "fault: wrong unit (6) - rule 1, every 3rd request (request 3)"},
      {"11th", R"([{"fault":"wrongFunction","trigger":{"every":11}}])", 11, Framing::rtu,
       "fault: wrong function code (4) - rule 1, every 11th request (request 11)"},
      {"12th", R"([{"fault":"exception","trigger":{"every":12}}])", 12, Framing::rtu,
       "fault: exception 4 - rule 1, every 12th request (request 12)"},
      {"13th", R"([{"fault":"wrongByteCount","trigger":{"every":13},"delta":-2}])", 13, Framing::rtu,
       "fault: wrong byte count (-2) - rule 1, every 13th request (request 13)"},
      {"21st", R"([{"fault":"trailing","trigger":{"every":21},"bytes":"00 FF"}])", 21, Framing::rtu,
       "fault: trailing bytes (00 FF) - rule 1, every 21st request (request 21)"},
      {"22nd", R"([{"fault":"split","trigger":{"every":22},"atBytes":[2,5]}])", 22, Framing::rtu,
       "fault: reply split at bytes 2, 5 (gap 5 characters) - rule 1, every 22nd request (request 22)"},
      {"101st", R"([{"fault":"slowChars","trigger":{"every":101}}])", 101, Framing::rtu,
       "fault: slow characters (gap 1 character) - rule 1, every 101st request (request 101)"},
      {"112th", R"([{"fault":"twice","trigger":{"every":112},"gapMs":20}])", 112, Framing::rtu,
       "fault: reply sent twice (20 ms apart) - rule 1, every 112th request (request 112)"},
      {"wrong length", R"([{"fault":"wrongLength","delta":2}])", 1, Framing::mbap,
       "fault: wrong length field (+2) - rule 1, every request (request 1)"},
      {"byte count judged from the request", R"([{"fault":"wrongByteCount","functions":[3]}])", 1, Framing::mbap,
       "fault: wrong byte count (+1) - rule 1, every request (request 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RuleSet set(rules_of(c.rules));
    std::vector<Strike> strikes;
    // Each call is one request, and only the last request's strikes are kept.
    for (int n = 0; n < c.requests; ++n) strikes = set.strike(READ);
    ASSERT_FALSE(strikes.empty());
    // No reply given: what the log says is judged from the request alone.
    EXPECT_EQ(log_text(strikes.back(), context_for(c.framing)), c.text);
  }
}

TEST(FaultLogText, AWindowSaysWhenItStruck) {
  double now = 10;
  // A window from 1000 ms with no end stays open for every later request.
  RuleSet set(rules_of(R"([{"fault":"wrongTid","trigger":{"fromMs":1000}}])"), [&now] { return now; });
  now = 11.2;
  const auto strikes = set.strike(READ);
  ASSERT_EQ(strikes.size(), 1U);
  // A window trigger reports the time since the start rather than a request number: 11.2 - 10 s is
  // 1200 ms.
  EXPECT_EQ(log_text(strikes[0], context_for(Framing::mbap)), "fault: wrong transaction id (next) - rule 1, 1200 ms after start");
  // fault_words is the fault's own phrase: the part of the log line between "fault: " and " -
  // rule".
  EXPECT_EQ(fault_words(strikes[0]), "wrong transaction id (next)");
}

}  // namespace
}  // namespace tolvane::faults
