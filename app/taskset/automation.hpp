#pragma once
// The motor's automatic start of a stored task set (at power-on or by its play button) and the
// switch that turns its digital inputs on. Reading is plain register reads; setting writes the
// registers, stores the operator's own interface byte (never the one a connection runs the motor
// with), saves everything to flash and reboots the motor. Nothing is undone after a failure, and
// after a failure neither the save nor the reboot is sent.
#include <cstdint>

#include "app/core/invocation.hpp"
#include "app/core/json.hpp"

namespace pelmora {

class App;

enum class AutomationStart : uint8_t { Off = 0, PowerOn = 1, PlayButton = 2 };

struct Automation {
  AutomationStart start;
  uint16_t index;   // the slot
  uint32_t repeat;  // runs of the set; 0 = endless
};

// {"start", "index", "repeat"} in any key order, or [start, index, repeat]. The start is its name,
// or a one-key object of the name with null. Throws ArgError with the reader's message.
Automation read_automation(const json& v);

// What the start registers get, by firmware: whether the slot frame is sent at all, the start code
// (0xBC) and the play-button flag of firmware before 2.77 (0xBD).
struct StartEncoding {
  bool sends_slot;
  uint8_t start_code;
  uint8_t play_button_flag;
};
StartEncoding encode_start(AutomationStart start, float firmware_number);

void automation_set_command(App& app, const Invocation& inv);
void automation_read_command(App& app, const Invocation& inv);
void enable_digital_input_command(App& app, const Invocation& inv);

}  // namespace pelmora
