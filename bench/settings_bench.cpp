// settings_read over the pseudo-terminal simulator, through the dispatcher and the pool: what the
// settings tab waits for when a motor connects (ten register round trips on current firmware).
#include <benchmark/benchmark.h>

#include <future>

#include "app/app.hpp"
#include "bench/app_bench.hpp"
#include "sim/pty_motor.hpp"

static void BM_SettingsReadCommand(benchmark::State& state) {
  varnel::sim::PtyMotor sim;
  pelmora::bench::QuietShell shell;
  pelmora::App app(shell);
  auto connected = pelmora::bench::call(app, "connect", {{"port", sim.path()}});
  if (connected.contains("error") || !(connected["firmwareNumber"].get<double>() >= 2.839)) {
    state.SkipWithError(connected.dump().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = pelmora::bench::call(app, "settings_read", pelmora::json::object());
    if (r.contains("error") || r["waitTimeoutMs"].is_null()) {
      state.SkipWithError(r.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  app.on_exit_event();
}
BENCHMARK(BM_SettingsReadCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
