/*
 * Moves the simulated shaft: every command that starts a motion first drops the previous target,
 * run speed and stall through start_motion, and advance() then carries the position at constant
 * speed toward the target or at the run speed, stopping short on a stall angle.
 */
#include "sim/motion.hpp"

#include <cmath>

namespace varnel::sim {

void MotionModel::disable() {
  enabled_ = false;
  target_.reset();
  run_speed_ = 0;
  vel_ = 0;
}

void MotionModel::start_motion() {
  target_.reset();
  run_speed_ = 0;
  stalled_ = false;
}

void MotionModel::stop() {
  start_motion();
  vel_ = 0;
}

void MotionModel::set_speed(float rad_per_s) { speed_ = std::fabs(rad_per_s); }

void MotionModel::move_to(float rad) {
  start_motion();
  float d = rad - pos_;
  // Example: at 0 with overshoot 0.1, move_to(1) aims at 1.1 and move_to(-1) at -1.1, while
  // move_to(0) aims at exactly 0.
  target_ = d > 0 ? rad + overshoot_ : d < 0 ? rad - overshoot_ : rad;
}

void MotionModel::move_by(float rad) { move_to(pos_ + rad); }

void MotionModel::run(int direction) {
  start_motion();
  run_speed_ = direction >= 0 ? speed_ : -speed_;
}

void MotionModel::run_at(float rad_per_s) {
  start_motion();
  run_speed_ = rad_per_s;
}

void MotionModel::set_origin(float rad) { pos_ = rad; }

bool MotionModel::advance(double seconds) {
  if (seconds <= 0) return false;
  if (!in_motion()) {
    vel_ = 0;
    return false;
  }
  // Where this stretch of motion would end, and at what velocity.
  float end, v;
  bool arrives = false;
  if (target_) {
    float d = *target_ - pos_;
    float step = static_cast<float>(speed_ * seconds);
    // The move arrives when the remaining distance fits in this step: at 1 rad/s over 0.5 s, a
    // remaining 0.3 rad ends on the target with velocity 0.
    if (std::fabs(d) <= step) {
      end = *target_;
      v = 0;
      arrives = true;
    } else {
      v = d > 0 ? speed_ : -speed_;
      end = pos_ + (d > 0 ? step : -step);
    }
  } else {
    v = run_speed_;
    end = static_cast<float>(pos_ + run_speed_ * seconds);
  }
  // A stall angle strictly ahead and within this stretch stops the shaft on it.
  if (stall_at_) {
    const float s = *stall_at_;
    const bool ahead = end > pos_ ? (s > pos_ && s <= end) : (s < pos_ && s >= end);
    if (ahead) {
      pos_ = s;
      vel_ = 0;
      stalled_ = true;
      return false;
    }
  }
  pos_ = end;
  vel_ = v;
  if (arrives) target_.reset();
  return arrives;
}

}  // namespace varnel::sim
