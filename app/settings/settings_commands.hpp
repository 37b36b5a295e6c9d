#pragma once
// The commands on the selected motor's control settings and its flash: settings_read, settings_apply
// (write, read back, report what the motor did not take), settings_save and position_offset_save.
// The blocking jobs take the handle fields they need and never touch the registry; nothing here
// saves unless asked to, and nothing undoes a value the motor took.
#include <cstdint>
#include <string>
#include <vector>

#include "app/connection/registry.hpp"
#include "app/core/command_error.hpp"
#include "app/core/command_table.hpp"
#include "app/settings/motor_settings.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/expected.hpp"

namespace pelmora {

inline constexpr const char* kSettingsReadLabel = "設定を読み込み";
inline constexpr const char* kSettingsApplyLabel = "設定を反映";
inline constexpr const char* kOriginSaveLabel = "原点を本体に保存";

// The request checks made before the selection: the first refusal, or none.
std::optional<CommandError> settings_request_refusal(const MotorSettings& requested);

// The frames that try `requested` after the optional 0x2A frame, in sending order (0x1E, 0x1F, 0x21,
// 0x2B, 0x1B, 0x05, 0x07, 0x08, 0x0E); `arrival_enabled` is the enable flag of 0x2B as read.
std::vector<varnel::Bytes> settings_frames(const MotorSettings& requested, bool arrival_enabled);
// The 0x2A frame carrying the arrival-wait time limit.
varnel::Bytes wait_timeout_frame(uint32_t ms);
// The labels of the items the motor did not take, in the order the page lists them.
// `wait_timeout_written`: the 0x2A frame was sent, so that item is compared too.
std::vector<std::string> items_not_taken(const MotorSettings& requested, const MotorSettings& read_back,
                                         bool wait_timeout_written);

varnel::Expected<MotorSettings, CommandError> settings_read_blocking(const varnel::Motor& motor, float firmware_number);
varnel::Expected<MotorSettings, CommandError> settings_apply_blocking(const MotorSettings& requested,
                                                                      const varnel::Motor& motor, float firmware_number);
varnel::Expected<void, CommandError> position_offset_save_blocking(const ConnectionHandle& handle);

void settings_read_command(App& app, const Invocation& inv);
void settings_apply_command(App& app, const Invocation& inv);
void position_offset_save_command(App& app, const Invocation& inv);

}  // namespace pelmora
