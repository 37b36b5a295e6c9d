#pragma once
// Long fixed pauses (after a save, around reboots) go through one sleeper so tests can shorten them.
#include <chrono>
#include <functional>

namespace varnel {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps for `d`, through the installed sleeper (real time by default).
void pause_for(std::chrono::milliseconds d);
// Installs a sleeper for the whole process; an empty function restores real time. Returns the old one.
Sleeper set_sleeper(Sleeper s);

// The time that waits with a deadline beside those pauses measure against (the steady clock by
// default), so a test that shortens the pauses can move the deadlines too.
using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point clock_now();
// Installs a time source for the whole process; an empty function restores the steady clock.
// Returns the old one.
TimeSource set_time_source(TimeSource s);

// Names the calling thread, cut to the 15 bytes Linux allows; failures are ignored.
void name_this_thread(std::string_view name);

}  // namespace varnel
