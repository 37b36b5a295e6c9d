#pragma once
// The simulated motor's task-set storage: 50 slots, each a name and the frames recorded into it. It
// answers the slot directory (0xA7) and slot information (0xA6) as register data, erases (0xA3),
// records everything but register reads between 0xA0 and 0xA2 (named by 0xA5), sends a slot back as
// stored-data notifications (0xA1) and starts a slot's play (0x81), handing the slot's frames to the
// motor, which carries them out in turn (acknowledging each) and reports the end. The knobs are named
// after the faults they make. It only describes what the motor sends and does, and when; the motor
// brain sends it (so its reply delay and silence apply) and owns everything else.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel-motor/response.hpp"

namespace varnel::sim {

using Clock = std::chrono::steady_clock;

// A slot being played: its frames, pass after pass, for the motor to carry out in turn, one step
// gap apart unless a wait frame or a move that waits for its arrival holds them up; and whether the
// motor reports the end (with an acknowledgement of 0x81, info 1, and flash state 0) after the last.
struct PlayedSet {
  std::vector<Bytes> frames;
  bool reports_end = false;
};

// Something the storage wants done, `after` from the frame that caused it: a frame sent, or (when
// `flash_state` is set, and then nothing is sent) the motor's flash state changed: 7 while a set
// plays, 0 after; or (when `played` is set) a set to carry out.
struct StorageOutput {
  Clock::duration after{};
  std::optional<Frame> frame;
  std::optional<uint8_t> flash_state;
  std::optional<PlayedSet> played = std::nullopt;
};

class TasksetStorage {
 public:
  static constexpr uint16_t kSlots = 50;
  // A played set's frames follow each other this far apart, unless something holds them up.
  static constexpr auto kStepGap = std::chrono::milliseconds(1);
  struct Slot {
    Bytes name;                 // the 15 name bytes as received
    std::vector<Bytes> frames;  // each as received, CRC included
    // Bytes stored: the sum of the frames' lengths, CRCs included.
    uint32_t size() const;
  };
  // The acknowledgement status and info the motor is set to answer a command code with.
  using AckStatusOf = std::function<std::pair<uint32_t, uint32_t>(uint8_t code)>;

  // Whole-frame length of a code of the storage and automatic-start frames; 0 for any other code.
  static int frame_length(uint8_t code);

  // Takes a frame of the storage, or any frame but a register read while recording; false leaves
  // the frame to the rest of the motor.
  bool handle(const Bytes& frame, const AckStatusOf& status_of, std::vector<StorageOutput>& out);

  // Whether a frame with this code, arriving now, goes into the set being recorded.
  bool records(uint8_t code);

  // --- knobs (thread-safe) ---
  void set_slot(uint16_t index, Bytes name, std::vector<Bytes> frames);
  Slot slot(uint16_t index);
  bool recording();
  // Record `record` (from 1) of recording `attempt` (from 1, counted from the last change of this
  // knob) is refused with `status` and not stored; status 0 removes the fault.
  void set_record_status(unsigned attempt, unsigned record, uint32_t status);
  // Record `record` (from 1) of every recording is lost on the line: neither stored nor answered, as
  // when the motor's reading of the stream slipped. None removes the fault.
  void set_record_lost(std::optional<unsigned> record);
  // Frames with this code are heard but not answered at all.
  void set_silenced(uint8_t code, bool on);
  bool silenced(uint8_t code);
  // The read-back leaves out the notification with this sequence number, every time.
  void set_skipped_sequence(std::optional<uint16_t> seq);
  // The read-back announces a total of 0 bytes.
  void set_total_zero(bool on);
  // The read-back sends at most this many bytes of each stored frame.
  void set_data_cut(std::optional<size_t> bytes);
  // Recordings are acknowledged in full but nothing of them is kept.
  void set_recording_lost(bool on);
  // The 0xA7 or 0xA6 register value is cut to this many bytes.
  void set_register_cut(uint8_t reg, std::optional<size_t> bytes);
  // While a code is held, what the motor would send for its frames (they are still carried out) is
  // kept back; lifting the hold hands it over, in order, for the motor to send from then on. Lets a
  // test act while the host waits for an answer.
  std::vector<StorageOutput> set_held(uint8_t code, bool on);
  // Keeps the outputs of a frame of a held code back (true), or leaves them to be sent (false).
  bool hold_back(uint8_t code, std::vector<StorageOutput>& outputs);

 private:
  void used_slots_reply(std::vector<StorageOutput>& out);
  void slot_info_reply(uint16_t slot, std::vector<StorageOutput>& out);
  void read_back(uint16_t slot, std::vector<StorageOutput>& out);
  void play(uint16_t slot, uint32_t repeat, std::vector<StorageOutput>& out);
  Bytes cut_register(uint8_t reg, Bytes value);

  std::mutex m_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  Bytes pending_name_ = Bytes(15, 0);
  std::optional<uint16_t> recording_into_;
  std::vector<Bytes> recorded_;
  unsigned attempt_ = 0;    // recordings started since the record faults last changed
  unsigned record_ = 0;     // frames received in the current recording
  std::map<std::pair<unsigned, unsigned>, uint32_t> record_status_;
  std::optional<unsigned> lost_record_;
  std::set<uint8_t> silenced_;
  std::optional<uint16_t> skipped_seq_;
  bool total_zero_ = false;
  std::optional<size_t> data_cut_;
  bool recording_lost_ = false;
  std::map<uint8_t, size_t> register_cut_;
  std::map<uint8_t, std::vector<StorageOutput>> held_;
};

}  // namespace varnel::sim
