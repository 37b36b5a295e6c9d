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
using namespace std::chrono_literals;

namespace {

std::string two_decimals(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

void run_event_pump(EventReceiver events, App* app, std::string id, std::chrono::steady_clock::time_point started,
                    std::shared_ptr<std::atomic<bool>> pump_stop, std::shared_ptr<std::atomic<bool>> quiet,
                    std::shared_ptr<LatestSample> latest) {
  name_this_thread("zt-pump " + id);
  using clock = std::chrono::steady_clock;
  constexpr auto kFlushEvery = 50ms;
  std::vector<Sample> batch;
  batch.reserve(64);
  auto last_flush = clock::now();
  auto emit = [&](const char* name, ojson payload) { app->shell.emit(name, payload); };
  auto base = [&] {
    ojson j = ojson::object();
    j["motor"] = id;
    return j;
  };
  auto seconds_since_start = [&](clock::time_point at) {
    return at < started ? 0.0 : std::chrono::duration<double>(at - started).count();
  };
  // Returns false once the link is lost.
  auto handle = [&](MotorEvent& ev) {
    if (auto* m = std::get_if<event::Measurement>(&ev)) {
      // Stamped when the link took it in: the pump takes a stream a batch at a time.
      const clock::time_point at = m->received != clock::time_point{} ? m->received : clock::now();
      Sample s{seconds_since_start(at), rad_to_deg(m->position), rad_per_sec_to_rpm(m->velocity), m->torque};
      {
        std::lock_guard l(latest->m);
        latest->value = s;
      }
      batch.push_back(s);
    } else if (auto* ack = std::get_if<event::Ack>(&ev)) {
      if (ack->status.is_success()) {
        if (reports_a_step(*ack) && !quiet->load()) {
          ojson j = base();
          j["id"] = ack->id;
          j["cmd"] = ack->cmd;
          j["info"] = ack->info;
          emit("zt://step", std::move(j));
        }
      } else if (!quiet->load() || ack->cmd == code::kNotice) {
        ojson j = base();
        j["id"] = ack->id;
        j["cmd"] = ack->cmd;
        j["code"] = ack->status.to_wire();
        j["info"] = ack->info;
        emit("zt://ack-error", std::move(j));
      }
    } else if (auto* arrival = std::get_if<event::Arrival>(&ev)) {
      ojson j = base();
      j["level"] = "info";
      j["text"] = "目標位置に到着: " + two_decimals(rad_to_deg(std::bit_cast<float>(arrival->value))) + " deg";
      emit("zt://log", std::move(j));
    } else if (auto* closed = std::get_if<event::Closed>(&ev)) {
      ojson j = base();
      j["reason"] = closed->reason;
      emit("zt://disconnected", std::move(j));
      return false;
    }
    return true;
  };
  auto flush = [&] {
    ojson j = base();
    ojson samples = ojson::array();
    samples.get_ref<ojson::array_t&>().reserve(batch.size());
    for (const auto& s : batch) {
      ojson o = ojson::object();
      o["t"] = s.t;
      o["pos"] = json_f32(s.pos);
      o["vel"] = json_f32(s.vel);
      o["trq"] = json_f32(s.trq);
      samples.push_back(std::move(o));
    }
    j["samples"] = std::move(samples);
    emit("zt://measure", std::move(j));
    batch.clear();
    last_flush = clock::now();
  };
  // Each pass sleeps until the next flush is due, then handles everything queued in one go;
  // acknowledgements, arrivals and the link's end wake it at once, measurements do not. While samples
  // wait in the batch, a timer ends the sleep when the flush is due; while none do, there is no timer:
  // the measurement that comes once the flush is due wakes it (the motor's I/O thread sees to one that
  // does not come), so a stream costs the pump one wake-up per flush.
  std::vector<MotorEvent> taken;
  while (!pump_stop->load()) {
    const clock::time_point flush_due = last_flush + kFlushEvery;
    taken.clear();
    RecvStatus st = batch.empty() ? events.recv_batch_due(taken, flush_due) : events.recv_batch(taken, flush_due);
    for (auto& ev : taken)
      if (!handle(ev)) return;
    if (!batch.empty() && clock::now() - last_flush >= kFlushEvery) flush();
    if (st == RecvStatus::Closed) return;
  }
}

}  // namespace pelmora
