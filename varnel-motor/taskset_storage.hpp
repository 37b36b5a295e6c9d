#pragma once
// The motor's 50 task-set slots: which are used, the size and name of each, writing a task set into
// a slot (with one paced retry when the motor answers Busy), reading a slot back as records, erasing
// and playing a slot. Blocking operations over a motor handle, for a worker thread (never the I/O
// thread). Every waiter they register is gone when they return, whichever way they end. They keep
// no state between calls; a write that fails leaves its slot empty rather than holding part of a set.
// The operations a command runs whole (the directory, the read-back, the write, erase and play) take
// the motor's storage turn for their whole length, so they never run into each other on one motor;
// their parts (used slots, slot information, one write attempt) do not, and are for a holder of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "varnel-motor/motor.hpp"
#include "varnel-motor/taskset.hpp"

namespace varnel {

inline constexpr uint16_t kTasksetSlots = 50;

// One entry of the slot directory.
struct TaskSetInfo {
  uint16_t index;
  uint32_t size;     // bytes stored; 0 = empty
  std::string name;  // empty for an empty slot
  bool readable;     // whether this program reads the slot back on this motor
};

// Timings the motor's storage protocol rests on.
namespace storage_timing {
inline constexpr uint64_t kAckSeconds = 2;                                   // every acknowledged frame
inline constexpr std::chrono::milliseconds kPacedRecordPause{20};           // between records of a retry
inline constexpr std::chrono::milliseconds kQuietTail{100};                 // quiet stays up this long after a write
inline constexpr std::chrono::milliseconds kReadBackDeadline{15000};        // per read-back attempt
inline constexpr std::chrono::milliseconds kReadBackPoll{50};               // longest single wait for data
inline constexpr std::chrono::milliseconds kDrainSilence{400};              // silence that ends a drain
inline constexpr int kReadBackAttempts = 3;
}  // namespace storage_timing

// One user of a motor's task-set storage at a time, waiting for the one before to finish (each of
// them ends within the limits of its own waits): two users' slot requests would take each other's
// answers, and two writes at once mixed their records under one name. Whatever else sends frames for
// the storage, or a run of frames of its own (a test run of steps, the automatic start), holds the turn
// as well, so that it waits for a write as a whole. Single frames of other commands are kept out of a
// recording by the link's order (frame_order.hpp), in which a write holds the recording besides.
class StorageTurn {
 public:
  explicit StorageTurn(const Motor& motor) : lock_(motor.link()->storage_turn) {}
  StorageTurn(const StorageTurn&) = delete;
  StorageTurn& operator=(const StorageTurn&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// One flag per slot the motor reports (1 = used), as many as it says it has.
MotorResult<std::vector<uint8_t>> read_used_slots(const Motor& motor);
// Size and name of one slot. A rejection of the request wins over the missing register reply.
MotorResult<reg::SlotInfo> read_taskset_info(const Motor& motor, uint16_t slot);
// Exactly 50 entries, slots 0 to 49; slots at or above `readable_limit` are marked not readable.
MotorResult<std::vector<TaskSetInfo>> list_tasksets(const Motor& motor, uint16_t readable_limit);

// One write attempt: erase a used slot, disable the motor, name, record the steps' frames (pausing
// `pause` after each when it is not zero), end the recording, and read the stored size back. Any
// acknowledgement with a failure status that arrives from the name to the end of the recording fails
// the attempt: the first that is not Busy with its own status, else the first Busy. Once the slot may
// hold part of the set, a failure empties it (best effort: the first failure is what is returned),
// except after Busy, where the caller's paced retry replaces it or the caller empties it. Within
// write_taskset it also ends early when a stop or a disconnect asks it to, as that says.
MotorResult<uint32_t> write_taskset_to_motor(const Motor& motor, uint16_t slot, const std::string& name,
                                             const std::vector<Step>& steps, std::chrono::nanoseconds pause);
// What the write command runs: takes the storage turn, raises `quiet` for the whole write, retries
// once with paced records after a Busy rejection, erases the slot after a second one, and lowers
// `quiet` 100 ms after the outcome is known, whatever it is. The stored size (0 means nothing was stored).
// From its first frame to its last it holds the link's recording (frame_order.hpp): frames of other
// senders wait for its end, and a stop or a disconnect ends it: the motor's recording is ended before
// their own frames, the write's later frames are refused, the slot is emptied once the motor had begun
// to record (after a stop, before the frames the write held back go out), and the write fails saying
// which of the two ended it. A link lost while the motor records
// leaves the recording open, and one lost before the slot is emptied leaves part of the set
// (Motor::unfinished_slot): only the next link to that motor can end the one and tell of either.
MotorResult<uint32_t> write_taskset(const Motor& motor, std::atomic<bool>& quiet, uint16_t slot,
                                    const std::string& name, const std::vector<Step>& steps);

// The slot's stored records in the order received; none for an empty slot. Up to three attempts;
// a failed acknowledgement of the request ends it at once.
MotorResult<std::vector<TaskRecord>> read_taskset_records(const Motor& motor, uint16_t slot);

MotorResult<void> erase_slot(const Motor& motor, uint16_t slot);
// repeat 0 plays the set endlessly.
MotorResult<void> play_slot(const Motor& motor, uint16_t slot, uint32_t repeat);

// Whether a successful acknowledgement reports a step of a task set the motor runs, for whoever follows
// the run: with a step id, that of any frame but the two codes the motor acknowledges with a step's id
// without their being a step (code::kNotAStepA, kNotAStepB); without an id (0), those of playing a
// stored set, the play frame's own and its companion's.
bool reports_a_step(const event::Ack& ack);

// Frames of the storage protocol, for the simulated motor and the tests.
Bytes encode_slot_frame(uint8_t code, uint16_t slot);
Bytes encode_name_frame(std::string_view name);
Bytes encode_play_frame(uint16_t slot, uint32_t repeat);
// Code, id 0, slot, repeat count: the play frame and the automatic start's slot frame (its register).
Bytes encode_slot_repeat_frame(uint8_t code, uint16_t slot, uint32_t repeat);

}  // namespace varnel
