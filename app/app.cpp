// The back end's front door: dispatch and the exit sequence. Which modules make it up is
// app/modules.cpp's to say.
#include "app/app.hpp"

#include <iostream>
#include <thread>

#include "app/connection/registration.hpp"
#include "app/connection/sequences.hpp"
#include "varnel-motor/ble.hpp"

namespace pelmora {

using namespace std::chrono_literals;

namespace {
// Once the registry is empty no command finds a motor any more, but one that took its motor just
// before may be writing a frame at this moment, and nothing tells when it is done: this short grace
// lets it go out before the stop frames, so that the stop is the last thing each motor hears.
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

void App::on_exit_event() {
  // Scans and searches end at their next sweep instead of holding the end; each module's step then
  // stops what is its own (a firmware transfer at its next step, the program run).
  varnel::set_ble_ending(true);
  for (ExitStep step : exit_steps) step(*this);
  std::vector<std::unique_ptr<Connection>> connections = state.take_all();
  std::this_thread::sleep_for(kGraceBeforeStops);
  {
    std::vector<std::thread> stoppers;
    for (auto& c : connections) {
      try {
        stoppers.emplace_back([m = c->motor] { stop_motor(*m); });
      } catch (const std::system_error&) {
        std::cerr << "fatal: spawn stop thread\n";
        std::abort();
      }
    }
    for (auto& t : stoppers) t.join();
  }
  // In id order, after every motor has stopped: each release writes back a changed interface byte,
  // then stops its pump; the last reference to its motor closes the link.
  for (auto& c : connections) release_connection(*this, std::move(c));
}

}  // namespace pelmora
