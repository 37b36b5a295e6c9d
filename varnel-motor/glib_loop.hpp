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
// Attaches `src` to `ctx` with `fn` as its callback, which the source owns and deletes when it goes:
// once, or again at every firing while the loop runs when `repeat`.
inline void attach(GSource* src, GMainContext* ctx, std::function<void()> fn, bool repeat) {
  using Fn = std::function<void()>;
  GSourceFunc once = [](gpointer data) -> gboolean {
    (*static_cast<Fn*>(data))();
    return G_SOURCE_REMOVE;
  };
  GSourceFunc again = [](gpointer data) -> gboolean {
    (*static_cast<Fn*>(data))();
    return G_SOURCE_CONTINUE;
  };
  g_source_set_callback(src, repeat ? again : once, new Fn(std::move(fn)),
                        [](gpointer data) { delete static_cast<Fn*>(data); });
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
