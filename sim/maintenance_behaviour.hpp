#pragma once
// What the simulated motor does for the maintenance commands, and the knobs that let tests make it
// misbehave: the model line it prints after the model query, its own LED colour in its name, the
// settings reset, the motor-part model frame, the factory frame, and reboots (on request and by
// itself). The brain's member functions for it live in sim/maintenance_behaviour.cpp; this header
// holds only the state they keep inside the brain.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varnel-motor/cmd.hpp"

namespace varnel::sim {

// How the motor answers the model query 0x49: the raw line "MOTOR_MODEL: " + code + line end,
// written outside the frame format (split in two writes with the link's split-writes knob).
struct ModelLine {
  // The code of each query in turn; the last one answers every later query. An empty list, or an
  // entry of none, answers that query with no line at all.
  std::vector<std::optional<std::string>> codes{std::string("1")};
  std::string line_end = "\r\n";                   // "" for a line that never ends
  std::chrono::milliseconds delay{0};              // from the query to the line
  std::optional<std::string> second;               // a second line right after the first
  std::optional<uint8_t> interface_after;          // register 0x2E takes this value after the query
};

struct MaintenanceState {
  ModelLine model_line;
  size_t queries = 0;                              // model queries answered so far
  std::chrono::milliseconds reboot_time{300};      // how long a reboot keeps the motor silent
  bool notice_after_reboot = false;                // report an automatic reboot once back
  std::optional<Bytes> reset_interface;            // register 0x2E after the reset (none: as new)
  std::function<void()> on_reboot;                 // the link's side of a reboot (Bluetooth LE drops)
  std::map<uint8_t, Bytes> defaults;               // registers as the motor was made
};

// Whole-frame lengths of the maintenance frames the brain's core does not know; 0 for any other code.
int maintenance_frame_length(uint8_t code);
// False for the factory frame, which ends in a guard sequence instead of a CRC.
bool frame_has_crc(uint8_t code);

}  // namespace varnel::sim
