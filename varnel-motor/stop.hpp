#pragma once
// The stop: what every stop of the program sends a motor (the stop of every motor, the exit's, the stop
// when the page's process ends, that of a connection taken out), whichever thread sends it.
#include <chrono>
#include <cstdint>

#include "varnel-motor/motor.hpp"
#include "varnel-motor/requests.hpp"

namespace varnel {

// What a stop found out after its stop frame.
enum class StopOutcome : uint8_t {
  Stopped,      // the motor's status read, no set plays: nothing more to do
  SetDisabled,  // a set played or was paused: disabled as well
  Unread,       // no status came that answers the stop's own read: disabled all the same, in case a set plays
  LinkDown,     // the link is down: nothing could be sent
};

// How long a stop waits for the status that answers its own read, from the end of that read's write: a
// busy motor or link answers late.
inline constexpr std::chrono::milliseconds kStopStatusWait = 2 * kRegisterWait;

// Sends the stop frame, reads the status, and disables the motor when a task set plays or is paused
// (the stop frame does not end a played set), or when no status came that answers the stop's own read:
// a set that plays would play on behind the stop, and a disabled motor stays where it stopped. The stop
// of the command `order`: every motion of a command given before it is kept back, and each of its frames
// takes the link's next turn, ahead of the frames waiting in order (StopSequence).
//
// The status is the stop's own only once it cannot answer an earlier read: a read given up, or one whose
// command still waits, is answered first, with the motor as it was before the stop. So the stop counts
// the replies owed to earlier reads of the status when its own read takes its turn (FrameOrder::Asked)
// and takes the first reply beyond them; for each reply that may be owed to one of them it reads once
// more (an earlier read may never be answered: a motor that lost it answers the stop's own read in its
// place), all within kStopStatusWait of its first read's write. Errors are otherwise ignored.
StopOutcome stop_motor(const Motor& motor, CommandOrder order);

}  // namespace varnel
