#pragma once

// Reading a plan's YAML text (JSON is YAML too) into a Plan, refusing it whole before anything
// is sent: every fault found is reported at once, each at its line and column, in a sentence
// that says how to mend it ("plan.yaml:14:7: 'expext' is not a key of a read step - did you
// mean 'expect'?"). `${name}` in any scalar is replaced first, from the plan's `vars` and then
// the caller's overrides; a name defined nowhere is a fault.
//
// Pure functions of their arguments, apart from reading map files named by the plan and the
// kept maps of the engine; any thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "maps/point.hpp"
#include "plan/plan.hpp"
#include "util/closest.hpp"

namespace tolvane::plan {

struct PlanFault {
  Where where;
  std::string message;  // one sentence, without the place

  // "<file>:<line>:<column>: <message>", or "<line>:<column>: ..." without a file name,
  // or the message alone without a place.
  std::string text(std::string_view file) const;
};

// Thrown with every fault of a plan. what() is the first fault's text.
class PlanFaults : public std::runtime_error {
 public:
  // `faults` in the order of their places, at most the first hundred of `total` (0: all).
  PlanFaults(std::string file, std::vector<PlanFault> faults, std::size_t total = 0);
  const std::string& file() const { return file_; }
  const std::vector<PlanFault>& faults() const { return faults_; }
  // Faults found, listed or not.
  std::size_t total() const { return total_; }
  // {"error": "The plan has N faults; nothing was run.", "faults": [{"line", "column",
  // "message", "text"}]} - the route's and the page's shape.
  Json as_json() const;

 private:
  std::string file_;
  std::vector<PlanFault> faults_;
  std::size_t total_ = 0;
};

struct ReadOptions {
  std::string file;                          // shown in faults; "" for text from the page
  std::filesystem::path folder;              // where map files named by the plan are read
  std::map<std::string, std::string> vars;   // --var overrides, over the plan's own vars
  // Looks up a kept map by name (the engine's map store); null when none is given or found.
  std::function<std::shared_ptr<const maps::DeviceMap>(const std::string&)> kept_map;
  // The map bound to a slave outside the plan (the engine's devices, or the demo line's
  // instruments); used for `point:` targets whose slave the plan binds no map to.
  std::function<std::shared_ptr<const maps::DeviceMap>(std::int64_t)> slave_map;
};

// The plan in `text`. Throws PlanFaults with all faults found; never anything else for any
// text (a text over MAX_PLAN_BYTES, not UTF-8, or not YAML is one fault).
Plan read_plan(std::string_view text, const ReadOptions& options);

// Reads the file and then read_plan with `file` as given and the file's folder. A file that
// cannot be read is one fault: "Could not read the plan <file>: <reason>."
Plan read_plan_file(const std::filesystem::path& file, ReadOptions options);

// "5s", "200ms", "1.5 min", "2h" as milliseconds; none for anything else (a bare number
// included: a duration always carries its unit).
std::optional<double> duration_ms(std::string_view text);

// Plan readers suggest keys and names with the engine's did-you-mean (util/closest.hpp).
using tolvane::closest;

}  // namespace tolvane::plan
