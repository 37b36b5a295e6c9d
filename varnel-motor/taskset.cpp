/*
 * Turns task-set steps into numbered command frames, and groups commands read back from a motor
 * into steps again. build_taskset_records numbers each step with StepNumbering, expands it with
 * step_to_commands, encodes each command under the step's number and tags it with frame_kind. In
 * the other direction, decode_stored_record parses one stored frame into a TaskRecord, and
 * commands_to_steps folds records sharing an id (enable, motion, LED) back into one step.
 * raw_frame_fault checks a raw step's bytes against where the motor would cut the stream.
 */
#include "varnel-motor/taskset.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "varnel-motor/text.hpp"
#include "varnel-motor/units.hpp"

namespace varnel {
namespace {

template <class T>
const T* as(const MotorCommand& c) {
  return std::get_if<T>(&c);
}

}  // namespace

// A memo returns none before the counter moves. The first numbered step gets 1 because last_
// starts at 0, and from 65535 on every later step shares 65535.
std::optional<uint16_t> StepNumbering::next(const Step& s) {
  if (std::holds_alternative<step::Memo>(s)) return std::nullopt;
  if (last_ < 0xFFFF) ++last_;
  return static_cast<uint16_t>(last_);
}

// The name frame (code, id, the name bytes, CRC) is the longest the motor reads.
static_assert(3 + kTasksetNameBytes + 2 == kLongestFrame);

std::optional<RawFrameFault> raw_frame_fault(std::span<const uint8_t> bytes) {
  using Kind = RawFrameFault::Kind;
  const size_t n = bytes.size();
  auto trailer_at = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
  if (n < kShortestFrame || crc16_kermit(bytes.first(n - 2)) != trailer_at(n - 2)) return RawFrameFault{Kind::NoCrc};
  // For a code with a fixed length, say 9, a 12-byte blob is RunsOn at 9 and a 7-byte one is
  // CutShort at 9.
  if (auto length = command_frame_length(bytes[0])) {
    if (n > *length) return RawFrameFault{Kind::RunsOn, *length};
    if (n < *length) return RawFrameFault{Kind::CutShort, *length};
  } else {
    // Every shorter frame the motor could end it with: `end` bytes and their CRC. The CRC is carried
    // along byte by byte, so a long blob costs one pass.
    uint16_t crc = 0;
    // After step `end` the CRC covers bytes [0, end) and is compared with the two bytes at `end`.
    // Ends below 3 are skipped, since a frame needs five bytes. Example: if bytes 0-3 have their
    // CRC in bytes 4-5 of a 10-byte blob, the result is RunsOn at 6. The scan stops before the
    // blob's own trailer and at the longest frame.
    for (size_t end = 1; end + 2 < n && end + 2 <= kLongestFrame; ++end) {
      crc = crc16_kermit(bytes.subspan(end - 1, 1), crc);
      if (end + 2 >= kShortestFrame && crc == trailer_at(end)) return RawFrameFault{Kind::RunsOn, end + 2};
    }
  }
  if (n > kLongestFrame) return RawFrameFault{Kind::TooLong, kLongestFrame};
  return std::nullopt;
}

// Commands come out in this order: an EnableActionTask before each run, move, stop, hold or
// playback, then that command, then the step's LED if it has one. commands_to_steps matches
// exactly this grouping.
std::vector<MotorCommand> step_to_commands(const Step& s) {
  using namespace command;
  std::vector<MotorCommand> out;
  auto led = [&out](const std::optional<Led>& l) {
    if (l) out.emplace_back(SetLed{l->state, l->r, l->g, l->b});
  };
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        // A memo yields no command, matching the missing number StepNumbering gives it.
        if constexpr (std::is_same_v<T, step::Memo>) {
        } else if constexpr (std::is_same_v<T, step::Speed>) {
          out.emplace_back(SetSpeed{rpm_to_rad_per_sec(st.rpm)});
        } else if constexpr (std::is_same_v<T, step::Run>) {
          out.emplace_back(EnableActionTask{});
          if (st.forward)
            out.emplace_back(RunForward{});
          else
            out.emplace_back(RunReverse{});
          led(st.led);
        } else if constexpr (std::is_same_v<T, step::Move>) {
          out.emplace_back(EnableActionTask{});
          float rad = deg_to_rad(st.deg);
          // Exactly one of the four move commands is chosen by the pair (relative, wait).
          if (!st.relative && !st.wait) out.emplace_back(MoveToPos{rad});
          if (!st.relative && st.wait) out.emplace_back(MoveToPosWait{rad});
          if (st.relative && !st.wait) out.emplace_back(MoveByDist{rad});
          if (st.relative && st.wait) out.emplace_back(MoveByDistWait{rad});
          led(st.led);
        } else if constexpr (std::is_same_v<T, step::Stop>) {
          switch (st.kind) {
            case StopKind::Stop:
              out.emplace_back(EnableActionTask{});
              out.emplace_back(StopMotor{});
              break;
            case StopKind::Free: out.emplace_back(FreeMotor{}); break;
            // Hold goes out as a relative move by zero. A relative Move without wait whose angle
            // converts to 0.0 produces the same frames and is read back as Hold.
            case StopKind::Hold:
              out.emplace_back(EnableActionTask{});
              out.emplace_back(MoveByDist{0.0f});
              break;
            case StopKind::Disable: out.emplace_back(DisableActionTask{}); break;
          }
          led(st.led);
        } else if constexpr (std::is_same_v<T, step::SetLed>) {
          led(st.led);
        } else if constexpr (std::is_same_v<T, step::Acc>) {
          out.emplace_back(SetAcc{st.value});
        } else if constexpr (std::is_same_v<T, step::Dec>) {
          out.emplace_back(SetDec{st.value});
        } else if constexpr (std::is_same_v<T, step::MaxTorque>) {
          out.emplace_back(SetMaxTorque{st.nm});
        } else if constexpr (std::is_same_v<T, step::PresetPosition>) {
          out.emplace_back(command::PresetPosition{deg_to_rad(st.deg)});
        } else if constexpr (std::is_same_v<T, step::Wait>) {
          out.emplace_back(WaitQueue{st.ms});
        } else if constexpr (std::is_same_v<T, step::WaitInput>) {
          // The second input pair comes from sub_pin and sub_edge; the remaining two pairs are
          // filled with 0xFF and 0x00.
          out.emplace_back(WaitQueueUntilInput{st.pin, st.edge, st.timeout_ms,
                                               {st.sub_pin, st.sub_edge, 0xFF, 0x00, 0xFF, 0x00}});
        } else if constexpr (std::is_same_v<T, step::Output>) {
          out.emplace_back(DigitalOutput{{st.pin0, st.state0, st.pin1, st.state1, 0xFF, 0x00, 0xFF, 0x00}, st.pulse_ms});
        } else if constexpr (std::is_same_v<T, step::RadioTx>) {
          // The second argument is always 100 here, and commands_to_steps does not keep it.
          out.emplace_back(RadioSend{st.event, 100, st.timeout_ms, static_cast<uint8_t>(st.with_resp ? 1 : 0)});
        } else if constexpr (std::is_same_v<T, step::RadioRx>) {
          out.emplace_back(RadioReceive{st.event, st.timeout_ms});
        } else if constexpr (std::is_same_v<T, step::PlayMotion>) {
          out.emplace_back(EnableActionTask{});
          out.emplace_back(StartPlaybackMotion{st.index, st.repeat, st.option});
        } else if constexpr (std::is_same_v<T, step::Raw>) {
          out.emplace_back(RawFrame{st.bytes});
        }
      },
      s);
  return out;
}

// EnableActionTask, StopMotor and FreeMotor are plain here. Only the listed moves, runs and
// playback, plus raw frames whose code starts a motion, are motion frames.
FrameKind frame_kind(const MotorCommand& command) {
  using namespace command;
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RunForward> || std::is_same_v<T, RunReverse> || std::is_same_v<T, MoveToPos> ||
                      std::is_same_v<T, MoveToPosWait> || std::is_same_v<T, MoveByDist> ||
                      std::is_same_v<T, MoveByDistWait> || std::is_same_v<T, StartPlaybackMotion>)
          return FrameKind::motion();
        else if constexpr (std::is_same_v<T, RawFrame>)
          return starts_motion(c.bytes) ? FrameKind::motion() : FrameKind::plain();
        else
          return FrameKind::plain();
      },
      command);
}

// step_index counts memos while the frame id skips them. For [Memo, Speed, Run forward], the Speed
// frame has id 1 and index 1, and the Run's enable and RunForward frames both have id 2 and index
// 2.
std::vector<FrameRecord> build_taskset_records(const std::vector<Step>& steps) {
  std::vector<FrameRecord> out;
  StepNumbering numbering;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto number = numbering.next(steps[i]);
    if (!number) continue;
    for (const auto& c : step_to_commands(steps[i])) out.push_back({encode_command(c, *number), frame_kind(c), i});
  }
  return out;
}

std::vector<Step> commands_to_steps(const std::vector<TaskRecord>& records) {
  using namespace command;
  std::vector<Step> out;
  const size_t n = records.size();
  // The LED of a group: a SetLed right after the records taken, carrying the group's first id.
  auto led_at = [&](size_t k, uint16_t id) -> std::optional<Led> {
    // The LED joins the group only when its record carries the enable's id, so an LED step
    // numbered on its own stays a separate SetLed step.
    if (k >= n || records[k].id != id) return std::nullopt;
    const auto* l = as<SetLed>(records[k].command);
    if (!l) return std::nullopt;
    return Led{l->state, l->r, l->g, l->b};
  };
  auto raw = [](const TaskRecord& r) { return step::Raw{encode_command(r.command, r.id)}; };

  size_t i = 0;
  while (i < n) {
    const TaskRecord& r = records[i];
    const MotorCommand& c = r.command;
    if (as<EnableActionTask>(c)) {
      // An enable at the very end has no command to pair with and is kept as a raw frame.
      if (i + 1 >= n) {
        out.emplace_back(raw(r));
        i += 1;
        continue;
      }
      const MotorCommand& m = records[i + 1].command;
      std::optional<Led> led = led_at(i + 2, r.id);
      const size_t taken = led ? 3 : 2;
      if (as<RunForward>(m) || as<RunReverse>(m)) {
        out.emplace_back(step::Run{as<RunForward>(m) != nullptr, led});
      } else if (const auto* mv = as<MoveToPos>(m)) {
        out.emplace_back(step::Move{false, rad_to_deg_rounded(mv->position), false, led});
      } else if (const auto* mv = as<MoveToPosWait>(m)) {
        out.emplace_back(step::Move{false, rad_to_deg_rounded(mv->position), true, led});
      } else if (const auto* mv = as<MoveByDist>(m)) {
        // A relative move by exactly 0.0 is how Hold is sent, so it becomes Hold rather than a
        // Move of zero.
        if (mv->distance == 0.0f)
          out.emplace_back(step::Stop{StopKind::Hold, led});
        else
          out.emplace_back(step::Move{true, rad_to_deg_rounded(mv->distance), false, led});
      } else if (const auto* mv = as<MoveByDistWait>(m)) {
        out.emplace_back(step::Move{true, rad_to_deg_rounded(mv->distance), true, led});
      } else if (as<StopMotor>(m)) {
        out.emplace_back(step::Stop{StopKind::Stop, led});
      } else if (const auto* p = as<StartPlaybackMotion>(m)) {
        // PlayMotion has no LED field, so a grouped LED becomes its own SetLed step after it;
        // `taken` still covers all three records.
        out.emplace_back(step::PlayMotion{p->index, p->repeat, p->option});
        if (led) out.emplace_back(step::SetLed{*led});
      } else {
        // An enable followed by anything else is kept raw alone, and the record after it is read
        // on the next pass.
        out.emplace_back(raw(r));
        i += 1;
        continue;
      }
      i += taken;
      continue;
    }
    // Free and Disable are sent without an enable, so they are grouped only with an LED of the
    // same id in the next record.
    if (as<DisableActionTask>(c) || as<FreeMotor>(c)) {
      std::optional<Led> led = led_at(i + 1, r.id);
      out.emplace_back(step::Stop{as<FreeMotor>(c) ? StopKind::Free : StopKind::Disable, led});
      i += led ? 2 : 1;
      continue;
    }
    if (const auto* x = as<SetSpeed>(c)) {
      out.emplace_back(step::Speed{rad_per_sec_to_rpm_rounded(x->speed)});
    } else if (const auto* x = as<SetLed>(c)) {
      out.emplace_back(step::SetLed{Led{x->state, x->r, x->g, x->b}});
    } else if (const auto* x = as<SetAcc>(c)) {
      out.emplace_back(step::Acc{round_to_4_decimals(x->value)});
    } else if (const auto* x = as<SetDec>(c)) {
      out.emplace_back(step::Dec{round_to_4_decimals(x->value)});
    } else if (const auto* x = as<SetMaxTorque>(c)) {
      out.emplace_back(step::MaxTorque{round_to_4_decimals(x->value)});
    } else if (const auto* x = as<command::PresetPosition>(c)) {
      out.emplace_back(step::PresetPosition{rad_to_deg_rounded(x->position)});
    } else if (const auto* x = as<WaitQueue>(c)) {
      out.emplace_back(step::Wait{x->ms});
    } else if (const auto* x = as<WaitQueueUntilInput>(c)) {
      // Only the first two bytes of the second condition are kept; the rest of `sub` is dropped.
      out.emplace_back(step::WaitInput{x->pin, x->edge, x->timeout_ms, x->sub[0], x->sub[1]});
    } else if (const auto* x = as<DigitalOutput>(c)) {
      out.emplace_back(step::Output{x->outputs[0], x->outputs[1], x->outputs[2], x->outputs[3], x->pulse_ms});
    } else if (const auto* x = as<RadioSend>(c)) {
      out.emplace_back(step::RadioTx{x->event, x->timeout_ms, x->with_response != 0});
    } else if (const auto* x = as<RadioReceive>(c)) {
      out.emplace_back(step::RadioRx{x->event, x->timeout_ms});
    } else {
      // A motion without its enable, or a frame kept as bytes: written back as it came.
      out.emplace_back(raw(r));
    }
    i += 1;
  }
  return out;
}

std::array<uint8_t, kTasksetNameBytes> taskset_name_bytes(std::string_view name) {
  std::array<uint8_t, kTasksetNameBytes> out{};
  size_t kept = 0;
  while (kept < name.size()) {
    // Each pass advances by one decoded character's byte length and stops before the character
    // that would pass byte 15. For 14 ASCII letters followed by a two-byte character, 14 bytes are
    // kept and the 15th stays zero.
    const size_t length = decode_utf8(name.substr(kept)).length;
    if (kept + length > kTasksetNameBytes) break;
    kept += length;
  }
  std::copy_n(name.begin(), kept, out.begin());
  return out;
}

namespace {

// The first byte is the most significant; f32_at reinterprets those 32 bits as a float.
uint32_t be32_at(std::span<const uint8_t> d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}
float f32_at(std::span<const uint8_t> d, size_t at) { return std::bit_cast<float>(be32_at(d, at)); }

// The command a stored frame holds, or none when its code is unknown or its data too short for it.
std::optional<MotorCommand> stored_command(std::span<const uint8_t> d) {
  using namespace command;
  // Arguments start at byte 3, after the code and two id bytes. Each length test below is 3 plus
  // the bytes its fields read, so SetSpeed needs 3 + 4 = 7.
  const size_t n = d.size();
  switch (d[0]) {
    case code::kEnableAction: return EnableActionTask{};
    case code::kDisableAction: return DisableActionTask{};
    case code::kRunForward: return RunForward{};
    case code::kRunReverse: return RunReverse{};
    case code::kStop: return StopMotor{};
    case code::kFree: return FreeMotor{};
    default: break;
  }
  if (n >= 7) {
    switch (d[0]) {
      case code::kSetSpeed: return SetSpeed{f32_at(d, 3)};
      case code::kMoveToPos: return MoveToPos{f32_at(d, 3)};
      case code::kMoveToPosWait: return MoveToPosWait{f32_at(d, 3)};
      case code::kMoveByDist: return MoveByDist{f32_at(d, 3)};
      case code::kMoveByDistWait: return MoveByDistWait{f32_at(d, 3)};
      case code::kSetAcc: return SetAcc{f32_at(d, 3)};
      case code::kSetDec: return SetDec{f32_at(d, 3)};
      case code::kSetMaxTorque: return SetMaxTorque{f32_at(d, 3)};
      case code::kPresetPosition: return command::PresetPosition{f32_at(d, 3)};
      case code::kWaitQueue: return WaitQueue{be32_at(d, 3)};
      case code::kLed: return SetLed{d[3], d[4], d[5], d[6]};
      default: break;
    }
  }
  // Playback reads a 16-bit index at bytes 3-4, a 32-bit repeat at 5-8 and the option at 9, hence
  // 10 bytes.
  if (d[0] == code::kStartPlaybackMotion && n >= 10)
    return StartPlaybackMotion{static_cast<uint16_t>((d[3] << 8) | d[4]), be32_at(d, 5), d[9]};
  if (d[0] == code::kRadioReceive && n >= 11) return RadioReceive{be32_at(d, 3), be32_at(d, 7)};
  // RadioSend reads three 32-bit fields from bytes 3 to 14 and a flag at 15, folded to 0 or 1.
  if (d[0] == code::kRadioSend && n >= 16)
    return RadioSend{be32_at(d, 3), be32_at(d, 7), be32_at(d, 11), static_cast<uint8_t>(d[15] != 0 ? 1 : 0)};
  // Both need 15 bytes. Input waits read pin and edge at 3-4, the timeout at 5-8 and six condition
  // bytes at 9-14. DigitalOutput reads eight output bytes at 3-10 and the pulse at 11-14.
  if (d[0] == code::kWaitQueueUntilInput && n >= 15) return WaitQueueUntilInput{d[3], d[4], be32_at(d, 5), {d[9], d[10], d[11], d[12], d[13], d[14]}};
  if (d[0] == code::kDigitalOutput && n >= 15) return DigitalOutput{{d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10]}, be32_at(d, 11)};
  return std::nullopt;
}

}  // namespace

std::optional<TaskRecord> decode_stored_record(std::span<const uint8_t> data) {
  if (data.size() < 3) return std::nullopt;
  // The id is read high byte first, unlike the CRC trailer.
  const auto id = static_cast<uint16_t>((data[1] << 8) | data[2]);
  if (auto c = stored_command(data)) return TaskRecord{id, std::move(*c)};
  return TaskRecord{id, command::RawFrame{Bytes(data.begin(), data.end())}};
}

}  // namespace varnel
