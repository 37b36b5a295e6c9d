#pragma once
// Who may write to a motor while it records a task set. A motor that records a set stores every frame
// it hears into the slot instead of carrying it out, so a frame another command sent then would be
// neither obeyed nor answered as its sender expects (a stop stored, not obeyed; an interface switch
// stored while its command answered ok), and the set would hold it. So from the first frame of a write
// to its last only the writer's frames go out: every other sender waits for the write to end, except a
// stop or a disconnect, which first ask the writer to end it (the motor stops recording and the slot is
// emptied, as after any failed write) and then go. The wait is bounded by the limit the writer gives
// for the whole of its write; every frame of the link passes here (Motor::send), so no path can slip
// a frame into a recording. Never used on the I/O thread, whose own work nothing here waits for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace varnel {

// Why the writer of a set is asked to end its recording before it is through.
enum class RecordingEnd : uint8_t { None, Stop, Disconnect };

class RecordingGate {
 public:
  using Clock = std::chrono::steady_clock;

  // A frame of another sender on its way out: a recording that begins meanwhile waits until it is
  // written, so that it cannot land after the start of the recording.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->written();
    }
    // Whether the frame is the recording writer's own: a record the motor stores, not carries out.
    bool recorded() const { return gate_ == nullptr; }

   private:
    friend class RecordingGate;
    explicit Pass(RecordingGate* gate) : gate_(gate) {}
    RecordingGate* gate_;
  };

  // For a frame the calling thread is about to write: passes at once when no set is recorded or when
  // this thread records it; otherwise once the recording has ended, after asking for that end when
  // `ending` says why. None when the recording outlasted the limit its writer gave (nothing written),
  // and none with `stopped` set for another sender's frame that sets the motor moving (`motion`) whose
  // wait a stop or a disconnect ended: it would go out after them, and set going what the user stopped.
  std::optional<Pass> enter(RecordingEnd ending, bool motion, bool& stopped);
  std::optional<Pass> enter(RecordingEnd ending) {
    bool stopped = false;
    return enter(ending, false, stopped);
  }

  // The writer of a set, on the thread that sends all of its frames: from now until finish() only that
  // thread's frames pass. Waits first for the frames of others already on their way; `limit` is when
  // senders waiting for the end stop waiting.
  void begin(Clock::time_point limit);
  void finish();
  // For the writer: whether, and why, someone asked the recording under way to end.
  RecordingEnd end_asked() const;
  // How many senders wait for a recording to end (for tests and diagnostics).
  size_t waiting() const;

 private:
  void written();

  mutable std::mutex m_;
  std::condition_variable changed_;
  std::optional<std::thread::id> writer_;  // guarded by m_, like everything below
  Clock::time_point limit_{};
  RecordingEnd asked_ = RecordingEnd::None;
  uint64_t ended_by_ask_ = 0;  // recordings ended early because someone asked, so far
  size_t on_their_way_ = 0;  // frames of others being written
  size_t waiting_ = 0;
};

// The writer's hold on its link's gate for the whole of a write, released whichever way it ends.
class Recording {
 public:
  Recording(RecordingGate& gate, RecordingGate::Clock::time_point limit) : gate_(gate) { gate_.begin(limit); }
  ~Recording() { gate_.finish(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  RecordingEnd end_asked() const { return gate_.end_asked(); }

 private:
  RecordingGate& gate_;
};

}  // namespace varnel
