#pragma once

// Plays the slave's part on one Modbus TCP connection over a blocking stream: reads MBAP-framed
// requests one after another, lets the bus answer them and writes each reply before reading
// the next request. The TCP servers' sessions frame alike on the event loop; this one serves
// where a thread may block (the fuzz target feeds it a scripted stream). Used by one thread,
// for one serve().

#include <array>
#include <atomic>

#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

// The text of the "error" event that closes a connection whose header announced `length`
// bytes, outside MBAP_LENGTH_MIN ... MBAP_LENGTH_MAX: no request has such a length, and with
// the stream's framing lost nothing after it can be trusted.
std::string impossible_length_text(int length);

class MbapResponder {
 public:
  MbapResponder(ByteStream& stream, Bus& bus, EventCallback on_event = {});

  // Runs until `stop` is set, or until a header announces a length no request can have (the
  // stream's framing is then lost and the caller should close the connection). Stream
  // failures (ConnectionClosed, std::system_error) end it and reach the caller.
  void serve(const std::atomic<bool>& stop);

 private:
  // True once `n` bytes are waiting in the buffer. False when `stop` is set, or when a read
  // of `per_read` seconds brings nothing while no more than `had` bytes wait: a request that
  // has not begun (or a PDU that has not) is given up, one that has begun is waited for as
  // long as the connection lives.
  bool need(std::size_t n, std::size_t had, double per_read, const std::atomic<bool>& stop);
  std::size_t waiting() const { return end_ - begin_; }
  void event(const std::string& kind, const std::string& text, ByteView data) const;

  ByteStream& stream_;
  Bus& bus_;
  EventCallback on_event_;
  // What has come and not yet been taken: [begin_, end_). Reading ahead lets one read take a
  // whole request (or several) instead of one read for its header and one for its PDU.
  std::array<std::uint8_t, 8192> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Bytes reply_;  // the frame being sent, reused from reply to reply
};

}  // namespace tolvane
