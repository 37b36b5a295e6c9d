#pragma once
// A simulated motor behind a pseudo-terminal. The code under test opens `path()` exactly as it
// opens a real port; this side owns the master and speaks the motor's serial framing. Like a USB
// device, it keeps what its host has not taken yet in a buffer of its own size, which gives up its
// oldest bytes when full: a port that nobody reads (a program that ended without stopping the
// reports) holds that much, and the next program to open it finds the motor's answers right behind.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/motor_brain.hpp"
#include "varnel-motor/fd.hpp"

namespace varnel::sim {

class PtyMotor {
 public:
  // Bytes the motor holds for its host beyond what the system keeps for the port.
  static constexpr size_t kDeviceBufferBytes = 4096;

  PtyMotor();
  ~PtyMotor();
  PtyMotor(const PtyMotor&) = delete;
  PtyMotor& operator=(const PtyMotor&) = delete;

  const std::string& path() const { return path_; }
  MotorBrain& brain() { return *brain_; }

  // --- wire knobs ---
  void set_noise(Bytes noise);      // written before every frame
  void set_split_writes(bool on);   // every frame and text line goes out in two writes, a few ms apart
  void set_reading(bool on);        // off: stop reading, so the port fills up and writes block
  // On: writes to the port are held (output stopped, as by a motor holding CTS off) until it is off.
  void hold_writes(bool on);
  void write_raw(Bytes bytes);      // bytes as they are, outside any frame (through the buffer too)
  void hang_up();                   // close the master: the port is unplugged
  // Returns once every byte written to the port so far has been read and handed to the brain, so
  // its log holds every frame a finished send wrote.
  void drain();
  bool hung_up() const { return hung_up_; }
  // Measurement reports made so far: what a benchmark compares with what arrived. Those the buffer
  // had no room for are among them: they were made, and lost as a device loses them.
  uint64_t measurements_sent() const { return measurements_sent_.load(); }

 private:
  struct Chunk {
    Bytes bytes;
    Clock::time_point not_before;
  };
  void run();
  void wake();
  void enqueue_frame(const Frame& f);
  // Bytes for the port, split as the knob says; nothing else is written between the two halves.
  void enqueue_wire(Bytes wire, bool noise_before);
  // Counts `size` more bytes into the buffer, dropping the oldest not yet going out while it is full.
  void make_room(size_t size);

  std::string path_;
  UniqueFd master_;
  UniqueFd slave_keep_;  // keeps the line open (and raw) while nobody else has it open
  UniqueFd wake_fd_;
  std::unique_ptr<MotorBrain> brain_;
  std::mutex out_m_;
  std::vector<Chunk> out_;
  size_t out_bytes_ = 0;      // of out_, not yet written (guarded by out_m_)
  size_t front_written_ = 0;  // bytes of out_.front() already written (guarded by out_m_)
  Bytes noise_;
  bool split_ = false;
  std::atomic<bool> reading_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hung_up_{false};
  std::atomic<uint64_t> passes_{0};  // loop passes of the thread, for drain()
  std::atomic<uint64_t> measurements_sent_{0};
  std::thread thread_;
};

}  // namespace varnel::sim
