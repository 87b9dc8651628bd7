#pragma once

// The plans kept in the workspace: one YAML file per plan in the data folder's "plans" folder,
// named after the plan's name ("energy meter acceptance.yaml"), so that a plan written on the
// page can be run from the command line as it stands, and a plan file dropped there shows up
// on the page. Texts are kept as written, faults and all: a plan is a document being edited.
//
// Thread-safe: mutex_ is a leaf lock held for each read or change of the folder.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tolvane::plan {

inline constexpr const char* PLANS_FOLDER = "plans";
inline constexpr std::size_t MAX_KEPT_PLANS = 500;

class PlanStore {
 public:
  explicit PlanStore(std::filesystem::path folder);

  // {"plans": [{"name", "bytes", "changed" (Unix seconds)}]}, by name.
  Json summary() const;
  // The plan's text, or nothing.
  std::optional<std::string> find(const std::string& name) const;
  // Keeps `text` under `name`, replacing an earlier one, written atomically. BadInput for a
  // name that is not 1 to 64 letters, digits, blanks, '_', '.' or '-' (not starting with a
  // '.' or a blank), a text over MAX_PLAN_BYTES, or a new plan beyond MAX_KEPT_PLANS;
  // FileError when it cannot be written.
  void put(const std::string& name, const std::string& text);
  // False when there was none.
  bool remove(const std::string& name);

 private:
  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
};

// The process's store in the data folder, made at first use.
PlanStore& plan_store();

}  // namespace tolvane::plan
