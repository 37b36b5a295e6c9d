#pragma once
// Block programs: the program-run state with the current run's stop control, stopping a run, and the
// registration of the program module. Stopping never holds a lock across motor traffic: the motors
// are stopped from threads of their own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/command_table.hpp"
#include "app/program/context.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

class AppState;

// How long the exit, and the end of the page's process, give a run to see its stop flag: it stops its
// motors, says "stopped" and lets go of its motors before the connections go.
inline constexpr std::chrono::milliseconds kRunnerStopWait{1000};

// At most one block program runs at a time; `current` is present from the moment program_run
// registers a run until its runner has finished with it. Lock order: this lock before the
// registry's, and never across motor traffic.
//
// program_run reads, collects and binds on the command pool, where the work a long program makes
// cannot hold up the window; the starts still take effect in the order the commands were dispatched:
// each waits for its turn, and a program_stop dispatched after a program_run stops that run even when
// it came before the run was registered.
struct ProgramState {
  ProgramState() = default;
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;
  // Raises the stop flag of a run still going and waits until its runner has ended: the runner
  // uses this state and the host it emits to.
  ~ProgramState();

  std::mutex mutex;
  std::shared_ptr<RunControl> current;  // guarded by `mutex`
  // Every program_run dispatched before this place in the order of commands is to stop (see
  // Invocation::sequence); the exit raises it to the end. Guarded by `mutex`.
  uint64_t stop_before = 0;
  // The clock and sleeper every run gets; real time unless a test puts virtual time here.
  RunClock clock = RunClock::real();

  // A program_run that was dispatched: its start waits for the turns of those before it. Counted as
  // a runner until its start ends without a run, or its runner has finished.
  void start_dispatched(uint64_t sequence);
  // The turn of one start, held while it reads, binds and registers its run. Taken in the order of
  // dispatch (a start that was not dispatched through the App joins the end of the line).
  class StartTurn {
   public:
    StartTurn(ProgramState& state, uint64_t sequence);
    ~StartTurn();
    StartTurn(const StartTurn&) = delete;
    StartTurn& operator=(const StartTurn&) = delete;
    // The run is registered and its runner started: the runner now counts itself.
    void run_started() { started_ = true; }

   private:
    ProgramState& state_;
    uint64_t sequence_;
    bool started_ = false;
  };

  // Runner threads are detached; these count them so that the exit can wait for one to finish.
  // `runner_finished` is the runner's very last act.
  void runner_finished();
  // True once no runner and no start is left, false when `limit` passed first.
  bool wait_for_runner(std::chrono::milliseconds limit);

 private:
  std::condition_variable changed_;
  std::deque<uint64_t> starts_;  // guarded by `mutex`: dispatched starts, oldest first
  int runners_ = 0;              // guarded by `mutex`
};

// Raises the current run's stop flag, and that of every run dispatched before `sequence` (the stop's
// own place in the order of commands) and not yet registered; the exit passes the largest number,
// which stops them all. The command with "all" also stops every connected motor, as the stop of its own
// place in the order of commands.
void program_stop(ProgramState& program, uint64_t sequence = 0);

// Adds this module's rows to the table, gives the App its program-run state, and adds the module's
// part of the exit sequence: the run still going is stopped and its runner given a moment to end.
void register_program(App& app);

// Answered at once on the caller's thread.
void program_stop_command(App& app, const Invocation& inv);
// On the caller's thread as program_run is dispatched: takes its place in the line of starts.
void program_run_dispatched(App& app, Invocation& inv);

}  // namespace pelmora
