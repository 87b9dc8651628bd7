#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/conventions.hpp"

namespace tolvane::testing {

// The desktop window's save and open dialogs, played by a test: they answer the path the test
// set (empty: the user cancelled) and note what they were asked. Thread-safe: HTTP workers call
// them while the test thread sets answers and looks at what was asked.
class DialogDouble {
 public:
  DialogDouble() = default;
  // Takes the dialogs away again, and waits for a call still in progress.
  ~DialogDouble() {
    api::set_hooks({});
    std::lock_guard guard(mutex_);
  }
  DialogDouble(const DialogDouble&) = delete;
  DialogDouble& operator=(const DialogDouble&) = delete;

  // Makes this double the window's dialogs.
  void install() { api::set_hooks(hooks()); }

  void answer(const std::string& path) {
    std::lock_guard guard(mutex_);
    answer_ = path;
  }
  std::string asked_name() const {
    std::lock_guard guard(mutex_);
    return name_;
  }
  std::vector<std::string> asked_types() const {
    std::lock_guard guard(mutex_);
    return types_;
  }

  // Hooks whose dialogs are this double; it must outlive them.
  api::Hooks hooks() {
    api::Hooks hooks;
    hooks.save_dialog = [this](const std::string& name, const std::vector<std::string>& types) {
      std::lock_guard guard(mutex_);
      name_ = name;
      types_ = types;
      return answer_;
    };
    hooks.open_dialog = [this](const std::vector<std::string>& types) {
      std::lock_guard guard(mutex_);
      types_ = types;
      return answer_;
    };
    return hooks;
  }

 private:
  mutable std::mutex mutex_;
  std::string answer_;             // guarded by mutex_
  std::string name_;               // guarded by mutex_
  std::vector<std::string> types_;  // guarded by mutex_
};

}  // namespace tolvane::testing
