// Waiting for a condition in tests instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

/// Polls `predicate` until it holds or `timeout` has passed; returns its last result.
template <typename Predicate>
bool wait_for(Predicate&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
