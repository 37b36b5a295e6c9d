#pragma once
// What the motor does when its Bluetooth link drops (`SafetyDto`): safety_read and safety_set. The
// switch is bit 0 of register 0x32; the other seven bits are the motor's own and are written back
// exactly as read. safety_set reads its write back and saves only a byte the motor took.
#include <cstdint>

#include "app/connection/registry.hpp"
#include "app/core/command_error.hpp"
#include "app/core/command_table.hpp"
#include "app/core/json.hpp"
#include "varnel-motor/expected.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

inline constexpr const char* kSafetyReadLabel = "安全設定を読み込み";
inline constexpr const char* kSafetySetLabel = "Bluetooth 切断時の動作を設定";

struct SafetyDto {
  bool reset_on_ble_disconnect = false;  // "resetOnBleDisconnect": reboot when the Bluetooth link drops
};

ojson serialize_safety_settings(const SafetyDto& s);
// An object with the one required key (others ignored) or the one-element array. Throws ArgError.
SafetyDto read_safety_dto(const json& v);

varnel::Expected<bool, CommandError> safety_read_blocking(const varnel::Motor& motor);
varnel::Expected<bool, CommandError> safety_set_blocking(const ConnectionHandle& handle, bool reset_on_ble_disconnect);

void safety_read_command(App& app, const Invocation& inv);
void safety_set_command(App& app, const Invocation& inv);

}  // namespace pelmora
