#pragma once
// The radio chip's use (Bluetooth LE, the motor-to-motor radio, or neither) with the radio's key and
// role (`RadioDto`): radio_read and radio_set. The use lives in two bits of the interface register
// 0x2E, key and role in the radio register 0xDB. radio_set stores the new setting in flash and
// reboots the motor; over Bluetooth it refuses every use that would cut the link it runs over.
#include <cstdint>
#include <optional>
#include <string>

#include "app/connection/registry.hpp"
#include "app/core/command_error.hpp"
#include "app/core/command_table.hpp"
#include "app/core/json.hpp"
#include "varnel-motor/expected.hpp"
#include "varnel-motor/motor.hpp"
#include "varnel-motor/registers.hpp"

namespace pelmora {

inline constexpr const char* kRadioReadLabel = "モーター間無線の設定を読み込み";
inline constexpr const char* kRadioSetLabel = "モーター間無線を設定";

enum class RadioUse : uint8_t { Bluetooth, MotorRadio, Off };
// Other: any role byte but 1 and 2 as read (the motor has further modes); never written.
enum class RadioRole : uint8_t { Send, Receive, Other };

struct RadioDto {
  RadioUse use = RadioUse::Off;       // "radioUse"
  std::string key;                    // "key": four printable ASCII characters when written
  RadioRole role = RadioRole::Other;  // "role"
};

ojson serialize_radio(const RadioDto& r);
// An object with the three required keys (others ignored) or the three-element array; each
// enumeration as its name or as {"name": null}. Throws ArgError.
RadioDto read_radio_dto(const json& v);
RadioUse deserialize_radio_use(const json& v);
RadioRole deserialize_radio_role(const json& v);

// The use that interface flags stand for: Bluetooth wins when both bits are set.
RadioUse radio_use_of(const varnel::reg::Interface& flags);
// The role that the radio register's role byte stands for.
RadioRole radio_role_of(uint8_t role_byte);
// The refusal of a request over this transport before any motor traffic, or none.
std::optional<CommandError> radio_request_refusal(const RadioDto& requested, uint8_t transport_kind);
// The interface byte that the new use stores: Bluetooth and radio bits from the use, linkage and
// uart2 off, uart, i2c, digitalIo and button kept from `kept_from`.
uint8_t radio_interface_byte(RadioUse use, uint8_t kept_from);
// The radio frame DB 00 00, the four key bytes, 01, the role byte (01 send, 02 receive), CRC.
varnel::Bytes radio_frame(const std::string& key, RadioRole role);

varnel::Expected<RadioDto, CommandError> radio_read_blocking(const varnel::Motor& motor, bool interface_changed,
                                                             uint8_t operator_interface);
varnel::Expected<void, CommandError> radio_set_blocking(const ConnectionHandle& handle, const std::string& key,
                                                        RadioUse use, RadioRole role);

void radio_read_command(App& app, const Invocation& inv);
void radio_set_command(App& app, const Invocation& inv);

}  // namespace pelmora
