#pragma once

// The only way traffic reaches a line: one transaction at a time, with the quiet time between
// frames, stray input thrown away, adapter echoes swallowed, time-outs and garbled replies
// retried, Modbus TCP transaction ids matched, and every outcome counted, logged and returned
// as a Result. Line and device trouble never escapes execute() or send_raw().
//
// A reply is only taken whole and alone: bytes before it, bytes running straight on after it
// (other than one whole copy of it, which is thrown away), and on RTU serial a pause longer than
// the line's silence() inside it make a frame error. When the far end of a TCP connection ends
// it, the master connects again at once and the next request goes over the new connection;
// the line is broken() only when that fails, or when the new connection too is ended before
// anything answered on it.
//
// Thread-safe. lock() is a re-entrant timed mutex held for a whole transaction (retries
// included) and for a whole raw exchange; callers queue on it without a time limit. The
// session takes it (waiting at most 3 s) before closing the transport, and only ever after
// its own session lock. The timing settings and broken() may be read and written from any
// thread at any time; everything else below "guarded by lock_" is touched only under it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "master/result.hpp"
#include "master/stats.hpp"
#include "master/traffic_log.hpp"
#include "protocol/errors.hpp"
#include "protocol/request.hpp"
#include "transport/transport.hpp"

namespace tolvane {

inline constexpr const char* TIMEOUT_HINT =
    "Nothing came back. Check the slave ID, that the baud rate, parity and stop bits match the device, and the "
    "wiring - on RS-485, A and B are often swapped.";
inline constexpr const char* CRC_HINT =
    "A reply came back garbled. Usually a baud rate or parity that does not match the device, or noise on the "
    "line: long cable without termination, or no common ground.";

struct MasterOptions {
  std::string framing = "rtu";  // "rtu" (slave, PDU, CRC) or "tcp" (MBAP header, no CRC)
  double timeout = 1.0;         // seconds to wait for a reply
  int retries = 0;              // further attempts after a time-out or garbled reply
  double gap = 0.0;             // extra quiet seconds between transactions
  bool echo = false;            // the adapter echoes every frame it sends
  std::shared_ptr<TrafficLog> log = nullptr;  // shared with the session; a new one when absent
  std::shared_ptr<Stats> stats = nullptr;     // likewise
};

class Master {
 public:
  explicit Master(std::shared_ptr<Transport> transport, MasterOptions options = {});

  // Runs `request` to completion. Absent timeout or retries mean the master's own; `quiet`
  // leaves the transaction's "tx", "rx", "error" and "Retrying" entries out of the log.
  Result execute(const Request& request, std::optional<double> timeout = std::nullopt,
                 std::optional<int> retries = std::nullopt, bool quiet = false);

  // Sends `frame` exactly as given and brings back whatever answers, read to silence. No
  // retries and no checks: the caller decodes what came.
  Result send_raw(ByteView frame, std::optional<double> timeout = std::nullopt);

  // Advances the Modbus TCP transaction id (1, 2, ... 65535, 0, ...) under lock() and returns
  // it, for callers that put a header on a frame themselves.
  int next_tid();

  // The transport failure that ended the line, or null while the line is good. Never cleared.
  std::shared_ptr<const TransportError> broken() const { return broken_.load(); }

  std::recursive_timed_mutex& lock() { return lock_; }
  const std::string& framing() const { return framing_; }
  Transport& transport() { return *transport_; }
  TrafficLog& log() { return *log_; }
  Stats& stats() { return *stats_; }

  // Timing settings; a change applies from the next place each is read.
  double timeout() const { return timeout_; }
  void set_timeout(double seconds) { timeout_ = seconds; }
  int retries() const { return retries_; }
  void set_retries(int count) { retries_ = count; }
  double gap() const { return gap_; }
  void set_gap(double seconds) { gap_ = seconds; }
  bool echo() const { return echo_; }
  void set_echo(bool on) { echo_ = on; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Received {
    Bytes frame;  // everything that made up the reply
    Bytes pdu;
    Clock::time_point at;  // when its last byte was in, before any look for more
  };

  Result _once(const Request& request, double wait, bool quiet);
  void _settle();
  void _discard_stray();
  // Connects again before a transaction when the far end ended the connection since the last
  // one; throws TransportError when it cannot.
  void _reconnect_if_ended();
  // Connects again and notes it in the log; throws TransportError when it cannot.
  void _reconnect();
  void _swallow_echo(const Bytes& sent);
  Received _receive_rtu(const Request& request, const Bytes& sent, double wait);
  Received _receive_tcp(const Request& request, double wait);
  // Bytes that follow a whole frame with no pause that would end it.
  Bytes _run_on();
  // Throws FrameError unless `run_on` is empty or one whole copy of `frame`, which is
  // discarded with a note in the log.
  void _refuse_run_on(const Bytes& frame, const Bytes& run_on);
  // Logs the failure and marks the line broken, unless `reconnect` is set, the far end ended
  // the connection and connecting again works.
  Result transport_failure(const TransportError& error, Result result, bool reconnect = true);

  // Constant after construction.
  const std::shared_ptr<Transport> transport_;
  const std::string framing_;
  const std::shared_ptr<TrafficLog> log_;
  const std::shared_ptr<Stats> stats_;

  std::atomic<double> timeout_;
  std::atomic<int> retries_;
  std::atomic<double> gap_;
  std::atomic<bool> echo_;
  std::atomic<std::shared_ptr<const TransportError>> broken_;

  std::recursive_timed_mutex lock_;
  Clock::time_point last_done_{};  // guarded by lock_: when the last transaction ended
  int tid_ = 0;                    // guarded by lock_: the last transaction id used
  // Guarded by lock_: the master connected again and no reply has come over that connection.
  bool unanswered_reconnect_ = false;
};

}  // namespace tolvane
