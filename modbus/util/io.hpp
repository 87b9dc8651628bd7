#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tolvane {

// Writes all of `data` to `fd`, retrying short and interrupted writes; the error number of
// the first failure, or 0.
inline int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace tolvane
