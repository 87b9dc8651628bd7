/*
 * Runs a child program with its standard output and error joined into one pipe that this process
 * reads, and reaps the child when it ends or when the object goes away. The constructor turns the
 * environment and arguments into C arrays and spawns the child. read_some is the one place output
 * is pulled from the pipe, and both waits loop over it against a steady-clock deadline. exited_
 * and status_ record the reaped child, so later waits, signals and the destructor leave its id
 * alone.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tolvane::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Entries from the caller win over inherited ones of the same name, and an empty value still
  // sets the variable.
  for (const auto& [key, value] : environment) merged[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> env_pointers;
  for (auto& entry : env_text) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 actions give it fresh copies on 1 and 2,
  // which do not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child starts as from a fresh shell: default signal handling, nothing blocked, whatever
  // this test process inherited.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int failed =
      posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed whatever the outcome; otherwise this process
  // would still hold a writer and the pipe would never reach end of file.
  close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  if (failed != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(failed)));
}

Subprocess::~Subprocess() {
  // A child never reaped is killed and then waited for, so it leaves no zombie; pid_ stays -1 when
  // nothing was started.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool Subprocess::read_some(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return false;
  pollfd waiting{out_fd_, POLLIN, 0};
  // A timeout or a poll error counts as nothing yet, not as end of output.
  if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(out_fd_, buffer, sizeof buffer);
  if (got <= 0) return false;
  output_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool Subprocess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Each read waits at most 100 ms, so the deadline is rechecked. Once the pipe has ended the
    // output cannot grow, so the needle is looked for one last time.
    if (!read_some(std::min(left, std::chrono::milliseconds(100)))) {
      return output_.find(needle) != std::string::npos;
    }
  }
  return true;
}

std::optional<int> Subprocess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    // WNOHANG checks without blocking. Between checks, output is read for up to 20 ms, which paces
    // the loop and keeps a child that prints a lot from blocking on a full pipe.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    read_some(std::chrono::milliseconds(20));
  }
  // After the child is reaped, what is left in the pipe is drained until end of file or until poll
  // reports nothing more ready.
  while (read_some(std::chrono::milliseconds(0))) {
    pollfd waiting{out_fd_, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0) break;
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void Subprocess::send_signal(int signal_number) {
  // Once the child is reaped its id may belong to another process, so no signal is sent.
  if (!exited_) kill(pid_, signal_number);
}

}  // namespace tolvane::testing

namespace tolvane::testing {

void Subprocess::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  // With -1 stored here, read_some reports end of output and the destructor does not close the
  // descriptor a second time.
  out_fd_ = -1;
}

}  // namespace tolvane::testing
