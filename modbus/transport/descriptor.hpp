#pragma once

// A file descriptor that one thread may wait on while another closes it. close() wakes the
// waiter through an eventfd, waits until every user has left, and only then releases the
// descriptor, so no thread ever reads a closed or reused descriptor.
//
// Thread-safe. mutex_ guards users_ and fd_; it is a leaf lock, held only briefly and never
// while waiting on the line.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvane {

class WakeableDescriptor {
 public:
  WakeableDescriptor();
  ~WakeableDescriptor();
  WakeableDescriptor(const WakeableDescriptor&) = delete;
  WakeableDescriptor& operator=(const WakeableDescriptor&) = delete;

  // Takes ownership of an open descriptor.
  void attach(int fd);
  bool is_open() const { return open_.load(); }

  // Marks the caller as using the descriptor until the object goes away.
  class Use {
   public:
    explicit Use(WakeableDescriptor& owner) : owner_(&owner) {}
    Use(Use&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (owner_) owner_->leave();
    }
    int fd() const { return owner_->fd_; }

   private:
    WakeableDescriptor* owner_;
  };

  // Nothing once close() has begun.
  std::optional<Use> use();

  enum class Wait { Ready, TimedOut, Closed };
  // Waits for `events` on the descriptor for at most `timeout_ms` (negative: no limit).
  // Closed when close() was called meanwhile. `revents` receives what poll reported.
  Wait wait(const Use& use, short events, int timeout_ms, short* revents = nullptr);

  // Wakes waiters, waits for every user to leave, then closes the descriptor. Idempotent.
  void close();

  // Puts `fd` in place of the open descriptor, which is closed, once every user has left;
  // false (and `fd` left to the caller) when close() has begun, which stays final.
  bool replace(int fd);

 private:
  void leave();

  std::mutex mutex_;
  std::condition_variable left_;
  int users_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;  // an eventfd, readable once close() has begun
  bool closed_ = false;  // guarded by mutex_: close() has begun
  std::atomic<bool> open_{false};
};

}  // namespace tolvane
