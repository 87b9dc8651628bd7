/*
 * Implements the wakeable descriptor with an eventfd kept beside the line descriptor. use() counts
 * a user under the mutex, and wait() polls both descriptors without holding the lock. close()
 * first marks the line shut and signals the eventfd, then waits on left_ until the count reaches
 * zero before releasing fd_. replace() relies on the same count and swaps descriptors only when
 * nobody is inside.
 */
#include "transport/descriptor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tolvane {

WakeableDescriptor::WakeableDescriptor() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeableDescriptor::~WakeableDescriptor() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void WakeableDescriptor::attach(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  open_ = true;
}

std::optional<WakeableDescriptor::Use> WakeableDescriptor::use() {
  std::lock_guard lock(mutex_);
  if (!open_ || fd_ < 0) return std::nullopt;
  ++users_;
  return Use(*this);
}

void WakeableDescriptor::leave() {
  std::lock_guard lock(mutex_);
  if (--users_ == 0) left_.notify_all();
}

WakeableDescriptor::Wait WakeableDescriptor::wait(const Use& use, short events, int timeout_ms, short* revents) {
  pollfd fds[2] = {{use.fd(), events, 0}, {wake_fd_, POLLIN, 0}};
  int ready = 0;
  do {
    ready = poll(fds, 2, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // The wake check comes before revents, so a close during the poll wins over data that arrived at
  // the same moment.
  if (fds[1].revents != 0 || !open_) return Wait::Closed;
  if (revents) *revents = fds[0].revents;
  return ready > 0 ? Wait::Ready : Wait::TimedOut;
}

bool WakeableDescriptor::replace(int fd) {
  std::unique_lock lock(mutex_);
  // A caller that still holds a Use of its own would wait here forever, since its count never
  // drops.
  left_.wait(lock, [this] { return users_ == 0 || closed_; });
  if (closed_) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  open_ = true;
  return true;
}

void WakeableDescriptor::close() {
  std::unique_lock lock(mutex_);
  if (fd_ < 0) return;
  closed_ = true;
  open_ = false;
  const std::uint64_t one = 1;
  // Signals before waiting: the woken pollers return Closed and drop their Use, which is what lets
  // users_ reach zero.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  left_.wait(lock, [this] { return users_ == 0; });
  ::close(fd_);
  fd_ = -1;
  // Ready for nothing else: the transport is never reopened, but keep the eventfd quiet anyway.
  std::uint64_t drained = 0;
  if (wake_fd_ >= 0) (void)!::read(wake_fd_, &drained, sizeof drained);
}

}  // namespace tolvane
