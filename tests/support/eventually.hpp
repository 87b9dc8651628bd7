#pragma once

// Waiting for what other threads or processes bring about, without fixed sleeps: the
// condition is asked every 2 ms until it holds or the limit passes. The default limit is far
// beyond what any condition needs on an idle machine: only a failing test ever waits it out,
// and a loaded machine under the thread checker still passes.

#include <chrono>
#include <thread>

namespace tolvane::testing {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tolvane::testing
