#pragma once
// The block-program interpreter: walks a statement list on the run's own thread, reports each
// statement as a "block" event, sends the statements' frames (a together's to several motors at
// once), waits for arrivals and evaluates conditions on the motors' latest samples. Every wait looks
// at the stop flag at least every 20 ms. It never touches the connection registry: the run's motors
// were bound before it started.
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/program/context.hpp"
#include "app/program/statements.hpp"
#include "varnel-motor/expected.hpp"

namespace pelmora {

template <class T>
using ProgramResult = varnel::Expected<T, ProgramError>;

// Runs the statements in order. While `collecting` (inside an outermost together) frames go into
// the batch and moves do not wait.
RunOutcome run_program_blocks(RunContext& ctx, const std::vector<Stmt>& statements, bool collecting);

// Sends one frame to a motor of the run, or adds it to the batch while one is being collected.
ProgramResult<void> send_program_frame(RunContext& ctx, const std::string& motor, varnel::Bytes frame, varnel::FrameKind kind,
                                       const std::string& id);

// Motor names, each once, in the order of their first appearance. Adding a name costs the same
// however many are there already, so collecting a program's names is linear in its size.
class MotorNames {
 public:
  void add(const std::string& name) {
    if (seen_.insert(name).second) list_.push_back(name);
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

// Adds every motor name the statement or condition uses, depth first.
void collect_stmt_motors(const Stmt& stmt, MotorNames& names);
void collect_cond_motors(const Cond& cond, MotorNames& names);
// Every motor name the statements use, each once, in order of first appearance.
std::vector<std::string> program_motor_names(const std::vector<Stmt>& statements);

// The stop frame to every motor of the run; failures are passed over.
void stop_all_motors_in_map(const std::map<std::string, ConnectionHandle>& motors);

// The body of one together worker: its frames of the batch, in order, to its motor; the first
// failure ends it.
ProgramResult<void> program_branch_worker(std::span<const size_t> frame_indices, const std::vector<BatchedFrame>& batch,
                                          const ConnectionHandle& motor);

// --- the run's view of its motors ---

// The motor bound to a program name, or "<name> が接続されていません".
ProgramResult<const ConnectionHandle*> resolve_program_motor(const RunContext& ctx, const std::string& motor,
                                                             const std::string& id);
// The motor's latest sample when it is at most 1.0 s old by the run's clock.
ProgramResult<Sample> latest_sample_of(const RunContext& ctx, const std::string& motor, const std::string& id);
// Evaluates a condition; every compare reads its motor's sample anew; and/or short-circuit.
ProgramResult<bool> eval_cond(const RunContext& ctx, const Cond& cond, const std::string& id);
// Waits until the motor has reached the target of its last move: arrival, stopped short (a "warn"
// event, the run goes on) or the deadline (a failure against the move's block id).
RunOutcome wait_arrival(RunContext& ctx, const std::string& motor, const std::string& id);

// Sleeps `d` in slices of at most 20 ms, looking at the stop flag before each; a pause of zero still
// looks once.
RunOutcome stop_aware_pause(RunContext& ctx, std::chrono::nanoseconds d);

// The texts of the two arrival outcomes that name numbers.
std::string stopped_short_text(const std::string& motor, float target, float pos, float start);
std::string missed_target_text(const std::string& motor, float target, float pos);

}  // namespace pelmora
