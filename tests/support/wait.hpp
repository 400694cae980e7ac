#pragma once

#include <chrono>
#include <thread>

namespace velmora::test {

// Polls pred until it holds or the timeout has passed; the timeout leaves
// room for a loaded machine, since a passing test never waits it out.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmora::test
