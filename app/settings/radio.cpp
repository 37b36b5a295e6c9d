/*
 * Reads and sets what the radio chip is used for, with the motor-to-motor radio's key and role,
 * and turns them into and out of the page's JSON. A read takes the use from the interface
 * register, or from the operator's byte while the connection runs the motor with its own interface
 * byte; key and role come from the radio register. A set is first checked against the transport.
 * It then writes the radio register, only for the motor radio, and then has
 * store_interface_and_reboot store a new interface byte built from the byte it hands in.
 */
#include "app/settings/radio.hpp"

#include "app/app.hpp"
#include "app/connection/interface_byte.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"
#include "app/core/args.hpp"
#include "app/core/variants.hpp"
#include "app/settings/settings_commands.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// serialize_radio indexes these by the enum values, and read::unit_enum reads them by position, so
// each array must stay in its enum's order.
const char* const kUseNames[] = {"bluetooth", "motorRadio", "off"};
const char* const kRoleNames[] = {"send", "receive", "other"};

using Bits = reg::Interface;  // the interface byte's flags
// uart, i2c, digitalIo and button: what a change of the radio's use leaves as it was.
constexpr uint8_t kKeptFlags = Bits::kUart | Bits::kI2c | Bits::kDigitalIo | Bits::kButton;

// Counts bytes, not characters: a key must be exactly four bytes, each from 0x21 to 0x7E. So
// "AB-1" passes, while a space or any byte above 0x7E fails.
bool is_radio_key(const std::string& key) {
  if (key.size() != 4) return false;
  for (unsigned char c : key)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

varnel::Expected<void, CommandError> fail_set(const MotorError& e) {
  return unexpected(command_error_from_motor_error(kRadioSetLabel, e));
}

void reject_radio(const Invocation& inv, const CommandError& e) { inv.resolver.reject(serialize_command_error(e)); }

}  // namespace

ojson serialize_radio(const RadioDto& r) {
  ojson j = ojson::object();
  j["radioUse"] = kUseNames[static_cast<size_t>(r.use)];
  j["key"] = r.key;
  j["role"] = kRoleNames[static_cast<size_t>(r.role)];
  return j;
}

RadioUse deserialize_radio_use(const json& v) { return static_cast<RadioUse>(read::unit_enum(v, kUseNames)); }
RadioRole deserialize_radio_role(const json& v) { return static_cast<RadioRole>(read::unit_enum(v, kRoleNames)); }

RadioDto read_radio_dto(const json& v) {
  RadioDto r;
  read_record(v, "struct RadioDto", {{"radioUse"}, {"key"}, {"role"}}, [&](size_t i, const json& x) {
    switch (i) {
      case 0: r.use = deserialize_radio_use(x); break;
      case 1: r.key = read::string(x); break;
      case 2: r.role = deserialize_radio_role(x); break;
    }
  });
  return r;
}

RadioUse radio_use_of(const reg::Interface& flags) {
  if (flags.byte() & Bits::kBle) return RadioUse::Bluetooth;
  if (flags.byte() & Bits::kRadio) return RadioUse::MotorRadio;
  return RadioUse::Off;
}

RadioRole radio_role_of(uint8_t role_byte) {
  if (role_byte == reg::Radio::kSends) return RadioRole::Send;
  if (role_byte == reg::Radio::kReceives) return RadioRole::Receive;
  return RadioRole::Other;
}

std::optional<CommandError> radio_request_refusal(const RadioDto& r, uint8_t transport_kind) {
  // Over Bluetooth only the Bluetooth use passes, and key and role go unchecked.
  if (transport_kind == kBle) {
    if (r.use != RadioUse::Bluetooth)
      return CommandError::plain(
          "Bluetooth で接続中は切り替えられません（切り替えると Bluetooth で接続できなくなります）。USB で接続して設定してください");
    return std::nullopt;
  }
  // Over other transports, Bluetooth and off pass with any key and role, since radio_set_blocking
  // sends the radio frame only for the motor radio.
  if (r.use != RadioUse::MotorRadio) return std::nullopt;
  if (!is_radio_key(r.key))
    return CommandError::plain("モーター間無線のキーは半角の英数字・記号 4 文字にしてください（例: AB-1）");
  if (r.role == RadioRole::Other) return CommandError::plain("送信か受信を選んでください");
  return std::nullopt;
}

uint8_t radio_interface_byte(RadioUse use, uint8_t kept_from) {
  // Any bit outside kKeptFlags is dropped. For example, a kept_from holding kBle and kUart with
  // the use MotorRadio gives kUart | kRadio.
  uint8_t b = kept_from & kKeptFlags;
  if (use == RadioUse::Bluetooth) b |= Bits::kBle;
  if (use == RadioUse::MotorRadio) b |= Bits::kRadio;
  return b;
}

Bytes radio_frame(const std::string& key, RadioRole role) {
  Bytes value(key.begin(), key.end());
  // Any role but Send is encoded as receive; radio_request_refusal keeps Other out of motor-radio
  // requests before this frame is built.
  value.push_back(reg::Radio::kRoleFlag);
  value.push_back(role == RadioRole::Send ? reg::Radio::kSends : reg::Radio::kReceives);
  return encode_register_write(registers::kRadio.number, value);
}

varnel::Expected<RadioDto, CommandError> radio_read_blocking(const Motor& motor, bool interface_changed,
                                                             uint8_t operator_interface) {
  // Every read failure is reported under the read label, whatever register failed.
  auto fail = [](const MotorError& e) { return unexpected(command_error_from_motor_error(kRadioReadLabel, e)); };
  RadioDto r;
  // While the connection runs the motor with its own interface byte, the operator's byte is the
  // setting the motor keeps.
  if (interface_changed) {
    r.use = radio_use_of(reg::Interface::from_byte(operator_interface));
  } else {
    auto flags = read_register(motor, registers::kInterface);
    if (!flags) return fail(flags.error());
    r.use = radio_use_of(*flags);
  }
  auto radio = read_register(motor, registers::kRadio);
  if (!radio) return fail(radio.error());
  r.key = radio->key;
  // The send/receive byte is the sixth value byte, which the register's decoding keeps as `level`;
  // its `role` is the byte before it, which the radio frame always sets to 01.
  r.role = radio_role_of(radio->level);
  return r;
}

varnel::Expected<void, CommandError> radio_set_blocking(const ConnectionHandle& handle, const std::string& key,
                                                        RadioUse use, RadioRole role) {
  const Motor& motor = *handle.motor;
  if (use == RadioUse::MotorRadio) {
    // The radio register goes first, so a failed send returns before any interface byte is stored
    // or the motor rebooted.
    if (auto sent = motor.send(radio_frame(key, role), FrameKind::plain()); !sent) return fail_set(sent.error());
  }
  return store_interface_and_reboot(
      handle, [use](uint8_t operator_byte) { return radio_interface_byte(use, operator_byte); }, kRadioSetLabel);
}

void radio_read_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  // One copy of the interface state, so the changed flag and the operator's byte come from the
  // same moment.
  const OperatorInterface::State chosen = handle->interface->now();
  auto r = radio_read_blocking(*handle->motor, chosen.interface_changed, chosen.operator_interface);
  if (!r) return reject_radio(inv, r.error());
  inv.resolver.resolve(serialize_radio(*r));
}

void radio_set_command(App&, const Invocation& inv) {
  // The argument is read before the selection, so a malformed request fails without the
  // connection. The transport check needs the handle and comes after it.
  const RadioDto requested = arg(inv, "radio", read_radio_dto);
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  if (auto refusal = radio_request_refusal(requested, handle->transport_kind)) return reject_radio(inv, *refusal);
  auto done = radio_set_blocking(*handle, requested.key, requested.use, requested.role);
  if (!done) return reject_radio(inv, done.error());
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
