#pragma once
// Waiting in tests for states nobody signals (what a simulated peer has received, whether a thread
// has reached a lock): the one polling wait with a deadline that every test target uses.
#include <chrono>
#include <thread>

namespace pelmora::testing {

// Checks `done` until it holds or the time is up; true when it held. A test asserts on the result,
// so a state that never comes fails the test instead of hanging it.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace pelmora::testing
