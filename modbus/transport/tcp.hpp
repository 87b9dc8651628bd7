#pragma once

// One TCP client connection, to a Modbus TCP device or to a serial gateway (RTU over TCP);
// the master chooses the framing. The transport never reconnects by itself: a dropped
// connection surfaces as a TransportError, with ended_by_peer() telling the master that the
// far end ended it, and the master may then reconnect() it; a line that stays down is the
// session's to rebuild.
//
// Thread contract as Transport: one reader/writer at a time; close() from any thread.

#include <array>
#include <string>

#include "protocol/errors.hpp"
#include "transport/descriptor.hpp"
#include "transport/transport.hpp"

namespace tolvane {

inline constexpr const char* DROPPED_HINT =
    "The device or gateway closed it, restarted, or the network went down. The tester reconnects as soon as it "
    "answers again.";

// The longest host name there can be (DNS allows 253 characters).
inline constexpr std::size_t MAX_HOST_NAME = 253;

class TcpTransport : public Transport {
 public:
  // Opens nothing. `connect_timeout` applies to each address the host name resolves to.
  TcpTransport(std::string host, int port, double connect_timeout = 3.0);

  void open() override;
  void close() override;
  bool is_open() const override { return socket_.is_open(); }
  void write(ByteView data) override;
  // Returns once `n` bytes are in or the time is up; a time-out of 0 or less returns only
  // bytes already received, without touching the socket.
  Bytes read(std::size_t n, double timeout) override;
  Bytes discard_input() override;
  bool ended_by_peer() const override { return ended_by_peer_; }
  // Connects within the connect time-out, as open() does.
  void reconnect() override;

 private:
  // A connected socket to the host, or TransportError with message and hint.
  int connect_socket() const;
  WakeableDescriptor::Use use_or_throw();
  TransportError dropped() const;
  // Marks the connection ended by the far end and returns `error` to throw.
  TransportError ended(TransportError error);

  // Constant after construction.
  const std::string host_;
  const int port_;
  const double connect_timeout_;

  WakeableDescriptor socket_;
  // Received and not yet read: [ahead_begin_, ahead_end_). Each recv() takes whatever has
  // come, so a reply read as header and then body costs one wait and one recv(). Touched only
  // by the one reader (see the thread contract).
  std::array<std::uint8_t, 4096> ahead_;
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  bool ended_by_peer_ = false;  // touched only by the one reader, like ahead_
};

}  // namespace tolvane
