#pragma once
// Changing, for one test, how long the code under test waits for one kind of the motor's answers.
#include <chrono>

#include "varnel-motor/clock.hpp"

namespace pelmora::testing {

// While it lives, a wait whose limit is `nominal` waits `real` instead; every other limit is kept (as
// another ReplacedWait living meanwhile has it). A shorter wait lets a test reach a timeout quickly; a
// longer one keeps a test that is about what an answer holds, not how soon it comes, from failing on a
// loaded machine.
class ReplacedWait {
 public:
  ReplacedWait(std::chrono::milliseconds nominal, std::chrono::milliseconds real)
      : old_(varnel::set_wait_measure(nullptr)) {
    varnel::set_wait_measure([=, outer = old_](std::chrono::milliseconds d) {
      if (d == nominal) return real;
      return outer ? outer(d) : d;
    });
  }
  ~ReplacedWait() { varnel::set_wait_measure(old_); }
  ReplacedWait(const ReplacedWait&) = delete;
  ReplacedWait& operator=(const ReplacedWait&) = delete;

 private:
  varnel::WaitMeasure old_;
};

}  // namespace pelmora::testing
