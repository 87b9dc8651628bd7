#include "recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "protocol/errors.hpp"
#include "util/clock.hpp"
#include "util/csv.hpp"
#include "util/io.hpp"

namespace tolvane {

namespace {

// Longest single sleep of the interval thread: a grid of days still wakes now and then
// instead of handing the clock a duration it cannot hold.
constexpr double LONGEST_SLEEP = 3600.0;

std::string header(const std::vector<Column>& columns) {
  std::vector<std::string> fields{"Time"};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(columns[i].label.empty() ? "Column " + std::to_string(i + 1) : columns[i].label);
  }
  return std::string(UTF8_BOM) + csv_record(fields);
}

// `path` with " (n)" before its extension: "run.csv" becomes "run (2).csv".
std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  std::filesystem::path name = path.stem();
  name += " (" + std::to_string(n) + ")";
  name += path.extension();
  return path.parent_path() / name;
}

// A recording's new file with its header, and the folders made for it; all of it is removed
// again on destruction unless kept, so that a start that fails half-way leaves the disk as it
// found it.
class NewFile {
 public:
  NewFile(const std::filesystem::path& path, const std::string& head, IfTaken if_taken) {
    // A constructor that throws gets no destructor: it cleans up by itself.
    try {
      _make_folders(path.parent_path());
      std::error_code ignored;
      if (if_taken == IfTaken::replace && std::filesystem::exists(path, ignored)) {
        // Written beside it under a name of its own, and put in its place only once the
        // header is there: a start that fails leaves the chosen file as it was.
        replaces_ = path;
        _create(std::filesystem::path(path).concat(".new"));
      } else {
        _create(path);
      }
      if (const int error = write_all(fd_, head); error != 0) {
        throw std::system_error(error, std::generic_category(), path_.string());
      }
    } catch (...) {
      _discard();
      throw;
    }
  }
  ~NewFile() { _discard(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Puts the new file in the place of the one it replaces, if any; from here on path() names it.
  void place() {
    if (replaces_.empty()) return;
    if (::rename(path_.c_str(), replaces_.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), replaces_.string());
    }
    path_ = std::exchange(replaces_, {});
  }

  const std::filesystem::path& path() const { return path_; }
  // Hands the open file over; nothing is removed any more.
  int keep() {
    made_.clear();
    return std::exchange(fd_, -1);
  }

 private:
  void _discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
      fd_ = -1;
    }
    // Deepest first; a folder that something else has filled meanwhile stays.
    for (const auto& folder : made_) {
      std::error_code ignored;
      std::filesystem::remove(folder, ignored);
    }
    made_.clear();
  }

  // Notes the folders that are not there (and only those: one that cannot even be looked at
  // counts as there, so that a failure never removes what this start did not make), then makes
  // them.
  void _make_folders(const std::filesystem::path& folder) {
    for (auto missing = folder; !missing.empty(); missing = missing.parent_path()) {
      std::error_code error;
      if (std::filesystem::symlink_status(missing, error).type() != std::filesystem::file_type::not_found) break;
      made_.push_back(missing);
      if (missing == missing.root_path()) break;
    }
    if (!folder.empty()) std::filesystem::create_directories(folder);
  }

  // The first free name, taken with O_EXCL: a name that exists, or that another start takes
  // between the look and the open, moves on to the next number.
  void _create(const std::filesystem::path& path) {
    for (int n = 1; n <= MAX_NUMBERED; ++n) {
      const std::filesystem::path candidate = n == 1 ? path : numbered(path, n);
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        fd_ = fd;
        path_ = candidate;
        return;
      }
      if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), candidate.string());
    }
    throw std::system_error(EEXIST, std::generic_category(), path.string());
  }

  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path replaces_;  // the chosen file this one takes the place of, until placed
  std::vector<std::filesystem::path> made_;  // deepest first
};

}  // namespace

void Recorder::StopSignal::raise() {
  std::lock_guard guard(mutex);
  raised = true;
  raised_cv.notify_all();
}

bool Recorder::StopSignal::wait_until(double deadline) {
  std::unique_lock guard(mutex);
  for (;;) {
    if (raised) return true;
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return false;
    raised_cv.wait_for(guard, std::chrono::duration<double>(std::min(left, LONGEST_SLEEP)));
  }
}

Recorder::~Recorder() { stop(); }

Json Recorder::start(const std::filesystem::path& path, std::vector<Column> columns, double every,
                     IfTaken if_taken) {
  if (columns.empty()) throw BadInput(NOTHING_TO_RECORD);
  std::thread previous;
  std::exception_ptr failure;
  Json started;
  {
    std::lock_guard guard(mutex_);
    _close();
    previous = std::move(thread_);
    try {
      const std::string head = header(columns);
      NewFile file(path, head, if_taken);
      const double grid = every > 0 ? std::max(every, SHORTEST_EVERY) : 0.0;
      // The new signal first, so that a failure from here on ends the new thread as well; the
      // thread waits for this lock before it looks at anything.
      stop_ = std::make_shared<StopSignal>();
      if (grid > 0) thread_ = std::thread(&Recorder::_interval, this, stop_, grid);
      complete_bytes_ = static_cast<std::int64_t>(head.size());
      recorded_.clear();
      for (const Column& column : columns) recorded_.insert(column.block_id);
      columns_ = std::move(columns);
      latest_.clear();
      failed_.clear();
      fresh_ = false;
      rows_ = 0;
      started_ = wall_seconds();
      error_.clear();
      every_ = grid;
      file.place();
      path_ = file.path().string();
      active_ = true;
      started = _status();
      fd_ = file.keep();  // last: until here a failure removes the file again
    } catch (...) {
      _close();  // whatever failed, no half-started recording stays open
      failure = std::current_exception();
    }
  }
  // Joined outside the lock: the old thread may be waiting for it to write its last row.
  if (previous.joinable()) previous.join();
  if (failure) std::rethrow_exception(failure);
  return started;
}

void Recorder::stop() {
  std::thread previous;
  {
    std::lock_guard guard(mutex_);
    _close();
    previous = std::move(thread_);
  }
  if (previous.joinable() && previous.get_id() != std::this_thread::get_id()) previous.join();
}

void Recorder::_close() {
  if (stop_) stop_->raise();
  active_ = false;
  if (fd_ >= 0) ::close(fd_);  // a failing close changes nothing for the rows already written
  fd_ = -1;
}

void Recorder::on_result(const Block& block, const Result& result) {
  std::lock_guard guard(mutex_);
  if (!active_ || !recorded_.contains(block.id)) return;
  const double now = wall_seconds();
  const std::uint64_t order = ++outcomes_;
  if (result.ok && result.values) {
    latest_[block.id] = Seen{order, *result.values};
    fresh_ = true;
  } else {
    failed_[block.id] = order;
  }
  if (every_ == 0 && result.ok) _write_row(now);
}

std::string Recorder::_cell_for(const Column& column) const {
  const auto seen = latest_.find(column.block_id);
  if (seen == latest_.end()) return {};
  if (const auto failed = failed_.find(column.block_id); failed != failed_.end() && failed->second > seen->second.order) {
    return {};
  }
  const std::vector<int>& values = seen->second.values;
  if (column.index < 0 || static_cast<std::uint64_t>(column.index) >= values.size()) return {};
  const auto from = static_cast<std::size_t>(column.index);
  const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(column.words), values.size() - from);
  if (taken != static_cast<std::size_t>(column.words)) return {};
  return cell(std::span<const int>(values).subspan(from, taken), column);
}

void Recorder::_write_row(double wall) {
  if (fd_ < 0) return;
  std::vector<std::string> fields{local_time_stamp(wall)};
  fields.reserve(columns_.size() + 1);
  for (const Column& column : columns_) fields.push_back(_cell_for(column));
  const std::string row = csv_record(fields);
  if (const int error = write_all(fd_, row); error != 0) {
    error_ = "Recording stopped: " + std::generic_category().message(error);
    // A row cut short by a full disk would leave a broken last line; the file ends with the
    // last whole row instead.
    if (ftruncate(fd_, complete_bytes_) != 0) {
      // Nothing more can be done; the rows before it are on disk either way.
    }
    _close();
    return;
  }
  complete_bytes_ += static_cast<std::int64_t>(row.size());
  ++rows_;
  fresh_ = false;
}

void Recorder::_interval(std::shared_ptr<StopSignal> stop, double every) {
  pthread_setname_np(pthread_self(), "recorder");
  double next = monotonic_seconds() + every;
  while (!stop->wait_until(next)) {
    next += every;  // a fixed grid, without drift
    std::lock_guard guard(mutex_);
    // A newer recording may have started meanwhile; its rows are not this thread's to write.
    if (stop_ == stop && active_ && fresh_) _write_row(wall_seconds());
  }
}

Json Recorder::status() const {
  std::lock_guard guard(mutex_);
  return _status();
}

Json Recorder::_status() const {
  return {{"active", active_},
          {"path", path_},
          {"rows", rows_},
          {"started", started_ ? Json(*started_) : Json()},
          {"every", every_},
          {"error", error_}};
}

}  // namespace tolvane
