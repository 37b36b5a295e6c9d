#pragma once
// Save and reboot sequences shared by the commands that store settings or restart the motor, and the
// stop that program_stop and the exit sequence send. The save and reboot sequences keep the operator's
// interface byte in flash while a connection runs the motor with its own. They run inside the calling
// command's blocking job and report failures with the caller's label; they never answer an invocation
// themselves.
#include <memory>
#include <string>
#include <vector>

#include "app/core/command_error.hpp"
#include "app/connection/registry.hpp"
#include "varnel-motor/expected.hpp"
#include "varnel-motor/response.hpp"

namespace pelmora {

using CommandResult = varnel::Expected<void, CommandError>;

// Whether a reboot can bring the motor back under another device name: the name carries the LED
// colour, and a new colour is saved to flash before the reboot. Then the name is read once the motor
// answers again, and the connection takes it before it records anything under its name.
enum class NameAfterReboot { Same, ReadAgain };

CommandResult save_to_motor(const varnel::Motor& motor, bool interface_changed, uint8_t operator_interface,
                            const std::string& label);
CommandResult save_to_motor_blocking(const varnel::Motor& motor, bool interface_changed, uint8_t operator_interface);
CommandResult wait_for_motor_after_reboot(const varnel::Motor& motor, const std::string& label);
CommandResult restore_session_after_reboot(const ConnectionHandle& handle, varnel::reg::Interface setting,
                                           const std::string& label, NameAfterReboot name = NameAfterReboot::Same);
CommandResult reboot_and_resume_session(const ConnectionHandle& handle, varnel::reg::Interface setting,
                                        const std::string& label, NameAfterReboot name = NameAfterReboot::Same);
// The end of every command that changes what the motor keeps and restarts it: makes `stored` the
// interface byte (writing it only when the motor runs another, `running`), saves every register to
// flash and reboots; over USB the connection is resumed with `stored` as its operator's setting.
// `stored` is the operator's byte (interface_byte.hpp), changed as the command needs.
CommandResult store_interface_and_reboot(const ConnectionHandle& handle, uint8_t running, uint8_t stored,
                                         const std::string& label, NameAfterReboot name = NameAfterReboot::Same);

// Sends stop; when a task set is playing or paused also disable (the status is read a second time when
// its first answer does not come in time). Errors are ignored. The stop of the
// command `order`: every motion of a command given before it is kept back, and each of its frames takes
// the link's next turn, ahead of the frames waiting in order (varnel::StopSequence).
void stop_motor(const varnel::Motor& motor, varnel::CommandOrder order);
// Stops every motor at once, each on a thread of its own (a slow motor holds up none of the others),
// and returns when all are done. Failing to make a thread is fatal: a motor would be left turning.
void stop_motors(const std::vector<std::shared_ptr<varnel::Motor>>& motors, varnel::CommandOrder order);

}  // namespace pelmora
