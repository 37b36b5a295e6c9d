#pragma once
// The back end as one object, and what every command body is handed: the command table, the
// registry, the pending-interface file, the command pool, the host it talks to and the program-run
// state. It is built once by its host (the window, the headless driver or a test), which hands it
// every command and calls its exit sequence once at the end.
//
// This is the composition root: its constructor (app/modules.cpp) is the one place that knows every
// module; dispatch and the exit sequence (app/app.cpp) know none. Each module adds its own rows (and,
// where it has some, its state and its part of the exit sequence); app/core, below every module,
// knows none of them.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/pending_interface.hpp"
#include "app/connection/registry.hpp"
#include "app/core/command_table.hpp"
#include "app/core/invocation.hpp"
#include "app/core/pool.hpp"
#include "app/core/shell_port.hpp"

namespace pelmora {

struct ProgramState;

struct AppOptions {
  std::vector<std::string> extra_ports;  // listed as USB ports that are likely motors
  std::string help_url = "https://www.varnelmotor.com/pelmora/usage";
};

class App {
 public:
  App(ShellPort& shell, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Handles a command from the page; false for a name that is no command (nothing runs then). Gives
  // the invocation its place in the order of commands.
  bool dispatch(Invocation inv);
  // Starts a row's body as the row says: on this thread or on the pool. Used by dispatch.
  void run(const CommandRow& row, Invocation inv);
  // The exit sequence: each module's exit step, then every motor stopped and every connection released,
  // also those a connect still at work opens (it stops and releases them itself once the registry is
  // closed, and the exit waits for it); every command still running is given kExitGrace to answer; then
  // every link the process opened is closed, whoever still holds it (also one a disconnect or a reconnect
  // took out of the registry), and what has not answered is answered kExitedText (the host is about to
  // go: silence would leave its caller waiting). Whether such a command got through is not known, and
  // its answer says so; it sends nothing more.
  void on_exit_event();
  static constexpr std::chrono::milliseconds kExitGrace{2000};
  // How long the exit waits for connects still at work to stop and release what they opened: a step of
  // a connect (a register read, a Bluetooth connect attempt's end) and a stop and a release after it.
  static constexpr std::chrono::milliseconds kConnectsAtExit{5000};
  static constexpr char kExitedText[] = "終了するため、結果を待たずに終わりました";
  // The page's process ended while the program goes on (its host shows the page again). Motions that
  // only the page would have ended (a trial run stops itself from the page, a block program is shown
  // and stopped there) must not go on with nobody to end them: the page's program run is stopped,
  // every connected motor is stopped as at exit and stays connected, and each stop is told in
  // "zt://log". Blocks for the slowest stop, so never on the host's UI thread.
  void on_page_lost();

  // A module's part of the exit sequence, run first, in the order the modules added them.
  using ExitStep = void (*)(App&);
  // How many commands have been dispatched so far: the place in the order of commands of the last.
  uint64_t dispatched() const { return dispatched_.load(); }

  ShellPort& shell;
  AppOptions options;
  AppState state;
  std::unique_ptr<ProgramState> program;  // the program module's (app/program/program.hpp), made by it
  PendingInterfaces pending;
  Pool pool;
  CommandTable commands;
  std::vector<ExitStep> exit_steps;
  // A module's part of the stop when the page's process ends, run first, in the order they were added.
  std::vector<ExitStep> page_lost_steps;

 private:
  std::atomic<uint64_t> dispatched_{0};
  // The commands dispatched and not answered yet, by their place in the order of commands. Shared with
  // their resolvers: a command the exit answered may still be running when the App goes.
  struct InFlight {
    std::mutex m;
    std::map<uint64_t, std::pair<Resolver, Rejection>> waiting;
  };
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

}  // namespace pelmora
