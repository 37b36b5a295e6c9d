// Fuzz target: Bluetooth LE notifications re-framed into the frames the decoder knows. A value of any
// length on any characteristic either becomes a frame whose length byte is its size, whose CRC covers
// it and which the serial reader would read back as the same frame, or is dropped; a value on the
// reply or command characteristic is kept exactly when its CRC is good and its payload fits a frame.
//
// Input: one byte choosing the characteristic, then the value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/require.hpp"
#include "varnel-motor/ble_link.hpp"
#include "varnel-motor/response.hpp"

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel;
  if (size == 0) return 0;
  const Uuid characteristics[] = {motor_uuid::kReply, motor_uuid::kCommand, motor_uuid::kMeasurement,
                                  motor_uuid::kInertial, motor_uuid::kService};
  const Uuid& characteristic = characteristics[data[0] % std::size(characteristics)];
  const std::span<const uint8_t> value(data + 1, size - 1);
  const size_t n = value.size();

  std::optional<Frame> frame = reframe_notification(characteristic, value);
  if (characteristic == motor_uuid::kReply || characteristic == motor_uuid::kCommand) {
    const bool good_crc = n >= 3 && crc16_kermit(value.first(n - 2)) == (value[n - 2] | (value[n - 1] << 8));
    require(frame.has_value() == (good_crc && n - 3 <= kMaxFramePayload));
    if (frame) require(std::equal(frame->bytes.begin() + 1, frame->bytes.end(), value.begin(), value.end() - 2));
  } else if (characteristic == motor_uuid::kMeasurement) {
    require(frame.has_value() == (n == 12 || n == 16));
  } else {
    require(frame.has_value() == (characteristic == motor_uuid::kInertial && n == 14));
  }
  if (!frame) return 0;

  require(frame->bytes.size() >= 2 && frame->bytes[0] == frame->bytes.size());
  require(frame->crc == crc16_kermit(frame->bytes));
  std::vector<Frame> over_usb;
  SerialFrameParser().feed(serial_wire_frame(*frame), over_usb);
  require(over_usb.size() == 1 && over_usb[0] == *frame);
  (void)decode_frame(*frame);
  return 0;
}
