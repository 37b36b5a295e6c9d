#pragma once
// When a frame may go out on one motor link: the link's one order of frames.
//
// Every frame of a link is written by its sender, on the sender's own thread (never the I/O thread),
// through its Motor (send, send_last_of_its_kind, a stop sequence), and takes its turn here; one write
// is on the wire at a time. Frames take their turns in the order they reach the link, with three
// exceptions. A stop's frame takes the next turn: after the write on the wire, before every frame
// waiting; while a stop sequence is open (the stop, its status read, the disable of a playing set) no
// frame in order goes between its frames. A stop keeps back every frame that sets the motor moving and
// was given before it: one sent for a command given before the stop's own (CommandOrder), and one of no
// command that was waiting when the stop began; such a frame is not sent at all
// (kStoppedBeforeSentText), whichever thread sends it and whenever. While a task set is recorded only
// its recorder's frames take turns: the motor stores what it hears then. A stop or a disconnect ends
// the recording first, by writing its end frame as their own next frame; from then on the recording
// holds nothing back and its recorder's frames are refused. The waits and their bounds: a stop's frame
// waits for its turn at most the transport's write limit from the moment it is sent, and never for a
// recording (not in time, it is not sent: kStopNotSentText, and the link stays up); a frame in order
// waits for the frames before it and for the stop sequences open, each ending within its own bound, and
// for a recording at most the limit its recorder gave (kRecordingOutlastedText); a write the peer turns
// away because an earlier one is still pending (IoKind::Busy) keeps its place and is tried again after
// a pause, until the write limit from its first try has passed, and between the tries a stop's frames
// go first. A frame sent as the last of its kind (the operator's interface byte a released connection
// writes back) is the last with its code: one whose turn comes later is not sent, and its sender hears
// that the link is closed.
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace varnel {

// A command's place in the order the commands were given (from 1), for the frames sent on its behalf.
// 0 is no command's: a frame of no command is kept back only by a stop that begins while it waits.
using CommandOrder = uint64_t;

// For the calling thread, while it lives: the frames it sends are sent for the command at `order`.
// Whoever starts a thread that sends for a command (a program's runner and its workers, a stop's
// thread) gives it the command's order.
class SendingFor {
 public:
  explicit SendingFor(CommandOrder order);
  ~SendingFor();
  SendingFor(const SendingFor&) = delete;
  SendingFor& operator=(const SendingFor&) = delete;
  // The command the calling thread sends for now (0: none).
  static CommandOrder current();

 private:
  CommandOrder outer_;
};

// Why a recording ended before its recorder was through.
enum class RecordingEnd : uint8_t { None, Stop, Disconnect };

// What a frame answers that the order did not let out.
inline constexpr char kStoppedBeforeSentText[] = "停止したため、動かすコマンドを送りませんでした";
inline constexpr char kRecordingOutlastedText[] =
    "タスクセットの書き込みが終わらないため、送れませんでした\n"
    "モーターが動いているときは、本体の ■ ボタンを押すか、電源を切って止めてください。書き込みが終わらないときは"
    "「切断」してから接続し直してください（書きかけのタスクセットは消えます）。";
inline constexpr char kRecordingStoppedText[] = "停止したため、書き込みを途中でやめました";
inline constexpr char kRecordingDisconnectedText[] = "切断したため、書き込みを途中でやめました";

class FrameOrder {
 public:
  using Clock = std::chrono::steady_clock;

  // Why a frame gets no turn.
  enum class Refusal : uint8_t {
    None,
    StoppedBefore,       // a motion given before a stop that has begun
    RecordingOutlasted,  // a recording held it back longer than its recorder said it would last
    RecordingEnded,      // the recorder's frame, after a stop or a disconnect ended its recording
    NotInTime,           // a stop's frame whose turn did not come by its bound
    AfterTheLast,        // its kind's last frame has gone out
  };

  // What the order needs to know of a frame.
  struct Outgoing {
    bool next = false;    // a stop's: takes the next turn
    bool motion = false;  // sets the motor moving
    uint8_t code = 0;     // its command code: a recording's start and end frames change what is held back
    bool last_of_kind = false;  // no frame with its code goes out after it
  };

 private:
  struct Entry {
    Outgoing frame;
    CommandOrder given = 0;
    std::thread::id thread;
    bool kept = false;    // kept back by a stop
    bool trying = false;  // on the wire now
  };
  using Line = std::list<Entry>;

 public:
  // A frame's place in the line, from the moment it reaches the link until its sender is done with it
  // (written, refused or given up). It keeps the place between the tries of a write the peer turned away.
  class Place {
   public:
    Place(Place&& o) noexcept : order_(std::exchange(o.order_, nullptr)), entry_(o.entry_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();
    // Waits for the turn (None: taken, the caller writes now and then calls end_turn). A stop's frame
    // waits until `by` at the latest; a frame in order ignores `by`.
    Refusal take(Clock::time_point by);
    // After one try: the turn passes on; the place stays for another try until the Place goes.
    void end_turn();

   private:
    friend class FrameOrder;
    Place(FrameOrder* order, Line::iterator entry) : order_(order), entry_(entry) {}
    FrameOrder* order_;
    Line::iterator entry_;
  };

  // The frame joins the line (a stop's frame the line of stops' frames), sent for the command `given`.
  Place enter(const Outgoing& frame, CommandOrder given);

  // Opens a stop sequence for the command `given`: keeps back every motion given before it, and ends a
  // recording under way. When the motor is recording, the place of the recording's end frame is given
  // back, ahead of every frame: the caller writes it first. Every open is closed by close_stop(), on the
  // same thread. A stop's frame sent within a sequence its thread holds opens nothing new: a recording
  // that began after the sequence began waits for it and is not ended by it.
  std::optional<Place> open_stop(CommandOrder given);
  void close_stop();
  // A disconnect: ends a recording under way as a stop does, keeping nothing else back. The place of
  // the recording's end frame when the motor is recording.
  std::optional<Place> end_recording(RecordingEnd why);

  // The recorder's hold on the link, from the first frame of a task-set write to its last, released
  // whichever way the write ends: meanwhile only its own thread's frames take turns, and others wait
  // until `limit` at the latest.
  class Recording {
   public:
    Recording(FrameOrder& order, Clock::time_point limit);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    // Whether, and why, a stop or a disconnect ended it.
    RecordingEnd ended() const;
    // Whether the motor started recording under it (a start frame took its turn): the slot may hold part
    // of the set.
    bool began() const;

   private:
    FrameOrder& order_;
  };
  // Why the recording under way was ended early; None while it goes on, or when none is under way.
  RecordingEnd recording_ended() const;
  // The link is closing (the program ends): a recording that begins from now on is ended at once, as a
  // stop ends one, so that a write still waiting for its turn stores nothing once the motors are stopped.
  void close();

  // How many stops have begun on the link so far: a command that reads back what it set can tell a
  // stop that came meanwhile from the motor's own answer.
  uint64_t stops_begun() const;
  // For tests and diagnostics: the frames waiting for a turn, a stop's and in order, and those held
  // back by a recording now.
  size_t waiting_next() const;
  size_t waiting_in_order() const;
  size_t held_by_recording() const;

 private:
  // Each under m_.
  bool first_eligible(const Entry& e) const;
  bool held_by_recording(const Entry& e) const;
  std::optional<Place> end_recording_locked(RecordingEnd why);

  mutable std::mutex m_;
  std::condition_variable changed_;
  Line line_;                // every frame waiting or being tried, stops' frames first
  bool writing_ = false;     // a write is on the wire
  std::vector<std::thread::id> stop_holders_;  // one entry per open stop sequence
  uint64_t stops_begun_ = 0;
  CommandOrder kept_before_ = 0;  // the motions of commands given before this one are kept back
  // The recording under way: its recorder, its limit, whether the motor records now (its start frame
  // took a turn and its end frame has not), whether it ever did, and why it was ended early.
  std::optional<std::thread::id> recorder_;
  Clock::time_point recording_limit_{};
  bool motor_records_ = false;
  bool recording_began_ = false;
  RecordingEnd ended_ = RecordingEnd::None;
  bool closing_ = false;
  std::bitset<256> ended_kinds_;  // codes whose last frame has taken its turn
};

}  // namespace varnel
