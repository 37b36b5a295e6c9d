#pragma once
// Block programs: the program-run state with the current run's stop control, stopping a run, and the
// registration of the program module. Stopping never holds a lock across motor traffic: the motors
// are stopped from threads of their own.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/command_table.hpp"
#include "app/program/context.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

class AppState;

// At most one block program runs at a time; `current` is present from the moment program_run
// registers a run until its runner has finished with it. Lock order: this lock before the
// registry's, and never across motor traffic.
struct ProgramState {
  ProgramState() = default;
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;
  // Raises the stop flag of a run still going and waits until its runner has ended: the runner
  // uses this state and the host it emits to.
  ~ProgramState();

  std::mutex mutex;
  std::shared_ptr<RunControl> current;  // guarded by `mutex`
  // The clock and sleeper every run gets; real time unless a test puts virtual time here.
  RunClock clock = RunClock::real();

  // Runner threads are detached; these count them so that the exit can wait for one to finish.
  // `runner_started` and `runner_not_started` are called with `mutex` held, `runner_finished` as
  // the runner's very last act.
  void runner_started() { ++runners_; }
  void runner_not_started() { --runners_; }
  void runner_finished();
  // True once no runner is left, false when `limit` passed first.
  bool wait_for_runner(std::chrono::milliseconds limit);

 private:
  std::condition_variable runner_ended_;
  int runners_ = 0;  // guarded by `mutex`
};

// Raises the current run's stop flag; with `all`, also stops every connected motor, each from a
// thread of its own that nobody waits for.
void program_stop(std::optional<bool> all, ProgramState& program, AppState& state);

// Adds this module's rows to the table, gives the App its program-run state, and adds the module's
// part of the exit sequence: the run still going is stopped and its runner given a moment to end.
void register_program(App& app);

// Answered at once on the caller's thread.
void program_stop_command(App& app, const Invocation& inv);

}  // namespace pelmora
