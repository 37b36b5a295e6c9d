// The back end's front door: dispatch, the exit sequence and the stop when the page's process ends.
// Which modules make it up is app/modules.cpp's to say.
#include "app/app.hpp"

#include <thread>

#include "app/connection/registration.hpp"
#include "app/connection/sequences.hpp"
#include "varnel-motor/ble.hpp"

namespace pelmora {

using namespace std::chrono_literals;

namespace {
// Once the registry is empty no command finds a motor any more, but one that took its motor just
// before may be writing a frame at this moment: this short grace lets it go out before the stop
// frames, so that the stop is the last thing each motor hears.
constexpr auto kGraceBeforeStops = 40ms;
}  // namespace

bool App::dispatch(Invocation inv) {
  const CommandRow* row = commands.find(inv.cmd);
  if (!row) return false;
  inv.sequence = ++dispatched_;
  run(*row, std::move(inv));
  return true;
}

void App::run(const CommandRow& row, Invocation inv) {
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

void App::stop_motors_after_commands(const std::vector<std::shared_ptr<varnel::Motor>>& motors) {
  // A command given before this stop may still be on its way to its motor (commands run side by side,
  // and a busy machine holds one back for long): what it would set moving must not go out after the stop.
  for (const auto& m : motors) m->link()->turns.keep_back_motions_before(dispatched_.load() + 1);
  std::this_thread::sleep_for(kGraceBeforeStops);
  stop_motors(motors);
}

void App::on_exit_event() {
  // Scans and searches end at their next sweep instead of holding the end; each module's step then
  // stops what is its own (a firmware transfer at its next step, the program run).
  varnel::set_ble_ending(true);
  for (ExitStep step : exit_steps) step(*this);
  std::vector<std::unique_ptr<Connection>> connections = state.take_all();
  std::vector<std::shared_ptr<varnel::Motor>> motors;
  for (auto& c : connections) motors.push_back(c->motor);
  stop_motors_after_commands(motors);
  // In id order, after every motor has stopped: each release writes back a changed interface byte,
  // then stops its pump; the last reference to its motor closes the link.
  for (auto& c : connections) release_connection(*this, std::move(c));
}

void App::on_page_lost() {
  // Each module first stops what the dead page started and would have ended (the program run).
  for (ExitStep step : page_lost_steps) step(*this);
  const std::vector<ConnectionHandle> connections = state.handles();
  std::vector<std::shared_ptr<varnel::Motor>> motors;
  for (const auto& c : connections) motors.push_back(c.motor);
  stop_motors_after_commands(motors);
  for (const auto& c : connections) {
    // A link that is down after its stop could not take it (a stop whose write fails ends the link).
    const bool sent = c.motor->running();
    ojson j = ojson::object();
    j["motor"] = c.id;
    j["level"] = sent ? "warn" : "error";
    j["text"] = sent ? "画面の処理が終了したため、モーターを停止しました"
                     : "画面の処理が終了しましたが、接続が切れているためモーターを停止できませんでした";
    shell.emit("zt://log", j);
  }
}

}  // namespace pelmora
