#pragma once

// The event loop that every TCP server of the process shares: SERVER_LOOP_THREADS threads
// named "server-loop", each running an asio io_context of its own, created on first use and
// never destroyed (the threads are detached and run until the process ends). server_loop()
// hands the contexts out in turn, so a server's connections spread over the threads while each
// connection's handlers stay on one thread: a request then costs no hand-over from thread to
// thread, which in measurements here took up to half of a lone master's rate. Each connection
// still works through a strand of its own, so that its handlers never run at once whatever
// context it is given.
//
// Handlers on the loop must never block: a wait is a timer, a read or write an asynchronous
// operation. A handler that throws ends only itself: the thread runs its context again.

#include <asio/io_context.hpp>

namespace tolvane {

inline constexpr int SERVER_LOOP_THREADS = 2;

// The next of the loop's contexts, in turn; any thread.
asio::io_context& server_loop();

}  // namespace tolvane
