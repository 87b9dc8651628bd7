#pragma once

// Four searches of the line, each on a thread of its own ("scan-devices", "scan-settings",
// "scan-registers", "scan-connection" (a thread's name is cut at 15 characters)) with progress
// for the page and a stop that takes effect before the next request:
//   devices    probes a range of slave IDs and lists those that react, with their identity
//              (a gateway's exception 10 or 11 is no device reacting: the log says so);
//   settings   reopens a serial or demo line with one baud rate, parity and stop-bits
//              combination after another until a slave answers, then restores the line;
//   registers  reads through an address range of one slave and maps what can be read;
//   connections  opens connections to the Modbus TCP device of the line, one more at a time,
//              until one is not served (connections_search.hpp); `found` is then an object.
// The poller is held off the line while a search runs, and reads again after it when polling
// is switched on then: a user's start or stop during the search is what counts at its end.
//
// Thread-safe. mutex_ guards job_ and every field of the job; it is a leaf lock, held only to
// copy or update the job, never during a request. The search thread takes the session's and
// the master's locks through their own calls. The thread is joined before a new search starts
// and on destruction; stop() never waits for it.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "master/master.hpp"
#include "util/json.hpp"

namespace tolvane {

class Session;

class Scanner {
 public:
  explicit Scanner(Session& session);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The most entries each list of a settings search (baud rates, parities, stop bits) may hold.
  static constexpr std::size_t MAX_SEARCH_LIST = 64;

  // Checks the request, starts the search and returns its job as JSON. The job's "params" are
  // the search's own parameters as it reads them from `params` (defaults filled in, numbers
  // kept in their ranges, "kind" among them); other members of `params` are not kept. BadInput:
  // "A search is already running - stop it first.", "Connect first.", "Finding the baud rate
  // and parity only applies to a serial port.", "The connections search needs a Modbus TCP
  // line: open one first.", "Unknown search '{kind}'.", in that order; then
  // for a settings search "A settings search tries at most 64 baud rates; this one lists 100."
  // (parities, stop-bit settings likewise), "The bauds to try must be numbers.", "The stopBits
  // to try must be numbers.", "Parity must be N, E or O.".
  Json start(const std::string& kind, const Json& params);
  // Asks the running search to stop at its next check point; returns at once.
  void stop();
  // The latest search as JSON, or null when there is none.
  Json status() const;
  // Forgets the latest search unless it is still running.
  void clear();
  // Waits until no search runs; for orderly shut-down and tests.
  void join();

 private:
  struct Job {
    std::string kind;
    Json params;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string current;
    Json found = Json::array();
    std::string error;
    bool running = true;
    bool stopped = false;
    double started = 0;
    std::optional<double> finished;
    std::atomic<bool> cancel{false};
    std::map<int, int> readable;  // registers search: address -> value

    Json as_json() const;
  };
  using JobPtr = std::shared_ptr<Job>;

  void _run(const JobPtr& job);
  void _devices(const JobPtr& job);
  void _settings(const JobPtr& job);
  void _registers(const JobPtr& job);
  void _connections(const JobPtr& job);

  // Ends the search as stopped when a stop was asked for.
  void checkpoint(const JobPtr& job) const;
  // The session's master, or the search fails with "The connection was lost.".
  std::shared_ptr<Master> live_master() const;
  // One read of `quantity` items with the search's time-out, no retries and no log lines.
  Result read(Master& master, int slave, int function, int address, int quantity, double timeout) const;
  Json identity(Master& master, int slave, double timeout) const;
  void update(const JobPtr& job, const std::function<void(Job&)>& change) const;

  Session& session_;

  mutable std::mutex mutex_;
  JobPtr job_;          // guarded by mutex_
  std::thread thread_;  // started and joined by start(), join() and the destructor only
  std::mutex thread_mutex_;  // taken by start(), join() and the destructor around thread_
};

}  // namespace tolvane
