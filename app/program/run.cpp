#include "app/program/run.hpp"

#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/core/args.hpp"
#include "app/program/interpreter.hpp"
#include "varnel-motor/clock.hpp"

namespace pelmora {

namespace {

const char* const kAlreadyRunning = "プログラムはもう動いています";
const char* const kNotConnected = " が接続されていません。「使うモーター」でつないでください";

// The first connection, in id byte order, whose motor reported exactly this device name.
std::optional<ConnectionHandle> bind_motor(AppState& state, const std::string& name) {
  return state.find_by_name(name);
}

ProgramEvent final_event(const RunOutcome& outcome) {
  if (std::holds_alternative<Completed>(outcome)) return {"done", std::nullopt, std::nullopt};
  if (std::holds_alternative<Stopped>(outcome)) return {"stopped", std::nullopt, std::nullopt};
  const auto& e = std::get<ProgramError>(outcome);
  return {"error", e.block, e.message};
}

// Enables the motors, runs the program and stops the motors unless it completed. Returns the
// final event; an escape from any of it is an "error" against the statement last started.
ProgramEvent run_guarded(RunContext& ctx, const std::vector<Stmt>& program) {
  try {
    const varnel::Bytes enable = varnel::encode_bare(varnel::code::kEnable);
    for (const auto& [name, handle] : ctx.motors) (void)varnel::transport_send(*handle.motor, enable, varnel::FrameKind::plain());
    RunOutcome outcome = run_program_blocks(ctx, program, false);
    if (!std::holds_alternative<Completed>(outcome)) stop_all_motors_in_map(ctx.motors);
    return final_event(outcome);
  } catch (const std::exception& e) {
    try {
      stop_all_motors_in_map(ctx.motors);
    } catch (const std::exception&) {
    }
    return {"error", ctx.current_block, std::string(e.what())};
  }
}

}  // namespace

void program_runner_thread(ProgramState& state, RunContext ctx, std::vector<Stmt> program) {
  ProgramEvent last = run_guarded(ctx, program);
  {
    // Cleared before the final event: a program_run sent on receipt of it is accepted.
    std::lock_guard lock(state.mutex);
    if (state.current == ctx.control) state.current.reset();
  }
  emit_program_event(*ctx.shell, last);
}

void program_run_command(App& app, const Invocation& inv) {
  ProgramState& ps = *app.program;
  // Held until the run is registered or refused; the next start waits for it.
  ProgramState::StartTurn turn(ps, inv.sequence);
  // Refused before anything is sent when a number for a motor does not fit a finite f32: an
  // infinite angle or speed would move the motor without end.
  std::vector<Stmt> program =
      arg(inv, "program", [](const json& v) { return read_program(v, F32Rule::Finite); });
  const std::vector<std::string> names = program_motor_names(program);
  std::unique_lock lock(ps.mutex);
  if (ps.current) {
    lock.unlock();
    return inv.resolver.reject(kAlreadyRunning);
  }
  RunContext ctx;
  for (const std::string& name : names) {
    std::optional<ConnectionHandle> handle = bind_motor(app.state, name);
    if (!handle) {
      lock.unlock();
      return inv.resolver.reject(name + kNotConnected);
    }
    ctx.motors.emplace(name, std::move(*handle));
  }
  ctx.shell = &app.shell;
  ctx.base_time = app.state.started;  // never changes after start-up: read without the registry lock
  ctx.control = std::make_shared<RunControl>();
  // A program_stop that came after this program_run stops it, although it came before this moment.
  if (ps.stop_before > inv.sequence) ctx.control->stop.store(true);
  ctx.clock = ps.clock;
  ps.current = ctx.control;
  try {
    std::thread([&ps, ctx = std::move(ctx), program = std::move(program), order = inv.sequence]() mutable {
      varnel::name_this_thread("zt-program");
      // The run's frames are sent for the program_run that started it: a stop given after that command
      // keeps back the motions the run has not sent yet.
      varnel::SendingFor sending(order);
      program_runner_thread(ps, std::move(ctx), std::move(program));
      ps.runner_finished();
    }).detach();
    turn.run_started();
  } catch (const std::exception& e) {
    ps.current.reset();
    lock.unlock();
    const auto* os_error = dynamic_cast<const std::system_error*>(&e);
    return inv.resolver.reject(os_error ? os_error->code().message() : std::string(e.what()));
  }
  lock.unlock();
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
