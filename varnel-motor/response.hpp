#pragma once
// Incoming frames: the serial frame reader and the decoder into motor events.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varnel-motor/cmd.hpp"
#include "varnel-motor/status.hpp"

namespace varnel {

// One frame from the motor: [length][type][payload...], where the length byte counts the whole frame
// (itself included; its low 8 bits). `crc` is the CRC-16/KERMIT of `bytes`, whichever transport brought
// the frame: over USB the motor sends it behind the frame and it is taken as received, never verified;
// over Bluetooth LE the motor's own CRC covers only type and payload, so the frame's is computed.
struct Frame {
  Bytes bytes;
  uint16_t crc = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The one way a frame is made from what a transport took in: the type and payload behind their length
// byte, with the CRC the serial line carried or, when none came with them, the CRC computed over the
// frame. The same bytes make the same Frame over either transport.
Frame incoming_frame(uint8_t type, std::span<const uint8_t> payload, std::optional<uint16_t> crc_received = {});

// Cuts frames out of the serial byte stream: 00 00 AA AA, L, type+payload, CRC lo, CRC hi, CR, LF.
// State persists across reads, so a frame may span any number of them. When a candidate turns out
// broken, its bytes after the first are read again, so a preamble that began inside it is not lost.
class SerialFrameParser {
 public:
  // Feeds bytes; appends every frame they complete to `out`.
  void feed(std::span<const uint8_t> bytes, std::vector<Frame>& out);
  void feed(uint8_t byte, std::vector<Frame>& out) { feed(std::span(&byte, 1), out); }

 private:
  void step(uint8_t c, std::vector<Frame>& out);
  void discard();
  Bytes raw_;        // the current candidate from its first preamble byte on
  Bytes pending_;    // bytes still to read, including those put back by a discard
  size_t head_ = 0;
  size_t len_ = 0;   // length byte of the candidate
};

// Serial wire form of one frame (what a motor sends over USB); used by the simulator and tests.
Bytes serial_wire_frame(const Frame& frame);

namespace reg {
struct U32 { uint32_t value; };
struct Status {
  bool enabled, queue_paused, measurement_enabled, bit3, bit7;
  uint8_t flash_state, control_mode;
};
struct Register37 { uint8_t first, second; uint32_t value; };
struct ArrivalSettings { bool enabled; uint32_t tolerance; uint32_t time_ms; };
// Interface byte flags, bit 0..7: ble, linkage, radio, uart, i2c, digitalIo, uart2, button.
struct Interface {
  std::array<bool, 8> bits;
  uint8_t byte() const {
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) b |= bits[i] ? uint8_t(1u << i) : 0;
    return b;
  }
  static Interface from_byte(uint8_t b) {
    Interface f{};
    for (int i = 0; i < 8; ++i) f.bits[i] = (b >> i) & 1;
    return f;
  }
  friend bool operator==(const Interface&, const Interface&) = default;
};
struct Name { std::string text; };
struct DeviceInfo { std::string text, version; float firmware; };
struct SlotInfo { uint16_t slot; uint32_t size; std::string name; };
struct Radio { std::string key; uint8_t role, level; };
struct Raw { Bytes bytes; };
}  // namespace reg

using RegisterValue = std::variant<reg::U32, reg::Status, reg::Register37, reg::ArrivalSettings, reg::Interface,
                                   reg::Name, reg::DeviceInfo, reg::SlotInfo, reg::Radio, reg::Raw>;

namespace event {
struct Measurement { float position, velocity, torque; };
struct Imu { std::array<uint16_t, 7> values; };
struct Register { uint16_t id; uint8_t reg; RegisterValue value; };
struct TaskList { uint16_t id; uint32_t word4, word8; std::vector<uint32_t> values; };
struct StorageData { uint16_t id; uint32_t word4; uint16_t seq; Bytes data; };
struct Ack { uint16_t id; uint8_t cmd; MotorStatus status; uint32_t info; };
struct Arrival { uint16_t id; uint32_t value; };
struct Other { Bytes bytes; };
struct Closed { std::string reason; };
}  // namespace event

using MotorEvent = std::variant<event::Measurement, event::Imu, event::Register, event::TaskList,
                                event::StorageData, event::Ack, event::Arrival, event::Other, event::Closed>;

std::optional<MotorEvent> decode_frame(const Frame& frame);

// Value bytes as text: lossy UTF-8, trailing U+0000 removed.
std::string register_text(std::span<const uint8_t> bytes);
// Version field of a device-information text ("" when absent) and its firmware number (0 when none).
std::string device_version_text(std::string_view info);
float firmware_number_of(std::string_view version);

}  // namespace varnel
