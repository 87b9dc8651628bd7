#pragma once

// The one interface through which every byte reaches a line or leaves it: serial port, TCP
// connection or the demo line. A transport is created closed, opened once by its owner and
// closed once; nobody reuses a closed one.
//
// Thread contract: reads, writes and discards come from one thread at a time (the master's
// transaction lock sees to that). close() may come from another thread while a read is under
// way; that read then ends with a TransportError and never touches a released descriptor.

#include <array>
#include <string>

#include "util/bytes.hpp"

namespace tolvane {

// The longest a single serial port read blocks, in seconds.
inline constexpr double POLL = 0.005;

// The most read_to_silence() collects: room for the longest RTU request's echo followed by the
// longest reply. A peer that never falls silent cannot make one read grow without bound.
inline constexpr std::size_t SILENCE_READ_MAX = 512;

// The most one discard_input() takes off a line. A peer that floods the line cannot keep the
// master draining, nor make it hold the flood in memory; what is left waits for the next read.
inline constexpr std::size_t DISCARD_MAX = 64 * 1024;

// The standard rates, for the page's lists. No rate is checked against them.
inline constexpr std::array<int, 10> BAUD_RATES{1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 230400};

// Seconds one character takes: start bit, data bits, parity bit unless parity is "N", stop
// bits; a baud rate below 1 counts as 1.
double char_time(int baud, int data_bits, char parity, double stop_bits);

// Stop bits as line labels write them: "1", "1.5" or "2".
std::string stop_bits_text(double stop_bits);

class Transport {
 public:
  virtual ~Transport() = default;

  // Opens the line; throws TransportError with message and hint when it cannot.
  virtual void open() {}
  // Never throws; closing a closed transport does nothing.
  virtual void close() {}
  virtual bool is_open() const { return false; }
  // Sends all of `data`; throws TransportError on failure or when not open.
  virtual void write(ByteView data) { (void)data; }
  // Waits up to `timeout` seconds for `n` bytes and returns what came (0 to n bytes; fewer is
  // a normal outcome). Later bytes stay queued for the next read.
  virtual Bytes read(std::size_t n, double timeout) {
    (void)n;
    (void)timeout;
    return {};
  }
  // The bytes already received and not yet read, at once, without waiting; at most
  // DISCARD_MAX of them.
  virtual Bytes discard_input() { return {}; }

  // Whether the far end ended the connection (closed or reset it), as the last read, write or
  // discard found; never after the owner's close(). Such a line can be made again with
  // reconnect(). Always false for lines without connections (serial, demo).
  virtual bool ended_by_peer() const { return false; }
  // Connects anew in place of a connection the far end ended, from the one reader/writer
  // thread; bytes not yet read are dropped. Throws TransportError when the connection cannot
  // be made, when close() has begun (which stays final), and on lines without connections.
  virtual void reconnect();

  // Returns as soon as one byte is in, with all bytes then waiting; nothing when `timeout`
  // passes first. For listeners that do not know how long the next frame will be.
  virtual Bytes read_some(double timeout);
  // The quiet gap that ends a frame: 3.5 characters, but never under 20 ms, because USB
  // adapters hand received bytes on in bursts several milliseconds apart.
  double silence() const;
  // Collects bytes until the line has been quiet for `silence()`, about `limit` seconds have
  // passed (a read that starts just before the limit may end one silence later), or
  // SILENCE_READ_MAX bytes have come; later bytes stay queued.
  Bytes read_to_silence(double limit = 0.5);

  // Names the open line to the user.
  const std::string& label() const { return label_; }
  // Seconds per character on the line; 0 over TCP.
  double char_time() const { return char_time_; }

 protected:
  std::string label_;
  double char_time_ = 0.0;
};

}  // namespace tolvane
