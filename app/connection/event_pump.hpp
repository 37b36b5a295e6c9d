#pragma once
// The event pump of one connection: turns the motor's events into page events ("zt://measure" in
// batches, "zt://step", "zt://ack-error", "zt://log", "zt://disconnected") and keeps the latest
// sample. It only emits: it never sends to the motor and never takes the registry lock.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/connection/registry.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

// The body of a connection's pump thread; returns when `pump_stop` is raised or the link is lost.
void run_event_pump(varnel::EventReceiver events, App* app, std::string id,
                    std::chrono::steady_clock::time_point started, std::shared_ptr<std::atomic<bool>> pump_stop,
                    std::shared_ptr<std::atomic<bool>> quiet, std::shared_ptr<LatestSample> latest);

}  // namespace pelmora
