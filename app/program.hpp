#pragma once
// What the rest of the back end needs of block-program runs: their stop control, and stopping motors.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "varnel-motor/motor.hpp"

namespace pelmora {

class AppState;

struct ProgramState {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> stop;  // the current run's stop flag; none while nothing runs
};

// Sends stop; when a task set is playing or paused also disable. Errors are ignored.
void stop_motor(const varnel::Motor& motor);
// Raises the current run's stop flag; with `all`, also stops every connected motor, each from a
// thread of its own that nobody waits for.
void program_stop(std::optional<bool> all, ProgramState& program, AppState& state);

}  // namespace pelmora
