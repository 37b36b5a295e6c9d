/*
 * Recognises and fetches the motor part's model code. query_motor_model holds a raw capture
 * session, sends the model query and polls the captured bytes through examine_capture until it
 * finds a code or an invalid line or the deadline passes. is_listed_model checks a code against
 * the table, and motor_model_frame builds the frame that sets one.
 */
#include "app/maintenance/motor_model.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/maintenance/guards.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/cmd.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kModelLinePrefix = "MOTOR_MODEL: ";
// The longest accepted code in bytes; a line of 32 bytes or more is invalid.
constexpr size_t kLongestCode = 31;
// How often the captured bytes are searched (a poll of a buffer the I/O thread fills, in real time),
// and for how long after the query was sent (a limit of a wait for the motor's answer).
constexpr auto kSearchEvery = 20ms;
constexpr auto kReplyWithin = 1s;
}  // namespace

bool is_listed_model(std::string_view code) {
  return std::any_of(kMotorModelTable.begin(), kMotorModelTable.end(),
                     [&](const ModelOption& m) { return m.code == code; });
}

// Example: "xxMOTOR_MODEL: ZT7\r\n" gives "ZT7". The same bytes without CR or LF still give
// NothingYet. "MOTOR_MODEL: \r", or a code that contains a space, gives InvalidLine.
CaptureFinding examine_capture(const std::optional<Bytes>& captured) {
  if (!captured || captured->size() < kModelLinePrefix.size()) return capture::NothingYet{};
  const auto& bytes = *captured;
  auto prefix = std::search(bytes.begin(), bytes.end(), kModelLinePrefix.begin(), kModelLinePrefix.end());
  if (prefix == bytes.end()) return capture::NothingYet{};
  auto code_begin = prefix + static_cast<std::ptrdiff_t>(kModelLinePrefix.size());
  auto line_end = std::find_if(code_begin, bytes.end(), [](uint8_t b) { return b == '\r' || b == '\n'; });
  if (line_end == bytes.end()) return capture::NothingYet{};
  const auto length = static_cast<size_t>(line_end - code_begin);
  const bool printable = std::all_of(code_begin, line_end, [](uint8_t b) { return b >= 0x21 && b <= 0x7E; });
  if (length == 0 || length > kLongestCode || !printable) return capture::InvalidLine{};
  return std::string(code_begin, line_end);
}

Expected<std::string, ModelQueryFailure> query_motor_model(const Motor& motor) {
  // The capture starts before the query is sent, and the session object ends it on every return
  // path.
  RawCaptureSession session(motor);
  const Bytes query = encode_bare(code::kModelQuery);
  if (!motor.send(query, FrameKind::plain())) return unexpected(ModelQueryFailure::SendFailed);
  const auto deadline = std::chrono::steady_clock::now() + answer_wait(kReplyWithin);
  for (;;) {
    // The bytes are searched once before the first sleep, so a reply already captured is found
    // without waiting 20 ms.
    CaptureFinding found = session.examine([](const std::optional<Bytes>& c) { return examine_capture(c); });
    if (auto* code = std::get_if<std::string>(&found)) return std::move(*code);
    // A malformed line ends the attempt at once instead of waiting for the deadline.
    if (std::holds_alternative<capture::InvalidLine>(found)) return unexpected(ModelQueryFailure::InvalidLine);
    if (std::chrono::steady_clock::now() >= deadline) return unexpected(ModelQueryFailure::NoReply);
    std::this_thread::sleep_for(kSearchEvery);
  }
}

std::optional<Bytes> motor_model_frame(std::string_view code) { return encode_motor_model_frame(code, kModelGuard); }

}  // namespace pelmora
