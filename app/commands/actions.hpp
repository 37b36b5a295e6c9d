#pragma once
// Direct motor actions (`Action`): the record the page sends in the command motor, its reader and
// the frame of each action. The frames are only built here; the command's body sends them.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

struct Action {
  enum Kind : uint8_t { Enable, Disable, Stop, Free, RunRpm, SpeedRpm, MoveTo, MoveBy, PresetPosition, Led };
  Kind kind = Enable;
  float value = 0;  // rpm for RunRpm and SpeedRpm, degrees for MoveTo, MoveBy and PresetPosition
  uint8_t led_state = 0;  // off, solid, flash, dim
  std::optional<std::array<uint8_t, 3>> rgb = std::nullopt;  // none: the colour in the device name
};

// {"type": "moveTo", "deg": 90}: one action; throws ArgError with the command layer's message.
Action read_action(const json& v);
// The "actions" argument: a list of actions, read whole before anything is sent.
std::vector<Action> read_actions(const json& v);
// The action's frame; the LED takes the colour in the device name when the action gives none.
varnel::Bytes action_frame(const Action& a, const std::string& device_name);
// What the action's frame is to the link: the moves and the turning set the motor moving.
varnel::FrameKind action_kind(const Action& a);
// Where the action's frame goes among the link's writes: a stop, and the disable with which the page
// stops a playing task set, take the next turn once the write under way ends, ahead of the frames
// waiting in order; every other action keeps its turn.
varnel::Turn action_turn(const Action& a);

// The enable is not acknowledged. A motor in safety mode does not take it, and its status register
// says so once the motor has handled the frame: the status is read this long after the enable.
inline constexpr std::chrono::milliseconds kEnableSettle{50};

// The safety-mode refusal of an enable.
extern const char* const kSafetyModeText;
// What an enable answers when a stop came before its status could be read: the motor is stopped, and
// whether the enable took is unknown.
extern const char* const kStoppedDuringCheckText;

}  // namespace pelmora
