#include "server/event_loop.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

namespace tolvane {

namespace {

void run(asio::io_context& loop) {
  pthread_setname_np(pthread_self(), "server-loop");
  for (;;) {
    try {
      loop.run();
      return;  // only when the loop is stopped, which nothing does
    } catch (const std::exception&) {
      // A handler's failure ends that handler only; the loop goes on for everyone else.
    }
  }
}

asio::io_context* make_loop() {
  auto* loop = new asio::io_context(SERVER_LOOP_THREADS);
  // Keeps run() going while no server has work queued.
  new asio::executor_work_guard<asio::io_context::executor_type>(loop->get_executor());
  for (int i = 0; i < SERVER_LOOP_THREADS; ++i) std::thread([loop] { run(*loop); }).detach();
  return loop;
}

}  // namespace

asio::io_context& server_loop() {
  static asio::io_context* const loop = make_loop();
  return *loop;
}

}  // namespace tolvane
