// The firmware transfer of a 64 KiB image into the simulated bootloader: once over a modelled
// Bluetooth LE link (a 7.5 ms connection interval carrying 4 packet writes without response, of the
// 20 bytes each that the transfer writes; one interval per write with response and per notification),
// which shows whether the engine adds waits of its own, and once without link delays, which shows what
// the engine itself costs. The modelled link's ceiling, 4 × 20 bytes per 7.5 ms = 10.67 kB/s, is
// printed beside its figure (`ceiling kB/s`), and the figure as a share of it (`% of ceiling`).
#include <benchmark/benchmark.h>

#include <optional>

#include "dfu_bench_package.hpp"
#include "bench/spread.hpp"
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
  if (model) {
    // What the packet writes alone can carry: every interval full of packets, nothing else on the link.
    const double ceiling = static_cast<double>(model->packets_per_interval * kDfuPacketBytes) / 1000.0 /
                           std::chrono::duration<double>(model->interval).count();
    state.counters["ceiling kB/s"] = ceiling;
    state.counters["% of ceiling"] = benchmark::Counter(
        100.0 * static_cast<double>(kImageBytes) / 1000.0 / ceiling * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
  }
}

void BM_DfuTransferBleLink4PacketsOf20BytesPer7500usInterval(benchmark::State& state) {
  run_transfers(state, sim::DfuLinkModel{std::chrono::microseconds(7500), 4});
}

void BM_DfuTransferNoLinkDelay(benchmark::State& state) { run_transfers(state, std::nullopt); }

}  // namespace

BENCHMARK(BM_DfuTransferBleLink4PacketsOf20BytesPer7500usInterval)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);
BENCHMARK(BM_DfuTransferNoLinkDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Apply(pelmora::bench::with_spread);
