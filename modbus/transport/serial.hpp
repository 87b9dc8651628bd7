#pragma once

// A serial port on POSIX termios: exclusive use, any baud rate, 7 or 8 data bits, parity,
// 1, 1.5 or 2 stop bits. Termios has no 1.5 stop bits: the port is set to 2, while the label
// and the timing keep 1.5, which is what the device on the other end expects to see.
//
// Thread contract as Transport: one reader/writer at a time; close() from any thread.

#include <string>
#include <utility>

#include "transport/descriptor.hpp"
#include "transport/transport.hpp"

namespace tolvane {

// The longest serial port name taken: far beyond any real device path, short enough that a
// pasted text cannot fill every reply that repeats the settings.
inline constexpr std::size_t MAX_PORT_NAME = 4096;

// Throws BadInput when `port` is longer than MAX_PORT_NAME.
void check_port_name(const std::string& port);

class SerialTransport : public Transport {
 public:
  // Opens nothing. The settings arrive already checked: parity 'N', 'E' or 'O'; stop bits
  // 1, 1.5 or 2.
  SerialTransport(std::string port, int baud, int data_bits = 8, char parity = 'N', double stop_bits = 1);

  void open() override;
  void close() override;
  bool is_open() const override { return fd_.is_open(); }
  void write(ByteView data) override;
  Bytes read(std::size_t n, double timeout) override;
  // One wait and one read of whatever is waiting, rather than a byte and then the rest.
  Bytes read_some(double timeout) override;
  Bytes discard_input() override;

  const std::string& port() const { return port_; }

 private:
  WakeableDescriptor::Use use_or_throw();
  void configure(int fd);
  // Reads what is waiting into `out` (at most `capacity` bytes) after a wait reported ready
  // with `revents`; 0 when nothing was there after all. Throws when the line has failed.
  std::size_t take(const WakeableDescriptor::Use& use, std::uint8_t* out, std::size_t capacity, short revents);

  // Constant after construction.
  const std::string port_;
  const int baud_;
  const int data_bits_;
  const char parity_;
  const double stop_bits_;

  WakeableDescriptor fd_;
};

// The message and hint for a port that would not open. `error` is the failure's text; the
// first matching row wins, and matching ignores case.
std::pair<std::string, std::string> explain_open_error(const std::string& port, const std::string& error);

// How an open failure is put into words for explain_open_error: the error kind's name, its
// number and the system's message, such as "PermissionError: [Errno 13] Permission denied".
std::string describe_open_failure(int error_number);

}  // namespace tolvane
