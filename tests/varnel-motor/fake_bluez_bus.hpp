#pragma once
// A private bus with the fake BlueZ on it, and the code under test pointed at it as at the system bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "sim/fake_bluez.hpp"
#include "sim/private_bus.hpp"

namespace varnel::fakes {

inline constexpr char kMotorServiceUuid[] = "f140ea35-8936-4d35-a0ed-dfcd795baa8c";

// A motor that advertises its service under a name.
inline sim::FakeDevice motor_device(std::string address, std::optional<std::string> name = "ZT-Motor#54C",
                                    std::optional<int16_t> rssi = -55) {
  sim::FakeDevice d;
  d.address = std::move(address);
  d.name = std::move(name);
  d.uuids = {kMotorServiceUuid};
  d.rssi = rssi;
  return d;
}

class BleBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<sim::PrivateBus>();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override {
    bluez_.reset();
    bus_.reset();
  }
  sim::FakeBluez& start_bluez(sim::FakeBluez::Options options = {}) {
    bluez_ = std::make_unique<sim::FakeBluez>(bus_->address(), std::move(options));
    return *bluez_;
  }
  sim::FakeBluez& bluez() { return *bluez_; }

  std::unique_ptr<sim::PrivateBus> bus_;
  std::unique_ptr<sim::FakeBluez> bluez_;
};

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace varnel::fakes
