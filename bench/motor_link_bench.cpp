// Round trips over the pseudo-terminal simulator: what a user waits for on every poll.
#include <benchmark/benchmark.h>

#include <future>

#include "app/app.hpp"
#include "bench/app_bench.hpp"
#include "sim/pty_motor.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"

using namespace varnel;

static void BM_RegisterReadRoundTrip(benchmark::State& state) {
  sim::PtyMotor sim;
  auto transport = open_serial_transport(sim.path());
  if (!transport) {
    state.SkipWithError(transport.error().display().c_str());
    return;
  }
  // Reads go through the motor this receiver starts, so it must be running before the loop.
  auto started = start_motor_receiver(std::move(*transport));
  for (auto _ : state) {
    auto r = read_register(*started.motor, registers::kStatus);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      // Leaving the loop after the first failed read keeps failed rounds out of the reported
      // times.
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
// Real time is measured because each read waits on the simulator, and the CPU time of the
// benchmark thread would miss that wait.
BENCHMARK(BM_RegisterReadRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The command the page polls every second: three register reads through the dispatcher and pool.
static void BM_ReadStateCommand(benchmark::State& state) {
  sim::PtyMotor sim;
  pelmora::bench::QuietShell shell;
  pelmora::App app(shell);
  auto connected = pelmora::bench::call(app, "connect", {{"port", sim.path()}});
  // An error object from connect means there is no motor to poll, so the benchmark is skipped
  // before it times anything.
  if (connected.contains("error")) {
    state.SkipWithError(connected.dump().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = pelmora::bench::call(app, "read_state", pelmora::json::object());
    if (r.contains("error")) {
      state.SkipWithError(r.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  app.on_exit_event();
}
BENCHMARK(BM_ReadStateCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Supplies main for this benchmark binary.
BENCHMARK_MAIN();
