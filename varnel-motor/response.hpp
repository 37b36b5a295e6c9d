#pragma once
// Incoming frames: the frame unit every transport delivers, the serial frame reader and the decoder into
// motor events (register values in the shapes of the register map).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varnel-motor/cmd.hpp"
#include "varnel-motor/registers.hpp"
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

// The most payload bytes a frame holds: its length byte, counting itself and the type, is at most 255.
inline constexpr size_t kMaxFramePayload = 253;

// The one way a frame is made from what a transport took in: the type and payload behind their length
// byte, with the CRC the serial line carried or, when none came with them, the CRC computed over the
// frame. The same bytes make the same Frame over either transport. The payload holds at most
// kMaxFramePayload bytes; a transport refuses anything longer before it gets here.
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
