/*
 * Turns one connection's motor events into page events on the I/O thread. take() converts each
 * measurement to degrees and rpm, stores it as the latest sample and adds it to a batch. settle(),
 * called by the I/O thread, sends that batch once kFlushEvery has passed since the last flush.
 * Acks, arrivals and the link's close each become a single event, and after Closed the pump sends
 * nothing more.
 */
#include "app/connection/event_pump.hpp"

#include <bit>
#include <charconv>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/taskset_storage.hpp"
#include "varnel-motor/units.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// Writes fixed notation with two decimals, so 1.5f gives "1.50". Even the largest float needs
// fewer than 64 characters, and r.ptr marks where the text ends.
std::string two_decimals(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

// A page event's payload, to which the event adds its own fields.
ojson payload_of(const std::string& id) {
  ojson j = ojson::object();
  j["motor"] = id;
  return j;
}

}  // namespace

// last_flush_ starts at construction, so the first batch waits kFlushEvery from that moment.
EventPump::EventPump(App* app, std::string id, Clock::time_point started, std::shared_ptr<std::atomic<bool>> quiet,
                     std::shared_ptr<LatestSample> latest)
    : app_(app), id_(std::move(id)), started_(started), quiet_(std::move(quiet)), latest_(std::move(latest)),
      last_flush_(Clock::now()) {
  batch_.reserve(64);
}

void EventPump::take(MotorEvent& ev) {
  if (closed_) return;
  if (auto* m = std::get_if<event::Measurement>(&ev)) {
    // Stamped when the link took it in: a hold takes a fast stream a few frames at a time.
    const Clock::time_point at = m->received != Clock::time_point{} ? m->received : Clock::now();
    // A sample stamped before started is clamped to 0; one received 1.5 s after started gets t =
    // 1.5.
    const double t = at < started_ ? 0.0 : std::chrono::duration<double>(at - started_).count();
    Sample s{t, rad_to_deg(m->position), rad_per_sec_to_rpm(m->velocity), m->torque};
    {
      std::lock_guard l(latest_->m);
      latest_->value = s;
    }
    batch_.push_back(s);
  } else if (auto* ack = std::get_if<event::Ack>(&ev)) {
    if (ack->status.is_success()) {
      if (reports_a_step(*ack) && !quiet_->load()) {
        ojson j = payload_of(id_);
        j["id"] = ack->id;
        j["cmd"] = ack->cmd;
        j["info"] = ack->info;
        app_->shell.emit("zt://step", j);
      }
    } else if (!quiet_->load() || ack->cmd == code::kNotice) {
      ojson j = payload_of(id_);
      j["id"] = ack->id;
      j["cmd"] = ack->cmd;
      j["code"] = ack->status.to_wire();
      j["info"] = ack->info;
      app_->shell.emit("zt://ack-error", j);
    }
  } else if (auto* arrival = std::get_if<event::Arrival>(&ev)) {
    ojson j = payload_of(id_);
    j["level"] = "info";
    // value holds the bits of a float in radians, so 1.5708 rad is written as "90.00 deg".
    j["text"] = "目標位置に到着: " + two_decimals(rad_to_deg(std::bit_cast<float>(arrival->value))) + " deg";
    app_->shell.emit("zt://log", j);
  } else if (auto* closed = std::get_if<event::Closed>(&ev)) {
    // The samples the link took in before it ended go out before its end does.
    if (!batch_.empty()) flush(Clock::now());
    ojson j = payload_of(id_);
    j["reason"] = closed->reason;
    app_->shell.emit("zt://disconnected", j);
    closed_ = true;
  }
}

std::optional<EventPump::Clock::time_point> EventPump::settle(Clock::time_point now) {
  if (batch_.empty() || closed_) return std::nullopt;
  // With the last flush at 0 ms, a call at 55 ms sends the batch, while a call at 30 ms asks to be
  // woken by 60 ms (50 + 10).
  if (now - last_flush_ >= kFlushEvery) {
    flush(now);
    return std::nullopt;
  }
  return last_flush_ + kFlushEvery + kDueGrace;
}

void EventPump::flush(Clock::time_point now) {
  ojson j = payload_of(id_);
  ojson samples = ojson::array();
  samples.get_ref<ojson::array_t&>().reserve(batch_.size());
  for (const auto& s : batch_) {
    ojson o = ojson::object();
    o["t"] = s.t;
    o["pos"] = json_f32(s.pos);
    o["vel"] = json_f32(s.vel);
    o["trq"] = json_f32(s.trq);
    samples.push_back(std::move(o));
  }
  j["samples"] = std::move(samples);
  app_->shell.emit(kMeasureEvent, j);
  batch_.clear();
  // The next batch's interval counts from here, and that includes a flush forced by Closed.
  last_flush_ = now;
}

}  // namespace pelmora
