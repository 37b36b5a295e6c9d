// The BlueZ client over GDBus: the "zt-ble" loop, the process-wide system-bus connection, the BlueZ
// signals fanned out to listeners, and the method calls.
#include <gio/gio.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "varnel-motor/ble.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/glib_loop.hpp"
#include "varnel-motor/gvariant.hpp"

namespace varnel {
namespace {

// The well-known name every call is addressed to, and the name whose loss of owner ends every
// stream; the interface names below pick out signals, methods and object kinds.
constexpr char kBluez[] = "org.bluez";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kAdapter1[] = "org.bluez.Adapter1";
constexpr char kGattService1[] = "org.bluez.GattService1";

// GDBus takes an int of milliseconds, where -1 means its default timeout and G_MAXINT means none.
// A zero or negative limit therefore becomes 1 ms rather than one of those, and anything above
// INT_MAX is capped at INT_MAX. For example, 2500 ms stays 2500 and 0 ms becomes 1.
int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<long long>(d.count(), 1, std::numeric_limits<int>::max()));
}

// Consumes e: it is freed here, so the caller must not touch it afterwards. For a remote D-Bus
// error, the error name goes into name and is stripped from the message, so text holds only the
// remote's own words. timed_out is set only for a GIO timeout.
BluezError error_from(GError* e) {
  BluezError out;
  out.timed_out = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    if (name) out.name = name;
    g_free(name);
    g_dbus_error_strip_remote_error(e);
  }
  out.text = e->message ? e->message : "";
  g_error_free(e);
  return out;
}

// Accepts object paths as well as strings, since BlueZ gives references such as Adapter, Device
// and Service as object paths; null or any other type yields nullopt.
std::optional<std::string> string_of(GVariant* v) {
  if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
    return std::string(g_variant_get_string(v, nullptr));
  return std::nullopt;
}

// Null or any type other than as yields an empty vector. The &s format borrows each string, which
// emplace_back copies before the iterator moves on.
std::vector<std::string> strings_of(GVariant* v) {
  std::vector<std::string> out;
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* s;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// Like the other typed readers here, it returns nullopt rather than failing when a property is
// missing or arrives with another type.
std::optional<bool> bool_of(GVariant* v) {
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) != FALSE;
  return std::nullopt;
}

std::optional<int16_t> int16_of(GVariant* v) {
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(v);
  return std::nullopt;
}

// With an element size of 1, g_variant_get_fixed_array gives a pointer into v and its length. The
// bytes are copied, so the result stays valid after v is released.
std::optional<Bytes> bytes_of(GVariant* v) {
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
  gsize n = 0;
  const auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(v, &n, 1));
  return Bytes(p, p + n);
}

// Looks a property up in an a{sv} dictionary; the result is owned by the caller.
GVariantRef lookup(GVariant* dict, const char* key) { return GVariantRef(g_variant_lookup_value(dict, key, nullptr)); }

// Both a missing property and text that Uuid::parse rejects give nullopt.
std::optional<Uuid> uuid_of(GVariant* v) {
  auto s = string_of(v);
  return s ? Uuid::parse(*s) : std::nullopt;
}

}  // namespace

// One connection to the system bus with the BlueZ signals subscribed on the "zt-ble" loop.
class BluezBus : public std::enable_shared_from_this<BluezBus> {
 public:
  // Takes over one reference to conn, which the destructor closes and releases; ctx is the loop's
  // context, where listeners join and streams end.
  BluezBus(GDBusConnection* conn, std::string address, GMainContext* ctx)
      : conn_(conn), address_(std::move(address)), ctx_(ctx) {}
  // Unsubscribes and disconnects the closed handler before closing, so none of this object's
  // callbacks run for the close it causes; each callback's heap weak_ptr is freed by the destroy
  // notifier given at subscription.
  ~BluezBus() {
    for (guint id : signal_ids_) g_dbus_connection_signal_unsubscribe(conn_, id);
    if (closed_handler_) g_signal_handler_disconnect(conn_, closed_handler_);
    g_dbus_connection_close(conn_, nullptr, nullptr, nullptr);
    g_object_unref(conn_);
  }
  BluezBus(const BluezBus&) = delete;
  BluezBus& operator=(const BluezBus&) = delete;

  GDBusConnection* conn() const { return conn_; }
  const std::string& address() const { return address_; }
  // A closed connection makes Runtime::bus make a fresh BluezBus on its next call.
  bool usable() const { return !g_dbus_connection_is_closed(conn_); }

  // On the loop thread, right after the connection is made.
  void subscribe_signals() {
    // Each subscription carries its own heap-held weak_ptr, freed by GDBus's destroy notifier when
    // the subscription goes. A signal racing the destructor therefore finds an expired pointer
    // instead of a dangling this. weak_from_this needs the bus to be owned by a shared_ptr
    // already, which is why this runs after make_shared and not in the constructor.
    auto sub = [&](const char* sender, const char* iface, const char* member, const char* path, const char* arg0,
                   GDBusSignalCallback cb) {
      signal_ids_.push_back(g_dbus_connection_signal_subscribe(
          conn_, sender, iface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE, cb,
          new std::weak_ptr<BluezBus>(weak_from_this()), [](gpointer p) { delete static_cast<std::weak_ptr<BluezBus>*>(p); }));
    };
    // Both ObjectManager signals share on_signal, which tells them apart by their parameter types.
    sub(kBluez, kObjectManager, "InterfacesAdded", nullptr, nullptr, &BluezBus::on_signal);
    sub(kBluez, kObjectManager, "InterfacesRemoved", nullptr, nullptr, &BluezBus::on_signal);
    sub(kBluez, kProperties, "PropertiesChanged", nullptr, nullptr, &BluezBus::on_signal);
    // The bus daemon reports BlueZ leaving as NameOwnerChanged; the arg0 filter keeps every other
    // name's ownership changes off the loop.
    sub("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kBluez,
        &BluezBus::on_signal);
    // The handler id is kept so that the destructor can disconnect it before its own close.
    closed_handler_ = g_signal_connect_data(
        conn_, "closed", G_CALLBACK(&BluezBus::on_closed), new std::weak_ptr<BluezBus>(weak_from_this()),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<BluezBus>*>(p); }, GConnectFlags(0));
  }

  // The listener hears of what BlueZ signals from now on. Signals that came in earlier wait on the
  // loop, each in a source that GDBus queued at the default priority; the listener joins from a source
  // of that priority queued behind them, so that, say, the disconnect of a device's former link never
  // reaches the watcher of a link made since, however late the loop gets to it.
  uint64_t add(BluezListener fn) {
    std::lock_guard l(m_);
    // Ids start at 1, so an id of 0 can stand for no subscription, as BluezSubscription::reset
    // treats it.
    uint64_t id = next_id_++;
    // The listener is shared by the map, the joining task and deliver's snapshot, so remove from
    // another thread never destroys it while one of them still uses it.
    auto listener = std::make_shared<Listener>(std::move(fn));
    listeners_.emplace(id, listener);
    // Until this task has run, deliver skips the listener even though it is already in the map.
    post_to(
        ctx_, [listener] { listener->joined = true; }, G_PRIORITY_DEFAULT);
    // end_streams empties only the map as it stands when it runs, so a listener added after
    // on_closed would otherwise never see Ended.
    if (closed_) {
      // The connection is already gone: this listener's stream ends at once, on the loop as always.
      post_to(ctx_, [w = weak_from_this()] {
        if (auto self = w.lock()) self->end_streams();
      });
    }
    return id;
  }
  // Erases under the lock but lets the last reference go after it, because destroying the listener
  // destroys its callable and whatever it captured. A listener removed while deliver is running
  // may still be called once more with that event, since deliver works on a copy.
  void remove(uint64_t id) {
    std::shared_ptr<Listener> gone;  // destroyed outside the lock
    std::lock_guard l(m_);
    if (auto it = listeners_.find(id); it != listeners_.end()) {
      gone = std::move(it->second);
      listeners_.erase(it);
    }
  }

 private:
  // The callable is shared between the map and loop tasks; joined stays false until the task
  // posted by add has run.
  struct Listener {
    explicit Listener(BluezListener f) : fn(std::move(f)) {}
    BluezListener fn;
    bool joined = false;  // read and written on the loop only
  };

  // On the loop.
  void deliver(const BluezEvent& e) {
    // Copies the map under the lock and calls outside it, so a listener may call add or remove, or
    // be removed from another thread, without deadlocking on m_.
    std::vector<std::pair<uint64_t, std::shared_ptr<Listener>>> now;
    {
      std::lock_guard l(m_);
      now.assign(listeners_.begin(), listeners_.end());
    }
    // A listener returning false is unsubscribed; one not yet joined neither sees the event nor is
    // removed.
    for (auto& [id, listener] : now)
      if (listener->joined && !listener->fn(e)) remove(id);
  }

  // org.bluez went away or the connection closed: every stream subscribed so far ends.
  void end_streams() {
    // Swapping the map out under the lock means each listener is ended at most once, since a
    // second run finds only listeners added since. joined is not checked, so a listener whose
    // joining task has not run still gets Ended. Return values are ignored because the listener is
    // already out of the map.
    std::map<uint64_t, std::shared_ptr<Listener>> ended;
    {
      std::lock_guard l(m_);
      ended.swap(listeners_);
    }
    BluezEvent e;
    e.kind = BluezEvent::Kind::Ended;
    for (auto& [id, listener] : ended) listener->fn(e);
  }

  // Runs on the loop. closed_ is set before the map is emptied, so an add racing with it either
  // lands in the map about to be ended or sees closed_ and posts its own end.
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto self = static_cast<std::weak_ptr<BluezBus>*>(data)->lock();
    if (!self) return;
    {
      std::lock_guard l(self->m_);
      self->closed_ = true;
    }
    self->end_streams();
  }

  // Turns the four subscribed signals into one BluezEvent and delivers it synchronously on the
  // loop; parameters of any unexpected type fall to the final else and are dropped.
  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
                        GVariant* params, gpointer data) {
    auto self = static_cast<std::weak_ptr<BluezBus>*>(data)->lock();
    if (!self) return;
    const std::string_view m = member;
    BluezEvent e;
    if (m == "NameOwnerChanged") {
      const gchar *name, *old_owner, *new_owner;
      g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
      // An empty new owner means org.bluez has lost its owner; an owner appearing is ignored.
      if (std::string_view(name) == kBluez && *new_owner == '\0') self->end_streams();
      return;
    }
    // InterfacesAdded is (oa{sa{sv}}); only the interface names are kept, and each property
    // dictionary is released unread.
    if (std::string_view(iface) == kObjectManager && g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
      e.kind = BluezEvent::Kind::Added;
      GVariantIter* it;
      const gchar* obj;
      g_variant_get(params, "(&oa{sa{sv}})", &obj, &it);
      e.path = obj;
      const gchar* name;
      GVariant* props;
      // The @ format hands out a new reference to each dictionary, hence the unref; &s only
      // borrows the name.
      while (g_variant_iter_next(it, "{&s@a{sv}}", &name, &props)) {
        e.interfaces.emplace_back(name);
        g_variant_unref(props);
      }
      g_variant_iter_free(it);
    } else if (std::string_view(iface) == kObjectManager && g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) {
      e.kind = BluezEvent::Kind::Removed;
      const gchar* obj;
      GVariant* names;
      g_variant_get(params, "(&o@as)", &obj, &names);
      e.path = obj;
      e.interfaces = strings_of(names);
      g_variant_unref(names);
    } else if (m == "PropertiesChanged" && g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
      // The object path comes from the signal header, since PropertiesChanged does not carry it.
      // The names of both changed and invalidated properties go into changed. Only the four
      // properties below are also decoded, each left nullopt if absent or of another type.
      e.kind = BluezEvent::Kind::Changed;
      e.path = path;
      const gchar* name;
      GVariant *changed, *invalidated;
      g_variant_get(params, "(&s@a{sv}@as)", &name, &changed, &invalidated);
      e.interface = name;
      GVariantIter it;
      g_variant_iter_init(&it, changed);
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        const std::string_view k = key;
        e.changed.emplace_back(key);
        if (k == "Connected") e.connected = bool_of(value);
        else if (k == "ServicesResolved") e.services_resolved = bool_of(value);
        else if (k == "RSSI") e.rssi = int16_of(value);
        else if (k == "Value") e.value = bytes_of(value);
        // Each value from the v format is an owned reference.
        g_variant_unref(value);
      }
      // Invalidated properties carry no value, so they appear in changed without setting any
      // decoded field.
      for (auto& n : strings_of(invalidated)) e.changed.push_back(std::move(n));
      g_variant_unref(changed);
      g_variant_unref(invalidated);
    } else {
      return;
    }
    self->deliver(e);
  }

  GDBusConnection* conn_;
  std::string address_;
  GMainContext* ctx_;
  // Ids from g_dbus_connection_signal_subscribe, undone in the destructor.
  std::vector<guint> signal_ids_;
  gulong closed_handler_ = 0;
  // Guards listeners_, next_id_ and closed_; Listener::joined is touched only on the loop.
  std::mutex m_;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t next_id_ = 1;
  // Set only by on_closed and never cleared; a new connection is a new BluezBus.
  bool closed_ = false;
};

namespace {

// The Bluetooth LE runtime: the "zt-ble" loop thread and the current system-bus connection. Created on
// first use and never torn down (it is deliberately leaked, so nothing runs after its destruction).
class Runtime {
 public:
  static Runtime& get() {
    // Function-local static initialisation makes concurrent first calls create a single Runtime,
    // and the first call starts the loop thread.
    static Runtime* r = new Runtime();
    return *r;
  }

  BluezResult<std::shared_ptr<BluezBus>> bus() {
    // Holding m_ for the whole call serialises callers, so at most one connection is being made at
    // a time. The address is looked up on every call, so a changed system-bus address or a closed
    // connection yields a new BluezBus. The old one lives on for as long as clients still hold it.
    std::lock_guard l(m_);
    GError* err = nullptr;
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!addr) return unexpected(error_from(err));
    std::string address = addr;
    g_free(addr);
    if (bus_ && bus_->address() == address && bus_->usable()) return bus_;

    // The connection is made on the loop thread, so that its signals and its end are delivered there,
    // and asynchronously, so that the loop never waits for the bus.
    using Outcome = BluezResult<std::shared_ptr<BluezBus>>;
    struct Pending {
      std::promise<Outcome> done;
      std::string address;
      GMainContext* ctx;
      GCancellable* cancel;
    };
    // Pending is owned by the connect callback, which deletes it. The extra reference to cancel
    // lets this thread cancel even after the callback has released its own.
    auto* pending = new Pending{{}, address, ctx_, g_cancellable_new()};
    auto result = pending->done.get_future();
    GCancellable* cancel = G_CANCELLABLE(g_object_ref(pending->cancel));
    post_to(ctx_, [pending] {
      g_dbus_connection_new_for_address(
          pending->address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, pending->cancel,
          [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            g_object_unref(p->cancel);
            GError* e = nullptr;
            GDBusConnection* conn = g_dbus_connection_new_for_address_finish(res, &e);
            if (!conn) {
              p->done.set_value(unexpected(error_from(e)));
              return;
            }
            g_dbus_connection_set_exit_on_close(conn, FALSE);
            auto bus = std::make_shared<BluezBus>(conn, p->address, p->ctx);
            bus->subscribe_signals();
            p->done.set_value(std::move(bus));
          },
          pending);
    });
    // Waits at most kCallLimit. On timeout the connect is cancelled, its callback still runs on
    // the loop and frees Pending, and whatever it stores in the promise is never read.
    bool ready = result.wait_for(BluezClient::kCallLimit) == std::future_status::ready;
    if (!ready) g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (!ready) return unexpected(BluezError{true, "", "Timeout was reached"});
    Outcome out = result.get();
    // Only a success replaces bus_; a failure leaves any earlier bus in place.
    if (out) bus_ = *out;
    return out;
  }

 private:
  // The detached thread runs the loop for the life of the process. With ctx_ as its thread-default
  // context, the connections, signal subscriptions and async results started from it are
  // dispatched to this loop.
  Runtime() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    std::thread([this] {
      name_this_thread("zt-ble");
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
    }).detach();
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::mutex m_;
  std::shared_ptr<BluezBus> bus_;
};

// A blocking call on the caller's thread, not on the loop. A floating params is consumed by the
// call, and a non-null reply type makes GDBus fail any reply of another type.
BluezResult<GVariantRef> call(const std::shared_ptr<BluezBus>& bus, const std::string& path, const char* iface,
                          const char* method, GVariant* params, const GVariantType* reply,
                          std::chrono::milliseconds limit) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus->conn(), kBluez, path.c_str(), iface, method, params, reply,
                                            G_DBUS_CALL_FLAGS_NONE, millis(limit), nullptr, &err);
  if (!r) return unexpected(error_from(err));
  return GVariantRef(r);
}

// For methods whose reply is not needed: a null reply type accepts any reply, and the reply is
// released unread.
BluezResult<void> call_void(const std::shared_ptr<BluezBus>& bus, const std::string& path, const char* iface,
                            const char* method, GVariant* params, std::chrono::milliseconds limit) {
  auto r = call(bus, path, iface, method, params, nullptr, limit);
  if (!r) return unexpected(std::move(r).error());
  return {};
}

// Adds the object to out once for each of the four interface kinds below that it implements,
// ignoring any other interface; a missing reference becomes an empty string and a missing flag
// false.
void read_object(BluezObjects& out, const char* path, GVariant* interfaces) {
  GVariantIter it;
  g_variant_iter_init(&it, interfaces);
  const gchar* iface;
  GVariant* props;
  // The interface name is borrowed; props is an owned reference, released at the end of each turn.
  while (g_variant_iter_next(&it, "{&s@a{sv}}", &iface, &props)) {
    const std::string_view name = iface;
    if (name == kAdapter1) {
      out.adapters.push_back(BluezAdapter{path});
    } else if (name == kDevice1) {
      BluezDevice d;
      d.path = path;
      d.adapter = string_of(lookup(props, "Adapter").get()).value_or("");
      if (auto a = string_of(lookup(props, "Address").get())) d.address = parse_address(*a);
      d.name = string_of(lookup(props, "Name").get());
      // UUID strings that Uuid::parse rejects are dropped rather than failing the device.
      for (const auto& u : strings_of(lookup(props, "UUIDs").get()))
        if (auto uuid = Uuid::parse(u)) d.uuids.push_back(*uuid);
      d.rssi = int16_of(lookup(props, "RSSI").get());
      d.connected = bool_of(lookup(props, "Connected").get()).value_or(false);
      d.services_resolved = bool_of(lookup(props, "ServicesResolved").get()).value_or(false);
      d.paired = bool_of(lookup(props, "Paired").get()).value_or(false);
      out.devices.push_back(std::move(d));
    } else if (name == kGattService1) {
      out.services.push_back(BluezGattService{path, string_of(lookup(props, "Device").get()).value_or(""),
                                              uuid_of(lookup(props, "UUID").get())});
    } else if (name == kGattCharacteristic1) {
      out.characteristics.push_back(BluezCharacteristic{path, string_of(lookup(props, "Service").get()).value_or(""),
                                                        uuid_of(lookup(props, "UUID").get()),
                                                        strings_of(lookup(props, "Flags").get())});
    }
    g_variant_unref(props);
  }
}

}  // namespace

BluezSubscription& BluezSubscription::operator=(BluezSubscription&& o) noexcept {
  // Unsubscribes what this held before taking over o's; zeroing o.id_ makes o's own reset a no-op.
  if (this != &o) {
    reset();
    bus_ = std::move(o.bus_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void BluezSubscription::reset() {
  // A bus already destroyed has no listener left to remove, and an id of 0 means nothing is held.
  if (auto b = bus_.lock(); b && id_) b->remove(id_);
  bus_.reset();
  id_ = 0;
}

MotorError ble_error_text(const BluezError& e) { return MotorError::message(e.text); }

// Linear search. The pointer refers into devices and is valid only while this BluezObjects is
// unchanged.
const BluezDevice* BluezObjects::device(std::string_view path) const {
  for (const auto& d : devices)
    if (d.path == path) return &d;
  return nullptr;
}

// Selects by path prefix, so characteristics nested under any of the device's services count. The
// trailing slash keeps a device ending in dev_1 from also taking the characteristics of one ending
// in dev_10.
std::vector<BluezCharacteristic> BluezObjects::characteristics_of(std::string_view device_path) const {
  std::vector<BluezCharacteristic> out;
  const std::string prefix = std::string(device_path) + "/";
  for (const auto& c : characteristics)
    if (c.path.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

BluezResult<BluezClient> BluezClient::open() {
  // Every client opened while a bus is usable shares that same BluezBus.
  auto bus = Runtime::get().bus();
  if (!bus) return unexpected(std::move(bus).error());
  return BluezClient(std::move(*bus));
}

BluezResult<BluezObjects> BluezClient::objects() const {
  // GetManagedObjects on "/" returns every object BlueZ manages, in one reply checked against the
  // expected type.
  auto r = call(bus_, "/", kObjectManager, "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), kCallLimit);
  if (!r) return unexpected(std::move(r).error());
  BluezObjects out;
  GVariantIter* it;
  g_variant_get(r->get(), "(a{oa{sa{sv}}})", &it);
  const gchar* path;
  GVariant* interfaces;
  while (g_variant_iter_next(it, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    read_object(out, path, interfaces);
    g_variant_unref(interfaces);
  }
  g_variant_iter_free(it);
  // Adapters, services and characteristics are put in path order by a stable sort; devices keep
  // the order of the reply.
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::stable_sort(out.adapters.begin(), out.adapters.end(), by_path);
  std::stable_sort(out.services.begin(), out.services.end(), by_path);
  std::stable_sort(out.characteristics.begin(), out.characteristics.end(), by_path);
  return out;
}

BluezResult<void> BluezClient::set_le_discovery_filter(const std::string& adapter) const {
  GVariantBuilder b;
  // Transport "le" limits discovery to LE devices; DuplicateData asks BlueZ to report repeated
  // advertisements instead of only the first. The builder's contents are consumed by g_variant_new
  // below.
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "Transport", g_variant_new_string("le"));
  g_variant_builder_add(&b, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
  return call_void(bus_, adapter, kAdapter1, "SetDiscoveryFilter", g_variant_new("(a{sv})", &b), kCallLimit);
}

BluezResult<void> BluezClient::start_discovery(const std::string& adapter) const {
  return call_void(bus_, adapter, kAdapter1, "StartDiscovery", nullptr, kCallLimit);
}

BluezResult<void> BluezClient::stop_discovery(const std::string& adapter) const {
  return call_void(bus_, adapter, kAdapter1, "StopDiscovery", nullptr, kCallLimit);
}

BluezResult<void> BluezClient::connect(const std::string& device, std::chrono::milliseconds limit) const {
  return call_void(bus_, device, kDevice1, "Connect", nullptr, limit);
}

BluezResult<void> BluezClient::disconnect(const std::string& device, std::chrono::milliseconds limit) const {
  return call_void(bus_, device, kDevice1, "Disconnect", nullptr, limit);
}

BluezResult<void> BluezClient::remove_device(const std::string& adapter, const std::string& device) const {
  // RemoveDevice is a method of the adapter and takes the device's object path as its argument.
  return call_void(bus_, adapter, kAdapter1, "RemoveDevice", g_variant_new("(o)", device.c_str()), kCallLimit);
}

namespace {

// Reads one Device1 property through Properties.Get; a value that is not a boolean counts as false
// rather than as an error.
BluezResult<bool> device_flag(const std::shared_ptr<BluezBus>& bus, const std::string& device, const char* name) {
  auto r = call(bus, device, kProperties, "Get", g_variant_new("(ss)", kDevice1, name), G_VARIANT_TYPE("(v)"),
                BluezClient::kCallLimit);
  if (!r) return unexpected(std::move(r).error());
  GVariant* v;
  g_variant_get(r->get(), "(v)", &v);
  GVariantRef value(v);
  return bool_of(value.get()).value_or(false);
}

// Builds the (aya{sv}) arguments of WriteValue, where type "request" asks for a write with
// response and "command" for one without. g_variant_new_fixed_array copies the bytes, so they need
// only live through this call.
GVariant* write_value_args(std::span<const uint8_t> bytes, GattWrite type) {
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&opts, "{sv}", "type", g_variant_new_string(type == GattWrite::Request ? "request" : "command"));
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  return g_variant_new("(@aya{sv})", value, &opts);
}

}  // namespace

BluezResult<bool> BluezClient::services_resolved(const std::string& device) const {
  return device_flag(bus_, device, "ServicesResolved");
}

BluezResult<bool> BluezClient::connected(const std::string& device) const {
  return device_flag(bus_, device, "Connected");
}

BluezResult<void> BluezClient::start_notify(const std::string& characteristic) const {
  return call_void(bus_, characteristic, kGattCharacteristic1, "StartNotify", nullptr, kCallLimit);
}

BluezResult<void> BluezClient::stop_notify(const std::string& characteristic, std::chrono::milliseconds limit) const {
  return call_void(bus_, characteristic, kGattCharacteristic1, "StopNotify", nullptr, limit);
}

BluezResult<void> BluezClient::write_value(const std::string& characteristic, std::span<const uint8_t> bytes,
                                           GattWrite type, std::chrono::milliseconds limit) const {
  return call_void(bus_, characteristic, kGattCharacteristic1, "WriteValue", write_value_args(bytes, type), limit);
}

// The answers of a stream's calls come to a main context of the stream's own, which only the writing
// thread runs: nothing of the stream touches the "zt-ble" loop.
struct BluezWriteStream::State {
  std::shared_ptr<BluezBus> bus;
  std::string path;
  GattWrite type = GattWrite::Command;
  // At most this many WriteValue calls are in flight at once; write_stream makes it at least 1.
  size_t window = 1;
  std::chrono::milliseconds limit{};
  GMainContext* ctx = g_main_context_new();
  // Calls sent and not yet answered; changed only on the writing thread.
  size_t outstanding = 0;
  // The first failure; later errors are freed, and nothing clears it.
  std::optional<BluezError> failed;

  // Each pending callback holds a raw pointer to this State, so ctx is run until every call sent
  // has been answered before State goes away.
  ~State() {
    while (outstanding > 0) g_main_context_iteration(ctx, TRUE);
    g_main_context_unref(ctx);
  }

  // Runs only inside g_main_context_iteration on ctx, on the writing thread, because each call was
  // started with ctx as the thread default.
  static void answered(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<State*>(data);
    --self->outstanding;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (r) {
      g_variant_unref(r);
    } else if (!self->failed) {
      self->failed = error_from(err);
    } else {
      g_error_free(err);
    }
  }
};

BluezWriteStream::BluezWriteStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
BluezWriteStream::BluezWriteStream(BluezWriteStream&&) noexcept = default;
BluezWriteStream& BluezWriteStream::operator=(BluezWriteStream&&) noexcept = default;
BluezWriteStream::~BluezWriteStream() = default;

BluezResult<void> BluezWriteStream::write(std::span<const uint8_t> bytes) {
  State& s = *s_;
  while (!s.failed && s.outstanding >= s.window) g_main_context_iteration(s.ctx, TRUE);
  // A failure of any earlier write is returned here before this write is sent, and on every later
  // write.
  if (s.failed) return unexpected(*s.failed);
  // With ctx pushed as the thread default, GDBus delivers answered on ctx rather than on the
  // thread's usual context.
  g_main_context_push_thread_default(s.ctx);
  g_dbus_connection_call(s.bus->conn(), kBluez, s.path.c_str(), kGattCharacteristic1, "WriteValue",
                         write_value_args(bytes, s.type), nullptr, G_DBUS_CALL_FLAGS_NONE, millis(s.limit), nullptr,
                         &State::answered, &s);
  g_main_context_pop_thread_default(s.ctx);
  ++s.outstanding;
  // A non-blocking pass handles answers already in, so outstanding and failed are current before
  // the caller's next write.
  while (g_main_context_iteration(s.ctx, FALSE)) {
  }
  return {};
}

BluezResult<void> BluezWriteStream::flush() {
  State& s = *s_;
  while (s.outstanding > 0) g_main_context_iteration(s.ctx, TRUE);
  if (s.failed) return unexpected(*s.failed);
  return {};
}

BluezWriteStream BluezClient::write_stream(std::string characteristic, GattWrite type, size_t window,
                                           std::chrono::milliseconds limit) const {
  auto s = std::make_unique<BluezWriteStream::State>();
  s->bus = bus_;
  s->path = std::move(characteristic);
  s->type = type;
  // With a window of 0, write would wait forever with nothing outstanding, so the window is raised
  // to 1.
  s->window = std::max<size_t>(window, 1);
  s->limit = limit;
  return BluezWriteStream(std::move(s));
}

BluezSubscription BluezClient::subscribe(BluezListener listener) const {
  // The listener hears events only once the loop has run its joining task.
  uint64_t id = bus_->add(std::move(listener));
  return BluezSubscription(bus_, id);
}

}  // namespace varnel
