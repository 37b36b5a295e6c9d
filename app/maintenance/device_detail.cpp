/*
 * Reads what the maintenance page shows about the selected motor and changes the motor's own LED
 * colour. Each command body gets the selected handle and calls a blocking job that does all the
 * motor traffic. device_detail_blocking reads the name and the information text. Over links other
 * than Bluetooth LE it also asks for the motor model, then reads the interface byte again and puts
 * the old one back when the query changed it. device_detail_json turns the result into the page's
 * record and appends the model table. own_color_set sends the colour frame and then runs the
 * shared store-and-reboot sequence.
 */
#include "app/maintenance/device_detail.hpp"

#include <chrono>

#include "app/app.hpp"
#include "app/connection/interface_byte.hpp"
#include "app/connection/registration.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"
#include "app/core/args.hpp"
#include "app/maintenance/maintenance.hpp"
#include "app/maintenance/motor_model.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

namespace {

// Labels passed to command_error_from_motor_error, so every motor error from these jobs names the
// operation that failed.
const std::string kDetailLabel = "本体の情報を読み込み";
const std::string kColorLabel = "LED の色を変更";

// Over USB the model query may leave the motor's interface byte changed; after this pause it is read
// again and put back when it differs.
constexpr auto kSettleAfterQuery = 150ms;
// A failed attempt is tried once more, whatever its reason; after the second failure the model is
// reported as absent and the reason is dropped.
constexpr int kModelQueryAttempts = 2;

std::optional<std::string> motor_model_of(const Motor& motor) {
  for (int attempt = 0; attempt < kModelQueryAttempts; ++attempt)
    if (auto code = query_motor_model(motor)) return std::move(*code);
  return std::nullopt;
}

}  // namespace

// Walks the comma-separated fields from the left and returns the rest of the first field that
// starts with "1:". Example: for "0:abc,1:XY-1,1:Z" the field "0:abc" fails and "XY-1" is
// returned; "" and "0:abc" both give "".
std::string product_of_info(const std::string& info) {
  size_t start = 0;
  for (;;) {
    const size_t comma = info.find(',', start);
    const std::string_view field = std::string_view(info).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                   : comma - start);
    if (field.size() >= 2 && field.substr(0, 2) == "1:") return std::string(field.substr(2));
    if (comma == std::string::npos) return "";
    start = comma + 1;
  }
}

ojson device_detail_json(const DeviceDetail& d) {
  ojson j = ojson::object();
  j["name"] = d.name;
  j["info"] = d.info;
  j["product"] = d.product;
  j["firmware"] = d.firmware;
  j["color"] = d.color ? ojson(*d.color) : ojson(nullptr);
  j["motorModel"] = d.motor_model ? ojson(*d.motor_model) : ojson(nullptr);
  ojson models = ojson::array();
  for (const auto& m : kMotorModelTable) {
    ojson option = ojson::object();
    option["label"] = m.label;
    option["code"] = m.code;
    models.push_back(std::move(option));
  }
  j["models"] = std::move(models);
  return j;
}

// The name and information reads are required, and either failure ends the job. A failed send of
// the restored interface byte also fails the whole job and discards the details already read.
Expected<DeviceDetail, CommandError> device_detail_blocking(const ConnectionHandle& handle) {
  auto fail = [](const MotorError& e) { return unexpected(command_error_from_motor_error(kDetailLabel, e)); };
  const Motor& motor = *handle.motor;
  auto name = read_device_name(motor);
  if (!name) return fail(name.error());
  auto info = read_register(motor, registers::kDeviceInfo);
  if (!info) return fail(info.error());
  DeviceDetail d;
  if (handle.transport_kind != kBle) {
    // A failed read here still lets the query run; only the check afterwards needs it.
    const uint64_t as_of = handle.interface->now().choices;
    auto before = read_register(motor, registers::kInterface);
    d.motor_model = motor_model_of(motor);
    // When the first read failed there is nothing to compare with, so no check follows, but the
    // model found by the query is still reported.
    if (before) {
      pause_for(kSettleAfterQuery);
      auto after = read_register(motor, registers::kInterface);
      // Put back unless the operator has switched since: then the motor runs the operator's new byte.
      OperatorInterface::Turn turn(*handle.interface);
      // The old byte is sent back only if the second read succeeded, the byte differs, the
      // operator's turn is still held and no choice has been made since as_of.
      if (after && !(*after == *before) && !turn.released() && turn.state().choices == as_of) {
        if (auto sent = motor.send(encode_interface_frame(before->byte()), FrameKind::interface()); !sent) return fail(sent.error());
      }
    }
  }
  d.name = std::move(*name);
  d.info = std::move(info->text);
  d.product = product_of_info(d.info);
  d.firmware = std::move(info->version);
  d.color = color_text(d.name);
  return d;
}

// Checks the type first, then converts up to three elements before it looks at the length, so a
// bad value among the first three is reported ahead of a wrong length. Example: [1,2] gives
// "invalid length 2, expected an array of length 3"; [1,2,3,4] gives the "fewer elements" error.
std::array<uint8_t, 3> read_rgb(const json& v) {
  static const char* const kExpected = "an array of length 3";
  if (!v.is_array()) invalid_type(v, kExpected);
  std::array<uint8_t, 3> rgb{};
  for (size_t i = 0; i < rgb.size() && i < v.size(); ++i) rgb[i] = read::u8(v[i]);
  if (v.size() < rgb.size())
    throw ArgError("invalid length " + std::to_string(v.size()) + ", expected " + kExpected);
  if (v.size() > rgb.size())
    throw ArgError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  return rgb;
}

Expected<void, CommandError> own_color_set_blocking(const ConnectionHandle& handle, std::array<uint8_t, 3> rgb) {
  auto fail = [](const MotorError& e) { return unexpected(command_error_from_motor_error(kColorLabel, e)); };
  const Motor& motor = *handle.motor;
  // The colour frame goes first. The store-and-reboot sequence then keeps the operator's interface
  // byte through its identity mapping and reads the device name again after the reboot.
  if (auto sent = motor.send(encode_own_color_frame(rgb[0], rgb[1], rgb[2]), FrameKind::plain()); !sent) return fail(sent.error());
  // The interface is kept as the operator set it; the device name carries the colour: the motor comes
  // back under a new one.
  return store_interface_and_reboot(handle, [](uint8_t operator_byte) { return operator_byte; }, kColorLabel,
                                    NameAfterReboot::ReadAgain);
}

void device_detail_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto detail = device_detail_blocking(*handle);
  if (!detail) return inv.resolver.reject(serialize_command_error(detail.error()));
  inv.resolver.resolve(device_detail_json(*detail));
}

// rgb is read before the selection is checked, so argument errors are raised before any motor
// lookup.
void own_color_set_command(App&, const Invocation& inv) {
  const auto rgb = arg(inv, "rgb", read_rgb);
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  answer_done(inv, own_color_set_blocking(*handle, rgb));
}

}  // namespace pelmora
