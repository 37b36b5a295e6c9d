// The firmware transfer of a 64 KiB image into the simulated bootloader: once over a modelled
// Bluetooth LE connection (7.5 ms interval, four packets without response per interval, one interval
// per write with response and per notification), which shows whether the engine adds waits of its
// own, and once without link delays, which shows what the engine itself costs.
#include <benchmark/benchmark.h>

#include <optional>

#include "dfu_bench_package.hpp"
#include "sim/dfu_target.hpp"
#include "varnel-motor/dfu.hpp"

using namespace varnel;
using varnel::bench::bench_package;
using varnel::bench::kImageBytes;

namespace {

void run_transfers(benchmark::State& state, std::optional<sim::DfuLinkModel> model) {
  const DfuPackage package = bench_package();
  for (auto _ : state) {
    sim::DfuBootloader motor(sim::DfuBootloader::Config{512, 4096, package.firmware});
    auto link = motor.connect(model);
    if (!link) {
      state.SkipWithError(link.error().display().c_str());
      return;
    }
    DfuTarget target("B0:00:00:00:00:01", std::move(*link));
    auto r = update_firmware_ble(target, package, [](const DfuProgress&) {}, DfuUpdateOptions{motor.opener(model)});
    if (!r || !motor.in_application()) {
      state.SkipWithError(r ? "image not installed" : r.error().display().c_str());
      return;
    }
  }
  state.counters["kB/s"] =
      benchmark::Counter(static_cast<double>(kImageBytes) / 1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_DfuTransferModelledLink(benchmark::State& state) {
  run_transfers(state, sim::DfuLinkModel{std::chrono::microseconds(7500), 4});
}

void BM_DfuTransferNoLinkDelay(benchmark::State& state) { run_transfers(state, std::nullopt); }

}  // namespace

BENCHMARK(BM_DfuTransferModelledLink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DfuTransferNoLinkDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
