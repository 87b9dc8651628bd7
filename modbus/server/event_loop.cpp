#include "server/event_loop.hpp"

#include <pthread.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <exception>
#include <thread>

namespace tolvane {

namespace {

void run(asio::io_context& loop) {
  pthread_setname_np(pthread_self(), "server-loop");
  for (;;) {
    try {
      loop.run();
      return;  // only when the context is stopped, which nothing does
    } catch (const std::exception&) {
      // A handler's failure ends that handler only; the loop goes on for everyone else.
    }
  }
}

using Contexts = std::array<asio::io_context*, SERVER_LOOP_THREADS>;

Contexts* make_loop() {
  auto* contexts = new Contexts();
  for (auto*& context : *contexts) {
    // One thread runs it: asio may then keep the handlers a handler posts in that thread's
    // own queue. Others may still post to it (a server closing, a connection taken).
    context = new asio::io_context(1);
    // Keeps run() going while no server has work queued.
    new asio::executor_work_guard<asio::io_context::executor_type>(context->get_executor());
    std::thread([context] { run(*context); }).detach();
  }
  return contexts;
}

}  // namespace

asio::io_context& server_loop() {
  static Contexts* const contexts = make_loop();
  static std::atomic<unsigned> turn{0};
  return *(*contexts)[turn.fetch_add(1, std::memory_order_relaxed) % SERVER_LOOP_THREADS];
}

}  // namespace tolvane
