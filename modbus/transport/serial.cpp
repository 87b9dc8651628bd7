// termios2 (for any baud rate) comes from the kernel headers; <termios.h> must stay out of
// this file, as its struct termios clashes with them.
#include "transport/serial.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "protocol/errors.hpp"
#include "util/text.hpp"

namespace tolvane {

// Refuses over-long names before anything is opened; an empty name passes here and is caught in
// open().
void check_port_name(const std::string& port) {
  if (port.size() > MAX_PORT_NAME) {
    throw BadInput("The port name is too long: at most " + std::to_string(MAX_PORT_NAME) + " characters.");
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Seconds a whole write may take, counted once from the start of write() across every partial
// write and poll.
constexpr double WRITE_TIMEOUT = 2.0;
constexpr const char* UNPLUGGED_HINT = "The adapter may have been unplugged.";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TransportError not_open() { return TransportError("The port is not open."); }

}  // namespace

// Formats an errno in the wording explain_open_error looks for, such as "PermissionError: [Errno
// 13] Permission denied".
std::string describe_open_failure(int error_number) {
  const char* kind = "OSError";
  std::string detail;
  switch (error_number) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:  // flock: another program holds the port
      kind = "PermissionError";
      break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      kind = "FileNotFoundError";
      break;
    // The detail phrase is matched by explain_open_error as "a device attached", which gives the
    // not-responding message.
    case EIO:
      detail = " - a device attached to the system is not functioning";
      break;
    default:
      break;
  }
  return std::string(kind) + ": [Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + detail;
}

// Matches lower-cased phrases, so it accepts both describe_open_failure's text and other wordings.
// The first group that hits decides; an unknown error is passed through whole with an empty hint.
std::pair<std::string, std::string> explain_open_error(const std::string& port, const std::string& error) {
  const std::string text = lower(error);
  const auto has = [&text](std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(), [&text](const char* n) { return text.find(n) != std::string::npos; });
  };
  if (has({"access is denied", "errno 13", "permissionerror"})) {
    return {port + " is in use by another program.",
            "Close anything else that talks to this port - another Modbus tool, a terminal, the device's own "
            "software - and connect again."};
  }
  if (has({"cannot find the file", "filenotfounderror"})) {
    return {port + " is not there.",
            "The adapter may have been unplugged, or Windows gave it a different COM number. Refresh the port list."};
  }
  if (has({"semaphore", "device does not recognize", "a device attached"})) {
    return {port + " is not responding.", "Unplug the adapter, plug it back in and connect again."};
  }
  return {"Could not open " + port + ": " + error, ""};
}

SerialTransport::SerialTransport(std::string port, int baud, int data_bits, char parity, double stop_bits)
    : port_(std::move(port)), baud_(baud), data_bits_(data_bits), parity_(parity), stop_bits_(stop_bits) {
  char_time_ = tolvane::char_time(baud, data_bits, parity, stop_bits);
  label_ = port_ + " \u00b7 " + std::to_string(baud) + " " + std::to_string(data_bits) + parity + stop_bits_text(stop_bits);
}

// Failures are thrown as a bare errno int, which only open() catches and turns into a
// TransportError.
void SerialTransport::configure(int fd) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) throw errno;
  // Raw mode: no break handling, CR/LF translation, stripping, software flow control or parity
  // checking on input, no output processing, and no echo, line editing or signals.
  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                             IXANY | INPCK);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Clears the baud fields for both directions and sets BOTHER, so c_ispeed and c_ospeed take the
  // rate as a plain number, even one outside the standard table.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  // Any data-bits value other than 7 gives 8; CLOCAL ignores the modem control lines and CREAD
  // enables the receiver.
  settings.c_cflag |= (data_bits_ == 7 ? CS7 : CS8) | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  // 'N' means no parity; any other letter enables it, odd for 'O' and even otherwise.
  if (parity_ != 'N') settings.c_cflag |= PARENB | (parity_ == 'O' ? PARODD : 0);
  // Stop bits above 1, such as 1.5 or 2, both set two stop bits.
  if (stop_bits_ > 1) settings.c_cflag |= CSTOPB;
  settings.c_ispeed = static_cast<speed_t>(baud_);
  settings.c_ospeed = static_cast<speed_t>(baud_);
  // With VMIN and VTIME at zero, read returns at once with whatever is there; all waiting is done
  // by poll.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &settings) != 0) throw errno;
}

void SerialTransport::open() {
  // O_NONBLOCK makes later reads and writes return EAGAIN, which the loops answer with a poll;
  // O_NOCTTY keeps the port from becoming the controlling terminal.
  const int fd = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // These errors mean the text is not a usable path, not that a real port is unavailable.
    if (error == ENAMETOOLONG || error == ENOTDIR || port_.empty()) {
      throw TransportError(quoted_input(port_) + " is not a port name.", "Pick the port from the list.");
    }
    const auto [message, hint] = explain_open_error(port_, describe_open_failure(error));
    throw TransportError(message, hint);
  }
  // A path that opens but is not a terminal, such as a regular file, is refused in the same way.
  if (!isatty(fd)) {
    ::close(fd);
    throw TransportError(quoted_input(port_) + " is not a port name.", "Pick the port from the list.");
  }
  // TIOCEXCL alone does not keep out root; an advisory lock is what other serial tools honour.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    const auto [message, hint] = explain_open_error(port_, describe_open_failure(error));
    throw TransportError(message, hint);
  }
  try {
    configure(fd);
  } catch (int error) {
    ::close(fd);
    const auto [message, hint] = explain_open_error(port_, describe_open_failure(error));
    throw TransportError(message, hint);
  }
  // Drops bytes received or queued before this open, so the first reply read belongs to the first
  // request.
  ioctl(fd, TCFLSH, TCIOFLUSH);
  // Only from here can use() hand out the descriptor; every failure above closes it by itself.
  fd_.attach(fd);
}

void SerialTransport::close() {
  // Output still queued (a dead adapter, a peer that stopped reading) would make the close wait
  // for it to drain, up to half a minute on some drivers: throw it away instead.
  if (const auto use = fd_.use()) ioctl(use->fd(), TCFLSH, TCOFLUSH);
  fd_.close();
}

// Throws when the port was never opened or close() has begun. The returned Use holds off close()
// from releasing the descriptor until it is destroyed.
WakeableDescriptor::Use SerialTransport::use_or_throw() {
  auto use = fd_.use();
  if (!use) throw not_open();
  return std::move(*use);
}

void SerialTransport::write(ByteView data) {
  const auto use = use_or_throw();
  const auto deadline = Clock::now() + std::chrono::duration<double>(WRITE_TIMEOUT);
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::write(use.fd(), data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      throw TransportError("Could not write to " + port_ + ": " + std::strerror(errno), UNPLUGGED_HINT);
    }
    // The time left is rounded down to milliseconds, so less than one millisecond remaining counts
    // as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw TransportError("Could not write to " + port_ + ": Write timeout", UNPLUGGED_HINT);
    // A timed-out poll loops back, where the deadline check raises the write timeout; Closed means
    // close() began meanwhile.
    if (fd_.wait(use, POLLOUT, static_cast<int>(left)) == WakeableDescriptor::Wait::Closed) throw not_open();
  }
}

// Reads once and returns 0 for EAGAIN or EINTR. End of file, or no data together with a hang-up or
// error flag from poll, counts as a vanished device.
std::size_t SerialTransport::take(const WakeableDescriptor::Use& use, std::uint8_t* out, std::size_t capacity,
                                  short revents) {
  const ssize_t r = ::read(use.fd(), out, capacity);
  if (r < 0 && errno != EAGAIN && errno != EINTR) {
    throw TransportError("Could not read from " + port_ + ": " + std::strerror(errno), UNPLUGGED_HINT);
  }
  if (r == 0 || (r < 0 && (revents & (POLLHUP | POLLERR)))) {
    // The far end went away: a pulled adapter, or the other side of a pseudo-terminal.
    throw TransportError("Could not read from " + port_ + ": the device went away", UNPLUGGED_HINT);
  }
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

Bytes SerialTransport::read(std::size_t n, double timeout) {
  const auto use = use_or_throw();
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  // The deadline is checked only between waits of POLL each, so an empty read can end up to one
  // POLL after its timeout.
  const int poll_ms = static_cast<int>(std::lround(POLL * 1000));
  Bytes collected;
  collected.reserve(n);
  while (collected.size() < n) {
    const auto started = Clock::now();
    short revents = 0;
    const auto waited = fd_.wait(use, POLLIN, poll_ms, &revents);
    if (waited == WakeableDescriptor::Wait::Closed) throw not_open();
    std::size_t got = 0;
    if (waited == WakeableDescriptor::Wait::Ready) {
      std::uint8_t buffer[512];
      // Never asks for more than is still missing, so the result holds at most n bytes.
      got = take(use, buffer, std::min(n - collected.size(), sizeof buffer), revents);
      collected.insert(collected.end(), buffer, buffer + got);
    }
    if (got > 0) continue;  // bytes keep a read going past its deadline
    if (Clock::now() >= deadline) break;
    // A port that reports ready but yields nothing must not make the loop spin.
    if (Clock::now() - started < std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return collected;
}

// Returns the bytes of the first successful read, up to 4096, without waiting for a count; empty
// when nothing arrives before the deadline.
Bytes SerialTransport::read_some(double timeout) {
  const auto use = use_or_throw();
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  const int poll_ms = static_cast<int>(std::lround(POLL * 1000));
  for (;;) {
    const auto started = Clock::now();
    short revents = 0;
    const auto waited = fd_.wait(use, POLLIN, poll_ms, &revents);
    if (waited == WakeableDescriptor::Wait::Closed) throw not_open();
    if (waited == WakeableDescriptor::Wait::Ready) {
      std::uint8_t buffer[4096];
      const std::size_t got = take(use, buffer, sizeof buffer, revents);
      if (got > 0) return Bytes(buffer, buffer + got);
    }
    if (Clock::now() >= deadline) return {};
    if (Clock::now() - started < std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes only what the driver reports as already received, capped at DISCARD_MAX, and never waits.
// A short or EAGAIN read ends it, and only the bytes actually read are returned.
Bytes SerialTransport::discard_input() {
  const auto use = use_or_throw();
  int waiting = 0;
  if (ioctl(use.fd(), FIONREAD, &waiting) != 0) {
    throw TransportError(port_ + " stopped responding: " + std::strerror(errno), UNPLUGGED_HINT);
  }
  // A negative count from the driver is treated as none.
  Bytes taken(std::min(static_cast<std::size_t>(std::max(waiting, 0)), DISCARD_MAX));
  std::size_t got = 0;
  while (got < taken.size()) {
    const ssize_t r = ::read(use.fd(), taken.data() + got, taken.size() - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno != EAGAIN) {
      throw TransportError(port_ + " stopped responding: " + std::strerror(errno), UNPLUGGED_HINT);
    } else {
      break;
    }
  }
  taken.resize(got);
  return taken;
}

}  // namespace tolvane
