#pragma once
// The shaft of a simulated motor: a position and a velocity that follow the motion frames, plus the
// named faults that host code has to cope with. It knows nothing of frames or time sources: the
// brain decodes the frames into these calls and advances the model by the time that has passed.
//
// The model, kept deliberately simple so that tests can predict it:
// - Angles are radians, speeds rad/s, as in the frames. There is no acceleration phase: a motion
//   starts and ends at the commanded speed, and the velocity is 0 whenever the shaft does not turn.
// - Nothing turns while the motor is disabled (enable 0x51 / disable 0x50 / free 0x6C).
// - set_speed (0x58) sets the speed of later moves and runs (its magnitude; the sign is ignored).
// - move_to (0x66, 0x76) and move_by (0x68, 0x78, from the current position) head for a target at
//   that speed and end exactly on it (plus the overshoot knob); advance() reports the arrival.
// - run (0x60 forward, 0x61 reverse at the set speed; 0x62 at its own signed speed) turns
//   endlessly; stop (0x6D) holds the shaft where it is; set_origin (0x5A) relabels the position.
// Every new motion command ends the previous motion and clears a stall.
#include <optional>

namespace varnel::sim {

class MotionModel {
 public:
  void enable() { enabled_ = true; }
  void disable();
  void stop();
  void set_speed(float rad_per_s);
  void move_to(float rad);
  void move_by(float rad);
  void run(int direction);           // +1 or -1, at the set speed
  void run_at(float rad_per_s);      // signed speed; 0 holds the shaft
  void set_origin(float rad);

  // Moves the shaft by `seconds` of motion. True when a move reached its end in that time.
  bool advance(double seconds);

  float position() const { return pos_; }
  float velocity() const { return vel_; }
  bool enabled() const { return enabled_; }
  // True while something would change without a new command (a move under way, a run).
  bool in_motion() const { return enabled_ && !stuck_ && !stalled_ && (target_ || run_speed_ != 0); }

  // --- faults ---
  // The shaft does not turn at all: the position holds, the velocity reads 0, no move arrives.
  void set_stuck(bool on) { stuck_ = on; }
  // A motion that reaches this angle stops there with velocity 0 and never arrives (as against an
  // obstacle or under too little torque); the next motion command frees it. None: no stall.
  void set_stall_at(std::optional<float> rad) { stall_at_ = rad; }
  // Moves end this far past their target in their direction of travel (a move of no distance
  // ends on its target).
  void set_overshoot(float rad) { overshoot_ = rad; }

 private:
  void start_motion();

  bool enabled_ = false;
  float pos_ = 0, vel_ = 0;
  float speed_ = 1.0471976f;  // 10 rpm until a speed frame comes
  std::optional<float> target_;
  float run_speed_ = 0;
  bool stuck_ = false, stalled_ = false;
  std::optional<float> stall_at_;
  float overshoot_ = 0;
};

}  // namespace varnel::sim
