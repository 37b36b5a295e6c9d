#pragma once
// The motor part's model: the table of models the program knows, the model query (the motor answers
// frame 0x49 with a text line outside the frame format, found in the link's raw capture), and the
// frame that tells the motor which part it carries. The query only reads; it never changes the motor.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varnel-motor/expected.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

struct ModelOption {
  std::string_view label, code;
};
// The models in the order the page lists them; their codes are the only ones motor_model_set accepts.
inline constexpr std::array<ModelOption, 4> kMotorModelTable{{
    {"ZT-7U", "ZT7"},
    {"ZT-7S-R3511", "R3511"},
    {"ZT-7S-R3914", "R3914"},
    {"ZT-7S-R5718", "R5718"},
}};
bool is_listed_model(std::string_view code);

// What the captured bytes hold so far: nothing usable yet, the motor's model code, or a model line
// that cannot be a code (empty, 32 bytes or more, or a byte outside printable ASCII without the blank).
namespace capture {
struct NothingYet {
  bool operator==(const NothingYet&) const = default;
};
struct InvalidLine {
  bool operator==(const InvalidLine&) const = default;
};
}  // namespace capture
using CaptureFinding = std::variant<capture::NothingYet, std::string, capture::InvalidLine>;

// Looks at the first "MOTOR_MODEL: " in the bytes and the text after it up to CR or LF. Only that
// first line counts: a later one is never looked at, even while the first is incomplete. Pure.
CaptureFinding examine_capture(const std::optional<varnel::Bytes>& captured);

// Why one attempt of the model query gave no code.
enum class ModelQueryFailure { SendFailed, NoReply, InvalidLine };

// One attempt: starts the raw capture, sends 49 00 00 68 9A and searches the captured bytes at once
// and then every 20 ms until a line is complete or 1 s has passed since the send; the capture is
// always ended. Queries of one motor run one at a time (it has one capture buffer). Only a serial
// link reports raw bytes: over Bluetooth LE every attempt ends without a reply.
varnel::Expected<std::string, ModelQueryFailure> query_motor_model(const varnel::Motor& motor);

// The 19-byte model frame FC 00 00, the code zero-filled to 10 bytes, the guard value, CRC. None for
// a code longer than 10 bytes or with a byte of 0x80 or above, which the frame cannot carry.
std::optional<varnel::Bytes> motor_model_frame(std::string_view code);

}  // namespace pelmora
