#pragma once

// One client connection of a TcpServer on the shared event loop: it reads requests (MBAP
// framing, or RTU frames cut by an RtuCutter), has the bus answer each whole one and carries
// the Delivery out with timers, one request at a time: the next request of a connection is
// handled only once the previous delivery is done, so a late reply keeps later requests
// waiting as a real device does, while other connections go on meanwhile.
//
// Reading goes on during a delivery (up to a buffer's worth), so that a peer that closes its
// connection, or only its sending side, during a wait is seen at once: it gets nothing more.
//
// Thread contract: every handler runs on the connection's strand (the socket's executor), so
// none runs at once with another; start() and end() may be called from any thread and post to
// it. heard(), accepted() and id() may be read from any thread. The session keeps its host
// alive (a shared pointer), and reports nothing once it has ended, which it tells the host
// last of all.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/delivery.hpp"
#include "device/device.hpp"
#include "server/rtu_cutter.hpp"
#include "server/streams.hpp"

namespace tolvane {

// What the sessions of one server share with it. Constant after construction apart from what
// a subclass guards itself.
class SessionHost {
 public:
  SessionHost(std::shared_ptr<Bus> served, Framing framed, EventCallback events)
      : bus(std::move(served)), framing(framed), on_event(std::move(events)) {}
  virtual ~SessionHost() = default;
  // Called once per session, on its strand, after its last event: it holds no descriptor now.
  virtual void session_ended(std::uint64_t id) = 0;

  const std::shared_ptr<Bus> bus;
  const Framing framing;
  const EventCallback on_event;
};

class TcpSession : public std::enable_shared_from_this<TcpSession> {
 public:
  // `socket` must be connected and bound to a strand of its own.
  TcpSession(std::shared_ptr<SessionHost> host, asio::ip::tcp::socket socket, std::uint64_t id);
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  // Starts reading. Any thread, once.
  void start();
  // Shuts the connection down in order and closes it, unless it has ended already. Any thread.
  void end();

  std::uint64_t id() const { return id_; }
  // Monotonic ns of the accept, and of the last bytes heard (the accept until any come).
  std::int64_t accepted() const { return accepted_; }
  std::int64_t heard() const { return heard_.load(std::memory_order_relaxed); }

 private:
  enum class Close { drop, in_order, reset };

  void read_more();
  void on_read(const std::error_code& error, std::size_t got);
  // Handles what has come while no delivery is under way; ends the session when the peer has
  // gone and nothing more is to be done.
  void proceed();
  std::optional<Delivery> next_mbap();
  std::optional<Delivery> next_rtu(bool quiet);
  void start_delivery(Delivery delivery);
  void run_piece();
  void write_piece();
  void delivered();
  void arm_pdu_wait();
  void pdu_wait_over(std::uint64_t generation);
  void arm_silence();
  void silence_came(std::uint64_t generation);
  void disarm(asio::steady_timer& timer, std::uint64_t& generation);
  void finish(Close how);
  // Runs `step`, ending the session when it throws (no memory left, a callback that failed).
  template <class Step>
  void guarded(Step step);
  std::size_t waiting() const { return end_ - begin_; }
  // Takes `n` bytes out of the buffer. An outstanding read goes on filling it from end_, so
  // the buffer starts afresh only when none is.
  void taken(std::size_t n);

  // Constant after construction.
  const std::shared_ptr<SessionHost> host_;
  const std::uint64_t id_;
  const std::int64_t accepted_;
  std::atomic<std::int64_t> heard_;

  // Used on the strand only.
  asio::ip::tcp::socket socket_;
  asio::steady_timer delivery_timer_;  // the wait before a piece
  asio::steady_timer framing_timer_;   // MBAP: the PDU after a header; RTU: the silence after bytes
  std::uint64_t delivery_generation_ = 0;  // handlers of earlier waits find it changed and do nothing
  std::uint64_t framing_generation_ = 0;
  bool framing_armed_ = false;
  // What has come and is not yet handled: [begin_, end_). Nothing moves it while a read is
  // outstanding: the read fills it from end_ as it stood when the read began.
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  RtuCutter cutter_;
  Delivery delivery_;
  std::size_t piece_ = 0;
  bool reading_ = false;
  bool delivering_ = false;
  bool waiting_piece_ = false;  // a delivery is in a wait, not a write
  bool peer_gone_ = false;      // the peer closed its sending side
  bool ended_ = false;
};

}  // namespace tolvane
