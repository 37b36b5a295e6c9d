// The run's view of its motors: looking a program name up, reading a fresh sample, evaluating
// conditions on samples and waiting for a move's arrival. All of it runs on the run's own thread and
// holds a sample's lock only to copy the sample.
#include <charconv>
#include <cmath>

#include "app/program/interpreter.hpp"

namespace pelmora {

using namespace std::chrono_literals;

namespace {

constexpr double kSampleAgeLimit = 1.0;         // seconds
constexpr float kArrivalDistance = 1.0f;        // degrees, inclusive
constexpr float kArrivalSpeed = 2.0f;           // rpm, inclusive
constexpr float kStoppedShortDistance = 20.0f;  // degrees, inclusive
constexpr float kStoppedShortSpeed = 1.0f;      // rpm, exclusive
constexpr auto kStoppedShortTime = 500ms;
constexpr auto kArrivalPoll = 20ms;

// One digit after the point, plain notation, minus sign when negative.
std::string one_decimal(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string stopped_short_text(const std::string& motor, float target, float pos, float start) {
  const float e = std::fabs(pos - target);
  const bool before_target = (pos - target) * (target - start) < 0;
  return display_name(motor) + " は目標の " + one_decimal(target) + "° の " + one_decimal(e) + "° " +
         (before_target ? "手前" : "先") +
         "で止まりました。正確に止めたいときは「設定」の位置制御のゲイン（P）を上げてください";
}

std::string missed_target_text(const std::string& motor, float target, float pos) {
  return display_name(motor) + " が目標の " + one_decimal(target) + "° に着きませんでした（いまは " + one_decimal(pos) +
         "°）。ぶつかっていないか、最大トルクが小さすぎないか確認してください";
}

ProgramResult<const ConnectionHandle*> resolve_program_motor(const RunContext& ctx, const std::string& motor,
                                                             const std::string& id) {
  auto it = ctx.motors.find(motor);
  if (it == ctx.motors.end()) return varnel::unexpected(ProgramError{motor + " が接続されていません", id});
  return &it->second;
}

ProgramResult<Sample> latest_sample_of(const RunContext& ctx, const std::string& motor, const std::string& id) {
  auto handle = resolve_program_motor(ctx, motor, id);
  if (!handle) return varnel::unexpected(std::move(handle).error());
  std::optional<Sample> sample;
  if ((*handle)->latest) sample = (*handle)->latest->get();
  // Freshness by the clock alone: a motor whose measurements stopped fails every read after 1 s.
  const RunClock::time_point now = ctx.clock.now();
  const double since_base = now < ctx.base_time ? 0.0 : std::chrono::duration<double>(now - ctx.base_time).count();
  if (sample && since_base - sample->t <= kSampleAgeLimit) return *sample;
  return varnel::unexpected(
      ProgramError{display_name(motor) + " の位置・速度が届いていません（接続を確認してください）", id});
}

ProgramResult<bool> eval_cond(const RunContext& ctx, const Cond& cond, const std::string& id) {
  if (const auto* c = std::get_if<Cond::Compare>(&cond.kind)) {
    auto sample = latest_sample_of(ctx, c->motor, id);
    if (!sample) return varnel::unexpected(std::move(sample).error());
    const float x = c->quantity == Quantity::Pos ? sample->pos : c->quantity == Quantity::Vel ? sample->vel : sample->trq;
    return c->op == CompareOp::Greater ? x > c->value : x < c->value;
  }
  if (const auto* a = std::get_if<Cond::And>(&cond.kind)) {
    auto left = eval_cond(ctx, *a->a, id);
    if (!left || !*left) return left;
    return eval_cond(ctx, *a->b, id);
  }
  if (const auto* o = std::get_if<Cond::Or>(&cond.kind)) {
    auto left = eval_cond(ctx, *o->a, id);
    if (!left || *left) return left;
    return eval_cond(ctx, *o->b, id);
  }
  if (const auto* n = std::get_if<Cond::Not>(&cond.kind)) {
    auto inner = eval_cond(ctx, *n->a, id);
    if (!inner) return inner;
    return !*inner;
  }
  return std::get<Cond::Bool>(cond.kind).value;
}

RunOutcome wait_arrival(RunContext& ctx, const std::string& motor, const std::string& id) {
  auto entry = ctx.pending.find(motor);
  if (entry == ctx.pending.end()) return Completed{};
  const PendingTarget target = entry->second;
  // The stopped-short timer: running from `still_since` while `still` is true.
  bool still = false;
  RunClock::time_point still_since{};
  for (;;) {
    if (ctx.stop_requested()) return Stopped{};
    auto sample = latest_sample_of(ctx, motor, id);
    if (!sample) return std::move(sample).error();
    const float e = std::fabs(sample->pos - target.target);
    const float v = std::fabs(sample->vel);
    // Arrival before stopped-short before the deadline: a motor found on target late still arrived.
    if (e <= kArrivalDistance && v <= kArrivalSpeed) {
      ctx.pending.erase(motor);
      return Completed{};
    }
    const RunClock::time_point now = ctx.clock.now();
    if (e <= kStoppedShortDistance && v < kStoppedShortSpeed) {
      if (!still) {
        still = true;
        still_since = now;
      }
      if (now - still_since >= kStoppedShortTime) {
        ctx.pending.erase(motor);
        emit_program_event(*ctx.shell,
                           {"warn", target.id, stopped_short_text(motor, target.target, sample->pos, target.start)});
        return Completed{};
      }
    } else {
      still = false;
    }
    if (now >= target.deadline) {
      ctx.pending.erase(motor);
      return ProgramError{missed_target_text(motor, target.target, sample->pos), target.id};
    }
    ctx.clock.sleep(kArrivalPoll);
  }
}

}  // namespace pelmora
