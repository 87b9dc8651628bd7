#include "launch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "util/spawn.hpp"

namespace tolvane::app {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::optional<int> try_bind(int candidate) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The connections of a run that just ended linger on the port for a minute; without this
  // the next start would move to another port, and the page's storage, which belongs to the
  // address with its port, would start empty. A port that another program listens on is
  // still refused, and the server binds with the same option.
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address = loopback(candidate);
  std::optional<int> bound;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin_port);
  }
  close(fd);
  return bound;
}

bool connects(int port, std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    ok = poll(&waiting, 1, static_cast<int>(timeout.count())) == 1 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

int _free_port(int preferred) {
  for (int candidate : {preferred, 0}) {
    if (const auto port = try_bind(candidate)) return *port;
  }
  throw std::runtime_error("No free port for the app.");
}

bool wait_until_reachable(int port, int attempts) {
  using namespace std::chrono_literals;
  for (int i = 0; i < attempts; ++i) {
    if (connects(port, 100ms)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void open_in_browser(const std::string& url) { spawn_detached({"xdg-open", url}); }

}  // namespace tolvane::app
