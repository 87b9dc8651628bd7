#include "connections_search.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "protocol/framing.hpp"
#include "protocol/request.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

// What one connect or one read came to.
enum class Outcome { connected, answered, connect_refused, connect_silent, reset, silent, closed };

// A failure that is this computer's, not the device's: no descriptor, memory or local port
// left. Counting it as the device's limit would be a false finding.
bool local_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EADDRNOTAVAIL ||
         error == EAGAIN;
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);  // rounded up: a fraction still waits
}

// poll() on one descriptor until `deadline`; the revents, 0 when the time ran out.
short wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd waiting{fd, events, 0};
    const int ready = poll(&waiting, 1, millis_left(deadline));
    if (ready > 0) return waiting.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

// An error on a connected socket. After the device's end of stream a reset shows as EPIPE
// (Linux reports a reset in CLOSE_WAIT so): the device had closed first.
Outcome after_error(int error) { return error == EPIPE ? Outcome::closed : Outcome::reset; }

// One TCP connection of the search, closed when it goes.
class ProbeConnection {
 public:
  ProbeConnection() = default;
  ~ProbeConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  int fd() const { return fd_; }

  // Connects within `timeout` seconds. Throws std::runtime_error for a local shortage; any
  // other failure is the outcome, with the system's words in `reason`.
  Outcome open(const addrinfo& address, double timeout, std::string& reason) {
    fd_ = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd_ < 0) throw_shortage(errno);
    int error = 0;
    if (connect(fd_, address.ai_addr, address.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno;
      } else {
        const auto deadline = after(timeout);
        if (wait_for(fd_, POLLOUT, deadline) == 0) return Outcome::connect_silent;
        socklen_t length = sizeof error;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    if (error == 0) {
      const int yes = 1;
      // The read must leave at once, not wait to be merged with the next.
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return Outcome::connected;
    }
    if (local_shortage(error)) throw_shortage(error);
    if (error == ETIMEDOUT) return Outcome::connect_silent;
    // Taken and reset at once: the reset can come before the connect is seen to complete.
    if (error == ECONNRESET) return Outcome::reset;
    if (error != ECONNREFUSED) reason = std::strerror(error);
    return Outcome::connect_refused;
  }

  // Sends `request` and waits up to `timeout` seconds for its reply: answered when a whole
  // reply frame came (any reply: an exception is the device speaking too).
  Outcome ask(const Request& request, bool mbap, double timeout) {
    const auto deadline = after(timeout);
    // Bytes still waiting are a late reply to an earlier read, not this read's answer.
    if (const auto drained = drain()) return *drained;
    tid_ = (tid_ + 1) & 0xFFFF;
    const Bytes frame = mbap ? tcp_frame(request, tid_) : rtu_frame(request);
    if (const auto failed = send_all(frame, deadline)) return *failed;
    Bytes got;
    for (;;) {
      if (mbap ? mbap_reply_in(got) : rtu_reply_in(got, request)) return Outcome::answered;
      const short ready = wait_for(fd_, POLLIN, deadline);
      if (ready == 0) return Outcome::silent;
      std::uint8_t buffer[512];
      const ssize_t r = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (r == 0) return Outcome::closed;
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return after_error(errno);
      }
      got.insert(got.end(), buffer, buffer + r);
    }
  }

 private:
  [[noreturn]] static void throw_shortage(int error) {
    throw std::runtime_error(std::string("This computer cannot open another connection: ") + std::strerror(error) +
                             ". That is its own limit, not the device's.");
  }

  // Reads what is waiting without blocking; an end of stream or an error is returned.
  std::optional<Outcome> drain() {
    std::uint8_t buffer[512];
    for (;;) {
      const ssize_t r = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r == 0) return Outcome::closed;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      if (errno != EINTR) return after_error(errno);
    }
  }

  std::optional<Outcome> send_all(ByteView frame, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (wait_for(fd_, POLLOUT, deadline) == 0) return Outcome::silent;
      } else {
        return after_error(errno);
      }
    }
    return std::nullopt;
  }

  // Whether `got` holds a whole reply with this read's transaction id; replies with another id
  // (late answers to earlier reads) are dropped from it.
  bool mbap_reply_in(Bytes& got) const {
    while (got.size() >= MBAP_HEADER_SIZE) {
      const int length = be16(got, 4);
      // A length no reply can have: the device spoke, garbled; nothing after it can be cut.
      if (length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) return true;
      const std::size_t size = MBAP_HEADER_SIZE - 1 + static_cast<std::size_t>(length);
      if (got.size() < size) return false;
      if (be16(got, 0) == tid_) return true;
      got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return false;
  }

  // Whether `got` holds a whole RTU reply to `request` (slave byte, PDU, CRC), by the length
  // its first bytes foretell; a reply whose length cannot be foretold counts once it begins.
  static bool rtu_reply_in(const Bytes& got, const Request& request) {
    if (got.size() < 2) return false;
    const PduLength length = reply_pdu_length(ByteView(got).subspan(1), &request);
    if (!length) return true;
    return *length != NEED_MORE && got.size() >= 1 + static_cast<std::size_t>(*length) + 2;
  }

  int fd_ = -1;
  int tid_ = 0;
};

using Connections = std::vector<std::unique_ptr<ProbeConnection>>;

// Which of the first `count` connections the device has closed or reset, seen without a read:
// one poll() over all of them. A connection with stray bytes waiting is not gone.
std::vector<bool> gone(const Connections& connections, std::size_t count) {
  std::vector<pollfd> all;
  all.reserve(count);
  for (std::size_t i = 0; i < count; ++i) all.push_back({connections[i]->fd(), POLLIN | POLLRDHUP, 0});
  std::vector<bool> out(count, false);
  int ready = 0;
  do {
    ready = poll(all.data(), all.size(), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const pollfd& p = all[i];
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) {
      out[i] = true;
    } else if (p.revents & POLLIN) {
      std::uint8_t byte = 0;
      const ssize_t r = recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      out[i] = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
    }
  }
  return out;
}

bool any_gone(const Connections& connections) {
  const std::vector<bool> flags = gone(connections, connections.size());
  return std::find(flags.begin(), flags.end(), true) != flags.end();
}

struct Resolved {
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list{nullptr, freeaddrinfo};
};

Resolved resolve(const ConnectionsTarget& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(target.port);
  if (const int failed = getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found); failed != 0) {
    const std::string reason = failed == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failed);
    throw std::runtime_error("Could not connect to " + target.host + ":" + service + ": " + reason);
  }
  Resolved resolved;
  resolved.list.reset(found);
  return resolved;
}

Beyond beyond_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::connect_refused: return Beyond::connect_refused;
    case Outcome::connect_silent: return Beyond::connect_silent;
    case Outcome::reset: return Beyond::reset;
    case Outcome::silent: return Beyond::silent;
    case Outcome::closed: return Beyond::closed;
    case Outcome::connected:
    case Outcome::answered: break;
  }
  return Beyond::unknown;
}

std::string ms_text(double seconds) { return std::to_string(std::lround(seconds * 1000)) + " ms"; }

}  // namespace

std::string ordinal(int n) {
  const int tens = n % 100;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

Json ConnectionsFound::beyond_word() const {
  switch (beyond) {
    case Beyond::unknown: return Json();
    case Beyond::none: return "none";
    case Beyond::closed: return "closed";
    case Beyond::evicted: return "evicted";
    case Beyond::connect_refused:
    case Beyond::connect_silent:
    case Beyond::reset:
    case Beyond::silent: return "refused";
  }
  return Json();
}

Json ConnectionsFound::old_still_work() const {
  if (checked == 0 || !still_working) return Json();
  return *still_working == checked;
}

std::string ConnectionsFound::summary() const {
  if (beyond == Beyond::unknown) return "";
  const std::string next = "the " + ordinal(accepted + 1);
  std::string text;
  switch (beyond) {
    case Beyond::unknown: break;
    case Beyond::none: text = "Accepted " + counted(accepted, "connection") + ", all that were asked for."; break;
    case Beyond::connect_refused:
      text = next + " was refused" + (reason.empty() ? "." : " (" + reason + ").");
      break;
    case Beyond::connect_silent: text = next + " was refused: no connection within " + ms_text(timeout) + "."; break;
    case Beyond::reset: text = next + " was refused: reset before any reply."; break;
    case Beyond::silent: text = next + " was refused: connected, but no reply within " + ms_text(timeout) + "."; break;
    case Beyond::closed: text = next + " was closed by the device without a reply."; break;
    case Beyond::evicted: text = next + " was answered, but an older one stopped working."; break;
  }
  if (beyond != Beyond::none) {
    text = (accepted == 0 ? "Accepted no connection; " : "Accepted " + counted(accepted, "connection") + "; ") + text;
  }
  if (checked == 0 || !still_working) return text;
  const int working = *still_working;
  const std::string them = beyond == Beyond::none ? "the " + std::to_string(checked)
                                                  : "the first " + std::to_string(checked);
  if (checked == 1) {
    text += working == 1 ? " It still works." : " It no longer works.";
  } else if (working == checked) {
    text += (beyond == Beyond::none ? " All " + std::to_string(checked) : " The first " + std::to_string(checked)) +
            " still work.";
  } else if (working == 0) {
    text += " None of " + them + " still works.";
  } else {
    text += " " + std::to_string(working) + " of " + them + " still work.";
  }
  return text;
}

Json ConnectionsFound::as_json() const {
  return {{"accepted", accepted}, {"beyond", beyond_word()}, {"oldStillWork", old_still_work()}, {"summary", summary()}};
}

ConnectionsFound search_connections(const ConnectionsTarget& target, const ConnectionsHooks& hooks) {
  const Resolved resolved = resolve(target);
  const Request read = read_request(target.slave, 3, 0, 1);
  const bool mbap = target.framing == "tcp";
  ConnectionsFound found;
  found.timeout = target.timeout;
  const auto tell = [&] {
    if (hooks.found) hooks.found(found);
  };

  Connections accepted;
  const addrinfo* address = resolved.list.get();
  // Opens and asks connection k; the outcome, with the connection kept in `opened` when it
  // connected.
  const auto try_one = [&](std::unique_ptr<ProbeConnection>& opened) {
    opened = std::make_unique<ProbeConnection>();
    Outcome outcome = opened->open(*address, target.timeout, found.reason);
    // The first connection finds the address that works among those the name resolves to;
    // the others go where it went.
    while (accepted.empty() && outcome != Outcome::connected && address->ai_next != nullptr) {
      address = address->ai_next;
      found.reason.clear();
      opened = std::make_unique<ProbeConnection>();
      outcome = opened->open(*address, target.timeout, found.reason);
    }
    return outcome == Outcome::connected ? opened->ask(read, mbap, target.timeout) : outcome;
  };

  for (int k = 1; k <= target.max && found.beyond == Beyond::unknown; ++k) {
    if (hooks.opening) hooks.opening(k);
    std::unique_ptr<ProbeConnection> newest;
    const Outcome outcome = try_one(newest);
    if (outcome != Outcome::answered) {
      found.beyond = beyond_of(outcome);
      break;
    }
    // A device that makes room closes an older connection as the new one comes; the oldest is
    // asked too (a round trip that also gives the closing time to arrive), then all are
    // looked at for an end of stream or a reset. Asking every one each time would cost a
    // number of reads growing with the square of `max`.
    if (!accepted.empty() && (accepted.front()->ask(read, mbap, target.timeout) != Outcome::answered ||
                              any_gone(accepted))) {
      found.beyond = Beyond::evicted;
      accepted.push_back(std::move(newest));  // kept open until the check below, like the others
      break;
    }
    accepted.push_back(std::move(newest));
    found.accepted = k;
    tell();
  }
  if (found.beyond == Beyond::unknown) found.beyond = Beyond::none;
  tell();

  // Every connection opened before the last is asked again; one that answers but is found
  // closed right after counts as not working.
  const bool evicted = found.beyond == Beyond::evicted;
  const std::size_t older = evicted ? accepted.size() - 1 : accepted.size();
  if (older > 0) {
    std::vector<bool> working(older, false);
    for (std::size_t i = 0; i < older; ++i) {
      if (hooks.checking) hooks.checking(static_cast<int>(i + 1));
      working[i] = accepted[i]->ask(read, mbap, target.timeout) == Outcome::answered;
    }
    const std::vector<bool> closed = gone(accepted, older);
    int still = 0;
    for (std::size_t i = 0; i < older; ++i) still += working[i] && !closed[i] ? 1 : 0;
    found.checked = static_cast<int>(older);
    found.still_working = still;
    if (evicted) {
      // A device may close the connection it drops a moment after it has answered the
      // newcomer, so the drop can come to light one connection late. After the round of reads
      // above it has landed: those still answering, the newest with them, are as many as the
      // device serves at once.
      const bool newest = accepted.back()->ask(read, mbap, target.timeout) == Outcome::answered;
      found.accepted = still + (newest ? 1 : 0);
    }
    tell();
  }
  return found;
}

}  // namespace tolvane
