#pragma once

// Fault rules: the faults a simulated server or device injects at the protocol level, on
// exactly the requests a trigger selects, so that a run repeats. A rule is a fault (no reply, a
// late reply, a spoilt CRC, a reply cut short, a connection reset...), a selection (function
// codes, an address range, a unit) and a trigger (a seeded percentage, every Nth, only the
// Nth, a sequence, a time window).
//
// JSON (the `rules` list of a server's or a device's `faults`), one object per rule:
//   {"fault": one of FAULT_NAMES,
//    "functions": [3, 4] (optional: the request's function code is one of them),
//    "addresses": [100, 199] (optional: the request's address range overlaps it; a request
//                 without an address range, such as 08 or 43, never matches),
//    "unit": 5 (optional: the unit the request is for, 0 to 255),
//    "trigger": {"percent": 25, "seed": 42}   a draw per selected request from a generator
//                                             seeded with `seed` (made up and shown when
//                                             absent, so the run can be repeated)
//             | {"every": 3}                  selected requests 3, 6, 9...
//             | {"only": 5}                   selected request 5, never again
//             | {"sequence": ["ok", "ok", "fault", "ok"]}   selected request n takes entry
//                                             n modulo the length: the sequence repeats
//             | {"fromMs": 1000, "toMs": 5000}   selected requests between these times,
//                                             counted from the rule's start,
//    ...the fault's parameters, each optional:
//      late            "delayMs" (fixed, 0..600000, default 1000) or "minMs" and "maxMs" (a
//                      draw between them from the rule's generator, seeded by "seed" at the
//                      rule's top level, default 1)
//      exception       "exceptionCode" 1..255, default 4
//      wrongUnit       "unitId" 0..255, default the request's unit + 1 (247 goes to 1)
//      wrongFunction   "functionCode" 1..127, default the request's + 1 (an exception reply
//                      keeps its 0x80 bit)
//      wrongByteCount  "delta" -255..255 (not 0), default 1: added to the byte count, modulo 256
//      truncate        "afterBytes" 1..259, default 3: the reply cut after that many bytes
//      trailing        "bytes" as hex text ("00 FF"), 1..256 bytes, default "00": after the reply
//      leading         "bytes" as hex text, default "00": before the reply
//      echo            the request's own bytes before the reply, as an adapter that hears itself
//      split           "atBytes" (a byte offset, or a list of increasing offsets, default half
//                      the reply) and "gapChars" (0.5..1000, default 5): the reply in parts
//                      with that many character times between them
//      slowChars       "gapChars" (0.1..100, default 1): that gap after every character
//      twice           "gapMs" 0..60000, default 0: the reply, then the same reply again
//      wrongTid        "tid": "next" (default, one more) or "previous" (one less)
//      wrongProtocol   "protocolId" 1..65535, default 1
//      wrongLength     "delta" -255..255 (not 0), default 1: added to the MBAP length field
//      noReply, badCrc, closeBefore, closeAfter, reset: no parameters.
//   An unknown key, a wrong type or a value out of range is a BadInput naming the rule by its
//   number from 1 ("Rule 2: gapChars must be between 0.5 and 1000."), with a did-you-mean for a
//   misspelt key or fault name.
//
// How they act (see shape()): noReply, exception, closeBefore and reset strike before the device
// sees the request (a write is not made), as the old dropPercent and exceptionPercent do; the
// others shape the device's reply as framed. Every rule whose selection takes a request counts
// it and moves its trigger on; every rule that fires strikes, in the list's order (a late, split
// reply with a bad CRC is three rules). A fault that means nothing on the framing at hand (a CRC
// on Modbus TCP, a transaction id on RTU, a byte count in a reply without one) leaves the reply
// as it is and says so in its log text. Closing and resetting mean nothing on a serial line:
// the responder there ignores the ending.
//
// Triggers are counted per rule from the rule's start: when the rules are set, and again at
// each restart() (the simulator restarts them when its server starts), so that the same
// requests after a start meet the same faults, seeded draws included.
//
// Details a user may need:
//   - A rule without "trigger" strikes every request it selects ({"every": 1}).
//   - Draws repeat on every machine: a std::mt19937_64 per rule, its top 53 bits made into a
//     fraction in [0, 1). A percent trigger draws once for every selected request, whatever the
//     percentage (0 and 100 included), and fires when draw * 100 < percent. A late rule with
//     minMs/maxMs draws only when it fires: minMs + draw * (maxMs - minMs). A seed given is a
//     whole number from 0 to 2^53; one made up is from 1 to 2^53, so JSON carries it exactly.
//   - A window runs from fromMs up to, not including, toMs; either may be left out (from the
//     start; for ever after).
//   - "atBytes" offsets run from 1 to 1000; one beyond the reply means nothing.
//   - A late delay is added to the wait before the first piece. A split or slowChars gap is
//     gapChars character times (ShapeContext::char_s each). slowChars sends a piece per byte:
//     the first keeps its wait, each next one waits the gap. twice sends what the reply is by
//     then again, its first piece gapMs after the last.
//   - echo is a piece of its own before the reply, taking the reply's wait; the reply follows
//     at once. leading and trailing bytes go out in the same piece as the reply.
//   - On RTU, wrongUnit, wrongFunction and wrongByteCount keep a good CRC (the master sees a
//     well-formed frame that is wrong); badCrc sends the right CRC with every bit inverted.
//     wrongUnit on Modbus TCP changes the header's unit byte. wrongTid "next" is the request's
//     transaction id + 1, "previous" - 1, modulo 65536; wrongLength changes the length field
//     alone (modulo 65536), not the bytes. 24's byte count has 16 bits, modulo 65536.
//   - truncate at or beyond the reply's size sends it whole.
//   - Strikes on one reply compose by stage: first the bytes (wrongUnit, wrongFunction,
//     wrongByteCount, wrongTid, wrongProtocol, wrongLength in the list's order, then badCrc over
//     the result), then what is glued on (leading and trailing in the list's order, each around
//     what is there so far; echo), then the cutting (truncate), then the timing of pieces
//     (split, then slowChars, then twice, then late), and last the ending (closeAfter). So a
//     CRC is spoilt on the whole frame before it is split. A pre_device() exception reply is
//     shaped by the other strikes as the device's reply would be.
//
// Thread-safety: a RuleSet's rules are fixed at construction; its counters and triggers are
// guarded by its own mutex, a leaf lock held only inside strike(), restart() and counters().
// Requests from many connections may strike at once.

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/delivery.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace tolvane::faults {

enum class Fault {
  noReply, late, exception, badCrc, wrongUnit, wrongFunction, wrongByteCount, truncate, trailing,
  leading, echo, split, slowChars, twice, wrongTid, wrongProtocol, wrongLength, closeBefore,
  closeAfter, reset,
};

// The JSON names, in the order of Fault.
extern const std::vector<std::string> FAULT_NAMES;
// At most this many rules in one list; BadInput beyond it.
inline constexpr std::size_t MAX_RULES = 100;

struct Trigger {
  enum class Kind { percent, every, only, sequence, window };
  Kind kind = Kind::every;
  double percent = 0;          // percent: 0..100
  std::uint64_t seed = 0;      // percent
  std::int64_t n = 1;          // every, only: 1..1 000 000 000
  std::vector<bool> sequence;  // sequence: true where the fault strikes; 1..10 000 entries
  double from_ms = 0;          // window: 0 <= from_ms <= to_ms
  double to_ms = 0;
};

struct Rule {
  Fault fault = Fault::noReply;
  std::optional<std::vector<int>> functions;
  std::optional<std::pair<int, int>> addresses;
  std::optional<int> unit;
  Trigger trigger;
  // Parameters; only those of `fault` are read or written back.
  double delay_ms = 1000;
  std::optional<std::pair<double, double>> delay_range_ms;  // minMs, maxMs
  std::uint64_t seed = 1;                                    // the late draw's generator
  int exception_code = 4;
  std::optional<int> unit_id;
  std::optional<int> function_code;
  int delta = 1;
  int after_bytes = 3;
  Bytes bytes{0x00};
  std::vector<int> at_bytes;  // empty: half the reply
  double gap_chars = 5;       // split; slowChars defaults to 1 when read from JSON
  double gap_ms = 0;
  bool tid_next = true;
  int protocol_id = 1;
};

// Reads a `rules` list (see above). A percent trigger without a seed gets one drawn now, so
// that rules_json() shows it. BadInput for anything else than a list of such objects.
std::vector<Rule> parse_rules(const Json& raw);
// The rules as JSON, read back by parse_rules() as the same rules (seeds included).
Json rules_json(const std::vector<Rule>& rules);

// A request as a rule selects it.
struct RequestInfo {
  int unit = 0;
  int function = 0;
  std::optional<std::pair<int, int>> range;  // first address and count, for functions with one
};

// One rule striking one request.
struct Strike {
  std::size_t rule = 0;  // its index in the list, from 0
  Fault fault = Fault::noReply;
  const Rule* parameters = nullptr;  // lives as long as the RuleSet
  double late_ms = 0;                // late: the delay drawn for this request
  // "rule 2, request 3 of the sequence", "rule 1, every 4th request (request 8)",
  // "rule 3, 25% (seed 42), request 7", "rule 1, request 5 only", "rule 4, 1200 ms after start"
  std::string why;
};

// What the rule counted: requests it selected and how many it struck.
struct RuleCount {
  std::int64_t matched = 0;
  std::int64_t fired = 0;
};

class RuleSet {
 public:
  explicit RuleSet(std::vector<Rule> rules, MonotonicClock clock = monotonic_seconds);
  const std::vector<Rule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }

  // Counts the request for every rule that selects it and returns those that fire, in order.
  std::vector<Strike> strike(const RequestInfo& request);
  // Every rule from its start again: counts at zero, generators reseeded, the window's clock
  // from now.
  void restart();
  std::vector<RuleCount> counters();

 private:
  struct State {
    std::int64_t matched = 0;
    std::int64_t fired = 0;
    std::mt19937_64 trigger_draws;
    std::mt19937_64 late_draws;
  };
  const std::vector<Rule> rules_;
  const MonotonicClock clock_;
  std::mutex mutex_;
  std::vector<State> states_;  // guarded by mutex_, one per rule
  double started_ = 0;         // guarded by mutex_: monotonic seconds of the start
};

// Whether one of `strikes` keeps the request from the device: noReply, exception, closeBefore
// or reset (the first of them in the list decides what happens).
const Strike* pre_device(const std::vector<Strike>& strikes);

// What the bus needs to know of the line to shape a reply.
struct ShapeContext {
  Framing framing = Framing::rtu;
  ByteView request;     // the request frame as heard (echo; the tid for wrongTid)
  double char_s = 0;    // one character's time on the line, seconds (11 bits at the baud rate)
  // The reply frame before any fault (the device's, or the exception reply of a pre_device()
  // exception), for log_text() alone to tell whether a fault meant anything (a byte count, a
  // cut). Empty when unknown: log_text() then judges from the request's function code.
  ByteView reply = {};
};

// The delivery for a reply frame (`normal`, the device's reply as framed after the device's
// delay) with the strikes that are not pre_device() applied in order. A pre_device() strike
// gives: noReply nothing, closeBefore an empty delivery ending in close, reset one ending in
// reset, exception the exception reply (framed as the request was) after the normal delay.
Delivery shape(const Delivery& normal, const std::vector<Strike>& strikes, const ShapeContext& context);
// The exception reply frame for a request frame: framing kept (RTU with its CRC, MBAP with
// the request's transaction id and unit).
Bytes exception_frame(const ShapeContext& context, int code);

// The log line for one strike: "fault: bad CRC - rule 2, request 3 of the sequence", with
// " (no CRC on Modbus TCP: sent as it was)" when the fault meant nothing here.
std::string log_text(const Strike& strike, const ShapeContext& context);

// The fault's name in words: "bad CRC", "late reply (1500 ms)", "exception 4"...
std::string fault_words(const Strike& strike);

}  // namespace tolvane::faults
