#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {

// A child process whose standard output and error are read together through one pipe.
// Used by one test thread. The child is killed when the object goes away.
class Subprocess {
 public:
  // `environment` entries are added to (or replace) the parent's environment.
  Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Reads until the output holds `needle` or the time is up; true when found.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);

  // Waits for the child to end and returns its exit status, or nothing when it is still
  // running after `timeout` (or ended by a signal).
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  void send_signal(int signal_number);

  // Stops reading: the child's next write to its output meets a reader that went away.
  void close_output();

  // The child's process id, for reading what the kernel keeps about it under /proc.
  int pid() const { return pid_; }

  // Everything the child printed so far.
  const std::string& output() const { return output_; }

 private:
  // Appends what is readable within `timeout`; false at end of output.
  bool read_some(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace tolvane::testing
