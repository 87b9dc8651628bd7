#pragma once

// A test plan as the runner takes it: the line to open, the register maps it names points
// from, and a list of named steps, each a transaction or a wait with expectations on what
// came back. Plans are written in YAML (docs/plans.md); plan_reader.hpp turns the text into
// these types, with every `${var}` already replaced and every key, value and duration checked,
// so that the runner meets no fault of the plan once it has begun to send.
//
// Plain data: any thread, no locks. Times are in milliseconds throughout.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "maps/point.hpp"
#include "util/json.hpp"

namespace tolvane::plan {

// Where a step or value was written in the plan's text: 1-based line and column, 0 when the
// plan did not come from text.
struct Where {
  int line = 0;
  int column = 0;
};

// What a read or a write addresses: a table and address, or a point of a map.
struct Target {
  std::int64_t slave = 1;              // 0 (writes only: broadcast) to 247
  std::optional<maps::Table> table;    // set unless `point` is
  std::int64_t address = 0;            // 0-based protocol address
  std::int64_t count = 0;              // registers or bits; 0: what the format spans
  std::string point;                   // a point's name; then table/address/format come from it
  std::string map;                     // the map the point is in; "" the map bound to `slave`
  // How registers read as a value, as decode.hpp spells them. Empty: the point's, else "u16"
  // (bits always read as 0 or 1).
  std::string format;
  std::string order;                   // "" means ABCD (or the point's)
  std::optional<double> scale;         // none: the point's, else 1
  // For a `point:` target, the point as its map holds it. The reader also fills table,
  // address, count, format, order and scale from it (where the step does not set them), so
  // the runner reads every target the same way and uses the point only for its names, unit
  // and limits.
  std::optional<maps::Point> resolved;
};

// One named bit of a register: `bit` counted from the least significant, or a name of the
// point's bit list, expected set (true) or clear (false).
struct BitExpectation {
  std::string bit;  // "3" or "running"
  bool set = true;
};

// What a reply must look like for a step to pass. Every expectation given must hold; a read
// with none passes on any good reply (and fails on any failed one).
struct Expectation {
  // Values compared after decoding and scaling: one number for one value, a list for several,
  // or a text (an ascii value, or a name of the point's enumeration).
  std::optional<Json> equals;
  std::optional<std::pair<double, double>> between;  // low and high, both included
  std::optional<std::pair<double, double>> within;   // value and tolerance (>= 0)
  std::vector<BitExpectation> bits;
  std::optional<int> exception;                      // the exception code expected (1..255)
  bool no_reply = false;                             // expects no reply at all
  std::optional<double> max_ms;                      // longest reply time
  Where where;

  bool expects_failure() const { return exception.has_value() || no_reply; }
};

// Expectations on a whole polling stretch. Counts are "at most".
struct PollExpectation {
  std::optional<std::int64_t> failed;
  std::optional<std::int64_t> timeouts;
  std::optional<std::int64_t> crc_errors;
  std::optional<std::int64_t> exceptions;
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::optional<double> max_ms;
  std::optional<std::pair<double, double>> values_between;  // every decoded value
  Where where;
};

// What the master under test must have sent to the simulator within `within_ms` of the step's
// start (requests seen before the step do not count).
struct RequestsExpectation {
  std::optional<int> function;        // none: any function
  std::optional<std::int64_t> unit;   // none: any unit
  std::int64_t first = 0;             // the request's range must overlap first..last
  std::int64_t last = 65535;
  std::int64_t at_least = 1;
  double within_ms = 10000;
};
struct WrittenExpectation {
  Target target;           // a point or a table and address of the simulator's tables
  Json value;              // the decoded, scaled value a master's write must leave there
  double within_ms = 10000;
};

struct Step;
using Steps = std::vector<Step>;

struct ReadStep {
  Target target;
  Expectation expect;
};
struct WriteStep {
  Target target;
  Json values;                      // a number, a text or a list, in the target's format
  bool read_back = false;           // read the target afterwards and compare with `values`
  Expectation expect;               // on the write's own reply (exception, noReply, maxMs)
};
struct WaitStep {
  double ms = 0;
};
struct UntilStep {
  ReadStep read;
  double within_ms = 10000;  // fails when the expectation has not held by then
  double every_ms = 500;     // from the start of one read to the next
};
struct PollStep {
  std::vector<Target> targets;  // each read once per round
  double duration_ms = 0;
  double every_ms = 1000;       // from the start of one round to the next
  PollExpectation expect;
};
// Simulator steps act on the simulator of the run (the engine's own when run from the page).
struct SimulatorStep {
  enum class Action { start, stop, set, faults, fill, expect_requests, expect_written };
  Action action = Action::start;
  Json settings;                // start: the simulator's settings keys; faults: its fault keys
  std::string map;              // fill: the map to fill the tables from
  Target target;                // set: where (table/address or a point)
  Json values;                  // set: as WriteStep's values
  RequestsExpectation requests;
  WrittenExpectation written;
};
struct RepeatStep {
  std::int64_t times = 1;  // 1 to MAX_REPEAT
  std::shared_ptr<const Steps> steps;
};

struct Step {
  enum class Kind { read, write, wait, until, poll, simulator, repeat };
  Kind kind = Kind::read;
  std::string name;  // as written; the reader gives each unnamed step a name of its own
  Where where;
  ReadStep read;
  WriteStep write;
  WaitStep wait;
  UntilStep until;
  PollStep poll;
  SimulatorStep simulator;
  RepeatStep repeat;
};

// A map a plan brings: read from a CSV file (relative to the plan's folder) or taken from
// the engine's kept maps by name, and bound to the slaves listed.
struct PlanMap {
  std::shared_ptr<const maps::DeviceMap> map;
  std::vector<std::int64_t> slaves;
};

struct Plan {
  std::string name;
  std::string file;       // the plan's file name as given, "" when from text
  std::optional<Json> line;  // the line settings' keys (as /connect takes them); none: use the open line
  std::vector<PlanMap> maps;
  Steps steps;
  std::int64_t step_count = 0;  // steps as the runner counts them: each repetition of each step
};

inline constexpr std::int64_t MAX_REPEAT = 100000;
inline constexpr std::int64_t MAX_STEPS = 1000000;  // step_count of one plan
inline constexpr std::size_t MAX_PLAN_BYTES = 4 * 1024 * 1024;

// Short words for the kinds, as reports print them: "read", "write", "wait", "until", "poll",
// "simulator", "repeat".
std::string_view kind_name(Step::Kind kind);

// Whether any of the steps (repeated ones included) reads or writes on the line. A plan of
// simulator steps and waits alone tests a master and needs no line of its own.
bool uses_line(const Steps& steps);

}  // namespace tolvane::plan
