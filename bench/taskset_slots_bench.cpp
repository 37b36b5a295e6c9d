// The slot directory of a motor whose 50 slots are all used, over the pseudo-terminal simulator and
// through the dispatcher: one bitmap request and 50 slot requests, what the task editor waits for
// each time it loads or reloads the slot list.
#include <benchmark/benchmark.h>

#include <future>

#include "app/app.hpp"
#include "bench/app_bench.hpp"
#include "sim/pty_motor.hpp"

using namespace varnel;

static void BM_TasksetListAllSlotsUsed(benchmark::State& state) {
  sim::PtyMotor sim;
  for (uint16_t i = 0; i < sim::TasksetStorage::kSlots; ++i) {
    Bytes stop{0x6D, 0x00, 0x01};
    append_crc(stop);
    sim.brain().taskset_storage().set_slot(i, Bytes{'s', static_cast<uint8_t>('0' + i % 10)}, {stop});
  }
  pelmora::bench::QuietShell shell;
  pelmora::App app(shell);
  auto connected = pelmora::bench::call(app, "connect", {{"port", sim.path()}});
  if (connected.contains("error")) {
    state.SkipWithError(connected.dump().c_str());
    return;
  }
  for (auto _ : state) {
    auto list = pelmora::bench::call(app, "taskset_list", pelmora::json::object());
    if (list.contains("error") || list.size() != 50 || list[49]["size"] != 5) {
      state.SkipWithError(list.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  app.on_exit_event();
}
BENCHMARK(BM_TasksetListAllSlotsUsed)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
