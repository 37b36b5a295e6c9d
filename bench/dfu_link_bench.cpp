// The firmware transfer of a 64 KiB image through the update link over D-Bus: the fake BlueZ on a
// private bus with its update-mode device, the simulated bootloader without link delays. What it
// shows is what the D-Bus layer costs, which must stay far below what a real Bluetooth LE link
// carries. The argument is how many packet writes may wait for BlueZ's answer at once (1: each
// packet waits for the one before; 32 is what an update uses).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "dfu_bench_package.hpp"
#include "sim/fake_bluez.hpp"
#include "sim/private_bus.hpp"
#include "varnel-motor/dfu_link.hpp"

using namespace varnel;
using varnel::bench::bench_package;
using varnel::bench::kImageBytes;

namespace {

constexpr char kAddress[] = "B0:00:00:00:00:01";

void BM_DfuTransferOverDbus(benchmark::State& state) {
  const DfuPackage package = bench_package();
  sim::PrivateBus bus;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  DfuLinkLimits limits;
  limits.packets_in_flight = static_cast<size_t>(state.range(0));
  int n = 0;
  for (auto _ : state) {
    // A fresh motor in update mode for every transfer, so that nothing is resumed.
    state.PauseTiming();
    sim::FakeBluez bluez(bus.address());
    sim::FakeDevice device;
    device.address = kAddress;
    device.name = "ZT-7 DFU";
    device.known = true;
    device.paired = true;
    device.dfu = sim::FakeDfu{package.firmware};
    bluez.add_device(device);
    auto target = connect_dfu_target(kAddress, limits);
    if (!target) {
      state.SkipWithError(target.error().display().c_str());
      return;
    }
    state.ResumeTiming();
    auto r = update_firmware_ble(*target, package, [](const DfuProgress&) {},
                                 DfuUpdateOptions{[limits](const std::string& a) { return open_dfu_link(a, limits); }});
    state.PauseTiming();
    if (!r || bluez.bootloader(kAddress).installed() != package.firmware) {
      state.SkipWithError(r ? "image not installed" : r.error().display().c_str());
      return;
    }
    target->drop_link();
    ++n;
    state.ResumeTiming();
  }
  state.counters["kB/s"] = benchmark::Counter(static_cast<double>(kImageBytes) / 1000.0 * n, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DfuTransferOverDbus)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
