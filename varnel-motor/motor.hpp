#pragma once
// The open link to one motor: an I/O thread that owns the transport, decodes incoming frames, hands
// copies to waiting requests and forwards every event to the event channel. Senders write their own
// frames, on their own threads, each in its turn (frame_order.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
#include "varnel-motor/frame_order.hpp"
#include "varnel-motor/response.hpp"
#include "varnel-motor/transport.hpp"

namespace varnel {

// What a waiting request waits for; the I/O thread hands it a copy of every event that matches.
// Measurements, inertial data, task lists, arrivals and other frames match no key.
namespace wait_key {
// An acknowledgement with this status, of any command (Other: carrying the same code).
struct AckWithStatus { MotorStatus status; };
// The reply of this register, or the refusal of a storage request answered as one (replied_register).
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

// The waiting requests of a link. The I/O thread hands each a copy of every event that matches its key;
// a waiter for the reply to a read of its own takes only what answers that read (the link's order tells
// which read a reply answers, frame_order.hpp): added by the thread that then sends the read, it takes
// exactly that reply however late it comes, and never one that answers an earlier read.
class WaiterTable {
 public:
  // Which of the replies of its register a waiter for its own read takes.
  enum class Takes : uint8_t {
    All,          // every event its key matches
    OwnReply,     // the reply that answers the next read of its register its thread sends
    FromOwnRead,  // every reply of its register from the first that may answer that read (a stop's,
                  // which counts them itself: FrameOrder::Asked)
  };
  struct Waiter {
    std::shared_ptr<Channel<MotorEvent>> reply;
    WaitKey key;
    uint64_t seq = 0;
    Takes takes = Takes::All;
    std::thread::id thread;  // OwnReply, FromOwnRead: the thread that sends the read
    bool asked = false;      // its read has taken its turn
    uint64_t read = 0;       // OwnReply: the read it waits for
    uint64_t from_reply = 0; // FromOwnRead: the number of the first reply it takes
    // FromOwnRead: the replies that came before its read's waiter heard of the read, with their numbers:
    // those from its read on are its own to take.
    std::vector<std::pair<uint64_t, MotorEvent>> early;
  };
  uint64_t add(std::shared_ptr<Channel<MotorEvent>> reply, WaitKey key, Takes takes = Takes::All);
  void remove(uint64_t seq);
  // The calling thread's read of `reg` has taken its turn (before its bytes are written, so that its
  // reply cannot come first): its waiter, if it has one not yet asked for, waits for that read.
  void asked(uint8_t reg, const FrameOrder::Asked& read);
  // That read was not written after all: its waiter waits for the thread's next read.
  void not_asked(uint64_t read);
  // Sends a copy of `event` to every waiter whose key matches and that takes it, in table order; `reply`
  // says which read a register's reply (or the refusal of a request answered as one) answers.
  void dispatch(const MotorEvent& event, const FrameOrder::Reply& reply);
  // The link has ended: no answer comes any more, and whoever waits for one hears so at once.
  void close();
  size_t size();
  // Whether any request waits for an answer; read without the lock.
  bool awaited() const { return count_.load() > 0; }

 private:
  std::mutex m_;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> next_seq_{1};
};

// The register a reply of the motor answers a read of: a register's reply, or the refusal of a storage
// request that the motor answers as the reply of the register of its own number (no reply follows it).
std::optional<uint8_t> replied_register(const MotorEvent& event);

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

struct LinkState {
  WaiterTable waiters;
  // When each frame may go out (frame_order.hpp).
  FrameOrder order;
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
  std::atomic<bool> running{true};
  // The slot whose recording's start frame went out on this link while its end frame did not (-1: none):
  // once the link is gone, the motor may still be recording, and would store what the next link to it
  // sends. And a slot a failed write left part of its set in and could not empty (the link went first).
  // `cut_told` is raised by the first who takes either to pass it on to the next link, so it is passed
  // once (Motor::take_unfinished_slot).
  std::atomic<int> recording_slot{-1};
  std::atomic<int> unemptied_slot{-1};
  std::atomic<bool> cut_told{false};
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

struct DirectWriter;

// Where a frame goes among the writes of its link, as its sender says (frame_order.hpp): in order, or
// a stop's, which takes the next turn and keeps back every motion given before it. A stop's frame that
// could not go out within its limit is not sent, its sender hears so (kStopNotSentText), and the link
// stays up.
enum class Turn : uint8_t { InOrder, Overtaking };

// The failure of a stop's frame that could not go out within its limit: this text, then the reason in
// brackets ("停止を送れませんでした（前の書き込みが終わりません）"). What the user can do about a motor
// that may still be moving is the page's to say, for every stop that failed.
inline constexpr char kStopNotSentText[] = "停止を送れませんでした";
inline constexpr char kEarlierWriteGoesOnText[] = "前の書き込みが終わりません";

class Motor {
 public:
  ~Motor();  // shuts the link down: no Closed event, the I/O thread is joined
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<LinkState>& link() const { return link_; }
  bool running() const { return link_->running.load(); }
  // Once this link is gone: the slot the motor may still be recording into (the recording's start frame
  // went out, and no end frame did), or else a slot a failed write could not empty.
  struct UnfinishedSlot {
    uint16_t slot;
    bool recording;
  };
  std::optional<UnfinishedSlot> unfinished_slot() const;
  // The same, to pass on to the next link to the motor: given once, to the first who asks once the link
  // is gone; none to anyone after.
  std::optional<UnfinishedSlot> take_unfinished_slot() const;

  // Writes the frame on the calling thread, in its turn (frame_order.hpp), for the command the thread
  // sends for (SendingFor); `kind` says what the frame is. A failed write ends the link; a frame the
  // transport refused without writing it (IoKind::Refused), one the order did not let out, and a stop's
  // frame that could not go out within its limit are only the sender's failure. A stop's frame
  // (Turn::Overtaking) is a stop sequence of its own (StopSequence) unless it is sent within one.
  MotorResult<void> send(std::span<const uint8_t> frame, FrameKind kind, Turn turn = Turn::InOrder) const;
  // Sends a read of register `reg` as send does; gives back the read as it took its turn.
  MotorResult<FrameOrder::Asked> send_read(std::span<const uint8_t> frame, uint8_t reg, Turn turn = Turn::InOrder) const;
  // Writes the frame in order as the last of its kind on this link: a frame of that kind whose turn
  // comes later is not sent (Closed). A released connection writes the operator's interface byte back
  // so, and a command still running on the link cannot write the connection's byte over it.
  MotorResult<void> send_last_of_its_kind(std::span<const uint8_t> frame, FrameKind kind) const;

  // How many stops have begun on the link so far: a command that reads back what it set can tell a
  // stop that came meanwhile from the motor's own answer.
  uint64_t stops_begun() const;
  // The motor has restarted: the reads it had not answered are never answered, and hold no later read
  // back.
  void motor_restarted() const;

  // Ends a task set being recorded on the link before the caller's own frames (a disconnect's): its end
  // frame takes the next turn, as a stop's does. False when that frame could not be written.
  bool end_recording(RecordingEnd why) const;
  // Shuts the link down now, whoever else still holds the motor: the I/O thread ends, the transport is
  // closed (over Bluetooth, BlueZ is asked to disconnect), and every later send fails as on a closed
  // link. The exit does so, so that no command still running keeps a link open past the program's end
  // or sends a frame after the exit has answered it. Returns once the link is closed.
  void close() const;

  struct Started;
  static Started start(std::unique_ptr<Transport> transport);

  // From now on the link's events go to `sink` on the I/O thread; those still queued in `events` (the
  // receiver start() returned, used up here) are handed to it first, on this thread.
  void hand_events_to(Receiver<MotorEvent> events, std::shared_ptr<EventSink> sink) const;
  // Once this returns the sink is called no more; later events are dropped.
  void stop_handing_events() const;

 private:
  friend class StopSequence;
  Motor() = default;
  // Writes the frame in its place: takes the turn, tries, and tries again while the peer is busy with
  // an earlier write (see FrameOrder). A stop's frame is on its way by `by` or not sent.
  MotorResult<void> write_in(FrameOrder::Place& place, std::span<const uint8_t> frame, FrameKind kind, bool stop,
                             std::chrono::steady_clock::time_point by) const;
  // One try at writing, in the turn taken.
  MotorResult<void> write_once(FrameOrder::Place& place, std::span<const uint8_t> frame, FrameKind kind) const;
  // send and send_read: the frame in its place.
  MotorResult<void> send_in_place(std::span<const uint8_t> frame, FrameKind kind, Turn turn,
                                  FrameOrder::Asked* asked) const;

  // The I/O thread's wake-up (a sender that wants its answer at once, a failed write) and its end:
  // nothing is sent on it.
  std::shared_ptr<Channel<char>> wake_;
  std::string name_;
  std::shared_ptr<LinkState> link_;
  std::shared_ptr<DirectWriter> writer_;
  mutable std::mutex close_m_;  // one joins the I/O thread
  mutable std::thread io_;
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
inline MotorResult<void> transport_send(const Motor& motor, std::span<const uint8_t> frame, FrameKind kind,
                                        Turn turn = Turn::InOrder) {
  return motor.send(frame, kind, turn);
}

inline bool end_recording(const Motor& motor, RecordingEnd why) { return motor.end_recording(why); }

WaiterGuard register_waiter(const Motor& motor, WaitKey key);
// Waits for the reply to the calling thread's next read of `reg` only, not for one to an earlier read.
WaiterGuard register_own_reply_waiter(const Motor& motor, uint8_t reg);
// Takes every reply of `reg` from the first that may answer the calling thread's next read of it, in the
// order they come: the caller counts them against the read's FrameOrder::Asked.
WaiterGuard register_replies_from_own_read(const Motor& motor, uint8_t reg);
// The next event for the waiter, waiting at most `timeout`; none on timeout or a closed channel.
std::optional<MotorEvent> wait_response(WaiterGuard& guard, std::chrono::steady_clock::duration timeout);
// The same, waiting at most until `deadline`.
std::optional<MotorEvent> wait_response_until(WaiterGuard& guard, std::chrono::steady_clock::time_point deadline);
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

// A stop from its first frame to its last (the stop frame, its status reads, the disable of a playing
// set; stop.hpp), for the command `order` whichever thread runs it: opening it keeps back every motion given
// before it, ends a task set being recorded (the recording's end frame goes out first), and holds the
// link so that no frame in order goes out between its frames. Its holder sends only a stop's frames
// (Turn::Overtaking), which its thread sends for `order`: a frame in order would wait for the holder.
class StopSequence {
 public:
  StopSequence(const Motor& motor, CommandOrder order);
  // As above; a recording's end frame is on its way by `by` or not sent.
  StopSequence(const Motor& motor, CommandOrder order, std::chrono::steady_clock::time_point by);
  ~StopSequence();
  StopSequence(const StopSequence&) = delete;
  StopSequence& operator=(const StopSequence&) = delete;

 private:
  std::shared_ptr<LinkState> link_;
  SendingFor sending_;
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
