#pragma once
// Long fixed pauses (after a save, around reboots) go through one sleeper, and the limits of waits for
// the motor's answers (an acknowledgement's seconds, a slot's stored data) through one measure, so
// tests can shorten both. Real time by default.
#include <chrono>
#include <functional>

namespace varnel {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps for `d`, through the installed sleeper (real time by default).
void pause_for(std::chrono::milliseconds d);
// Installs a sleeper for the whole process; an empty function restores real time. Returns the old one.
Sleeper set_sleeper(Sleeper s);

// How long a wait whose limit is `nominal` really waits: `nominal` unless a measure is installed.
std::chrono::milliseconds answer_wait(std::chrono::milliseconds nominal);
using WaitMeasure = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
// Installs a measure for the whole process; an empty function restores real time. Returns the old one.
WaitMeasure set_wait_measure(WaitMeasure m);

// Names the calling thread, cut to the 15 bytes Linux allows; failures are ignored.
void name_this_thread(std::string_view name);

}  // namespace varnel
