// The back end's front door: dispatch, the exit sequence and the stop when the page's process ends.
// Which modules make it up is app/modules.cpp's to say.
#include "app/app.hpp"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "app/connection/registration.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/core/command_error.hpp"
#include "app/connection/sequences.hpp"
#include "varnel-motor/ending.hpp"

namespace pelmora {

namespace {

// Releases the connections side by side: each may wait on its motor (an interface byte written back)
// and on the closing of its link (BlueZ takes about 2 s to disconnect), and none should wait for
// another's. Failing to make a thread is fatal: the connection would be left open.
void release_side_by_side(std::vector<std::unique_ptr<Connection>> connections) {
  std::vector<std::thread> releasers;
  for (auto& c : connections) {
    try {
      releasers.emplace_back([c = std::move(c)]() mutable { release_connection(std::move(c)); });
    } catch (const std::system_error&) {
      std::cerr << "fatal: spawn release thread\n";
      std::abort();
    }
  }
  for (auto& t : releasers) t.join();
}

// Closes the links that commands still running hold open, side by side (over Bluetooth each asks
// BlueZ to disconnect and waits for it). A link nobody holds any more closed when it was released.
void close_side_by_side(std::vector<std::shared_ptr<varnel::Motor>> links) {
  std::vector<std::thread> closers;
  for (auto& held : links) {
    try {
      closers.emplace_back([held = std::move(held)] { held->close(); });
    } catch (const std::system_error&) {
      std::cerr << "fatal: spawn close thread\n";
      std::abort();
    }
  }
  for (auto& t : closers) t.join();
}

}  // namespace

bool App::dispatch(Invocation inv) {
  const CommandRow* row = commands.find(inv.cmd);
  if (!row) return false;
  inv.sequence = ++dispatched_;
  // Kept until it is answered, so that the exit can answer what is still running.
  {
    std::lock_guard lock(in_flight_->m);
    in_flight_->waiting.emplace(inv.sequence, std::pair{inv.resolver, row->rejection});
  }
  inv.resolver = Resolver([in_flight = in_flight_, original = inv.resolver, sequence = inv.sequence](bool ok, const ojson& value) {
    {
      std::lock_guard lock(in_flight->m);
      in_flight->waiting.erase(sequence);
    }
    ok ? original.resolve(value) : original.reject(value);
  });
  run(*row, std::move(inv));
  return true;
}

void App::run(const CommandRow& row, Invocation inv) {
  if (row.target == Target::SelectedMotor) bind_selected_motor(state, inv);
  if (row.dispatched) row.dispatched(*this, inv);
  switch (row.answered) {
    case Answered::Inline:
    case Answered::Handler:
      run_command_body(*this, row, inv);
      return;
    case Answered::Task:
    case Answered::TaskJob:
      pool.submit([this, row, inv = std::move(inv)] { run_command_body(*this, row, inv); });
      return;
  }
}


void App::on_exit_event() {
  // Said first, in one place for every part of the back end: nothing begins from here on that the exit
  // would have to end (a scan or search ends at its next sweep, a connect at its next step, a firmware
  // transfer at its next step, a task-set recording at once, and the registry takes no connection).
  // Each module's step then stops what is its own (the program run).
  varnel::set_program_ending(true);
  for (ExitStep step : exit_steps) step(*this);
  // From here on a connect still at work registers nothing: it stops and releases what it opened itself.
  std::vector<std::unique_ptr<Connection>> connections = state.close();
  std::vector<ConnectionHandle> handles;
  for (auto& c : connections) handles.push_back(handle_from_connection(*c));
  // After every command given: a command given before the exit may still be on its way to its motor
  // (commands run side by side, and a busy machine holds one back for long), and what it would set
  // moving must not go out after the stop.
  stop_motors(handles, std::numeric_limits<varnel::CommandOrder>::max());
  handles.clear();
  // After every motor has stopped: each release writes back a changed interface byte, then stops its
  // pump; the last reference to its motor closes the link.
  release_side_by_side(std::move(connections));
  // A connect at work ends at its next step, stopping and releasing the motor it opened, if any.
  (void)state.wait_for_connects(std::chrono::steady_clock::now() + kConnectsAtExit);
  // What still runs has had its motor stopped: most answer at once, and what cleans up after itself (a
  // task-set write emptying the slot the stop cut short) does so now.
  (void)pool.wait_idle(kExitGrace);
  // Then no link stays open past the program's end, whoever still holds it, also one a disconnect or a
  // reconnect took out of the registry while a command held it: a command still running sends nothing
  // more, and over Bluetooth every motor is let go (it would no longer advertise).
  close_side_by_side(state.take_links());
  std::map<uint64_t, std::pair<Resolver, Rejection>> left;
  {
    std::lock_guard lock(in_flight_->m);
    left.swap(in_flight_->waiting);
  }
  for (auto& [sequence, waiting] : left) {
    auto& [resolver, rejection] = waiting;
    if (rejection == Rejection::CommandError)
      resolver.reject(serialize_command_error(CommandError::plain(kExitedText)));
    else
      resolver.reject(kExitedText);
  }
}

void App::on_page_lost() {
  // Each module first stops what the dead page started and would have ended (the program run).
  for (ExitStep step : page_lost_steps) step(*this);
  const std::vector<ConnectionHandle> connections = state.handles();
  // After every command the dead page gave; the page shown again drives its motors as before.
  stop_motors(connections, dispatched_.load() + 1);
  for (const auto& c : connections) {
    // A link that is down after its stop could not take it (a stop whose write fails ends the link).
    const bool sent = c.motor->running();
    // The page knows the line by its cause and says what the user can do when the stop did not go out.
    ojson j = ojson::object();
    j["motor"] = c.id;
    j["level"] = sent ? "warn" : "error";
    j["text"] = sent ? "画面に問題が起きて読み込み直したため、モーターを停止しました"
                     : "画面に問題が起きて読み込み直しましたが、接続が切れているためモーターを停止できませんでした";
    j["cause"] = "pageLost";
    j["stopped"] = sent;
    shell.emit("zt://log", j);
  }
}

}  // namespace pelmora
