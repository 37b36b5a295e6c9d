#include "sim/fake_bluez.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "varnel-motor/glib_loop.hpp"
#include "varnel-motor/gvariant.hpp"

namespace varnel::sim {
namespace {

constexpr char kBluezXml[] = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
    <method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
    <method name="RemoveDevice"><arg type="o" direction="in"/></method>
    <property name="Address" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Powered" type="b" access="read"/>
    <property name="Discovering" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
    <property name="RSSI" type="n" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <property name="ServicesResolved" type="b" access="read"/>
    <property name="Paired" type="b" access="read"/>
    <property name="Adapter" type="o" access="read"/>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Device" type="o" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Value" type="ay" access="read"/>
    <property name="Notifying" type="b" access="read"/>
    <property name="Flags" type="as" access="read"/>
  </interface>
</node>)";

constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kAdapter1[] = "org.bluez.Adapter1";
constexpr char kDevice1[] = "org.bluez.Device1";
constexpr char kGattService1[] = "org.bluez.GattService1";
constexpr char kGattCharacteristic1[] = "org.bluez.GattCharacteristic1";

constexpr char kMotorService[] = "f140ea35-8936-4d35-a0ed-dfcd795baa8c";
constexpr char kCommand[] = "f1400001-8936-4d35-a0ed-dfcd795baa8c";
constexpr char kReply[] = "f1400006-8936-4d35-a0ed-dfcd795baa8c";
constexpr char kMeasurement[] = "f1400004-8936-4d35-a0ed-dfcd795baa8c";
constexpr char kInertial[] = "f1400005-8936-4d35-a0ed-dfcd795baa8c";
constexpr char kDfuService[] = "0000fe59-0000-1000-8000-00805f9b34fb";
constexpr char kDfuControl[] = "8ec90001-f315-4f60-9fb8-838830daea50";
constexpr char kDfuPacket[] = "8ec90002-f315-4f60-9fb8-838830daea50";
constexpr char kGenericAccess[] = "00001800-0000-1000-8000-00805f9b34fb";

struct CharDef {
  const char* uuid;
  const char* node;
  std::vector<std::string> flags;
};
struct ServiceDef {
  const char* uuid;
  const char* node;
  std::vector<CharDef> characteristics;
};
const ServiceDef& motor_service() {
  static const ServiceDef s{kMotorService,
                            "service0010",
                            {{kCommand, "char0011", {"write", "notify"}},
                             {kReply, "char0014", {"notify"}},
                             {kMeasurement, "char0017", {"notify"}},
                             {kInertial, "char001a", {"notify"}}}};
  return s;
}
// As a Nordic bootloader lays it out: the packet characteristic before the control point.
const ServiceDef& dfu_service() {
  static const ServiceDef s{kDfuService,
                            "service000b",
                            {{kDfuPacket, "char000c", {"write-without-response"}},
                             {kDfuControl, "char000e", {"write", "notify"}}}};
  return s;
}
const ServiceDef& generic_access_service() {
  static const ServiceDef s{kGenericAccess, "service0001", {}};
  return s;
}

using Props = std::map<std::string, GVariantRef>;

GVariantRef strv(const std::vector<std::string>& items) {
  std::vector<const gchar*> p;
  for (const auto& s : items) p.push_back(s.c_str());
  return GVariantRef(g_variant_new_strv(p.data(), static_cast<gssize>(p.size())));
}
GVariantRef bytes_var(const Bytes& b) { return GVariantRef(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.data(), b.size(), 1)); }

std::string short_iface(std::string_view iface) {
  size_t dot = iface.rfind('.');
  return std::string(dot == std::string_view::npos ? iface : iface.substr(dot + 1));
}

void fail(GDBusMethodInvocation* inv, const FakeError& e) {
  g_dbus_method_invocation_return_dbus_error(inv, e.name.c_str(), e.text.c_str());
}

}  // namespace

struct FakeBluez::Impl {
  struct Object {
    std::vector<std::pair<std::string, Props>> interfaces;
    std::vector<guint> registrations;
  };
  struct Device {
    FakeDevice config;
    std::string path;
    bool exported = false;
    bool connected = false;
    // The GATT objects are there: those of the service with this UUID (none: no objects). They stay
    // across a disconnect, as in BlueZ's cache (its default keeps every device's), until the device is
    // removed or connects with other services.
    std::optional<std::string> gatt;
    uint64_t generation = 0;                // bumped by every disconnect: older scheduled steps are void
    int connect_calls = 0;
    GDBusMethodInvocation* pending_connect = nullptr;
    // Disconnect calls waiting for the link to go down, which BlueZ's disconnect timer brings about.
    std::vector<GDBusMethodInvocation*> disconnects;
    // Write requests BlueZ holds, unanswered, on the characteristic at `path`, whichever client made
    // them: one that is never answered (FakeDevice::write_hangs), one that waits for
    // FakeBluez::release_writes (FakeDevice::stall_writes) or one the device answers after the link's
    // latency (FakeDevice::write_latency), numbered `id`.
    struct HeldWrite {
      GDBusMethodInvocation* inv = nullptr;
      std::string path;
      Bytes bytes;
      bool hangs = false;
      bool timed = false;
      uint64_t id = 0;
    };
    std::vector<HeldWrite> held_writes;
    uint64_t next_write_id = 0;
    // The notify sessions of each characteristic (path): the bus names of the clients that started
    // one. As in BlueZ they outlive a disconnect (the notifications resume when the link is back) and
    // end with StopNotify or when the client leaves the bus.
    std::map<std::string, std::set<std::string>> notify_sessions;
    std::unique_ptr<MotorBrain> brain;
    std::map<std::string, std::string> chars;  // path -> UUID of the characteristics it has
    std::vector<std::string> services;         // paths of its GATT services
    std::unique_ptr<DfuBootloader> dfu;        // a motor in update mode
    std::unique_ptr<DfuLink> dfu_link;         // the bootloader's side of the current connection
    bool stale_cache = false;                  // see FakeDevice::cached_services
    bool left_update_mode = false;
    // A motor that enters update mode when a search asks (FakeDfu::enters_after): how it advertises then.
    std::optional<std::string> update_mode_name;
    std::vector<std::string> update_mode_uuids;
  };

  Options options;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  const std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
  std::map<std::string, Object> objects;  // by path, which is also the listing order
  std::map<std::string, Device> devices;  // by address
  std::set<std::string> discovering_clients;
  // Searches so far, and when discovery last stopped: a motor that enters update mode when a search asks
  // does so only if that search still runs.
  uint64_t searches = 0;
  std::optional<Clock::time_point> discovery_stopped_at;
  std::map<std::string, guint> client_watches;  // bus name -> watch that ends its notify sessions
  bool listing_fails = false;
  std::mt19937 rng{7};
  mutable std::mutex log_m;
  std::vector<FakeCall> log;

  // --- the loop -------------------------------------------------------------------------------------------

  void run_sync(const std::function<void()>& fn) {
    std::promise<void> done;
    auto f = done.get_future();
    post_to(ctx, [&] {
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    f.get();
  }

  void log_call(const std::string& path, const std::string& iface, const std::string& method, std::string args = {}) {
    FakeCall call{std::chrono::duration<double>(std::chrono::steady_clock::now() - born).count(), path,
                  short_iface(iface), method, std::move(args)};
    if (options.on_call) options.on_call(call);
    std::lock_guard l(log_m);
    log.push_back(std::move(call));
  }

  Device& device(const std::string& address) {
    auto it = devices.find(address);
    if (it == devices.end()) throw std::invalid_argument("no fake device " + address);
    return it->second;
  }
  Device* device_at(const std::string& path) {
    for (auto& [a, d] : devices)
      if (path == d.path || path.compare(0, d.path.size() + 1, d.path + "/") == 0) return &d;
    return nullptr;
  }

  // --- objects --------------------------------------------------------------------------------------------

  static GVariant* props_dict(const Props& props) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, v] : props) g_variant_builder_add(&b, "{sv}", k.c_str(), v.get());
    return g_variant_builder_end(&b);
  }

  void add_object(const std::string& path, std::vector<std::pair<std::string, Props>> interfaces) {
    Object& o = objects[path];
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sa{sv}}"));
    for (auto& [iface, props] : interfaces) {
      static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get, nullptr, {nullptr}};
      GError* e = nullptr;
      guint id = g_dbus_connection_register_object(conn, path.c_str(), g_dbus_node_info_lookup_interface(node, iface.c_str()),
                                                   &vtable, this, nullptr, &e);
      if (!id) {
        std::string why = e ? e->message : "?";
        if (e) g_error_free(e);
        throw std::runtime_error("register " + path + ": " + why);
      }
      o.registrations.push_back(id);
      g_variant_builder_add(&b, "{s@a{sv}}", iface.c_str(), props_dict(props));
      o.interfaces.emplace_back(iface, std::move(props));
    }
    emit("/", kObjectManager, "InterfacesAdded", g_variant_new("(o@a{sa{sv}})", path.c_str(), g_variant_builder_end(&b)));
  }

  void remove_object(const std::string& path) {
    auto it = objects.find(path);
    if (it == objects.end()) return;
    std::vector<std::string> names;
    for (auto& [iface, props] : it->second.interfaces) names.push_back(iface);
    for (guint id : it->second.registrations) g_dbus_connection_unregister_object(conn, id);
    objects.erase(it);
    emit("/", kObjectManager, "InterfacesRemoved", g_variant_new("(o@as)", path.c_str(), strv(names).get()));
  }

  Props* props_of(const std::string& path, std::string_view iface) {
    auto it = objects.find(path);
    if (it == objects.end()) return nullptr;
    for (auto& [name, props] : it->second.interfaces)
      if (name == iface) return &props;
    return nullptr;
  }

  void set_prop(const std::string& path, const char* iface, const char* name, GVariantRef value) {
    Props* p = props_of(path, iface);
    if (!p) return;
    (*p)[name] = value;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", name, value.get());
    emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(s@a{sv}@as)", iface, g_variant_builder_end(&b), strv({}).get()));
  }

  void emit(const std::string& path, const char* iface, const char* member, GVariant* params) {
    g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), iface, member, params, nullptr);
  }

  // --- devices --------------------------------------------------------------------------------------------

  void export_device(Device& d) {
    const FakeDevice& c = d.config;
    Props p;
    p["Address"] = GVariantRef(g_variant_new_string(c.address.c_str()));
    p["AddressType"] = GVariantRef(g_variant_new_string("random"));
    if (c.name) p["Name"] = GVariantRef(g_variant_new_string(c.name->c_str()));
    std::string alias = c.name.value_or(c.address);
    std::replace(alias.begin(), alias.end(), ':', '-');
    p["Alias"] = GVariantRef(g_variant_new_string(alias.c_str()));
    p["UUIDs"] = strv(c.uuids);
    if (c.rssi) p["RSSI"] = GVariantRef(g_variant_new_int16(*c.rssi));
    p["Connected"] = GVariantRef(g_variant_new_boolean(d.connected));
    p["ServicesResolved"] = GVariantRef(g_variant_new_boolean(FALSE));
    p["Paired"] = GVariantRef(g_variant_new_boolean(c.paired));
    p["Adapter"] = GVariantRef(g_variant_new_object_path(kAdapterPath));
    add_object(d.path, {{kDevice1, std::move(p)}});
    d.exported = true;
  }

  bool in_update_mode(const Device& d) const { return d.dfu && !d.dfu->in_application(); }

  // What a connection resolves: a motor in update mode offers the DFU service (unless BlueZ answers
  // from its stale cache); a motor, and a former one in update mode, offers the motor's service.
  // The objects BlueZ kept from an earlier connection serve as long as the device offers the same
  // services; once it offers others (a motor that left update mode) they are replaced, as BlueZ does
  // when the device tells it its services changed.
  void export_gatt(Device& d) {
    if (!d.connected) return;
    const ServiceDef* def = nullptr;
    if (in_update_mode(d) && !d.stale_cache)
      def = d.config.dfu->service ? &dfu_service() : &generic_access_service();
    else if (d.config.motor || d.dfu)
      def = &motor_service();
    if (def && d.gatt == def->uuid) return;
    remove_gatt(d);
    if (!def) return;
    export_service(d, *def);
    d.gatt = def->uuid;
  }

  void export_service(Device& d, const ServiceDef& def) {
    const std::string service = d.path + "/" + def.node;
    Props sp;
    sp["UUID"] = GVariantRef(g_variant_new_string(def.uuid));
    sp["Device"] = GVariantRef(g_variant_new_object_path(d.path.c_str()));
    sp["Primary"] = GVariantRef(g_variant_new_boolean(TRUE));
    add_object(service, {{kGattService1, std::move(sp)}});
    d.services.push_back(service);
    for (const CharDef& c : def.characteristics) {
      if (std::find(d.config.missing.begin(), d.config.missing.end(), c.uuid) != d.config.missing.end()) continue;
      const std::string path = service + "/" + c.node;
      Props cp;
      cp["UUID"] = GVariantRef(g_variant_new_string(c.uuid));
      cp["Service"] = GVariantRef(g_variant_new_object_path(service.c_str()));
      cp["Value"] = bytes_var({});
      cp["Notifying"] = GVariantRef(g_variant_new_boolean(FALSE));
      cp["Flags"] = strv(c.flags);
      add_object(path, {{kGattCharacteristic1, std::move(cp)}});
      d.chars[path] = c.uuid;
    }
  }

  void remove_gatt(Device& d) {
    if (!d.gatt) return;
    for (auto it = d.chars.rbegin(); it != d.chars.rend(); ++it) remove_object(it->first);
    for (auto it = d.services.rbegin(); it != d.services.rend(); ++it) remove_object(*it);
    for (const auto& [path, uuid] : d.chars) d.notify_sessions.erase(path);
    d.chars.clear();
    d.services.clear();
    d.gatt.reset();
  }

  bool notifies(const Device& d, const std::string& path) const {
    auto it = d.notify_sessions.find(path);
    return it != d.notify_sessions.end() && !it->second.empty();
  }

  // A client that leaves the bus ends its notify sessions, as BlueZ's watch of its name does.
  void watch_client(const std::string& sender) {
    if (client_watches.count(sender)) return;
    struct Watch {
      Impl* self;
      std::string sender;
    };
    client_watches[sender] = g_bus_watch_name_on_connection(
        conn, sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          for (auto& [a, d] : w->self->devices)
            for (auto& [path, clients] : d.notify_sessions)
              if (clients.erase(w->sender) && clients.empty())
                w->self->set_prop(path, kGattCharacteristic1, "Notifying", GVariantRef(g_variant_new_boolean(FALSE)));
        },
        new Watch{this, sender}, [](gpointer data) { delete static_cast<Watch*>(data); });
  }

  // The link ends, from whichever side: pending calls fail, the Disconnect calls waiting for it are
  // answered, and the device reports itself disconnected. Its GATT objects and notify sessions stay
  // (BlueZ's cache).
  void end_link(Device& d) {
    ++d.generation;
    if (d.pending_connect) {
      fail(d.pending_connect, {"org.bluez.Error.Failed", "le-connection-abort-by-local"});
      d.pending_connect = nullptr;
    }
    for (auto& w : d.held_writes) fail(w.inv, {"org.bluez.Error.Failed", "Not connected"});
    d.held_writes.clear();
    if (d.dfu_link) {
      d.dfu->drop_link();
      d.dfu_link.reset();
    }
    if (d.connected) {
      d.connected = false;
      set_prop(d.path, kDevice1, "Connected", GVariantRef(g_variant_new_boolean(FALSE)));
      set_prop(d.path, kDevice1, "ServicesResolved", GVariantRef(g_variant_new_boolean(FALSE)));
      if (d.dfu && d.dfu->in_application() && !d.left_update_mode) leave_update_mode(d);
    }
    for (auto* inv : d.disconnects) g_dbus_method_invocation_return_value(inv, nullptr);
    d.disconnects.clear();
  }

  // Device1.Disconnect as BlueZ's device.c serves it: on a connected device it arms a timer of
  // kDisconnectTimer (other Disconnect calls meanwhile join the first) and answers once that has
  // brought the link down; meanwhile the link carries on. Anything else is answered at once (a
  // connect under way is given up).
  void disconnect(Device& d, GDBusMethodInvocation* inv) {
    if (!d.connected) {
      end_link(d);
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    d.disconnects.push_back(inv);
    if (d.disconnects.size() > 1) return;
    post_after(ctx, static_cast<guint>(kDisconnectTimer.count()), [this, a = d.config.address, g = d.generation] {
      Device& dd = device(a);
      if (dd.generation == g) end_link(dd);
    });
  }

  // The bootloader has installed the new image and restarted into it: from now on the device
  // advertises as a motor in normal operation; one that enters update mode when a search asks is
  // switched off instead, until the next search.
  void leave_update_mode(Device& d) {
    d.left_update_mode = true;
    if (d.config.dfu->enters_after) {
      d.config.advertising = false;
      return;
    }
    d.config.name = d.config.dfu->app_name;
    d.config.uuids = {kMotorService};
    if (!d.exported) return;
    set_prop(d.path, kDevice1, "Name", GVariantRef(g_variant_new_string(d.config.name->c_str())));
    set_prop(d.path, kDevice1, "UUIDs", strv(d.config.uuids));
  }

  // Hands on what the bootloader notified; a link it dropped (or left by restarting) ends the
  // connection. Notifications reach the host only while the control point notifies.
  void pump_dfu(Device& d) {
    while (d.dfu_link) {
      auto note = d.dfu_link->wait_notification(std::chrono::nanoseconds(0));
      if (!note) return end_link(d);
      if (!*note) return;
      for (const auto& [path, uuid] : d.chars)
        if (uuid == kDfuControl && notifies(d, path))
          set_prop(path, kGattCharacteristic1, "Value", bytes_var(**note));
    }
  }

  void complete_connect(const std::string& address, uint64_t generation) {
    Device& d = device(address);
    if (d.generation != generation || !d.pending_connect) return;
    if (in_update_mode(d) && !d.stale_cache) {
      auto link = d.dfu->connect(d.config.dfu->timing);
      if (!link) {
        fail(d.pending_connect, {"org.bluez.Error.Failed", "le-connection-abort-by-remote"});
        d.pending_connect = nullptr;
        return;
      }
      d.dfu_link = std::move(*link);
    }
    d.connected = true;
    set_prop(d.path, kDevice1, "Connected", GVariantRef(g_variant_new_boolean(TRUE)));
    if (d.config.gatt_late.count() == 0) export_gatt(d);
    set_prop(d.path, kDevice1, "ServicesResolved", GVariantRef(g_variant_new_boolean(TRUE)));
    g_dbus_method_invocation_return_value(d.pending_connect, nullptr);
    d.pending_connect = nullptr;
    if (d.config.gatt_late.count() > 0) {
      post_after(ctx, static_cast<guint>(d.config.gatt_late.count()), [this, address, generation] {
        Device& dd = device(address);
        if (dd.generation == generation) export_gatt(dd);
      });
    }
  }

  // A frame from the simulated motor goes out as a notification, as the motor's firmware sends it.
  void notify_frame(const std::string& address, const Frame& f) {
    Device& d = device(address);
    if (!d.connected || f.bytes.size() < 2) return;
    const uint8_t type = f.bytes[1];
    const char* uuid = kReply;
    Bytes value;
    if (type == frame_type::kMeasurement || type == frame_type::kImu) {
      uuid = type == frame_type::kMeasurement ? kMeasurement : kInertial;
      value.assign(f.bytes.begin() + 2, f.bytes.end());
    } else {
      // The motor's notification CRC covers type and payload only, not the frame's length byte.
      value.assign(f.bytes.begin() + 1, f.bytes.end());
      append_crc(value);
    }
    for (const auto& [path, u] : d.chars)
      if (u == uuid && notifies(d, path)) set_prop(path, kGattCharacteristic1, "Value", bytes_var(value));
  }

  void tick_all() {
    auto now = Clock::now();
    for (auto& [a, d] : devices) {
      if (d.brain) d.brain->tick(now);
      pump_dfu(d);
    }
  }

  void advertise() {
    if (discovering_clients.empty()) return;
    for (auto& [a, d] : devices) {
      if (!d.config.advertising || d.connected) continue;
      if (!d.exported) {
        export_device(d);
        continue;
      }
      if (!d.config.rssi) continue;
      std::uniform_int_distribution<int> jitter(-2, 2);
      set_prop(d.path, kDevice1, "RSSI", GVariantRef(g_variant_new_int16(static_cast<int16_t>(*d.config.rssi + jitter(rng)))));
    }
  }

  // A search's scan stops and starts discovery again when nothing is heard for a while (BleScan's
  // restart pause); a gap longer than this is a new search.
  static constexpr std::chrono::milliseconds kSearchGap{600};

  void set_discovering(bool on) {
    set_prop(kAdapterPath, kAdapter1, "Discovering", GVariantRef(g_variant_new_boolean(on)));
    const auto now = Clock::now();
    if (!on) {
      discovery_stopped_at = now;
      return;
    }
    post_to(ctx, [this] { advertise(); });
    if (discovery_stopped_at && now - *discovery_stopped_at < kSearchGap) return;  // the same search goes on
    const uint64_t search = ++searches;
    for (auto& [a, d] : devices) {
      if (!d.config.dfu || !d.config.dfu->enters_after || d.config.advertising) continue;
      post_after(ctx, static_cast<guint>(d.config.dfu->enters_after->count()), [this, address = a, search] {
        Device& dd = device(address);
        if (search == searches && !discovering_clients.empty() && !dd.config.advertising) enter_update_mode(dd);
      });
    }
  }

  // Powered on with its button held: a fresh bootloader that waits for an update, advertising as one.
  void enter_update_mode(Device& d) {
    d.dfu = std::make_unique<DfuBootloader>(DfuBootloader::Config{512, d.config.dfu->data_max, d.config.dfu->image});
    d.left_update_mode = false;
    d.config.name = d.update_mode_name;
    d.config.uuids = d.update_mode_uuids;
    d.config.advertising = true;
    if (!d.exported) return;
    if (d.config.name) set_prop(d.path, kDevice1, "Name", GVariantRef(g_variant_new_string(d.config.name->c_str())));
    set_prop(d.path, kDevice1, "UUIDs", strv(d.config.uuids));
  }

  // --- method calls ---------------------------------------------------------------------------------------

  static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
      self->method(sender, path, iface, method, params, inv);
    } catch (const std::exception& e) {
      fail(inv, {"org.bluez.Error.Failed", e.what()});
    }
  }

  void method(const std::string& sender, const std::string& path, std::string_view iface, std::string_view m,
              GVariant* params, GDBusMethodInvocation* inv) {
    if (iface == kObjectManager) {
      log_call(path, kObjectManager, "GetManagedObjects");
      if (listing_fails && !discovering_clients.empty())
        return fail(inv, {"org.freedesktop.DBus.Error.Failed", "listing the objects failed"});
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
      for (const auto& [p, o] : objects) {
        if (o.interfaces.empty()) continue;  // the object manager's own root is not listed
        GVariantBuilder ib;
        g_variant_builder_init(&ib, G_VARIANT_TYPE("a{sa{sv}}"));
        for (const auto& [name, props] : o.interfaces) g_variant_builder_add(&ib, "{s@a{sv}}", name.c_str(), props_dict(props));
        g_variant_builder_add(&b, "{o@a{sa{sv}}}", p.c_str(), g_variant_builder_end(&ib));
      }
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&b)));
    }
    if (iface == kAdapter1) {
      if (m == "SetDiscoveryFilter") {
        GVariant* filter = g_variant_get_child_value(params, 0);
        gchar* text = g_variant_print(filter, FALSE);
        log_call(path, kAdapter1, std::string(m), text);
        g_free(text);
        g_variant_unref(filter);
        return g_dbus_method_invocation_return_value(inv, nullptr);
      }
      if (m == "RemoveDevice") {
        const gchar* target = "";
        g_variant_get(params, "(&o)", &target);
        log_call(path, kAdapter1, std::string(m), target);
        Device* d = device_at(target);
        if (!d || d->path != target || !d->exported)
          return fail(inv, {"org.bluez.Error.DoesNotExist", "Does Not Exist"});
        end_link(*d);
        remove_gatt(*d);
        remove_object(d->path);
        d->exported = false;
        d->stale_cache = false;  // removing a device that is not paired forgets its cached services
        return g_dbus_method_invocation_return_value(inv, nullptr);
      }
      log_call(path, kAdapter1, std::string(m));
      if (m == "StartDiscovery") {
        if (discovering_clients.count(sender)) return fail(inv, {"org.bluez.Error.InProgress", "Operation already in progress"});
        discovering_clients.insert(sender);
        if (discovering_clients.size() == 1) set_discovering(true);
        return g_dbus_method_invocation_return_value(inv, nullptr);
      }
      if (m == "StopDiscovery") {
        if (!discovering_clients.erase(sender)) return fail(inv, {"org.bluez.Error.Failed", "No discovery started"});
        if (discovering_clients.empty()) set_discovering(false);
        return g_dbus_method_invocation_return_value(inv, nullptr);
      }
    }
    Device* d = device_at(path);
    if (!d) return fail(inv, {"org.freedesktop.DBus.Error.UnknownObject", "no such object"});
    if (iface == kDevice1) {
      log_call(path, kDevice1, std::string(m));
      if (m == "Connect") {
        ++d->connect_calls;
        if (d->connected) return g_dbus_method_invocation_return_value(inv, nullptr);
        if (d->connect_calls <= d->config.connect_fails)
          return fail(inv, {"org.bluez.Error.Failed", "le-connection-abort-by-local"});
        if (d->config.connect_error) return fail(inv, *d->config.connect_error);
        if (d->pending_connect) return fail(inv, {"org.bluez.Error.InProgress", "In Progress"});
        d->pending_connect = inv;
        if (d->connect_calls <= d->config.connect_hangs) return;  // the device never answers this one
        post_after(ctx, static_cast<guint>(std::max<long long>(d->config.connect_delay.count(), 1)),
                   [this, a = d->config.address, g = d->generation] { complete_connect(a, g); });
        return;
      }
      if (m == "Disconnect") return disconnect(*d, inv);
    }
    if (iface == kGattCharacteristic1) {
      auto c = d->chars.find(path);
      if (c == d->chars.end()) return fail(inv, {"org.freedesktop.DBus.Error.UnknownObject", "no such object"});
      const std::string& uuid = c->second;
      if (m == "WriteValue") {
        GVariant* value = g_variant_get_child_value(params, 0);
        GVariant* opts = g_variant_get_child_value(params, 1);
        gsize n = 0;
        const auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
        Bytes bytes(p, p + n);
        const gchar* given = nullptr;
        g_variant_lookup(opts, "type", "&s", &given);
        const std::string type = given ? given : implied_write_type(path);
        log_call(path, kGattCharacteristic1, "WriteValue", hex_string(bytes) + " " + type);
        g_variant_unref(value);
        g_variant_unref(opts);
        return write_value(*d, inv, path, uuid, std::move(bytes), type);
      }
      log_call(path, kGattCharacteristic1, std::string(m));
      // As BlueZ's gatt-client.c: one notify session per client and characteristic; a second StartNotify
      // of the same client is answered ok once its session is registered with a connected device (while
      // it waits for the link to come back, InProgress); none while the device is disconnecting.
      if (m == "StartNotify") {
        if (!d->disconnects.empty()) return fail(inv, {"org.bluez.Error.NotConnected", "Not Connected"});
        const auto& fails = d->config.notify_fails;
        if (std::find(fails.begin(), fails.end(), uuid) != fails.end())
          return fail(inv, d->config.notify_error.value_or(FakeError{"org.bluez.Error.NotPermitted", "Notify refused by the device"}));
        auto& clients = d->notify_sessions[path];
        if (clients.count(sender)) {
          if (!d->connected) return fail(inv, {"org.bluez.Error.InProgress", "In Progress"});
          return g_dbus_method_invocation_return_value(inv, nullptr);
        }
        clients.insert(sender);
        watch_client(sender);
        if (clients.size() == 1) set_prop(path, kGattCharacteristic1, "Notifying", GVariantRef(g_variant_new_boolean(TRUE)));
        return g_dbus_method_invocation_return_value(inv, nullptr);
      }
      if (m == "StopNotify") {
        auto& clients = d->notify_sessions[path];
        if (!clients.erase(sender)) return fail(inv, {"org.bluez.Error.Failed", "No notify session started"});
        if (clients.empty()) set_prop(path, kGattCharacteristic1, "Notifying", GVariantRef(g_variant_new_boolean(FALSE)));
        return g_dbus_method_invocation_return_value(inv, nullptr);
      }
      if (m == "ReadValue") {
        if (!d->connected) return fail(inv, {"org.bluez.Error.Failed", "Not connected"});
        Props* p = props_of(path, kGattCharacteristic1);
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(@ay)", (*p)["Value"].get()));
      }
    }
    fail(inv, {"org.freedesktop.DBus.Error.UnknownMethod", "unknown method"});
  }

  // The write BlueZ makes when WriteValue names no type: a write request where the characteristic
  // has the "write" property, else a write command where it has "write-without-response".
  std::string implied_write_type(const std::string& path) {
    Props* p = props_of(path, kGattCharacteristic1);
    std::vector<std::string> flags;
    if (p)
      if (auto it = p->find("Flags"); it != p->end()) {
        gsize n = 0;
        const gchar** v = g_variant_get_strv(it->second.get(), &n);
        flags.assign(v, v + n);
        g_free(v);
      }
    auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
    if (has("write")) return "request";
    if (has("write-without-response")) return "command";
    return "";
  }

  // GattCharacteristic1.WriteValue as BlueZ answers it: refused on a device that is not connected, and
  // refused at once with InProgress on a characteristic whose earlier write request is still
  // unanswered, whatever the new write's type (BlueZ holds one write request per characteristic).
  // A type BlueZ does not know is not supported.
  void write_value(Device& d, GDBusMethodInvocation* inv, const std::string& path, const std::string& uuid, Bytes bytes,
                   const std::string& type) {
    if (!d.connected) return fail(inv, {"org.bluez.Error.Failed", "Not connected"});
    for (const auto& w : d.held_writes)
      if (w.path == path) return fail(inv, {"org.bluez.Error.InProgress", "In Progress"});
    if (type != "request" && type != "command") return fail(inv, {"org.bluez.Error.NotSupported", "Operation is not supported"});
    const bool control = d.dfu_link && uuid == kDfuControl;
    const bool command = uuid == kCommand && d.brain;
    if (type == "request" && (control || command)) {
      if (command && d.config.write_hangs) {
        d.held_writes.push_back({inv, path, std::move(bytes), true});
        return;
      }
      if (d.config.stall_writes > 0) {
        --d.config.stall_writes;
        d.held_writes.push_back({inv, path, std::move(bytes), false});
        return;
      }
      if (command && d.config.write_latency.count() > 0) {
        const uint64_t id = ++d.next_write_id;
        d.held_writes.push_back({inv, path, std::move(bytes), false, true, id});
        post_after(ctx, static_cast<guint>(d.config.write_latency.count()),
                   [this, a = d.config.address, id] { answer_timed_write(device(a), id); });
        return;
      }
    }
    deliver_write(d, inv, uuid, bytes, type);
  }

  // A write request held for the link's latency reaches the device and is answered.
  void answer_timed_write(Device& d, uint64_t id) {
    auto it = std::find_if(d.held_writes.begin(), d.held_writes.end(), [&](const auto& w) { return w.timed && w.id == id; });
    if (it == d.held_writes.end()) return;  // the link ended meanwhile, which answered it
    Device::HeldWrite w = std::move(*it);
    d.held_writes.erase(it);
    deliver_write(d, w.inv, d.chars.at(w.path), w.bytes, "request");
  }

  // A write that BlueZ lets through reaches the device.
  void deliver_write(Device& d, GDBusMethodInvocation* inv, const std::string& uuid, const Bytes& bytes,
                     const std::string& type) {
    if (d.dfu_link && (uuid == kDfuControl || uuid == kDfuPacket)) return write_dfu(d, inv, uuid, bytes, type);
    if (uuid != kCommand || !d.brain) return fail(inv, {"org.bluez.Error.NotSupported", "Operation is not supported"});
    if (d.config.write_error) return fail(inv, *d.config.write_error);
    d.brain->receive(bytes, Clock::now());
    if (d.config.replies_before_answer) tick_all();
    g_dbus_method_invocation_return_value(inv, nullptr);
    tick_all();
  }

  // The control point takes writes with response, the packet characteristic writes without; the fake
  // refuses a write of the other kind (BlueZ would send it, and the bootloader would not take it).
  void write_dfu(Device& d, GDBusMethodInvocation* inv, const std::string& uuid, const Bytes& bytes,
                 const std::string& type) {
    const bool control = uuid == kDfuControl;
    if (type != (control ? "request" : "command"))
      return fail(inv, {"org.bluez.Error.NotSupported", "Operation is not supported"});
    auto written = control ? d.dfu_link->write_control(bytes) : d.dfu_link->write_packet(bytes);
    if (!written) {
      fail(inv, {"org.bluez.Error.Failed", "Not connected"});
      return end_link(d);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    pump_dfu(d);
  }

  // Leaves the bus and stops the loop; pending calls are answered first, so no client waits for them.
  void shutdown() {
    if (thread.joinable()) {
      run_sync([this] {
        for (auto& [a, d] : devices) {
          if (d.pending_connect) fail(d.pending_connect, {"org.bluez.Error.Failed", "BlueZ is going away"});
          for (auto& w : d.held_writes) fail(w.inv, {"org.bluez.Error.Failed", "BlueZ is going away"});
          for (auto* inv : d.disconnects) fail(inv, {"org.bluez.Error.Failed", "BlueZ is going away"});
          d.pending_connect = nullptr;
          d.held_writes.clear();
          d.disconnects.clear();
        }
        for (auto& [sender, watch] : client_watches) g_bus_unwatch_name(watch);
        client_watches.clear();
        for (auto& [path, o] : objects)
          for (guint id : o.registrations) g_dbus_connection_unregister_object(conn, id);
        objects.clear();
      });
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_main_loop_quit(loop);
      thread.join();
    }
    devices.clear();
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
    if (conn) g_object_unref(conn);
    if (node) g_dbus_node_info_unref(node);
    loop = nullptr;
    ctx = nullptr;
    conn = nullptr;
    node = nullptr;
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* name,
                          GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (Props* p = self->props_of(path, iface))
      if (auto it = p->find(name); it != p->end()) return g_variant_ref(it->second.get());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", name);
    return nullptr;
  }
};

FakeBluez::FakeBluez(const std::string& bus_address, Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  GError* e = nullptr;
  m.node = g_dbus_node_info_new_for_xml(kBluezXml, &e);
  if (!m.node) {
    g_error_free(e);
    m.shutdown();
    throw std::runtime_error("fake BlueZ interfaces");
  }
  m.conn = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!m.conn) {
    std::string why = e->message;
    g_error_free(e);
    m.shutdown();
    throw std::runtime_error("fake BlueZ cannot reach the bus: " + why);
  }
  g_dbus_connection_set_exit_on_close(m.conn, FALSE);
  m.thread = std::thread([&m] {
    g_main_context_push_thread_default(m.ctx);
    g_main_loop_run(m.loop);
    g_main_context_pop_thread_default(m.ctx);
  });
  // Registered on the fake's thread, so that the calls are served there.
  m.run_sync([&m] {
    static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get, nullptr, {nullptr}};
    m.objects["/"].registrations.push_back(g_dbus_connection_register_object(
        m.conn, "/", g_dbus_node_info_lookup_interface(m.node, kObjectManager), &vtable, &m, nullptr, nullptr));
    if (m.options.adapter) {
      Props p;
      p["Address"] = GVariantRef(g_variant_new_string("00:1A:7D:DA:71:01"));
      p["Name"] = GVariantRef(g_variant_new_string("pelmora-fake"));
      p["Powered"] = GVariantRef(g_variant_new_boolean(TRUE));
      p["Discovering"] = GVariantRef(g_variant_new_boolean(FALSE));
      m.add_object(kAdapterPath, {{kAdapter1, std::move(p)}});
    }
    post_every(m.ctx, 5, [&m] { m.tick_all(); });
    post_every(m.ctx, 100, [&m] { m.advertise(); });
  });
  GVariant* r = g_dbus_connection_call_sync(m.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.bluez", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  guint32 reply = 0;
  if (r) {
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
  } else {
    g_error_free(e);
  }
  if (reply != 1) {
    m.shutdown();
    throw std::runtime_error("fake BlueZ cannot own org.bluez");
  }
}

FakeBluez::~FakeBluez() {
  if (impl_) impl_->shutdown();
}

std::string FakeBluez::device_path(const std::string& address) {
  std::string p = std::string(kAdapterPath) + "/dev_" + address;
  std::replace(p.begin(), p.end(), ':', '_');
  return p;
}

void FakeBluez::add_device(FakeDevice device) {
  Impl& m = *impl_;
  m.run_sync([&] {
    const std::string address = device.address;
    if (m.devices.count(address)) throw std::invalid_argument("fake device " + address + " exists");
    Impl::Device& d = m.devices[address];
    d.config = std::move(device);
    d.path = device_path(address);
    if (d.config.dfu) {
      d.dfu = std::make_unique<DfuBootloader>(DfuBootloader::Config{512, d.config.dfu->data_max, d.config.dfu->image});
      d.stale_cache = d.config.cached_services;
      if (d.config.dfu->enters_after) {
        // Off until a search asks for it.
        d.update_mode_name = d.config.name;
        d.update_mode_uuids = d.config.uuids;
        d.config.advertising = false;
      }
    } else if (d.config.motor) {
      d.brain = std::make_unique<MotorBrain>(MotorBrain::Sink{
          [&m, address](const Frame& f) { m.notify_frame(address, f); }, [](std::string_view) {},
          [&m] { post_to(m.ctx, [&m] { m.tick_all(); }); }});
      if (m.options.on_received)
        d.brain->on_received([&m, address](const Received& r) { m.options.on_received(address, r); });
      // A rebooting motor drops its side of the link, after the write that asked for it is answered.
      d.brain->on_reboot([&m, address] { post_to(m.ctx, [&m, address] { m.end_link(m.device(address)); }); });
    }
    if (d.config.known) m.export_device(d);
  });
}

void FakeBluez::update_device(const std::string& address, const std::function<void(FakeDevice&)>& change) {
  Impl& m = *impl_;
  m.run_sync([&] {
    Impl::Device& d = m.device(address);
    change(d.config);
    if (!d.exported) return;
    // The new advertisement shows in the device's properties at once.
    if (d.config.name) m.set_prop(d.path, kDevice1, "Name", GVariantRef(g_variant_new_string(d.config.name->c_str())));
    m.set_prop(d.path, kDevice1, "UUIDs", strv(d.config.uuids));
    if (d.config.rssi) m.set_prop(d.path, kDevice1, "RSSI", GVariantRef(g_variant_new_int16(*d.config.rssi)));
  });
}

void FakeBluez::drop(const std::string& address) {
  Impl& m = *impl_;
  m.run_sync([&] { m.end_link(m.device(address)); });
}

void FakeBluez::release_writes(const std::string& address) {
  Impl& m = *impl_;
  m.run_sync([&] {
    Impl::Device& d = m.device(address);
    std::vector<Impl::Device::HeldWrite> released;
    auto& held = d.held_writes;
    for (auto it = held.begin(); it != held.end();) {
      if (it->hangs || it->timed) {
        ++it;
        continue;
      }
      released.push_back(std::move(*it));
      it = held.erase(it);
    }
    for (auto& w : released) {
      auto c = d.chars.find(w.path);
      if (c == d.chars.end()) {
        fail(w.inv, {"org.bluez.Error.Failed", "Not connected"});
        continue;
      }
      m.deliver_write(d, w.inv, c->second, w.bytes, "request");
    }
    m.tick_all();
  });
}

void FakeBluez::forget(const std::string& address) {
  Impl& m = *impl_;
  m.run_sync([&] {
    Impl::Device& d = m.device(address);
    m.end_link(d);
    m.remove_gatt(d);
    if (d.exported) m.remove_object(d.path);
    d.exported = false;
  });
}

void FakeBluez::set_listing_fails_while_discovering(bool on) {
  Impl& m = *impl_;
  m.run_sync([&] { m.listing_fails = on; });
}

MotorBrain& FakeBluez::brain(const std::string& address) {
  Impl& m = *impl_;
  MotorBrain* b = nullptr;
  m.run_sync([&] { b = m.device(address).brain.get(); });
  if (!b) throw std::invalid_argument("fake device " + address + " is no motor");
  return *b;
}

DfuBootloader& FakeBluez::bootloader(const std::string& address) {
  Impl& m = *impl_;
  DfuBootloader* b = nullptr;
  m.run_sync([&] { b = m.device(address).dfu.get(); });
  if (!b) throw std::invalid_argument("fake device " + address + " is no motor in update mode");
  return *b;
}

bool FakeBluez::connected(const std::string& address) {
  Impl& m = *impl_;
  bool c = false;
  m.run_sync([&] { c = m.device(address).connected; });
  return c;
}

bool FakeBluez::discovering() {
  Impl& m = *impl_;
  bool on = false;
  m.run_sync([&] { on = !m.discovering_clients.empty(); });
  return on;
}

std::vector<FakeCall> FakeBluez::calls() const {
  std::lock_guard l(impl_->log_m);
  return impl_->log;
}

std::vector<FakeCall> FakeBluez::calls_of(std::string_view method) const {
  std::vector<FakeCall> out;
  for (auto& c : calls())
    if (c.method == method) out.push_back(c);
  return out;
}

void FakeBluez::clear_calls() {
  std::lock_guard l(impl_->log_m);
  impl_->log.clear();
}

}  // namespace varnel::sim
