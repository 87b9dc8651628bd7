#pragma once

// Revisions of a setup that several writers replace as a whole (the poller's block list, the
// page's saved workspace), so that two pages cannot silently undo each other's changes. A
// writer names the revision its change was based on; a change based on a revision that
// another writer has replaced since is refused with StaleRevision, and the writer merges and
// tries again. A writer that names none replaces the setup unconditionally.
//
// Every run of the engine counts from its own origin, the wall-clock time of its start in
// milliseconds: a page left open across a restart holds a revision of the earlier run, which
// then never matches one of the new run by chance.
//
// Thread-safe. mutex_ is held while a change or a read runs, so that checking, changing and
// counting are one step for every other writer; whatever those steps lock comes after mutex_
// in the lock order. value_ is an atomic, changed only under mutex_ and read without it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tolvane {

// A change based on a revision that is no longer the current one. Carries the current
// revision for the reply; the one place that maps errors to HTTP answers it with 409.
class StaleRevision : public std::runtime_error {
 public:
  static constexpr const char* MESSAGE = "Another window changed this setup - showing its version.";
  static constexpr const char* HINT = "Your change was not applied: make it again on top of that version.";

  explicit StaleRevision(std::int64_t current) : std::runtime_error(MESSAGE), current_(current) {}

  std::int64_t current() const noexcept { return current_; }
  const char* hint() const noexcept { return HINT; }

 private:
  std::int64_t current_;
};

class Revision {
 public:
  // The first revision of this run: milliseconds since the Unix epoch at the first call.
  static std::int64_t run_origin() {
    static const std::int64_t origin = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
    return origin;
  }

  explicit Revision(std::int64_t start = run_origin()) : value_(start) {}
  Revision(const Revision&) = delete;
  Revision& operator=(const Revision&) = delete;

  std::int64_t current() const { return value_; }

  // Runs `change` and raises the revision by one, unless `based_on` is given and is not the
  // current revision: then nothing runs and StaleRevision is thrown. Returns the new revision.
  // An exception from `change` leaves the revision as it was.
  template <typename Change>
  std::int64_t change(std::optional<std::int64_t> based_on, Change&& change) {
    std::lock_guard guard(mutex_);
    const std::int64_t now = value_;
    if (based_on && *based_on != now) throw StaleRevision(now);
    std::forward<Change>(change)();
    value_ = now + 1;
    return now + 1;
  }

  // Runs `read` with no change in between and returns its result with the revision it saw.
  template <typename Read>
  auto read(Read&& read) const {
    std::lock_guard guard(mutex_);
    auto result = std::forward<Read>(read)();
    return std::pair{std::move(result), value_.load()};
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::int64_t> value_;  // changed only under mutex_
};

}  // namespace tolvane
