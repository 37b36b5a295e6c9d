#pragma once
// Block programs: the stop control of the current run, stopping motors, and the program commands
// (today program_stop; later the runner, program_run and the program files). Stopping never holds
// a lock across motor traffic: the motors are stopped from threads of their own.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/command_table.hpp"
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

// Adds this module's rows to the table.
void register_program_commands(CommandTable& table);

// Answered at once on the caller's thread.
void program_stop_command(App& app, const Invocation& inv);

}  // namespace pelmora
