#pragma once
// A motor link over a real pseudo-terminal with the simulated motor at the other end, opened exactly
// as the back end opens a USB port: the fixture of the link's own tests and of what runs over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/pty_motor.hpp"
#include "varnel-motor/motor.hpp"
#include "varnel-motor/serial.hpp"

namespace pelmora::testing {

struct PtyLink {
  varnel::sim::PtyMotor sim;
  varnel::Motor::Started started;

  PtyLink() {
    auto t = varnel::open_serial_transport(sim.path());
    EXPECT_TRUE(t) << (t ? "" : t.error().display());
    started = varnel::start_motor_receiver(std::move(*t));
  }
  varnel::Motor& motor() { return *started.motor; }
  // Every frame the simulated motor has taken in so far, as hex; one with a bad CRC is marked so.
  std::vector<std::string> received_hex() {
    std::vector<std::string> out;
    for (const auto& r : sim.brain().received())
      out.push_back(varnel::sim::hex_string(r.frame) + (r.crc_ok ? "" : " (bad crc)"));
    return out;
  }
};

}  // namespace pelmora::testing
