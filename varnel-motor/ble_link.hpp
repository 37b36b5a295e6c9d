#pragma once
// The motor link over Bluetooth LE: notifications re-framed into the frames the decoder knows, the
// transport that the motor's I/O thread reads and its senders write, and the session that opens a motor by its address.
//
// For connect_ble: open_ble_motor(id) does everything between dropping an old connection and
// registering the new one (stop pulse, ble_lock around the session, the motor's I/O thread); wrap its
// error's display() in the command's own texts.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "varnel-motor/ble.hpp"
#include "varnel-motor/channel.hpp"
#include "varnel-motor/motor.hpp"
#include "varnel-motor/transport.hpp"

namespace varnel {

inline constexpr size_t kBleMaxFrame = 61;
inline constexpr char kBleFrameTooLongText[] = "command longer than the BLE MTU";
inline constexpr char kBleDisconnectedText[] = "Bluetooth の接続が切れました";
inline constexpr char kBleNotificationsStoppedText[] = "Bluetooth の通知が止まりました";
inline constexpr char kBleWriteTimeoutText[] = "Bluetooth の書き込みが完了しませんでした";
inline constexpr char kBleEarlierWriteText[] = "Bluetooth の前の書き込みが終わりません";
inline constexpr char kBleConnectTimeoutText[] = "接続がタイムアウトしました（電源と Bluetooth の設定を確認してください）";
inline constexpr char kBleEndingText[] = "終了するため、接続しませんでした";
inline constexpr char kBleNotFoundSuffix[] = " が見つかりません（電源と Bluetooth の設定を確認してください）";
inline constexpr char kBleInUseSuffix[] = " is already in use";

// One notification as a frame, made by incoming_frame as over USB: f1400001/f1400006 values
// [type][payload][CRC lo][CRC hi] with a good CRC and at most kMaxFramePayload payload bytes, f1400004
// values of 12 (frame_type::kMeasurement) or 16 (kMeasurementLong) bytes, f1400005 values of 14 bytes
// (kImu); else none.
std::optional<Frame> reframe_notification(const Uuid& characteristic, std::span<const uint8_t> value);

// The link's notification channel: frames and errors from the pump and the watcher, in order, to the
// transport. The two tasks each hold a share of sending; it reports closed once both have gone.
using Notification = std::variant<Frame, IoError>;
using NotificationQueue = Channel<Notification>;
using NotificationSender = Sender<Notification>;

// What the transport's receive does with the queue: waits up to `wait` (a negative one has no limit), or
// until `wake_fd` is readable, for the first item, then takes every item already queued: frames are
// appended to `out`; an error item is returned at once (later items stay queued). Closed and empty:
// kBleDisconnectedText.
IoResult receive_notifications(NotificationQueue& queue, std::vector<Frame>& out, int wake_fd,
                               std::chrono::milliseconds wait);

// The time limits of opening and running a link. Tests shorten them.
struct BleLinkLimits {
  int find_tries = 50;                                   // looks for a device the adapter does not know
  std::chrono::milliseconds find_wait{200};              // before each look
  std::chrono::milliseconds connect_first{6000};         // first connect attempt
  std::chrono::milliseconds connect_second{8000};        // second, after the first ran out of time
  int discovery_passes = 3;
  std::chrono::milliseconds discovery_wait{500};         // before passes 2 and 3
  std::chrono::milliseconds reconnect_wait{500};         // when the command characteristic is missing
  std::chrono::milliseconds write_limit{5000};
  std::chrono::milliseconds disconnect_limit{3000};
  std::chrono::milliseconds release_wait{5000};          // for another link of ours to the device to close
};

// A device that a link of this process holds, from the start of its opening to the end of its
// disconnect. BlueZ gives every client one link to a device: a second link of ours would share the
// first one's, and whichever of the two disconnected first would end both. So a device has one link
// of ours at a time, and only the link that holds it disconnects it.
class BleDeviceClaim {
 public:
  // The device whose address text is `id`, once no other link of this process holds it: waits up to
  // `wait` for one that is closing (a command still running on it keeps it open); none when the
  // device is still held then.
  static std::optional<BleDeviceClaim> take(const std::string& id, std::chrono::milliseconds wait);
  BleDeviceClaim(BleDeviceClaim&& o) noexcept : id_(std::move(o.id_)) { o.id_.reset(); }
  BleDeviceClaim& operator=(BleDeviceClaim&&) = delete;
  ~BleDeviceClaim();

 private:
  explicit BleDeviceClaim(std::string id) : id_(std::move(id)) {}
  std::optional<std::string> id_;  // none once moved from
};

// The motor's I/O thread receives through it; its writes are made on the senders' own threads (write
// below). Dropping it disconnects the device (bounded by disconnect_limit), then lets go of its claim
// on it.
class BleTransport final : public Transport {
 public:
  BleTransport(std::shared_ptr<NotificationQueue> events, std::string name, BluezClient client, std::string device,
               std::string command, std::vector<BluezSubscription> tasks, BleLinkLimits limits,
               BleDeviceClaim claim);
  ~BleTransport() override;
  BleTransport(const BleTransport&) = delete;
  BleTransport& operator=(const BleTransport&) = delete;

  IoResult recv_frames(std::vector<Frame>& out, int wake_fd) override;
  // Notifications arrive on a queue with a wake descriptor: the I/O thread may sleep on it.
  bool waits_for_input() const override { return true; }
  IoResult receive(std::vector<Frame>& out, int wake_fd, InputWait wait) override;
  // Frames over 61 bytes are refused (IoKind::Refused) before any Bluetooth traffic; the link stays up.
  // Each write is a write request of its own, made on the sender's thread while the I/O thread goes on
  // receiving (the motor's senders take turns: BlueZ takes one write request per characteristic at a
  // time). BlueZ refuses a write at once while it still holds an earlier request to the characteristic
  // (another program's, or one whose answer we stopped waiting for): that is no lost link but
  // IoKind::Busy (kBleEarlierWriteText), which the link tries again. A write BlueZ took and did not
  // answer within the limit ends the link (kBleWriteTimeoutText).
  IoResult write(std::span<const uint8_t> bytes) override;
  std::chrono::milliseconds write_limit() const override { return limits_.write_limit; }
  std::string name() const override { return name_; }
  std::span<const uint8_t> last_bytes() const override { return {}; }

  static constexpr std::chrono::milliseconds kReceiveWait{10};

 private:
  std::shared_ptr<NotificationQueue> events_;
  std::string name_;
  BluezClient client_;
  std::string device_;   // Device1 object path
  std::string command_;  // f1400001 object path
  std::vector<BluezSubscription> tasks_;  // the notification pump and the disconnect watcher
  BleLinkLimits limits_;
  BleDeviceClaim claim_;  // let go only after the disconnect
};

// Opens the link to the motor whose address text is `id`: claims the device (another link of this
// process to it is refused with the id and kBleInUseSuffix once release_wait has passed), finds it
// (scanning for it when the adapter does not know it), connects, discovers, starts the pump and the
// watcher, subscribes and names it after its cleaned advertised name (else the id). The caller holds
// ble_lock. After a successful connect every failure disconnects the device again before returning.
MotorResult<std::unique_ptr<BleTransport>> ble_link_session(const std::string& id, const BleLinkLimits& limits = {});

// connect_ble's link: the device claimed first (waiting, without ble_lock, for a link of ours that is
// closing), then the stop pulse (a running scan or search ends), ble_lock held around the session,
// and the motor's I/O thread started on the transport once the lock is released. A connect refused
// as in use has done nothing to the device or to a running scan.
MotorResult<Motor::Started> open_ble_motor(const std::string& id, const BleLinkLimits& limits = {});

}  // namespace varnel
