#pragma once

// The byte streams a blocking responder works on: a transport (a serial port), or a scripted
// stream in the fuzz targets. Each is used by one thread: the responder's. (The TCP servers'
// connections are served on the event loop instead: server/tcp_session.hpp.)

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "device/delivery.hpp"
#include "transport/transport.hpp"
#include "util/bytes.hpp"

namespace tolvane {

// What a responder reports: kind "rx", "tx" or "error", a text and the bytes concerned.
// Called from responder threads, possibly several at once.
using EventCallback = std::function<void(const std::string& kind, const std::string& text, ByteView data)>;

// The peer closed its connection.
class ConnectionClosed : public std::runtime_error {
 public:
  ConnectionClosed() : std::runtime_error("closed") {}
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `n` bytes, or nothing when none came within `timeout` seconds.
  virtual Bytes read(std::size_t n, double timeout) = 0;
  virtual void write(ByteView data) = 0;
  // Whatever has arrived, as soon as anything has; nothing after `timeout`.
  virtual Bytes read_some(double timeout) { return read(256, timeout); }
  // read_some() into `out`, at most `capacity` bytes; returns how many came.
  virtual std::size_t read_some_into(std::uint8_t* out, std::size_t capacity, double timeout);
  // The gap that ends a frame.
  virtual double silence() const { return 0.02; }
  // Waits `seconds` (a reply delay) unless `stop` is set first, or the other end goes away
  // where the stream can tell; true when the whole time passed.
  virtual bool pause(double seconds, const std::atomic<bool>& stop);
  // Ends the connection as `ending` asks, where the stream has one: true when the caller must
  // now stop serving it (and close it). A serial line has no connection and keeps going.
  virtual bool end(Ending ending) { (void)ending; return false; }
};

// A transport as a stream; its failures come out as TransportError.
class TransportStream : public ByteStream {
 public:
  explicit TransportStream(Transport& transport) : transport_(transport) {}
  Bytes read(std::size_t n, double timeout) override { return transport_.read(n, timeout); }
  void write(ByteView data) override { transport_.write(data); }
  Bytes read_some(double timeout) override { return transport_.read_some(timeout); }
  double silence() const override { return transport_.silence(); }

 private:
  Transport& transport_;
};

// The monotonic clock in nanoseconds, as the TCP servers record when they hear a client.
std::int64_t monotonic_ns();

}  // namespace tolvane
