#pragma once
// The Secure DFU transfer: writes an update package into a motor in update mode over any update link
// (init packet as the command object, the image as data objects checked by CRC-32), resumes from what
// the motor reports, retries an object whose checksum does not match, and reopens the link after a
// dropped connection until the motor stops making progress.
//
// Everything runs on the caller's thread and blocks on the link. It knows no Bluetooth: the link and
// the way to reopen it are handed in. It never checks for cancellation and never waits on its own
// beyond the fixed response waits and the pause before reopening.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnel-motor/dfu_package.hpp"
#include "varnel-motor/error.hpp"

namespace varnel {

using DfuClock = std::chrono::steady_clock;

// The byte channel to a motor in update mode: the control point (written with response, notifying)
// and the packet characteristic (written without response). A lost link is `Closed`.
class DfuLink {
 public:
  virtual ~DfuLink() = default;
  virtual MotorResult<void> write_control(std::span<const uint8_t> bytes) = 0;
  virtual MotorResult<void> write_packet(std::span<const uint8_t> bytes) = 0;
  // The next notification of the control point, in arrival order; none when `timeout` passed first.
  virtual MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(DfuClock::duration timeout) = 0;
};

// The motor being updated: its address and its current link, which the transfer replaces on each
// reconnection. Without a link every operation answers `Closed`.
class DfuTarget final : public DfuLink {
 public:
  DfuTarget(std::string address, std::unique_ptr<DfuLink> link) : address_(std::move(address)), link_(std::move(link)) {}
  const std::string& address() const { return address_; }
  bool has_link() const { return link_ != nullptr; }
  void set_link(std::unique_ptr<DfuLink> link) { link_ = std::move(link); }
  void drop_link() { link_.reset(); }

  MotorResult<void> write_control(std::span<const uint8_t> bytes) override;
  MotorResult<void> write_packet(std::span<const uint8_t> bytes) override;
  MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(DfuClock::duration timeout) override;

 private:
  std::string address_;
  std::unique_ptr<DfuLink> link_;
};

// Passes every operation to the inner link and prints its timing to `out` (standard error in an
// update): control writes always, packet writes only when slow, every notification wait.
class TracingDfuLink final : public DfuLink {
 public:
  TracingDfuLink(DfuLink& inner, DfuClock::time_point origin, std::FILE* out = stderr)
      : inner_(inner), origin_(origin), out_(out) {}

  MotorResult<void> write_control(std::span<const uint8_t> bytes) override;
  MotorResult<void> write_packet(std::span<const uint8_t> bytes) override;
  MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(DfuClock::duration timeout) override;

 private:
  void print(DfuClock::time_point started, std::string_view label, std::span<const uint8_t> bytes);
  DfuLink& inner_;
  DfuClock::time_point origin_;
  std::FILE* out_;
};

// One trace line: "[   1.234] ctrl ->    7.5 ms [06, 01]" and a line end.
std::string dfu_trace_line(DfuClock::duration since_origin, std::string_view label, DfuClock::duration took,
                           std::span<const uint8_t> bytes);

// Progress of an update, in the order an update reports it.
struct DfuInitSent {
  bool operator==(const DfuInitSent&) const = default;
};
struct DfuReconnecting {
  uint64_t attempt = 0;  // counts every reconnection of the update from 1
  bool operator==(const DfuReconnecting&) const = default;
};
struct DfuSending {
  uint64_t sent = 0;   // byte offset reached in the image
  uint64_t total = 0;  // image length
  bool operator==(const DfuSending&) const = default;
};
struct DfuValidating {
  bool operator==(const DfuValidating&) const = default;
};
using DfuProgress = std::variant<DfuInitSent, DfuReconnecting, DfuSending, DfuValidating>;
using DfuProgressFn = std::function<void(const DfuProgress&)>;

// Opens a new link to the motor at an address; the update's way back after a dropped connection.
using DfuLinkOpener = std::function<MotorResult<std::unique_ptr<DfuLink>>(const std::string& address)>;

struct DfuTimings {
  DfuClock::duration response_wait = std::chrono::seconds(10);  // from the start of each response wait
  DfuClock::duration checksum_wait = std::chrono::seconds(10);  // from the Calculate Checksum request
  DfuClock::duration reopen_pause = std::chrono::milliseconds(500);
};

// What one write to the packet characteristic carries at most: the image travels in pieces of this size.
inline constexpr size_t kDfuPacketBytes = 20;

struct DfuUpdateOptions {
  DfuLinkOpener open_link;
  DfuTimings timings{};
  std::FILE* trace_out = stderr;  // where the trace goes when ZT_DFU_TRACE is set
};

inline constexpr const char* kDfuNoResponseText =
    "モーターから応答がありません（更新モードのまま止まっています）。もう一度更新してください";
inline constexpr const char* kDfuDataNotDeliveredText =
    "データが正しく届きませんでした。モーターをパソコンに近づけて、もう一度更新してください";
inline constexpr const char* kDfuTooManyDisconnectsText =
    "Bluetooth の接続が何度も切れました。モーターをパソコンに近づけて、もう一度更新してください";
inline constexpr const char* kDfuInitTooLargeText = "更新ファイルの初期化データが大きすぎます";
inline constexpr const char* kDfuUnexpectedAnswerText = "モーターの更新モードの応答が想定と違います";

// Writes `package` into the motor behind `target`, reopening the link with `options.open_link` after
// each dropped connection. Reads ZT_DFU_TRACE once: when it is set, with any value, every pass is
// traced. The target keeps its last link.
MotorResult<void> update_firmware_ble(DfuTarget& target, const DfuPackage& package, const DfuProgressFn& progress,
                                      const DfuUpdateOptions& options);

// --- the steps of one pass, for the driver above and for tests ---

enum class DfuObjectType : uint8_t { Command = 1, Data = 2 };

struct DfuObjectState {
  uint32_t max_size = 0;
  uint32_t offset = 0;
  uint32_t crc = 0;
};

// The CRC-32 of a growing prefix of one buffer, carried forward from object to object so each
// object's expected CRC (always taken from byte 0) costs only its own bytes.
class DfuPrefixCrc {
 public:
  explicit DfuPrefixCrc(std::span<const uint8_t> data) : data_(data) {}
  // The CRC-32 of data[0, end). Going back starts again from byte 0.
  uint32_t upto(size_t end);

 private:
  std::span<const uint8_t> data_;
  size_t end_ = 0;
  uint32_t crc_ = 0;
};

// One pass of the procedure, from Set PRN to the last Execute; `Closed` when the link went.
MotorResult<void> transfer_firmware(DfuLink& link, const DfuPackage& package, const DfuProgressFn& progress,
                                    const DfuTimings& timings = {});
MotorResult<DfuObjectState> select_dfu_object(DfuLink& link, DfuObjectType type, const DfuTimings& timings = {});
// Writes data[start, end) as one object; `crc` must cover data up to `start` or less. `per_packet`
// (may be empty) is told the absolute offset reached, once per 1024 bytes of the object.
MotorResult<void> send_dfu_object(DfuLink& link, DfuObjectType type, std::span<const uint8_t> data, size_t start,
                                  size_t end, DfuPrefixCrc& crc, const std::function<void(uint64_t)>& per_packet,
                                  const DfuTimings& timings = {});
MotorResult<void> execute_dfu_object(DfuLink& link, const DfuTimings& timings = {});
// Execute of the last object: the motor may restart before it answers, so a lost link while waiting
// counts as success.
MotorResult<void> execute_final_object(DfuLink& link, const DfuTimings& timings = {});
// The payload of the response to `opcode`; other notifications are dropped until the wait ends.
MotorResult<std::vector<uint8_t>> wait_dfu_response(DfuLink& link, uint8_t opcode, const DfuTimings& timings = {});
// Success unless `notification` is an error result for `opcode`; the error carries the user's text.
MotorResult<void> check_dfu_result(uint8_t opcode, std::span<const uint8_t> notification);

}  // namespace varnel
