#pragma once

// How the runner turns a plan's target into requests and replies into values: the read that
// covers it, the decoded and scaled values of what came back (decode.hpp for tables and
// addresses, point_value for points, so a plan sees what the page shows), and the registers or
// bits a write puts there (encode_point, for points and for table and address alike).
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "maps/point.hpp"
#include "plan/plan.hpp"
#include "protocol/request.hpp"
#include "util/json.hpp"

namespace tolvane::plan {

// Values read from a target, one per value of its format (a text format over several
// registers is one text).
struct Observed {
  Json json;                                  // a number or text for one value, else a list
  std::vector<std::optional<double>> numbers; // each value as a number; none for a text
  std::vector<std::string> texts;             // each value as a user reads it
  std::string name;                           // a point's enumeration name of the first value
  std::uint64_t raw = 0;                      // the first value's raw bits, for bit expectations
  bool exact = true;                          // whole unscaled numbers: compared exactly
  std::string unit;                           // the point's unit, "" for none

  std::size_t size() const { return texts.size(); }
  // "231.4 V", "[1, 0, 1]", "'TC-DEMO-01'".
  std::string shown() const;
};

// The format the target's registers read in: its own, else "u16" ("bool" for bit tables).
std::string format_of(const Target& target);
// Registers or bits a read of the target covers: its count, else what its format spans.
std::int64_t count_of(const Target& target);
// "holding 1 on slave 2", or the point's name ("setpoint on slave 2").
std::string describe_target(const Target& target);

// The read request for the target. BadInput from the request builder.
Request read_for(const Target& target);
// The values of a good reply to read_for(target).
Observed observe(const Target& target, std::span<const int> values);

// The registers (or 0/1 bits) that hold `values` (a number, a text, a boolean or a list of
// them) at the target, in its format, order and scale. BadInput when one does not fit.
std::vector<int> encode_values(const Target& target, const Json& values);
// The write request that puts `words` at the target: single-register or single-coil
// functions for one, multiple ones for more.
Request write_for(const Target& target, const std::vector<int>& words);

// Up to 10 significant digits: 65, 0.1, 231.4, 1284517.
std::string number_text(double value);
// A value as a plan writes it: numbers as number_text, texts quoted, lists in brackets.
std::string json_text(const Json& value);
// "200 ms", "1.2 s", "30 s", "1.5 min", "2 h".
std::string duration_text(double ms);

}  // namespace tolvane::plan
