// The statement loop, what each kind of statement sends and waits for, and the together batch with
// its worker threads. The motors' measurements are read through arrival.cpp.
#include <cmath>
#include <thread>

#include "app/program/interpreter.hpp"
#include "varnel-motor/units.hpp"

namespace pelmora {

using namespace std::chrono_literals;
using varnel::Bytes;

namespace {

constexpr float kLongestWait = 86400.0f;  // seconds
// No pause sleeps longer than one slice, so a stop is seen within about 20 ms of being raised.
constexpr auto kPauseSlice = 20ms;
constexpr auto kLoopPause = 10ms;
// How often a wait-until re-evaluates its condition, reading fresh samples each time.
constexpr auto kConditionPoll = 20ms;
constexpr auto kOriginSettle = 100ms;

// Anything but Completed, whether Stopped or a ProgramError, ends the enclosing loop or list and
// is passed up unchanged.
bool completed(const RunOutcome& o) { return std::holds_alternative<Completed>(o); }

// Seconds in [0, 86400] as a duration, to the nearest nanosecond.
std::chrono::nanoseconds seconds(float s) { return std::chrono::nanoseconds(std::llround(static_cast<double>(s) * 1e9)); }

// Text for a frame the transport refused, e.g. "#54C に送れませんでした（…）".
std::string not_sent_text(const std::string& motor_name, const std::string& error_text) {
  return display_name(motor_name) + " に送れませんでした（" + error_text + "）";
}

// Runs one statement kind for run_program_blocks. Each operator returns Completed to go on, or
// Stopped or a ProgramError to end the list; id_ refers to the visited Stmt's id and is valid only
// during the visit.
class StatementRunner {
 public:
  StatementRunner(RunContext& ctx, const std::string& id, bool collecting) : ctx_(ctx), id_(id), collecting_(collecting) {}

  // Reads the current position first (a sample at most 1.0 s old, else a failure), sends the speed
  // as a plain frame, then the move as a motion frame, then records the pending target a later
  // arrival wait judges.
  RunOutcome operator()(const Stmt::Move& m) {
    // Checked before anything is sent; the limit below divides by 6 * rpm.
    if (m.rpm <= 0) return ProgramError{"速さは 0 より大きくしてください", id_};
    auto sample = latest_sample_of(ctx_, m.motor, id_);
    if (!sample) return std::move(sample).error();
    const float current = sample->pos;
    // Relative: a current 10° with deg 90 gives a target of 100°; absolute uses deg as it is.
    const float target = m.relative ? current + m.deg : m.deg;
    if (auto r = send(m.motor, varnel::encode_command(varnel::command::SetSpeed{varnel::rpm_to_rad_per_sec(m.rpm)}),
                      varnel::FrameKind::plain());
        !completed(r))
      return r;
    const float rad = varnel::deg_to_rad(m.deg);
    if (auto r = send(m.motor, m.relative ? varnel::encode_command(varnel::command::MoveByDist{rad})
                                          : varnel::encode_command(varnel::command::MoveToPos{rad}),
                      varnel::FrameKind::motion());
        !completed(r))
      return r;
    // Twice the time the distance takes at the commanded speed, plus 5 s. Infinite or not-a-number
    // limits (infinite distances and speeds, a NaN position) are held at the longest wait too.
    float limit = 2.0f * (std::fabs(target - current) / (6.0f * m.rpm)) + 5.0f;
    // Example: 90° at 30 rpm is 180 °/s, so 0.5 s, doubled to 1 s, plus 5 s gives a 6 s limit.
    if (!(limit <= kLongestWait)) limit = kLongestWait;
    // Replaces any earlier pending target of this motor; the deadline counts from after both
    // frames.
    ctx_.pending[m.motor] = PendingTarget{id_, ctx_.clock.now() + seconds(limit), target, current};
    // While collecting, the move only records its target: the outer together waits after sending.
    if (m.wait && !collecting_) return wait_arrival(ctx_, m.motor, id_);
    return Completed{};
  }
  RunOutcome operator()(const Stmt::Run& r) {
    // Run, stop, free and set-origin drop the motor's pending target, so a later arrival wait no
    // longer refers to an earlier move.
    ctx_.pending.erase(r.motor);
    return send(r.motor, varnel::encode_f32_frame(varnel::code::kRun, varnel::rpm_to_rad_per_sec(r.rpm)),
                varnel::FrameKind::motion());
  }
  RunOutcome operator()(const Stmt::Stop& s) {
    ctx_.pending.erase(s.motor);
    return send(s.motor, varnel::encode_bare(varnel::code::kStop), varnel::FrameKind::plain());
  }
  RunOutcome operator()(const Stmt::Free& f) {
    ctx_.pending.erase(f.motor);
    return send(f.motor, varnel::encode_command(varnel::command::FreeMotor{}), varnel::FrameKind::plain());
  }
  RunOutcome operator()(const Stmt::Led& l) {
    // No colour sends flag 0 with all channels zero; a colour sends flag 1 and its channels.
    const auto rgb = l.color.value_or(std::array<uint8_t, 3>{0, 0, 0});
    return send(l.motor, varnel::encode_led_frame(l.color ? 1 : 0, rgb[0], rgb[1], rgb[2]), varnel::FrameKind::plain());
  }
  RunOutcome operator()(const Stmt::SetOrigin& o) {
    ctx_.pending.erase(o.motor);
    if (auto r = send(o.motor, varnel::encode_command(varnel::command::PresetPosition{0.0f}), varnel::FrameKind::plain());
        !completed(r))
      return r;
    // The settle pause goes through stop_aware_pause, so a stop cuts it short.
    return stop_aware_pause(ctx_, kOriginSettle);
  }
  RunOutcome operator()(const Stmt::Wait& w) {
    float secs = w.secs;
    // Clamped to [0, kLongestWait]; NaN fails the <= test and becomes the longest wait.
    if (!(secs <= kLongestWait)) secs = kLongestWait;
    if (secs < 0) secs = 0;
    return stop_aware_pause(ctx_, seconds(secs));
  }
  RunOutcome operator()(const Stmt::WaitArrival& w) { return wait_arrival(ctx_, w.motor, id_); }
  RunOutcome operator()(const Stmt::WaitUntil& w) {
    for (;;) {
      // Evaluated before the first pause: a condition already true completes at once.
      auto holds = eval_cond(ctx_, w.cond, id_);
      if (!holds) return std::move(holds).error();
      if (*holds) return Completed{};
      if (auto r = stop_aware_pause(ctx_, kConditionPoll); !completed(r)) return r;
    }
  }
  RunOutcome operator()(const Stmt::Repeat& r) {
    // Zero times runs nothing; each round ends with the loop pause.
    for (uint32_t i = 0; i < r.times; ++i)
      if (auto o = body_then_pause(r.body); !completed(o)) return o;
    return Completed{};
  }
  RunOutcome operator()(const Stmt::Forever& f) {
    // Ends only on stop or failure; the pause after each round looks at the stop flag even when
    // the body is empty.
    for (;;)
      if (auto o = body_then_pause(f.body); !completed(o)) return o;
  }
  RunOutcome operator()(const Stmt::RepeatUntil& r) {
    // Tested before each round, so a condition true at the start runs the body zero times.
    for (;;) {
      auto holds = eval_cond(ctx_, r.cond, id_);
      if (!holds) return std::move(holds).error();
      if (*holds) return Completed{};
      if (auto o = body_then_pause(r.body); !completed(o)) return o;
    }
  }
  RunOutcome operator()(const Stmt::If& s) {
    // Branches are tried in order; the first that holds runs and later conditions are not
    // evaluated; if none holds, the otherwise list runs.
    for (const Branch& b : s.branches) {
      auto holds = eval_cond(ctx_, b.cond, id_);
      if (!holds) return std::move(holds).error();
      if (*holds) return run_program_blocks(ctx_, b.body, collecting_);
    }
    return run_program_blocks(ctx_, s.otherwise, collecting_);
  }
  RunOutcome operator()(const Stmt::Together& t);

 private:
  // While a batch is collected, send_program_frame only appends, so this still returns Completed.
  RunOutcome send(const std::string& motor, Bytes frame, varnel::FrameKind kind) {
    auto sent = send_program_frame(ctx_, motor, std::move(frame), kind, id_);
    if (!sent) return std::move(sent).error();
    return Completed{};
  }
  RunOutcome body_then_pause(const std::vector<Stmt>& body) {
    if (auto o = run_program_blocks(ctx_, body, collecting_); !completed(o)) return o;
    return stop_aware_pause(ctx_, kLoopPause);
  }

  RunContext& ctx_;
  const std::string& id_;
  const bool collecting_;
};

// The frames of one motor in a together batch.
struct Group {
  // Points to the run's map entry; frames are grouped by this address.
  const ConnectionHandle* motor;
  std::vector<size_t> frames;  // indices into the batch, in batch order
};

// A worker that cannot start or that ends abnormally fails like a frame that could not be sent.
ProgramError worker_failure(const Group& g, const std::vector<BatchedFrame>& batch, const std::string& text) {
  // Reported against the group's first frame; a group gets a frame as soon as it is created, so
  // frames is never empty.
  return ProgramError{not_sent_text(g.motor->motor->name(), text), batch[g.frames.front()].id};
}

// Sends the groups at the same time, one thread per motor, and waits for all of them. The first
// failure in start order wins, whichever came first in time.
std::optional<ProgramError> send_groups(const std::vector<Group>& groups, const std::vector<BatchedFrame>& batch) {
  // Indexed by group, so the winning failure follows start order, not finishing order.
  std::vector<std::optional<ProgramError>> failures(groups.size());
  std::vector<std::thread> workers;
  workers.reserve(groups.size());
  // Captured on the run's thread and set again in each worker through SendingFor.
  const varnel::CommandOrder order = varnel::SendingFor::current();  // the run's: its workers send for it too
  for (size_t g = 0; g < groups.size(); ++g) {
    try {
      // Captures groups, batch and failures by reference; all workers are joined before they go
      // out of scope.
      workers.emplace_back([&, g, order] {
        varnel::SendingFor sending(order);
        try {
          auto sent = program_branch_worker(groups[g].frames, batch, *groups[g].motor);
          if (!sent) failures[g] = std::move(sent).error();
        } catch (const std::exception& e) {
          // Caught here because an exception escaping a thread function would terminate the
          // process.
          failures[g] = worker_failure(groups[g], batch, e.what());
        }
      });
    } catch (const std::exception& e) {
      // Thread creation itself failed; this group's frames are never sent.
      failures[g] = worker_failure(groups[g], batch, e.what());
      workers.emplace_back();  // keeps the indices in step; nothing to join
    }
  }
  // Every started worker is joined before any failure is read.
  for (auto& w : workers)
    if (w.joinable()) w.join();
  for (auto& f : failures)
    if (f) return std::move(f);
  return std::nullopt;
}

RunOutcome StatementRunner::operator()(const Stmt::Together& t) {
  // Inside another together's body: the frames join the outer batch, which sends and waits.
  if (ctx_.batch) return run_program_blocks(ctx_, t.body, true);

  // An engaged batch is what makes send_program_frame append instead of sending.
  ctx_.batch.emplace();
  if (auto o = run_program_blocks(ctx_, t.body, true); !completed(o)) {
    ctx_.batch.reset();  // nothing collected is sent
    return o;
  }
  // Moved out and cleared before sending, so statements after the together send directly again.
  std::vector<BatchedFrame> batch = std::move(*ctx_.batch);
  ctx_.batch.reset();

  std::vector<Group> groups;
  // Groups appear in the order of each motor's first frame; frame indices keep batch order.
  for (size_t i = 0; i < batch.size(); ++i) {
    auto motor = resolve_program_motor(ctx_, batch[i].motor, batch[i].id);
    // A motor that cannot be resolved fails before any frame of the batch is sent.
    if (!motor) return std::move(motor).error();
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.motor == *motor; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{*motor, {}});
    g->frames.push_back(i);
  }
  // On failure no arrival waits run; other groups' frames may already have gone out.
  if (auto failure = send_groups(groups, batch)) return std::move(*failure);

  // Waits on each motor the body names, in first-appearance order, reporting the together's block
  // again before each wait.
  for (const std::string& name : program_motor_names(t.body)) {
    emit_program_event(*ctx_.shell, {"block", id_, std::nullopt});
    if (auto o = wait_arrival(ctx_, name, id_); !completed(o)) return o;
  }
  return Completed{};
}

void collect_list(const std::vector<Stmt>& list, MotorNames& names) {
  for (const Stmt& s : list) collect_stmt_motors(s, names);
}

}  // namespace

// The stop flag is checked before each statement; current_block is set before the event, so a
// later abnormal end is reported against this statement.
RunOutcome run_program_blocks(RunContext& ctx, const std::vector<Stmt>& statements, bool collecting) {
  for (const Stmt& s : statements) {
    if (ctx.stop_requested()) return Stopped{};
    ctx.current_block = s.id;
    emit_program_event(*ctx.shell, {"block", s.id, std::nullopt});
    RunOutcome o = std::visit(StatementRunner(ctx, s.id, collecting), s.kind);
    if (!completed(o)) return o;
  }
  return Completed{};
}

ProgramResult<void> send_program_frame(RunContext& ctx, const std::string& motor, Bytes frame, varnel::FrameKind kind,
                                       const std::string& id) {
  // Resolved even while batching, so an unbound name fails during collection.
  auto handle = resolve_program_motor(ctx, motor, id);
  if (!handle) return varnel::unexpected(std::move(handle).error());
  if (ctx.batch) {
    // Stored under the program's name; the together resolves it again when grouping.
    ctx.batch->push_back(BatchedFrame{motor, std::move(frame), kind, id});
    return {};
  }
  // Outside a batch the frame is sent at once on the run's thread.
  auto sent = varnel::transport_send(*(*handle)->motor, frame, kind);
  if (!sent) return varnel::unexpected(ProgramError{not_sent_text(motor, sent.error().display()), id});
  return {};
}

ProgramResult<void> program_branch_worker(std::span<const size_t> frame_indices, const std::vector<BatchedFrame>& batch,
                                          const ConnectionHandle& motor) {
  // The first failure ends only this motor's frames; other workers carry on.
  for (size_t i : frame_indices) {
    auto sent = varnel::transport_send(*motor.motor, batch[i].frame, batch[i].kind);
    if (!sent)
      return varnel::unexpected(ProgramError{not_sent_text(motor.motor->name(), sent.error().display()), batch[i].id});
  }
  return {};
}

RunOutcome stop_aware_pause(RunContext& ctx, std::chrono::nanoseconds d) {
  // The deadline is fixed once; 50 ms sleeps 20, 20 and 10 ms, and zero looks at the stop flag
  // once before completing.
  const RunClock::time_point deadline = ctx.clock.now() + d;
  for (;;) {
    if (ctx.stop_requested()) return Stopped{};
    const RunClock::time_point now = ctx.clock.now();
    if (now >= deadline) return Completed{};
    ctx.clock.sleep(std::min<std::chrono::nanoseconds>(deadline - now, kPauseSlice));
  }
}

void collect_cond_motors(const Cond& cond, MotorNames& names) {
  // A Bool condition names no motor, so it adds nothing.
  if (const auto* c = std::get_if<Cond::Compare>(&cond.kind)) {
    names.add(c->motor);
  } else if (const auto* a = std::get_if<Cond::And>(&cond.kind)) {
    collect_cond_motors(*a->a, names);
    collect_cond_motors(*a->b, names);
  } else if (const auto* o = std::get_if<Cond::Or>(&cond.kind)) {
    collect_cond_motors(*o->a, names);
    collect_cond_motors(*o->b, names);
  } else if (const auto* n = std::get_if<Cond::Not>(&cond.kind)) {
    collect_cond_motors(*n->a, names);
  }
}

void collect_stmt_motors(const Stmt& stmt, MotorNames& names) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Wait uses no motor; the final branch reads k.motor, so every other kind reaching it must
        // have that field.
        if constexpr (std::is_same_v<K, Stmt::Wait>) {
        } else if constexpr (std::is_same_v<K, Stmt::WaitUntil>) {
          collect_cond_motors(k.cond, names);
        } else if constexpr (std::is_same_v<K, Stmt::Repeat> || std::is_same_v<K, Stmt::Forever> ||
                             std::is_same_v<K, Stmt::Together>) {
          collect_list(k.body, names);
        } else if constexpr (std::is_same_v<K, Stmt::RepeatUntil>) {
          collect_cond_motors(k.cond, names);
          collect_list(k.body, names);
        } else if constexpr (std::is_same_v<K, Stmt::If>) {
          for (const Branch& b : k.branches) {
            collect_cond_motors(b.cond, names);
            collect_list(b.body, names);
          }
          collect_list(k.otherwise, names);
        } else {
          names.add(k.motor);
        }
      },
      stmt.kind);
}

std::vector<std::string> program_motor_names(const std::vector<Stmt>& statements) {
  MotorNames names;
  collect_list(statements, names);
  return names.list();
}

void stop_all_motors_in_map(const std::map<std::string, ConnectionHandle>& motors) {
  // Encoded once and reused; each result is discarded so one failing motor does not keep the rest
  // from getting the stop frame.
  const Bytes stop = varnel::encode_bare(varnel::code::kStop);
  for (const auto& [name, handle] : motors)
    (void)varnel::transport_send(*handle.motor, stop, varnel::FrameKind::plain(), varnel::Turn::Overtaking);
}

}  // namespace pelmora
