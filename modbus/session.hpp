#pragma once

// The one connection of the program: its checked line settings, the open transport with its
// master, the traffic log and counters that outlive every reconnection, the demo instruments,
// the recorder and the poller that hang off the connection, and a watchdog that notices a
// broken line and reopens it every couple of seconds.
//
// Thread-safe. Locks, in the order they may be taken:
//   lock_   re-entrant; held for every change of the connection (connect, reopen,
//           disconnect, timing, the watchdog's loss and reconnect). Taken before a master's
//           transaction lock, never after it.
//   state_  plain; guards the members below it for whole-value reads and writes. A leaf:
//           nothing else is taken while it is held. reopened_ is signalled under it when a
//           reopening ends.
// A master's transaction lock may be held by a caller of hold_line() across several calls; a
// drop waits for it as for any transaction (at most DROP_WAIT).
// The watchdog thread ("watchdog") ticks every 0.4 s until the session is destroyed; the
// process-wide session never is. The recorder and the poller keep their own leaf locks; the
// poller asks for the master through _live_master and hands every poll to the recorder.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/device.hpp"
#include "master/master.hpp"
#include "poller.hpp"
#include "recorder.hpp"
#include "scanner.hpp"
#include "util/json.hpp"

namespace tolvane {

inline constexpr double RECONNECT_EVERY = 2.0;  // seconds between reconnect attempts
inline constexpr double WATCHDOG_TICK = 0.4;    // seconds
inline constexpr double DROP_WAIT = 3.0;        // longest wait for a running transaction
inline constexpr int TIMEOUT_MS_MIN = 10;        // the bounds of a reply time-out
inline constexpr int TIMEOUT_MS_MAX = 60000;

// The thirteen line settings, checked and complete.
struct ConnectionSettings {
  std::string mode = "serial";  // "serial", "rtu-tcp", "tcp" or "demo"
  std::string port;
  int baud = 9600;
  int data_bits = 8;
  std::string parity = "N";
  double stop_bits = 1;  // 1, 1.5 or 2
  std::string host = "192.168.1.100";
  int tcp_port = 502;
  int timeout_ms = 1000;
  int retries = 0;
  int gap_ms = 0;
  bool echo = false;
  double noise = 0;

  // The settings as the page sends them: "mode", "port", "baud", ... "noise".
  Json as_json() const;
};

inline const ConnectionSettings DEFAULT_SETTINGS{};

// The open master with its transaction lock held: while `turn` is held, no reopening or
// disconnect takes the line away from under the holder's transactions (a drop still closes it
// after DROP_WAIT). Let go as soon as the work on the line is done.
struct HeldLine {
  std::shared_ptr<Master> master;
  std::unique_lock<std::recursive_timed_mutex> turn;
};

// Lays the known keys of `raw` over the defaults and checks every one, in a fixed order.
// Throws BadInput with the first failing check's message.
ConnectionSettings normalize(const Json& raw);

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a line with new settings. BadInput leaves everything as it was; TransportError
  // leaves the session "closed" with the error.
  void connect(const Json& raw);
  // Changes time-out, retries, gap, echo and noise on the open line without reopening it.
  void apply_timing(const Json& raw);
  // Switches the line settings while staying connected; a failure leaves the line "lost",
  // with the watchdog retrying the settings asked for.
  void reopen(const Json& raw, bool quiet = false);
  // reopen(), but only while no connect or disconnect has come since `generation` was read;
  // false (and nothing done) otherwise. Lets a search put the line back without undoing
  // what the user chose meanwhile.
  bool reopen_if(std::uint64_t generation, const Json& raw, bool quiet = false);
  // Counts the user's connects and disconnects.
  std::uint64_t generation() const { return generation_; }
  // Stops any search and polling, and closes the line.
  void disconnect();

  // {"status", "label", "error", "hint", "framing", "settings"}, a copy.
  Json connection() const;
  // The open master, or TransportError "Not connected." / "The connection is lost -
  // reconnecting.". While a reopening is under way (a search switching line settings) the line
  // is not lost: this waits for the reopening to end, at most DROP_WAIT plus the line's
  // time-out, and then answers for the line as it is; a reopening that outlasts that gives
  // "A search is trying other line settings - try again in a moment.".
  std::shared_ptr<Master> require() const;
  // require(), then the master's transaction lock, waiting for the line's turn without a time
  // limit as a transaction does. When a reopening took the master away meanwhile, the new one
  // is taken instead, so work on the line never meets a closed line left behind by a reopening.
  HeldLine hold_line() const;
  // Zeroes the counters and the poller's per-block counts.
  void reset_stats();

  // The master while connected, else null.
  std::shared_ptr<Master> _live_master() const;

  TrafficLog& log() { return *log_; }
  Stats& stats() { return *stats_; }
  const std::shared_ptr<Bus>& demo_bus() const { return demo_bus_; }
  Recorder& recorder() { return recorder_; }
  Poller& poller() { return poller_; }
  Scanner& scanner() { return scanner_; }
  std::string status() const;

  // One watchdog tick: turns a broken line into "lost", or tries to reconnect a lost one.
  void _check();

 private:
  std::pair<std::shared_ptr<Transport>, std::string> _transport(const ConnectionSettings& settings) const;
  std::shared_ptr<Master> _open(const ConnectionSettings& settings) const;
  void _drop();
  void _watchdog();
  void set_state(std::string status, std::string error, std::string hint);
  void set_reopening(bool reopening);
  // Takes `master` as the live one; returns its line's label.
  std::string become_connected(std::shared_ptr<Master> master);

  // Constant after construction.
  const std::shared_ptr<TrafficLog> log_;
  const std::shared_ptr<Stats> stats_;
  const std::shared_ptr<Bus> demo_bus_;

  std::recursive_mutex lock_;
  mutable std::mutex state_;
  ConnectionSettings settings_;     // guarded by state_
  std::shared_ptr<Master> master_;  // guarded by state_
  std::string status_ = "closed";   // guarded by state_
  std::string error_;               // guarded by state_
  std::string hint_;                // guarded by state_
  std::string label_;               // guarded by state_
  bool reopening_ = false;          // guarded by state_: reopen_if() is between drop and open
  mutable std::condition_variable reopened_;  // with state_: reopening_ went false
  std::atomic<double> last_attempt_{0};  // monotonic seconds of the last reconnect attempt
  std::atomic<std::uint64_t> generation_{0};  // changed under lock_ by connect and disconnect

  // Made after the state above, which the poller's thread reads through _live_master, and
  // destroyed before it; the recorder outlives the poller that feeds it.
  Recorder recorder_;
  Poller poller_;
  // Last: its search thread uses the poller and the log, and is joined when it goes.
  Scanner scanner_{*this};

  std::atomic<bool> stopping_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;  // cuts the watchdog's sleep short at destruction
  std::thread watchdog_;
};

// The process-wide session, made on first use and never destroyed.
Session& session();

}  // namespace tolvane
