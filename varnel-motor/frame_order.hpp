#pragma once
// When a frame may go out on one motor link: the link's one order of frames.
//
// Every frame of a link is written by its sender, on the sender's own thread (never the I/O thread),
// through its Motor (send, send_read, send_last_of_its_kind, a stop sequence), and takes its turn here;
// one write is on the wire at a time. The sender says what the frame is (FrameKind): the order decides
// on that, never on the frame's bytes. Frames take their turns in the order they reach the link, with
// four exceptions. A stop's frame takes the next turn: after the write on the wire, before every frame
// waiting; while a stop sequence is open (the stop, its status reads, the disable of a playing set) no
// frame in order goes between its frames. A stop keeps back every motion given before it: one sent for a
// command given before the stop's own (CommandOrder), and one of no command that was waiting when the
// stop began; such a frame is not sent at all (kStoppedBeforeSentText), whichever thread sends it and
// whenever. While a task set is recorded only its recorder's frames, and those that reached the link
// before the recording began, take turns: the motor stores what it hears then. A stop or a disconnect
// ends the recording first, by writing its end frame as their own next frame; from then on its
// recorder's frames are refused, and the recording holds nothing back, except after a stop once the
// motor had begun to record: then the slot may hold part of the set, and the frames held back wait on
// until the recorder has emptied it (Recording::clear_up), so that nothing goes between the stop and the
// erase that would keep the motor from hearing it (a restart); only the release's write-back of the
// interface byte, sent as the last of its kind, does not wait. After a disconnect the link is going: the
// recorder empties the slot while the link still takes it, and the next link to the motor tells of a
// slot it could not empty. A read of a register in order waits in its place until every earlier read of
// that register is answered or taken for lost, and no frame in order overtakes it meanwhile: the motor
// answers reads in the order it got them and a reply does not say which read it answers, so each reply
// answers the oldest read still waiting for one; a read is taken for lost once no reply came for
// kReplyLost after its write ended (a write the peer holds for seconds does not count against it), and a
// stop's reads wait for no earlier read. The waits and their bounds: a stop's frame waits for its turn
// at most the transport's write limit from the moment it is sent, and never for a recording (not in
// time, it is not sent: kStopNotSentText, and the link stays up); a frame in order waits for the frames
// before it and for the stop sequences open, each ending within its own bound, for a read held before it
// at most kReplyLost after the write of the read that holds it, and for a recording at most the limit
// its recorder gave (kRecordingOutlastedText); a write the peer turns away because an earlier one is
// still pending (IoKind::Busy) keeps its place and takes its next turn after a pause, until the write
// limit from its first try has passed, and between the tries a stop's frames go first. A frame sent as
// the last of its kind (the operator's interface byte a released connection writes back) is the last of
// that kind: one whose turn comes later is not sent, and its sender hears that the link is closed.
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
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

// What a frame is to the link, as its sender says.
struct FrameKind {
  enum class Is : uint8_t {
    Plain,        // changes or asks for nothing the order tells apart (a setting, a save, a stored record)
    Motion,       // sets the motor moving: turning, a move, playing a task set
    Read,         // asks for the reply of register `of` (a register read, a storage request answered as one)
    Ping,         // a read of register `of` that only asks whether the motor answers (the reads that find
                  // a restarted motor): its sender takes any reply of the register; it waits for no
                  // earlier read, holds none back, and no reply answers it by its place
    RecordStart,  // starts recording a task set into slot `of`
    RecordEnd,    // ends a recording
    Interface,    // writes the interface byte
  };
  Is is = Is::Plain;
  uint16_t of = 0;

  static constexpr FrameKind plain() { return {}; }
  static constexpr FrameKind motion() { return {Is::Motion}; }
  static constexpr FrameKind read(uint8_t reg) { return {Is::Read, reg}; }
  static constexpr FrameKind ping(uint8_t reg) { return {Is::Ping, reg}; }
  static constexpr FrameKind record_start(uint16_t slot) { return {Is::RecordStart, slot}; }
  static constexpr FrameKind record_end() { return {Is::RecordEnd}; }
  static constexpr FrameKind interface() { return {Is::Interface}; }
  bool reads() const { return is == Is::Read || is == Is::Ping; }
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

// How long after a read's write ended its reply may still come for the order to wait for it: a read
// unanswered for longer is taken for lost (a motor answers in milliseconds; one busy or rebooting may
// never answer), so that it holds the later reads of its register no longer.
inline constexpr std::chrono::milliseconds kReplyLost{2000};
// How late a reply may still come at all, for all the link can tell: a read taken for lost is still
// owed its reply until this long after its write, and a stop takes no reply for its own that may be
// owed to such a read.
inline constexpr std::chrono::milliseconds kLatestReply{5000};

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
    bool next = false;          // a stop's: takes the next turn
    FrameKind kind;
    bool last_of_kind = false;  // no frame of its kind goes out after it
  };

  // A read as it took its turn: its number (from 1), the replies of its register that came before it
  // was asked, and how many of the replies still to come may be owed to earlier reads (those waiting,
  // and those taken for lost whose reply may still come): the reply numbered replies_before + owed + 1,
  // or any later one, answers this read or a later one, never an earlier one.
  struct Asked {
    uint64_t read = 0;
    uint64_t replies_before = 0;
    uint64_t owed = 0;
  };

  // A reply of a register as it came: the read it answers (the oldest still waiting for one; 0: none
  // waits) and its number among the replies of its register (from 1).
  struct Reply {
    uint64_t read = 0;
    uint64_t number = 0;
  };

 private:
  struct Entry {
    Outgoing frame;
    CommandOrder given = 0;
    std::thread::id thread;
    uint64_t seq = 0;          // in the order frames reached the link
    bool motion = false;       // sets the motor moving (a recorder's record is stored, not carried out)
    bool during_recording = false;  // reached the link while another thread's recording held frames back
    bool kept = false;         // kept back by a stop
    bool trying = false;       // on the wire now
    Clock::time_point not_before{};  // a try the peer turned away: the next one no sooner
    Asked asked;               // a read that took its turn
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
    // After one try, written or not: the turn passes on. A read written starts its clock now; one not
    // written is taken back, as if it had never been asked.
    void end_turn(bool written);
    // After a try the peer turned away as busy: the frame keeps its place (a stop's frames go first
    // meanwhile) and takes its next turn no sooner than `at`.
    void try_again_at(Clock::time_point at);
    // Of a read that took its turn.
    const Asked& asked() const { return entry_->asked; }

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
  // whichever way the write ends: meanwhile only its own thread's frames, and those that reached the
  // link before it began, take turns; others wait until `limit` at the latest. One that begins while
  // the program ends (program_ending) is ended at once, as a stop ends one: the motors are being
  // stopped, and a write still waiting for its turn must store nothing then.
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
    // After a stop or a disconnect ended it: the recorder's frames take turns again (those that empty
    // the slot), still ahead of the frames the recording holds back, until it is released.
    void clear_up();

   private:
    FrameOrder& order_;
  };
  // Why the recording under way was ended early; None while it goes on, or when none is under way.
  RecordingEnd recording_ended() const;

  // Reads and their replies. Each read that takes its turn waits in the line of its register's reads
  // until a reply answers it (the oldest first) or it is taken for lost. A stop's reads take their turns
  // at once, whatever reads wait, and the stop counts the replies itself (Asked).
  //
  // A reply of register `reg` came, or the refusal of a request answered as one (on the I/O thread).
  Reply answered(uint8_t reg);
  // The motor has restarted: the reads it had not answered are never answered, and hold none back.
  void motor_restarted();
  // The link has ended: no read holds another back any more.
  void link_ended();

  // How many stops have begun on the link so far: a command that reads back what it set can tell a
  // stop that came meanwhile from the motor's own answer.
  uint64_t stops_begun() const;
  // For tests and diagnostics: the frames waiting for a turn, a stop's and in order, and those held
  // back by a recording now.
  size_t waiting_next() const;
  size_t waiting_in_order() const;
  size_t held_by_recording() const;
  // For tests: from now on each frame that takes its turn is noted in `log` (under the order's lock; the
  // log must outlive the order's use): its place in the order frames reached the link, whether it was a
  // stop's, and whether a recording of another thread held frames back when it reached the link.
  struct TurnTaken {
    uint64_t seq;
    bool next;
    bool during_recording;
  };
  void note_turns(std::vector<TurnTaken>* log);

 private:
  // A read that took its turn, in the line of its register's reads.
  struct Read {
    uint64_t id = 0;
    std::optional<Clock::time_point> written;  // none while its bytes go out
    Clock::duration lost_after{};
  };
  struct Reads {
    std::deque<Read> waiting;  // unanswered and not taken for lost, oldest first
    // Reads whose reply may still come though none waits for it by its place: taken for lost, or
    // pings; forgotten kLatestReply after their write, or taken by a reply that finds no read waiting.
    std::deque<Read> owed;
    uint64_t replies = 0;
  };

  // Each under m_.
  bool first_eligible(const Entry& e, Clock::time_point now);
  bool held_by_recording(const Entry& e) const;
  bool read_held(const Entry& e);
  // Moves the reads of `reg` unanswered for longer than a reply takes to the owed ones, and forgets
  // the owed ones no reply can come for any more.
  void forget_lost(Reads& reads, Clock::time_point now);
  // The next moment a turn may come that nobody announces: a read taken for lost, a pause after a busy
  // try ending.
  std::optional<Clock::time_point> next_change(Clock::time_point now);
  void ask(Entry& e);
  void take_back(Entry& e);
  std::optional<Place> end_recording_locked(RecordingEnd why);

  mutable std::mutex m_;
  std::condition_variable changed_;
  Line line_;                // every frame waiting or being tried, stops' frames first
  uint64_t next_seq_ = 1;
  bool writing_ = false;     // a write is on the wire
  std::vector<std::thread::id> stop_holders_;  // one entry per open stop sequence
  uint64_t stops_begun_ = 0;
  CommandOrder kept_before_ = 0;  // the motions of commands given before this one are kept back
  // The recording under way: its recorder, its limit, the first frame it holds back, whether the motor
  // records now (its start frame took a turn and its end frame has not), whether it ever did, and why it
  // was ended early.
  std::optional<std::thread::id> recorder_;
  Clock::time_point recording_limit_{};
  uint64_t recording_from_ = 0;
  bool motor_records_ = false;
  bool recording_began_ = false;
  RecordingEnd ended_ = RecordingEnd::None;
  bool clearing_ = false;  // the recorder empties the slot after its recording was ended
  std::bitset<8> ended_kinds_;  // kinds whose last frame has taken its turn
  std::map<uint8_t, Reads> reads_;  // by register
  uint64_t next_read_ = 1;
  bool link_ended_ = false;
  std::vector<TurnTaken>* turns_ = nullptr;
};

}  // namespace varnel
