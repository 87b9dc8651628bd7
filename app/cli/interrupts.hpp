#pragma once

// Ctrl+C, a termination request or the terminal going away, for the sub-commands that run on
// until stopped (read --poll, run): the first one asks the work to end after its current
// transaction; a second one ends the process at once (status 130).
//
// watch() must be called before the process starts any other thread (the session's watchdog
// among them): it blocks the signals in the calling thread, which every later thread inherits,
// and takes them on a thread of its own. Any thread may ask or wait afterwards.

#include <chrono>
#include <functional>

namespace tolvane::cli {

// Starts watching; calls `on_interrupt` (when given) on the watcher's thread at the first
// signal. Call once.
void watch_interrupts(std::function<void()> on_interrupt = {});

// True once a signal came.
bool interrupted();

// Waits `duration`, or less when a signal comes; true when one came.
bool wait_or_interrupt(std::chrono::milliseconds duration);

}  // namespace tolvane::cli
