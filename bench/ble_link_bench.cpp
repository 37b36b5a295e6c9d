// Round trips over Bluetooth LE through the fake BlueZ on a private bus: D-Bus calls, signals and the
// notification pump, without a radio.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "sim/fake_bluez.hpp"
#include "sim/private_bus.hpp"
#include "varnel-motor/ble_link.hpp"
#include "varnel-motor/requests.hpp"

using namespace varnel;

static void BM_BleRegisterReadRoundTrip(benchmark::State& state) {
  sim::PrivateBus bus;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  sim::FakeBluez bluez(bus.address());
  sim::FakeDevice motor;
  motor.address = "B0:00:00:00:00:01";
  motor.name = "ZT-Bench#000";
  motor.known = true;
  bluez.add_device(motor);
  auto started = open_ble_motor(motor.address);
  if (!started) {
    state.SkipWithError(started.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = read_register(*started->motor, registers::kStatus);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BleRegisterReadRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
