#pragma once

// The event loop that every TCP server of the process shares: one asio io_context run by
// SERVER_LOOP_THREADS threads named "server-loop", created on first use and never destroyed
// (its threads are detached and run until the process ends). Each connection works through a
// strand of its own, so that its handlers never run at once while those of other connections
// run in parallel.
//
// Handlers on the loop must never block: a wait is a timer, a read or write an asynchronous
// operation. A handler that throws is logged nowhere and ends only itself: the thread runs
// the loop again.

#include <asio/io_context.hpp>

namespace tolvane {

inline constexpr int SERVER_LOOP_THREADS = 2;

// The loop; any thread.
asio::io_context& server_loop();

}  // namespace tolvane
