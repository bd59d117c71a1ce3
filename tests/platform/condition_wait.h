// Waiting on a condition with a deadline in tests of the simulated Mac and its users: the
// condition is tested again every millisecond until it holds or the deadline passes.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
