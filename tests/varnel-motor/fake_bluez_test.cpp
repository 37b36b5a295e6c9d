// The fake BlueZ against what BlueZ itself does, called as another program calls it (raw D-Bus): a
// fake kinder than BlueZ would hide the faults of the link that talks to it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "eventually.hpp"
#include "fake_bluez_bus.hpp"
#include "varnel-motor/cmd.hpp"

namespace varnel_motor_fake_bluez_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using varnel::fakes::BleBusTest;
using varnel::fakes::motor_device;
using varnel::fakes::seconds_since;
using varnel::sim::FakeDevice;

constexpr char kMotor[] = "C1:00:00:00:00:07";
constexpr char kDevice1[] = "org.bluez.Device1";
constexpr char kChar1[] = "org.bluez.GattCharacteristic1";

// One client of the bus (one unique name, as one program has): calls a method and gives the D-Bus
// error's name, or "" for success.
class Client {
 public:
  Client() {
    GError* e = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!bus_) {
      ADD_FAILURE() << e->message;
      g_error_free(e);
    }
  }
  ~Client() {
    if (bus_) g_object_unref(bus_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string call(const std::string& path, const char* iface, const char* method, GVariant* params = nullptr) {
    if (!bus_) return "no bus";
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.bluez", path.c_str(), iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &e);
    if (r) {
      g_variant_unref(r);
      return "";
    }
    gchar* name = g_dbus_error_get_remote_error(e);
    std::string outcome = name ? name : e->message;
    g_free(name);
    g_error_free(e);
    return outcome;
  }
  std::string write(const std::string& path, const Bytes& value) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    return call(path, kChar1, "WriteValue", g_variant_new("(@aya{sv})", bytes, &options));
  }
  // The object paths the object manager lists.
  std::vector<std::string> objects() {
    std::vector<std::string> out;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                              "GetManagedObjects", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
                                              nullptr, nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    g_variant_get(r, "(a{oa{sa{sv}}})", &it);
    while (g_variant_iter_next(it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
      out.emplace_back(path);
      g_variant_unref(ifaces);
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

class FakeBluezAsBluez : public BleBusTest {
 protected:
  void SetUp() override {
    BleBusTest::SetUp();
    start_bluez();
    FakeDevice d = motor_device(kMotor);
    d.known = true;
    bluez().add_device(std::move(d));
  }
  const std::string device = sim::FakeBluez::device_path(kMotor);
  const std::string command = device + "/service0010/char0011";
  const std::string reply = device + "/service0010/char0014";
};

// BlueZ's device.c: Disconnect on a connected device arms a 2 s timer, and the call is answered once
// the link has gone down; a second Disconnect meanwhile is answered with the first, and on a device
// that is not connected the call is answered at once. Meanwhile the link carries on.
TEST_F(FakeBluezAsBluez, DisconnectIsAnsweredOnceItsTimerHasBroughtTheLinkDown) {
  Client c;
  ASSERT_EQ(c.call(device, kDevice1, "Connect"), "");
  const auto asked = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return c.call(device, kDevice1, "Disconnect"); });
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("Disconnect").size() == 1; }));
  Client other;
  auto second = std::async(std::launch::async, [&] { return other.call(device, kDevice1, "Disconnect"); });
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("Disconnect").size() == 2; }));
  EXPECT_TRUE(bluez().connected(kMotor));
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "answered with the link still up";
  EXPECT_EQ(c.write(command, encode_bare(code::kStop)), "") << "the link carries on while the timer runs";
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  EXPECT_GE(seconds_since(asked), 2.0);
  EXPECT_FALSE(bluez().connected(kMotor));
  EXPECT_EQ(c.call(device, kDevice1, "Disconnect"), "") << "nothing to disconnect";
}

// BlueZ's default cache keeps a device's GATT objects when the link goes down, and its gatt-client.c
// keeps each client's notify session: the notifications resume with the link, and a second StartNotify
// of the same client is answered ok. While the device is disconnecting StartNotify is refused; a write
// to a device that is not connected fails; StopNotify without a session fails.
TEST_F(FakeBluezAsBluez, GattObjectsAndNotifySessionsOutliveTheLink) {
  Client c;
  ASSERT_EQ(c.call(device, kDevice1, "Connect"), "");
  EXPECT_EQ(c.call(reply, kChar1, "StartNotify"), "");
  EXPECT_EQ(c.call(reply, kChar1, "StartNotify"), "") << "the same client's second start";
  auto down = std::async(std::launch::async, [&] { return c.call(device, kDevice1, "Disconnect"); });
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("Disconnect").size() == 1; }));
  Client other;
  EXPECT_EQ(other.call(reply, kChar1, "StartNotify"), "org.bluez.Error.NotConnected");
  ASSERT_EQ(down.get(), "");

  const auto listed = c.objects();
  EXPECT_NE(std::find(listed.begin(), listed.end(), command), listed.end()) << "the cached objects went";
  EXPECT_EQ(c.write(command, encode_bare(code::kStop)), "org.bluez.Error.Failed");
  EXPECT_TRUE(bluez().brain(kMotor).received().empty());
  EXPECT_EQ(other.call(reply, kChar1, "StopNotify"), "org.bluez.Error.Failed") << "no session of its own";

  ASSERT_EQ(c.call(device, kDevice1, "Connect"), "");
  EXPECT_EQ(c.call(reply, kChar1, "StartNotify"), "") << "the session kept across the disconnect";
  EXPECT_EQ(c.call(reply, kChar1, "StopNotify"), "");
  EXPECT_EQ(c.call(reply, kChar1, "StopNotify"), "org.bluez.Error.Failed") << "ended once";
}

// Over the radio a write request is answered a connection event or two later; BlueZ refuses another
// write to the characteristic meanwhile, and the motor hears the first alone.
TEST_F(FakeBluezAsBluez, AWriteRequestTakesTheLinksLatencyAndHoldsTheCharacteristic) {
  bluez().update_device(kMotor, [](FakeDevice& d) { d.write_latency = 300ms; });
  Client c, other;
  ASSERT_EQ(c.call(device, kDevice1, "Connect"), "");
  const Bytes led = encode_led_frame(1, 1, 2, 3), stop = encode_bare(code::kStop);
  auto first = std::async(std::launch::async, [&] { return c.write(command, led); });
  ASSERT_TRUE(eventually([&] { return bluez().calls_of("WriteValue").size() == 1; }));
  EXPECT_EQ(other.write(command, stop), "org.bluez.Error.InProgress");
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(other.write(command, stop), "");
  std::vector<Bytes> received;
  for (const auto& r : bluez().brain(kMotor).received()) received.push_back(r.frame);
  EXPECT_EQ(received, (std::vector<Bytes>{led, stop}));
}

}  // namespace varnel_motor_fake_bluez_test
