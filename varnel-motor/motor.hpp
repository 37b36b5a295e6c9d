#pragma once
// The open link to one motor: an I/O thread that owns the transport, writes the frames queued for it
// (on a transport that takes writes from any thread the senders write their own, one at a time, a
// stop's frames first), decodes incoming frames, hands copies to waiting requests and forwards every
// event to the event channel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "varnel-motor/channel.hpp"
#include "varnel-motor/error.hpp"
#include "varnel-motor/recording_gate.hpp"
#include "varnel-motor/response.hpp"
#include "varnel-motor/transport.hpp"

namespace varnel {

// What a waiting request waits for; the I/O thread hands it a copy of every event that matches.
// Measurements, inertial data, task lists, arrivals and other frames match no key.
namespace wait_key {
// An acknowledgement with this status, of any command (Other: carrying the same code).
struct AckWithStatus { MotorStatus status; };
// The reply of this register.
struct RegisterReply { uint8_t reg; };
// The acknowledgement of this command code, whatever its status.
struct AckOf { uint8_t cmd; };
// Any stored-data notification.
struct StorageData {};
// An acknowledgement of any command whose status is a failure (neither Success nor SuccessArrival).
struct FailedAck {};
}  // namespace wait_key

using WaitKey = std::variant<wait_key::AckWithStatus, wait_key::RegisterReply, wait_key::AckOf, wait_key::StorageData,
                             wait_key::FailedAck>;

namespace wait_key {
bool matches(const WaitKey& key, const MotorEvent& event);
}  // namespace wait_key

class WaiterTable {
 public:
  struct Waiter {
    std::shared_ptr<Channel<MotorEvent>> reply;
    WaitKey key;
    uint64_t seq;
  };
  uint64_t add(std::shared_ptr<Channel<MotorEvent>> reply, WaitKey key);
  void remove(uint64_t seq);
  // Sends a copy of `event` to every waiter whose key matches, in table order.
  void dispatch(const MotorEvent& event);
  size_t size();
  // Whether any request waits for an answer; read without the lock.
  bool awaited() const { return count_.load() > 0; }

 private:
  std::mutex m_;
  std::vector<Waiter> waiters_;
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> next_seq_{1};
};

// Takes a link's events on its I/O thread in place of the event channel (Motor::hand_events_to), so
// that a stream costs no hand-off to another thread: the I/O thread, which wakes for each read anyway,
// does the receiver's work itself.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Each event in the order the link took them in, one call at a time; it must not block or send to
  // the motor.
  virtual void take(MotorEvent& ev) = 0;
  // Called after each pass of the I/O thread and when the time it last returned has come: returns when
  // it wants to be called again should no input come first (none: not before the next event).
  virtual std::optional<std::chrono::steady_clock::time_point> settle(std::chrono::steady_clock::time_point now) = 0;
};

// A command's place in the order the commands were given (from 1), for the frames sent on its
// behalf. Commands run side by side, so the frames of a command given first can reach the link after
// those of a stop given later; a stop keeps every motion of a command given before it from going out
// after it. 0 is no command's (a program run's steps, the exit sequence): such frames are never kept
// back for their order.
using CommandOrder = uint64_t;

// For the calling thread, while it lives: the frames it sends are sent for the command at `order`.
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

// Whose turn it is to write, on a link whose senders write their frames themselves. One write is under
// way at a time: BlueZ holds one write request per characteristic and refuses any other write to it
// until that one is answered, and on a byte stream two writes would interleave. Frames in order take
// their turns in the order they come; a stop's frames take the next turn, ahead of every frame waiting
// in order, so each goes out the moment the write under way ends. A frame that sets the motor moving
// and waits when a stop begins is not sent at all: after the stop, it would set going again what the
// user stopped; nor is one of a command given before a stop's command (CommandOrder), which on a link
// whose I/O thread writes the frames is the only thing kept here (hand_over). Waiting is on a
// condition, woken by the end of each write.
class WriteTurns {
 public:
  using Clock = std::chrono::steady_clock;
  // Waits for the turn after the frames in order that came first, once no stop's frame waits and no
  // stop holds the turns. False (no turn taken) for a frame that sets the motor moving (`motion`) when
  // a stop began while it waited, or when it is sent for a command given before a stop's: sent after
  // that stop, it would set going again what the user stopped.
  bool take_in_order(bool motion, CommandOrder issued);
  // Waits, until `by` at the latest, for the next turn: ahead of every frame in order, after the stop's
  // frames that came first. False (no turn taken) when the turn has not come by then. A stop's frame,
  // sent for the command `issued`.
  bool take_next(Clock::time_point by, CommandOrder issued);
  // Ends the turn taken.
  void give_back();
  // From hold() to let_go() frames in order wait even between writes, so that none goes out between
  // the frames of one stop (see StopTurns), the stop of the command `issued`.
  void hold(CommandOrder issued);
  void let_go();
  // On a link whose I/O thread writes the frames in the order they are handed to it, there are no turns
  // to take: `hand` hands the frame over, under the lock that stops take to mark where they begin.
  // False (nothing handed) for a motion that a stop keeps back, as take_in_order.
  bool hand_over(bool motion, bool stop, CommandOrder issued, const std::function<void()>& hand);
  // A stop that is no command's (the page's end): the motions of every command given before `order`
  // are kept back from now on.
  void keep_back_motions_before(CommandOrder order);
  // How many frames wait for a turn now: a stop's, and in order.
  size_t waiting_next() const;
  size_t waiting_in_order() const;

 private:
  void stop_waiting_motions(CommandOrder issued);
  bool kept_back(bool motion, CommandOrder issued) const {
    return motion && issued != 0 && issued < stopped_before_;
  }

  mutable std::mutex m_;
  std::condition_variable turn_ended_;
  bool writing_ = false;
  size_t held_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t stopped_below_ = 0;     // the motions waiting with a smaller ticket are not to go out
  CommandOrder stopped_before_ = 0;  // nor those of a command given before this one
  std::deque<uint64_t> next_;      // stop's frames waiting, in the order they came
  std::deque<uint64_t> in_order_;  // frames in order waiting, in the order they came
};

struct LinkState {
  WaiterTable waiters;
  // The turns of the senders that write their own frames (Motor::send).
  WriteTurns turns;
  // Where the I/O thread forwards events: the sink when there is one, else the event channel. Held
  // while an event is forwarded, so that the hand-over loses and reorders nothing.
  std::mutex sink_mutex;
  std::shared_ptr<EventSink> sink;
  std::optional<std::chrono::steady_clock::time_point> sink_due;  // what the sink's settle() last said
  std::mutex capture_mutex;
  std::optional<Bytes> capture;  // absent: raw capture off
  // Held by a `RawCaptureSession` from its start to its end: a motor has one capture buffer, so two
  // users of it would read each other's bytes.
  std::mutex capture_session;
  // Held by a `StorageTurn` (taskset_storage.hpp) while one user works on the motor's task-set storage,
  // so that two users' slot requests and records never meet.
  std::mutex storage_turn;
  // Which frames may go out while a task set is recorded (the motor stores every frame it hears then):
  // the writer's alone (recording_gate.hpp).
  RecordingGate recording;
  std::atomic<bool> running{true};
  // The I/O thread is letting a stream accumulate for a few milliseconds without watching the link;
  // a sender wakes it so that the answer it waits for is taken in as soon as it comes.
  std::atomic<bool> holding{false};
};

// What a requester holds while it waits; dropping it unregisters the waiter.
class WaiterGuard {
 public:
  WaiterGuard(std::shared_ptr<LinkState> link, std::shared_ptr<Channel<MotorEvent>> reply, uint64_t seq)
      : link_(std::move(link)), reply_(std::move(reply)), seq_(seq) {}
  WaiterGuard(WaiterGuard&& o) noexcept : link_(std::move(o.link_)), reply_(std::move(o.reply_)), seq_(o.seq_) {}
  WaiterGuard& operator=(WaiterGuard&&) = delete;
  ~WaiterGuard();
  Channel<MotorEvent>& reply() { return *reply_; }

 private:
  std::shared_ptr<LinkState> link_;
  std::shared_ptr<Channel<MotorEvent>> reply_;
  uint64_t seq_;
};

// A frame for the I/O thread to write, and where the outcome of writing it goes.
struct WriteRequest {
  Bytes frame;
  std::promise<IoResult> reply;
};

struct DirectWriter;

// Where a frame goes among the writes of its link, as its sender says. Writes never overlap (see
// WriteTurns). The frames of a stop overtake every frame that waits in order: each takes the next
// turn, and so goes out the moment the write under way ends, however many frames wait in order. A
// stop's frame waits at most the transport's write limit, counted from the moment it is sent, for its
// turn and for a peer still busy with an earlier write; when it could not go out by then it is not
// sent, its sender hears so (kStopNotSentText), and the link stays up.
enum class Turn : uint8_t { InOrder, Overtaking };

// The failure of a stop's frame that could not go out within its limit: this text, then the reason in
// brackets ("停止を送れませんでした（前の書き込みが終わりません）").
inline constexpr char kStopNotSentText[] = "停止を送れませんでした";
inline constexpr char kEarlierWriteGoesOnText[] = "前の書き込みが終わりません";
// What a frame that sets the motor moving answers when a stop came while it waited to go out.
inline constexpr char kStoppedBeforeSentText[] = "停止したため、動かすコマンドを送りませんでした";

class Motor {
 public:
  ~Motor();  // shuts the link down: no Closed event, the I/O thread is joined
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<LinkState>& link() const { return link_; }
  bool running() const { return link_->running.load(); }

  // Writes the frame: on a transport that takes writes from any thread the caller writes it itself, in
  // its turn (see Turn and WriteTurns), otherwise it hands the frame to the I/O thread, which writes the
  // frames in the order they come, and waits for the outcome of writing it. A failed write ends the
  // link either way; a frame the transport refused without writing it (IoKind::Refused), and a stop's
  // frame that could not go out within its limit, are only the sender's failure.
  // While a task set is recorded on the link, a frame of any other thread first waits for the end of
  // that write; an overtaking frame (a stop's) has the write ended first. A frame that sets the motor
  // moving, sent for a command given before a stop's (SendingFor), is not sent once that stop began.
  MotorResult<void> send(std::span<const uint8_t> frame, Turn turn = Turn::InOrder) const;

  struct Started;
  static Started start(std::unique_ptr<Transport> transport);

  // From now on the link's events go to `sink` on the I/O thread; those still queued in `events` (the
  // receiver start() returned, used up here) are handed to it first, on this thread.
  void hand_events_to(Receiver<MotorEvent> events, std::shared_ptr<EventSink> sink) const;
  // Once this returns the sink is called no more; later events are dropped.
  void stop_handing_events() const;

 private:
  Motor() = default;
  std::shared_ptr<Channel<WriteRequest>> requests_;
  std::string name_;
  std::shared_ptr<LinkState> link_;
  std::shared_ptr<DirectWriter> writer_;  // absent: every frame goes through the I/O thread
  std::thread io_;
};

using EventReceiver = Receiver<MotorEvent>;

struct Motor::Started {
  std::shared_ptr<Motor> motor;
  EventReceiver events;
};

// Starts the I/O thread ("zt-io " + the transport's name) on the transport.
inline Motor::Started start_motor_receiver(std::unique_ptr<Transport> transport) {
  return Motor::start(std::move(transport));
}
inline MotorResult<void> transport_send(const Motor& motor, std::span<const uint8_t> frame, Turn turn = Turn::InOrder) {
  return motor.send(frame, turn);
}

// Ends a task set being recorded on the link before the caller's own frames (a disconnect's): asks its
// writer to end it and waits for that, as a stop's frame does by itself. False when the write
// outlasted its limit; true at once when nothing is recorded.
inline bool end_recording(const Motor& motor, RecordingEnd why) {
  return motor.link()->recording.enter(why).has_value();
}
// What a frame answers that waited in vain for the end of a write.
inline constexpr char kRecordingOutlastedText[] = "タスクセットの書き込みが終わらないため、送れませんでした";

WaiterGuard register_waiter(const Motor& motor, WaitKey key);
// The next event for the waiter, waiting at most `timeout`; none on timeout or a closed channel.
std::optional<MotorEvent> wait_response(WaiterGuard& guard, std::chrono::steady_clock::duration timeout);
// The next event already queued for the waiter; never waits.
std::optional<MotorEvent> recv_waiter_reply(WaiterGuard& guard);

void begin_raw_capture(const Motor& motor);
void end_raw_capture(const Motor& motor);
// Calls fn with the captured bytes (none while capture is off) under the capture lock.
template <class F>
auto with_raw_capture(const Motor& motor, F&& fn) {
  std::lock_guard lock(motor.link()->capture_mutex);
  const std::optional<Bytes>& c = motor.link()->capture;
  return fn(c);
}

// Held by a stop from its first frame to its last (the stop frame, its status read, the disable of a
// playing set): the stop's frames each take the next turn, and no frame in order goes out between them.
// Its holder sends only a stop's frames (Turn::Overtaking): a frame in order would wait for the holder.
// A task set being recorded is ended before the turns are held, since its writer's frames are frames in
// order that the hold would keep waiting; and none begins until the stop is through.
class StopTurns {
 public:
  explicit StopTurns(const Motor& motor)
      : link_(motor.link()), recording_(link_->recording.enter(RecordingEnd::Stop)) {
    link_->turns.hold(SendingFor::current());
  }
  ~StopTurns() { link_->turns.let_go(); }
  StopTurns(const StopTurns&) = delete;
  StopTurns& operator=(const StopTurns&) = delete;

 private:
  std::shared_ptr<LinkState> link_;
  std::optional<RecordingGate::Pass> recording_;  // none: the recording outlasted its limit
};

// One use of a motor's raw capture: waits for any other use on the same motor to end, starts the
// capture with an empty buffer, and ends it (dropping the bytes) when it goes away, whatever happened.
class RawCaptureSession {
 public:
  explicit RawCaptureSession(const Motor& motor) : motor_(motor), session_(motor.link()->capture_session) {
    begin_raw_capture(motor_);
  }
  ~RawCaptureSession() { end_raw_capture(motor_); }
  RawCaptureSession(const RawCaptureSession&) = delete;
  RawCaptureSession& operator=(const RawCaptureSession&) = delete;

  // Calls fn with the bytes captured so far, under the capture lock (hold it briefly).
  template <class F>
  auto examine(F&& fn) const {
    return with_raw_capture(motor_, std::forward<F>(fn));
  }

 private:
  const Motor& motor_;
  std::lock_guard<std::mutex> session_;
};

}  // namespace varnel
