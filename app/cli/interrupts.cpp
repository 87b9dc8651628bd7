#include "interrupts.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tolvane::cli {

namespace {

// Made once and never destroyed: the watcher thread outlives main.
struct State {
  std::mutex mutex;
  std::condition_variable signalled;
  bool interrupted = false;  // guarded by mutex
};

State& state() {
  static auto* const the_state = new State;
  return *the_state;
}

// The status of a process ended by a second signal, as a shell reports one ended by SIGINT.
constexpr int SECOND_SIGNAL_STATUS = 130;

}  // namespace

void watch_interrupts(std::function<void()> on_interrupt) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal_number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, on_interrupt = std::move(on_interrupt)] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    {
      std::lock_guard guard(state().mutex);
      state().interrupted = true;
    }
    state().signalled.notify_all();
    if (on_interrupt) on_interrupt();
    sigwait(&signals, &signal_number);
    std::fflush(nullptr);
    std::quick_exit(SECOND_SIGNAL_STATUS);
  }).detach();
}

bool interrupted() {
  std::lock_guard guard(state().mutex);
  return state().interrupted;
}

bool wait_or_interrupt(std::chrono::milliseconds duration) {
  std::unique_lock lock(state().mutex);
  return state().signalled.wait_for(lock, duration, [] { return state().interrupted; });
}

}  // namespace tolvane::cli
