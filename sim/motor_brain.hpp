#pragma once
// A simulated VarnelMotor, independent of how it is reached: it takes command bytes, keeps a
// register bank and a simple motion model, and hands its replies and reports to a sink as frames
// (or, for the model query, as a raw text line).
//
// Task-set steps, the frames that carry a step number (id above 0) as a test run sends them and the
// frames of a played slot, go through a queue and are carried out in turn: a wait frame (0x92) holds
// the steps after it for its time, a move that waits for its arrival (0x76, 0x78) until it arrives.
// So the shaft follows a tested or played set as it would on a motor. A disable (0x50) empties the
// queue and ends a played set. Frames without a step number are carried out as they come.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "sim/maintenance_behaviour.hpp"
#include "sim/motion.hpp"
#include "sim/settings_registers.hpp"
#include "sim/taskset_storage.hpp"
#include "varnel-motor/response.hpp"
#include "varnel-motor/text.hpp"

namespace varnel::sim {

using Clock = std::chrono::steady_clock;

struct Received {
  double t;      // seconds since the brain was made
  Clock::time_point at;
  Bytes frame;   // the whole command frame as received
  bool crc_ok;   // false: the frame was rejected (a fault of the sender)
  uint64_t number = 0;  // counts every frame the brain received, from 1; never reset
  // How long the reading thread waited for a processor since its previous read: on a loaded machine
  // the frame may have come in up to this much before `at`.
  Clock::duration late{};
  // The motor took it into the task set it was recording (stored, not carried out).
  bool recorded = false;
};

// A reply the motor has made but holds back (MotorBrain::hold_replies).
struct HeldReply {
  Frame frame;
  // The number (Received::number) of the frame it answers; none for a report of the motor's own.
  std::optional<uint64_t> answers;
};

// Bytes as "40 00 2E", the form of the tests and of the control lines.
using varnel::hex_string;
// Hexadecimal text of a test or a control line as bytes; throws std::invalid_argument on anything else.
Bytes hex_bytes(std::string_view text);

class MotorBrain {
 public:
  struct Sink {
    std::function<void(const Frame&)> frame;
    std::function<void(std::string_view)> text;
    std::function<void()> wake;  // output was queued from outside a tick: tick again soon
  };
  explicit MotorBrain(Sink sink);

  // Command bytes from the link, in any split.
  void receive(std::span<const uint8_t> bytes, Clock::time_point now, Clock::duration late = {});
  // Emits everything due by `now`; returns when it wants the next tick.
  std::optional<Clock::time_point> tick(Clock::time_point now);

  // --- knobs (thread-safe) ---
  void set_silent(bool silent);                      // read and log, answer nothing
  void set_reply_delay(std::chrono::milliseconds d); // delay of every reply
  void set_measure_period(std::chrono::milliseconds d);
  // Answer commands with this code with an acknowledgement of this status.
  void set_ack_status(uint8_t cmd, uint32_t status, uint32_t info = 0);
  void clear_ack_status(uint8_t cmd);
  // Sends an acknowledgement now, unasked.
  void send_ack(uint16_t id, uint8_t cmd, uint32_t status, uint32_t info);
  void send_frame(const Frame& frame);
  void set_register(uint8_t reg, Bytes value);
  Bytes register_value(uint8_t reg);
  // What the motor's flash holds for a register: what a reboot brings back.
  Bytes flash_value(uint8_t reg);
  void set_flash_state(uint8_t state);
  // A register read of `reg` goes unanswered (as on a motor that lacks it).
  void set_unanswered(uint8_t reg, bool unanswered);
  // The next `count` reads of `reg` go unanswered, as replies lost on the line; later ones are answered.
  void lose_reads(uint8_t reg, unsigned count);
  // Safety mode: the motor refuses to be enabled.
  void set_safety_mode(bool on);
  // Motion faults (see MotionModel): a stuck shaft, a stall at an angle, an overshoot (radians).
  void set_stuck(bool on);
  void set_stall_at(std::optional<float> rad);
  void set_overshoot(float rad);
  // No measurement frames while frozen, though the motor still moves and answers: the host's
  // latest sample grows old.
  void set_measurements_frozen(bool on);
  // Where the shaft is (rad) and how fast it turns (rad/s).
  float position();
  float velocity();
  // Whether steps of a played set are still to be carried out.
  bool plays();
  // How writes to and reads of a register misbehave (settings_registers.hpp); an empty quirk clears.
  void set_register_quirk(uint8_t reg, RegisterQuirk quirk);
  // The task-set slots and their knobs (thread-safe on their own).
  TasksetStorage& taskset_storage() { return storage_; }
  // Holds back the task-set storage's answers to frames of this code; lifting the hold sends what
  // was kept, keeping the spacing of its parts, from then on.
  void hold_storage_answers(uint8_t code, bool on);
  // Holds back every reply frame when it is due (measurements still go out), as a motor that lags
  // behind its link; lifting the hold sends what was kept, in order. release_replies sends the
  // first `count` held ones while the hold goes on.
  void hold_replies(bool on);
  void release_replies(size_t count);
  std::vector<HeldReply> held_replies();

  // --- maintenance knobs (sim/maintenance_behaviour.cpp) ---
  void set_model_line(ModelLine line);
  void set_reboot_time(std::chrono::milliseconds d);
  // Reboots now, as after an internal error; with `notice` it reports that once it is back.
  void reboot_by_itself(bool notice);
  void set_flash_register(uint8_t reg, Bytes value);  // the saved copy only
  void set_reset_interface(uint8_t value);            // register 0x2E after the settings reset
  // Called (under the brain's lock) whenever the motor starts a reboot.
  void on_reboot(std::function<void()> fn);

  // What the motor received, in order.
  std::vector<Received> received();
  void clear_received();
  // Called for every received frame (under the brain's lock: do not call back into the brain).
  void on_received(std::function<void(const Received&)> fn);

 private:
  struct Scheduled {
    Clock::time_point at;
    uint64_t seq;
    std::optional<Frame> frame;
    std::string text;
    std::optional<uint8_t> flash_state = std::nullopt;  // set when this is due, instead of sending anything
    std::optional<uint64_t> answers = std::nullopt;     // the received frame it answers
    std::optional<PlayedSet> played = std::nullopt;     // a set to start playing when this is due
    bool operator>(const Scheduled& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  // A step waiting its turn: a frame to carry out, or the end of a played set.
  struct QueuedStep {
    Bytes frame;       // empty: the end of a played set, reported when it is reached
    bool played;       // from a played slot: acknowledged as carried out, one step gap before the next
  };

  void handle(const Bytes& frame, Clock::time_point now);
  // Carries out a frame's effect on the registers and the shaft and acknowledges it as the motor
  // does; a played frame is acknowledged whatever it is.
  void carry_out(const Bytes& frame, Clock::time_point now, bool played);
  // Does at once what the storage wants done (a set started, the flash state changed).
  void act_on(StorageOutput& o, Clock::time_point now);
  void start_played_set(PlayedSet set, Clock::time_point now);
  // Carries out the queued steps that are due, in turn.
  void run_queue(Clock::time_point now);
  void clear_queue();
  void reply(Frame f, Clock::time_point now);
  void reply_text(std::string text, Clock::time_point now);
  void reply_register(uint8_t reg, Clock::time_point now);
  void ack(uint16_t id, uint8_t cmd, Clock::time_point now);
  void advance(Clock::time_point now);
  Bytes status_bytes() const;
  void cut_frames(Clock::time_point now);
  void log(Bytes frame, bool crc_ok, Clock::time_point now, bool recorded = false);
  // Maintenance frames (sim/maintenance_behaviour.cpp); false for any other frame.
  bool handle_maintenance(const Bytes& frame, Clock::time_point now);
  void answer_model_query(Clock::time_point now);
  void start_reboot(Clock::time_point now);
  void back_from_reboot(Clock::time_point now);

  std::mutex m_;
  Sink sink_;
  Clock::time_point born_;
  Bytes inbox_;
  Clock::time_point last_input_{};
  Clock::duration late_{};  // of the read being cut into frames

  std::map<uint8_t, Bytes> registers_, flash_;
  std::map<uint8_t, std::pair<uint32_t, uint32_t>> ack_status_;
  bool silent_ = false;
  std::chrono::milliseconds reply_delay_{0};
  std::chrono::milliseconds measure_period_{10};
  std::optional<Clock::time_point> next_measure_;
  std::optional<Clock::time_point> rebooting_until_;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> out_;
  uint64_t seq_ = 0;

  // Motion model, advanced to the time of every input and tick.
  Clock::time_point last_motion_{};
  MotionModel motion_;
  bool measurements_frozen_ = false;
  uint16_t move_id_ = 0;  // of the move whose arrival is reported
  uint8_t move_cmd_ = 0;
  // The task-set steps waiting their turn, when the next may be carried out, and whether it waits
  // for the arrival of a move first.
  std::deque<QueuedStep> queue_;
  Clock::time_point queue_ready_{};
  bool queue_awaits_arrival_ = false;
  uint8_t flash_state_ = 0;
  bool safety_mode_ = false;
  std::set<uint8_t> unanswered_;
  std::map<uint8_t, unsigned> reads_to_lose_;
  std::map<uint8_t, RegisterQuirk> quirks_;
  TasksetStorage storage_;

  MaintenanceState maint_;

  std::vector<Received> log_;
  uint64_t received_count_ = 0;
  // The frame being handled, whose answers the replies made now are.
  std::optional<uint64_t> handling_;
  bool holding_replies_ = false;
  std::vector<HeldReply> held_;
  std::function<void(const Received&)> on_received_;
};

}  // namespace varnel::sim
