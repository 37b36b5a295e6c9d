#pragma once
// One owned reference to a GVariant, for the two sides of D-Bus that this tree holds: the BlueZ client
// (ble_bus.cpp) and the fake BlueZ of the simulators. Only code that already speaks GLib includes
// this; nothing above varnel-motor sees a GVariant.
#include <glib.h>

#include <utility>

namespace varnel {

class GVariantRef {
 public:
  GVariantRef() = default;
  // Takes over the caller's reference to `v`: a value a call handed over (a D-Bus reply, a looked-up
  // entry) is adopted as it is; a floating one just made (g_variant_new_*) is sunk into this owner.
  explicit GVariantRef(GVariant* v) : v_(v ? g_variant_take_ref(v) : nullptr) {}
  GVariantRef(const GVariantRef& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  GVariantRef(GVariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  GVariantRef& operator=(GVariantRef o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~GVariantRef() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }

 private:
  GVariant* v_ = nullptr;
};

}  // namespace varnel
