#pragma once

// Records chosen polled values into a CSV file that a spreadsheet opens without an import
// dialog: UTF-8 with a byte-order mark, CR LF, a header row, one column per recorded value.
// Rows come after every successful poll of a recorded block, or on a fixed grid of `every`
// seconds when fresh values arrived since the last row. A block whose latest read failed leaves
// its cells empty instead of repeating an old value. Every row reaches the operating system at
// once, so a crash loses at most the row being written; a row that cannot be written stops the
// recording with `error` set and the rows before it intact.
//
// Thread-safe. mutex_ guards every field and the file; it is a leaf lock (the poller calls
// on_result with its own lock released). Threads: the poller's and HTTP workers call
// on_result; workers call start, stop and status; one "recorder" thread per interval
// recording writes the grid's rows and ends with that recording's own stop signal. The
// recorder never reads the line itself.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decode.hpp"
#include "master/result.hpp"
#include "poller.hpp"
#include "util/json.hpp"

namespace tolvane {

inline constexpr const char* NOTHING_TO_RECORD = "There is nothing to record - add a block to read first.";
// The shortest row interval: a finer grid than the fastest poll only wakes the thread for
// nothing.
inline constexpr double SHORTEST_EVERY = 0.01;
// The highest number a recording's name is given to keep clear of existing files.
inline constexpr int MAX_NUMBERED = 9999;

// What a recording does when its file's name is taken: move on to a numbered name, or replace
// the file (only for a file the user chose and was asked about).
enum class IfTaken { number, replace };

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Closes any open recording, creates the missing folders and a new file, writes the header
  // and begins recording; returns the new recording's status. A recording never replaces a
  // file unless `if_taken` is IfTaken::replace (a path the user chose in a save dialog that
  // asked before replacing): otherwise, when `path` exists, the file is `<stem> (2)<extension>`, or the first of " (3)",
  // " (4)" ... up to MAX_NUMBERED that does not exist, each name taken only if no one else
  // took it first (O_EXCL), so two starts at once, here or in another program, never share a
  // file. The status's "path" is the one taken. `every` 0 (or less) writes a row after every
  // successful poll; a positive `every` of at least SHORTEST_EVERY seconds writes rows on that
  // grid. Throws BadInput NOTHING_TO_RECORD for no columns, and std::system_error when the
  // folder or file cannot be made or the header written (EEXIST when every numbered name is
  // taken); a failed start leaves no file and no folder of its own making behind. The
  // previous recording is closed either way, except on BadInput.
  Json start(const std::filesystem::path& path, std::vector<Column> columns, double every,
             IfTaken if_taken = IfTaken::number);
  // Closes the recording; nothing happens when none is open.
  void stop();
  // The poller's result callback: notes a recorded block's values or failure and, in
  // per-poll mode, writes a row after a success.
  void on_result(const Block& block, const Result& result);
  // {"active", "path", "rows", "started", "every", "error"}; after a stop it still describes
  // the latest recording.
  Json status() const;

 private:
  // Raised once to end one recording's interval thread.
  struct StopSignal {
    std::mutex mutex;
    std::condition_variable raised_cv;
    bool raised = false;  // guarded by mutex

    void raise();
    // Sleeps until `deadline` (monotonic seconds); true when raised meanwhile.
    bool wait_until(double deadline);
  };

  // A recorded block's latest good values or latest failure, ordered by a counter of
  // outcomes rather than by the wall clock, which may step back.
  struct Seen {
    std::uint64_t order = 0;
    std::vector<int> values;
  };

  void _interval(std::shared_ptr<StopSignal> stop, double every);
  // Caller holds mutex_.
  void _write_row(double wall);
  std::string _cell_for(const Column& column) const;
  void _close();
  // Caller holds mutex_.
  Json _status() const;

  mutable std::mutex mutex_;
  bool active_ = false;                        // guarded by mutex_
  std::string path_;                           // guarded by mutex_
  std::int64_t rows_ = 0;                      // guarded by mutex_
  std::optional<double> started_;              // guarded by mutex_
  double every_ = 0.0;                         // guarded by mutex_
  std::string error_;                          // guarded by mutex_
  std::vector<Column> columns_;                // guarded by mutex_
  std::set<std::string> recorded_;             // guarded by mutex_: block ids of the columns
  std::map<std::string, Seen> latest_;         // guarded by mutex_
  std::map<std::string, std::uint64_t> failed_;  // guarded by mutex_
  std::uint64_t outcomes_ = 0;                 // guarded by mutex_
  bool fresh_ = false;                         // guarded by mutex_
  int fd_ = -1;                                // guarded by mutex_
  std::int64_t complete_bytes_ = 0;            // guarded by mutex_: file size after the last whole row
  std::shared_ptr<StopSignal> stop_;           // guarded by mutex_: the current recording's
  std::thread thread_;                         // guarded by mutex_: the latest interval thread
};

}  // namespace tolvane
