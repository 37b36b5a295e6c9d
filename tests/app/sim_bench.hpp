#pragma once
// A back end with simulated motors on pseudo-terminals, connected through the real commands.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "sim/pty_motor.hpp"
#include "varnel-motor/clock.hpp"

namespace pelmora::testing {

struct SimBench {
  TempDir tmp;
  RecordingShell shell{tmp.path};
  std::vector<std::unique_ptr<varnel::sim::PtyMotor>> sims;  // outlive the app: its drops still talk to them
  App app{shell};

  varnel::sim::PtyMotor& add_sim(uint8_t interface_byte = 0x09) {
    sims.push_back(std::make_unique<varnel::sim::PtyMotor>());
    sims.back()->brain().set_register(0x2E, {interface_byte});
    return *sims.back();
  }
  Answer connect(varnel::sim::PtyMotor& sim, json extra = json::object()) {
    extra["port"] = sim.path();
    return call(app, "connect", extra);
  }
  // Frames the motor received, as hex, then forgets them. Every send that has finished has written its
  // frame to the port; draining the port makes sure the motor has read it too.
  static std::vector<std::string> take_frames(varnel::sim::PtyMotor& sim) {
    sim.drain();
    std::vector<std::string> out;
    for (const auto& r : sim.brain().received()) {
      EXPECT_TRUE(r.crc_ok) << varnel::sim::hex_string(r.frame);
      out.push_back(varnel::sim::hex_string(r.frame));
    }
    sim.brain().clear_received();
    return out;
  }
  std::string pending_file() {
    std::ifstream in(tmp.path / "pending-interface.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Long fixed pauses (3 s after a save, 1.5 s after a reboot) shortened for the test's duration.
struct FastPauses {
  std::vector<std::chrono::milliseconds> taken;
  std::mutex m;
  varnel::Sleeper old = varnel::set_sleeper([this](std::chrono::milliseconds d) {
    std::lock_guard l(m);
    taken.push_back(d);
  });
  ~FastPauses() { varnel::set_sleeper(old); }
};

}  // namespace pelmora::testing
