#pragma once
// The update link over Bluetooth LE: the byte channel between the Secure DFU transfer and one motor in
// update mode, through BlueZ's GATT objects. Control requests are written to the DFU control point
// with response, object data to the packet characteristic without response, and the control point's
// notifications are queued in the order they arrive.
//
// Opening holds ble_lock (after the stop pulse, so a running scan or search ends first) and finds the
// device by its address, connecting until its services resolve or the lookup limit passes. BlueZ has
// no uncached service lookup: a device it knew before and that resolves without the DFU service may
// be answering from BlueZ's cache of its normal firmware, so such a device (never a paired one, whose
// bond would go with it) is removed, found again and looked at once more.
//
// It never holds ble_lock after opening, never blocks the "zt-ble" thread (the notification listener
// only queues), and reports a lost link as `Closed`, every other failure of opening as `Dfu` text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnel-motor/ble.hpp"
#include "varnel-motor/channel.hpp"
#include "varnel-motor/dfu.hpp"

namespace varnel {

namespace dfu_uuid {
inline constexpr Uuid kService = Uuid::of("0000fe59-0000-1000-8000-00805f9b34fb");
inline constexpr Uuid kControlPoint = Uuid::of("8ec90001-f315-4f60-9fb8-838830daea50");  // with response, notifies
inline constexpr Uuid kPacket = Uuid::of("8ec90002-f315-4f60-9fb8-838830daea50");        // without response
}  // namespace dfu_uuid

inline constexpr char kDfuLinkTimeoutText[] = "更新モードのモーターに接続できません（タイムアウト）";
inline constexpr char kNotDfuDeviceText[] = "接続した機器は更新モードの VarnelMotor ではありません";

// The time limits of opening and running an update link. Tests shorten them.
struct DfuLinkLimits {
  std::chrono::milliseconds lookup{60000};       // from the start of the lookup until it gives up
  std::chrono::milliseconds lookup_pause{500};   // after a connection that failed or did not resolve
  std::chrono::milliseconds connect_call{10000}; // one Device1.Connect
  std::chrono::milliseconds resolve_wait{10000}; // ServicesResolved after a Connect
  std::chrono::milliseconds find_wait{250};      // between looks while discovering the device
  std::chrono::milliseconds write_limit{10000};  // one write
  std::chrono::milliseconds close_limit{3000};   // StopNotify and Disconnect when the link goes
  size_t packets_in_flight = 32;                 // packet writes not yet answered by BlueZ
};

// The address as the update accepts it: ':' removed, the rest an unsigned hexadecimal number with an
// optional leading '+' ("E1:23:45:67:89:AB", "e123456789ab", "+E123456789AB"), of at most 48 bits.
std::optional<BleAddress> parse_dfu_address(std::string_view text);

// The status number that a refused notification subscription reports: 3 when BlueZ refuses access,
// 2 when the characteristic cannot notify, 1 for anything else.
int notify_refusal_status(const BluezError& e);

// An open update link. Dropping it removes the notification listener, then StopNotify and Disconnect,
// failures ignored.
class GattDfuLink final : public DfuLink {
 public:
  GattDfuLink(BluezClient client, std::string device, std::string control, BluezWriteStream packets,
              std::shared_ptr<Channel<Bytes>> notifications, BluezSubscription listener, DfuLinkLimits limits);
  ~GattDfuLink() override;
  GattDfuLink(const GattDfuLink&) = delete;
  GattDfuLink& operator=(const GattDfuLink&) = delete;

  MotorResult<void> write_control(std::span<const uint8_t> bytes) override;
  MotorResult<void> write_packet(std::span<const uint8_t> bytes) override;
  // Notifications already queued come first, in order; when the device disconnects the queue closes
  // behind them. A wait that times out is `Closed` when the device is no longer connected (or gone).
  MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(DfuClock::duration timeout) override;

 private:
  BluezClient client_;
  std::string device_;   // Device1 object path
  std::string control_;  // control point object path
  BluezWriteStream packets_;
  std::shared_ptr<Channel<Bytes>> notifications_;
  BluezSubscription listener_;
  DfuLinkLimits limits_;
};

// Opens an update link to the motor in update mode at `address` (see the header comment).
MotorResult<std::unique_ptr<DfuLink>> open_dfu_link(const std::string& address, const DfuLinkLimits& limits = {});

// The motor to update, with an open link; on failure nothing is kept.
MotorResult<DfuTarget> connect_dfu_target(const std::string& address, const DfuLinkLimits& limits = {});

}  // namespace varnel
