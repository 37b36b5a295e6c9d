#pragma once
// Handing work to a GLib main loop from any thread, for the two sides of D-Bus that this tree holds:
// the BlueZ client's "zt-ble" loop (ble_bus.cpp) and the loop of the fake BlueZ of the simulators.
// Only code that already speaks GLib includes this; nothing above varnel-motor sees a main context.
// The work never runs on the calling thread, always later on the loop.
#include <glib.h>

#include <functional>
#include <utility>

namespace varnel {

namespace glib_loop_detail {

#if defined(__SANITIZE_THREAD__)
#define VARNEL_GLIB_LOOP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNEL_GLIB_LOOP_TSAN 1
#endif
#endif

// GLib hands a source from the posting thread to the loop's thread under locks of its own (futexes and
// bit locks in a library built without the thread sanitizer), which the sanitizer cannot see: without
// these two marks everything the poster wrote before posting would look unordered with the work that
// reads it on the loop. They tell it of the hand-over, and of nothing else.
#ifdef VARNEL_GLIB_LOOP_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void handed_over(void* work) { __tsan_release(work); }
inline void taken_over(void* work) { __tsan_acquire(work); }
#else
inline void handed_over(void*) {}
inline void taken_over(void*) {}
#endif

// Attaches `src` to `ctx` with `fn` as its callback, which the source owns and deletes when it goes:
// once, or again at every firing while the loop runs when `repeat`.
inline void attach(GSource* src, GMainContext* ctx, std::function<void()> fn, bool repeat) {
  using Fn = std::function<void()>;
  GSourceFunc once = [](gpointer data) -> gboolean {
    taken_over(data);
    (*static_cast<Fn*>(data))();
    return G_SOURCE_REMOVE;
  };
  GSourceFunc again = [](gpointer data) -> gboolean {
    taken_over(data);
    (*static_cast<Fn*>(data))();
    return G_SOURCE_CONTINUE;
  };
  auto* work = new Fn(std::move(fn));
  handed_over(work);
  g_source_set_callback(src, repeat ? again : once, work, [](gpointer data) {
    taken_over(data);
    delete static_cast<Fn*>(data);
  });
  g_source_attach(src, ctx);
  g_source_unref(src);
}
}  // namespace glib_loop_detail

// Posts fn to the loop of `ctx`: it runs there after the sources of its priority already queued.
inline void post_to(GMainContext* ctx, std::function<void()> fn, int priority = G_PRIORITY_DEFAULT_IDLE) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, priority);
  glib_loop_detail::attach(src, ctx, std::move(fn), false);
}

// Posts fn to the loop of `ctx` to run once `delay_ms` have passed.
inline void post_after(GMainContext* ctx, guint delay_ms, std::function<void()> fn) {
  glib_loop_detail::attach(g_timeout_source_new(delay_ms), ctx, std::move(fn), false);
}

// Runs fn on the loop of `ctx` every `period_ms`, for as long as the loop runs.
inline void post_every(GMainContext* ctx, guint period_ms, std::function<void()> fn) {
  glib_loop_detail::attach(g_timeout_source_new(period_ms), ctx, std::move(fn), true);
}

}  // namespace varnel
