/*
 * Implements the motor's task-set slot commands: list, read, play, test, write and erase. Each
 * handler reads its arguments and checks the slot range and the step content before it asks for
 * the selected motor, so a bad request is refused without touching the motor. It then calls one
 * storage function and either resolves the invocation with the result or rejects it with a
 * serialized command error tagged with the action's label. How many slots can be read depends on
 * the motor's firmware number, through readable_slot_limit.
 */
#include "app/taskset/slots.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/connection/registration.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/core/args.hpp"
#include "app/taskset/steps_json.hpp"
#include "varnel-motor/taskset_storage.hpp"

namespace pelmora {

using namespace varnel;

namespace {

constexpr const char* kListLabel = "保存先の一覧を読み込み";
constexpr const char* kReadLabel = "本体から読み込み";
constexpr const char* kWriteLabel = "モーターに書き込み";
// The one failure of the write that is no motor error: the motor stored nothing it could read back.
constexpr const char* kNothingStored = "モーターに書き込めませんでした（保存されたサイズが 0 です）";
constexpr const char* kEraseLabel = "消去";
constexpr const char* kPlayLabel = "再生";
constexpr const char* kTestLabel = "テスト実行";

// The firmware from which every slot can be read back (2.80B), as the single-precision gate.
constexpr float kAllSlotsReadableFrom = 2.799f;

// Both overloads reject the invocation; the second turns a motor error into a command error under
// the given label first.
void refuse(const Invocation& inv, const CommandError& e) { inv.resolver.reject(serialize_command_error(e)); }
void refuse(const Invocation& inv, const char* label, const MotorError& e) {
  refuse(inv, command_error_from_motor_error(label, e));
}

// The repeat count must fit in an unsigned 32-bit integer.
uint32_t read_repeat(const json& v) { return read::integer<uint32_t>(v, "u32"); }

// True when at least one step is not a Memo; an empty list or a list of memos only gives false,
// and the write is then refused.
bool has_motor_steps(const std::vector<Step>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const Step& s) { return !std::holds_alternative<step::Memo>(s); });
}

// Why the motor would not read the bytes as one frame, as the refusal says it.
std::string raw_fault_text(const RawFrameFault& fault) {
  switch (fault.kind) {
    // NoCrc leaves the switch and falls through to the CRC text after it.
    case RawFrameFault::Kind::NoCrc: break;
    case RawFrameFault::Kind::RunsOn:
      return "モーターは先頭の " + std::to_string(fault.frame_bytes) + " バイトを 1 つのフレームとして読み、残りを次のフレームとして読みます";
    case RawFrameFault::Kind::CutShort:
      return "モーターはこのコマンドのフレームを " + std::to_string(fault.frame_bytes) + " バイトとして読み、足りない分を次のフレームから読みます";
    case RawFrameFault::Kind::TooLong:
      return "モーターが 1 つのフレームとして読むのは " + std::to_string(fault.frame_bytes) + " バイトまでです";
  }
  return "最後の 2 バイトが、その前のバイトの CRC と合いません";
}

// A raw step goes out byte for byte; one that is not a whole frame would make the motor cut the
// frames after it in the wrong places. Named by its step number, as the page numbers the cards.
std::optional<CommandError> raw_step_refusal(const std::vector<Step>& steps) {
  // The numbering advances for every step, raw or not, so the reported number matches the page's
  // cards. Only the first faulty raw step is reported; a step with no number is named as 0.
  StepNumbering numbering;
  for (const Step& s : steps) {
    const auto number = numbering.next(s);
    const auto* raw = std::get_if<step::Raw>(&s);
    if (!raw) continue;
    if (auto fault = raw_frame_fault(raw->bytes))
      return CommandError::plain("タスク " + std::to_string(number.value_or(0)) + " の RAW は 1 つのフレームになっていません（" +
                                 raw_fault_text(*fault) + "）");
  }
  return std::nullopt;
}

// One object per entry with index, size, name and readable, in list order.
ojson directory_json(const std::vector<TaskSetInfo>& list) {
  ojson out = ojson::array();
  for (const auto& e : list) {
    ojson j = ojson::object();
    j["index"] = e.index;
    j["size"] = e.size;
    j["name"] = e.name;
    j["readable"] = e.readable;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// The gate sits just under 2.80 so that a firmware number of 2.80 held as a float still passes.
// Example: 2.80 gives all kTasksetSlots, while 2.79 gives 20.
uint16_t readable_slot_limit(float firmware_number) {
  return firmware_number >= kAllSlotsReadableFrom ? kTasksetSlots : 20;
}

// Any index at or above kTasksetSlots is refused with the valid range 0 to kTasksetSlots − 1; the
// index is taken as uint32_t.
std::optional<CommandError> slot_range_refusal(uint32_t index) {
  if (index < kTasksetSlots) return std::nullopt;
  return CommandError::plain("保存先の番号は 0〜" + std::to_string(kTasksetSlots - 1) + " です");
}

// Slot numbers must fit in an unsigned 16-bit integer before the range check.
uint16_t read_slot_number(const json& v) { return read::integer<uint16_t>(v, "u16"); }

void taskset_list_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  // On older firmware only the first 20 slots are listed.
  const uint16_t limit = readable_slot_limit(handle->firmware_number);
  auto list = list_tasksets(*handle->motor, limit);
  if (!list) return refuse(inv, kListLabel, list.error());
  inv.resolver.resolve(directory_json(*list));
}

void taskset_read_command(App&, const Invocation& inv) {
  const uint16_t index = arg(inv, "index", read_slot_number);
  if (auto refused = slot_range_refusal(index)) return refuse(inv, *refused);
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  const uint16_t limit = readable_slot_limit(handle->firmware_number);
  // An index inside the slot range but beyond the firmware's limit is refused with the readable
  // range; for example, a limit of 20 reports 0〜19.
  if (index >= limit)
    return refuse(inv, CommandError::plain(std::to_string(index) +
                                           " 番は本体から読み込めません（このファームウェアで読み込めるのは 0〜" +
                                           std::to_string(limit - 1) + " 番です。2.80B 以降は全部読み込めます）"));
  auto records = read_taskset_records(*handle->motor, index);
  if (!records) return refuse(inv, kReadLabel, records.error());
  // The stored frames are turned back into steps and then into the page's JSON.
  inv.resolver.resolve(steps_to_json(commands_to_steps(*records)));
}

void taskset_play_command(App&, const Invocation& inv) {
  const uint16_t index = arg(inv, "index", read_slot_number);
  const uint32_t repeat = arg(inv, "repeat", read_repeat);
  if (auto refused = slot_range_refusal(index)) return refuse(inv, *refused);
  auto selected = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!selected) return;
  if (auto played = play_slot(*selected->motor, index, repeat); !played) return refuse(inv, kPlayLabel, played.error());
  inv.resolver.resolve(nullptr);
}

void taskset_test_command(App&, const Invocation& inv) {
  const std::vector<Step> steps = arg(inv, "steps", read_motor_steps);
  if (auto refused = raw_step_refusal(steps)) return refuse(inv, *refused);
  auto selected = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!selected) return;
  // Not into a set being recorded: the motor would store these frames in its slot.
  StorageTurn turn(*selected->motor);
  // The motor runs them as ordinary commands as they arrive; frames already sent stay sent.
  for (const FrameRecord& record : build_taskset_records(steps))
    if (auto sent = selected->motor->send(record.frame, record.kind); !sent) return refuse(inv, kTestLabel, sent.error());
  inv.resolver.resolve(nullptr);
}

void taskset_write_command(App& app, const Invocation& inv) {
  const uint16_t index = arg(inv, "index", read_slot_number);
  const std::string name = arg(inv, "name", read::string);
  const std::vector<Step> steps = arg(inv, "steps", read_motor_steps);
  if (auto refused = slot_range_refusal(index)) return refuse(inv, *refused);
  if (!has_motor_steps(steps)) return refuse(inv, CommandError::plain("書き込むタスクがありません"));
  if (auto refused = raw_step_refusal(steps)) return refuse(inv, *refused);
  auto selected = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!selected) return;
  // The write is given the motor's quiet handle along with the name and steps, and it returns the
  // stored size or a motor error.
  auto size = write_taskset(*selected->motor, *selected->quiet, index, name, steps);
  // On a failed write, pass_on_cut_recording runs for this motor's id before the refusal goes out.
  if (!size) pass_on_cut_recording(app, selected->id, *selected->motor);
  if (!size) return refuse(inv, kWriteLabel, size.error());
  // A stored size of zero counts as failure, with its own message; any other size resolves the
  // invocation.
  if (*size == 0) return refuse(inv, CommandError::plain(kNothingStored));
  inv.resolver.resolve(*size);
}

void taskset_erase_command(App&, const Invocation& inv) {
  const uint16_t index = arg(inv, "index", read_slot_number);
  if (auto refused = slot_range_refusal(index)) return refuse(inv, *refused);
  auto selected = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!selected) return;
  // Erasing resolves with null on success, like play and test.
  if (auto erased = erase_slot(*selected->motor, index); !erased) return refuse(inv, kEraseLabel, erased.error());
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
