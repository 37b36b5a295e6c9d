#pragma once
// The event pump of one connection: turns the motor's events into page events ("zt://measure" in
// batches, "zt://step", "zt://ack-error", "zt://log", "zt://disconnected") and keeps the latest
// sample. It runs on the motor's I/O thread (varnel::EventSink): it only emits, never sends to the
// motor and never takes the registry lock.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/registry.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

class EventPump final : public varnel::EventSink {
 public:
  using Clock = std::chrono::steady_clock;
  EventPump(App* app, std::string id, Clock::time_point started, std::shared_ptr<std::atomic<bool>> quiet,
            std::shared_ptr<LatestSample> latest);

  void take(varnel::MotorEvent& ev) override;
  // Emits the samples taken since the last batch once kFlushEvery has passed since it; while samples
  // wait, asks to be called again by the time the stream's next sample, which does it, is overdue.
  std::optional<Clock::time_point> settle(Clock::time_point now) override;

  // How often samples go out: a batch at most this often, and no sample waits much longer.
  static constexpr std::chrono::milliseconds kFlushEvery{50};
  // How long past the flush's due time the pump waits for the stream's next sample before the I/O
  // thread's timer does it.
  static constexpr std::chrono::milliseconds kDueGrace{10};

 private:
  void flush(Clock::time_point now);

  App* app_;
  std::string id_;
  Clock::time_point started_;
  std::shared_ptr<std::atomic<bool>> quiet_;
  std::shared_ptr<LatestSample> latest_;
  std::vector<Sample> batch_;
  Clock::time_point last_flush_;
  bool closed_ = false;  // the link's end was reported: nothing more goes out
};

}  // namespace pelmora
