#include "app/program/program.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "app/app.hpp"
#include "app/connection/registry.hpp"
#include "app/connection/sequences.hpp"
#include "app/core/args.hpp"
#include "app/program/files.hpp"
#include "app/program/run.hpp"

namespace pelmora {

using namespace varnel;

ProgramState::~ProgramState() {
  std::unique_lock lock(mutex);
  stop_before = std::numeric_limits<uint64_t>::max();
  if (current) current->stop.store(true);
  changed_.wait(lock, [&] { return runners_ == 0; });
}

void ProgramState::start_dispatched(uint64_t sequence) {
  std::lock_guard lock(mutex);
  starts_.push_back(sequence);
  ++runners_;
}

ProgramState::StartTurn::StartTurn(ProgramState& state, uint64_t sequence) : state_(state), sequence_(sequence) {
  std::unique_lock lock(state.mutex);
  if (std::find(state.starts_.begin(), state.starts_.end(), sequence) == state.starts_.end()) {
    state.starts_.push_back(sequence);
    ++state.runners_;
  }
  state.changed_.wait(lock, [&] { return state.starts_.front() == sequence; });
}

ProgramState::StartTurn::~StartTurn() {
  // Notified under the lock: a waiter that then destroys this state cannot race the notification.
  std::lock_guard lock(state_.mutex);
  state_.starts_.erase(std::find(state_.starts_.begin(), state_.starts_.end(), sequence_));
  if (!started_) --state_.runners_;
  state_.changed_.notify_all();
}

void ProgramState::runner_finished() {
  std::lock_guard lock(mutex);
  --runners_;
  changed_.notify_all();
}

bool ProgramState::wait_for_runner(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed_.wait_for(lock, limit, [&] { return runners_ == 0; });
}

void program_stop(ProgramState& program, uint64_t sequence) {
  std::lock_guard lock(program.mutex);
  program.stop_before = std::max(program.stop_before, sequence);
  if (program.current) program.current->stop.store(true);
}

void program_stop_command(App& app, const Invocation& inv) {
  std::optional<bool> all = optional_arg(inv, "all", read::boolean);
  program_stop(*app.program, inv.sequence);
  if (all == true) {
    // The program-state lock is released before the registry lock is taken. The motors are stopped on
    // the command pool, which the exit waits for: a stop still under way then neither outlives the
    // program nor holds up this answer.
    app.pool.submit([connections = app.state.handles(), sequence = inv.sequence] { stop_motors(connections, sequence); });
  }
  inv.resolver.resolve(nullptr);
}

void program_run_dispatched(App& app, Invocation& inv) { app.program->start_dispatched(inv.sequence); }

namespace {

// The first step of the exit sequence. The runner sees the flag within about 20 ms unless a send is
// blocked. Waiting for it (at most 1 s) lets it stop its motors, emit "stopped" and release its motor
// handles before the connections are dropped. The largest place in the order of commands stops runs
// dispatched but not registered yet too.
void stop_program_for_exit(App& app) {
  program_stop(*app.program, std::numeric_limits<uint64_t>::max());
  app.program->wait_for_runner(kRunnerStopWait);
}

// The first step when the page's process ends. The run the dead page started is stopped as at exit:
// it would otherwise set its motors moving again right after they were stopped, with no page left to
// show it or stop it. Only the runs dispatched so far: the page shown again runs programs as before.
void stop_program_for_page_loss(App& app) {
  program_stop(*app.program, app.dispatched() + 1);
  app.program->wait_for_runner(kRunnerStopWait);
}

}  // namespace

void register_program(App& app) {
  app.program = std::make_unique<ProgramState>();
  app.exit_steps.push_back(stop_program_for_exit);
  app.page_lost_steps.push_back(stop_program_for_page_loss);
  CommandTable& table = app.commands;
  table.add({"program_run", program_run_command, Answered::Task, Rejection::Text, Target::None, program_run_dispatched});
  table.add({"program_stop", program_stop_command, Answered::Inline, Rejection::Text});
  table.add({"program_file_read", program_file_read_command, Answered::Task, Rejection::Text});
  table.add({"program_file_write", program_file_write_command, Answered::Task, Rejection::Text});
}

}  // namespace pelmora
