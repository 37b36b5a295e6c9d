/*
 * Keeps one process-wide sleeper and one wait measure behind a single mutex, and names threads.
 * pause_for and answer_wait copy the installed function under the lock and call it outside, so a
 * slow sleeper never holds the lock against set_sleeper or another caller.
 */
#include "varnel-motor/clock.hpp"

#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>

namespace varnel {
namespace {
std::mutex g_mutex;
Sleeper g_sleeper;
WaitMeasure g_measure;
}  // namespace

void pause_for(std::chrono::milliseconds d) {
  Sleeper s;
  {
    std::lock_guard lock(g_mutex);
    // A copy, not a reference: set_sleeper may swap the global while this sleep runs.
    s = g_sleeper;
  }
  if (s)
    s(d);
  else
    std::this_thread::sleep_for(d);
}

Sleeper set_sleeper(Sleeper s) {
  std::lock_guard lock(g_mutex);
  std::swap(s, g_sleeper);
  return s;
}

std::chrono::milliseconds answer_wait(std::chrono::milliseconds nominal) {
  WaitMeasure m;
  {
    std::lock_guard lock(g_mutex);
    m = g_measure;
  }
  return m ? m(nominal) : nominal;
}

WaitMeasure set_wait_measure(WaitMeasure m) {
  std::lock_guard lock(g_mutex);
  std::swap(m, g_measure);
  return m;
}

void name_this_thread(std::string_view name) {
  size_t n = std::min<size_t>(name.size(), 15);
  // Do not cut a UTF-8 sequence in half.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string cut(name.substr(0, n));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace varnel
