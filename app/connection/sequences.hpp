#pragma once
// Save and reboot sequences shared by the commands that store settings or restart the motor, and the
// stop of every motor that program_stop and the exit sequence send. The save and reboot sequences keep the operator's
// interface byte in flash while a connection runs the motor with its own. Every interface byte they
// write is read from the connection's record (OperatorInterface) when they write it: the operator may
// switch while a save pauses or the motor restarts, and that switch stands. They run inside the calling
// command's blocking job and report failures with the caller's label; they never answer an invocation
// themselves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/command_error.hpp"
#include "app/connection/registry.hpp"
#include "varnel-motor/expected.hpp"
#include "varnel-motor/response.hpp"
#include "varnel-motor/stop.hpp"

namespace pelmora {

using CommandResult = varnel::Expected<void, CommandError>;

// Whether a reboot can bring the motor back under another device name: the name carries the LED
// colour, and a new colour is saved to flash before the reboot. Then the name is read once the motor
// answers again, and the connection takes it before it records anything under its name.
enum class NameAfterReboot { Same, ReadAgain };

// The operator's interface setting that a reboot brings back from flash, as a step took it: its flags,
// and how many of the operator's switches the connection's record had seen then. A switch made after
// that is the operator's newer choice, and the resume makes it the motor's instead.
struct InterfaceSetting {
  varnel::reg::Interface flags;
  uint64_t as_of = 0;
};
// The setting the motor's flash holds for a reboot of the handle's connection: the operator's byte the
// record keeps while the connection runs its own, else the interface register as read now.
varnel::Expected<InterfaceSetting, CommandError> flash_interface_setting(const ConnectionHandle& handle,
                                                                         const std::string& label);

// Saves every register to flash with the operator's interface byte in the motor meanwhile, then puts
// back the byte the connection runs the motor with, both as the record stands when each is written.
CommandResult save_to_motor(const ConnectionHandle& handle, const std::string& label);
CommandResult save_to_motor_blocking(const ConnectionHandle& handle);
// How long a restarted motor is given to answer again.
inline constexpr std::chrono::milliseconds kMotorBackWait{5000};
CommandResult wait_for_motor_after_reboot(const varnel::Motor& motor, const std::string& label);
CommandResult restore_session_after_reboot(const ConnectionHandle& handle, const InterfaceSetting& setting,
                                           const std::string& label, NameAfterReboot name = NameAfterReboot::Same);
CommandResult reboot_and_resume_session(const ConnectionHandle& handle, const InterfaceSetting& setting,
                                        const std::string& label, NameAfterReboot name = NameAfterReboot::Same);
// The end of every command that changes what the motor keeps and restarts it: reads the interface byte
// the motor runs, makes `stored_from` of the operator's byte (interface_byte.hpp) the interface byte
// (writing it only when the motor runs another), saves every register to flash and reboots; over USB the
// connection is resumed with the stored byte as its operator's setting.
CommandResult store_interface_and_reboot(const ConnectionHandle& handle,
                                         const std::function<uint8_t(uint8_t operator_byte)>& stored_from,
                                         const std::string& label, NameAfterReboot name = NameAfterReboot::Same);

// Told in "zt://log" when a stop disabled the motor without knowing whether a set played
// (varnel::StopOutcome::Unread).
inline constexpr char kStopDisabledUnreadText[] =
    "停止後の状態がモーターから返ってこなかったため、タスクセットの再生が続かないよう、モーターを無効にしました";

// Stops every connection's motor at once (varnel::stop_motor), each on a thread of its own (a slow motor
// holds up none of the others), tells "zt://log" of each one disabled without its status
// (varnel::StopOutcome::Unread), and returns when all are done. Failing to make a thread is fatal: a motor would be left turning.
void stop_motors(const std::vector<ConnectionHandle>& connections, varnel::CommandOrder order);

}  // namespace pelmora
