// Round trips over the pseudo-terminal simulator: what a user waits for on every poll.
#include <benchmark/benchmark.h>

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
  auto started = start_motor_receiver(std::move(*transport));
  for (auto _ : state) {
    auto r = read_register_0x9a(*started.motor);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RegisterReadRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
