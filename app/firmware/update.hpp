#pragma once
// One firmware update from start to end: read the update file, search over Bluetooth LE for exactly
// one motor in update mode, open the update link to it and write the package, reporting each phase
// as "zt://dfu" and, once it has searched, its end as "zt://dfu-end" (for a page shown again after the
// one that started it ended, which gets no answer). Also the cancels that end the search, and the
// pieces the update is made of.
//
// It needs no motor connection and never makes one. The cancel acts only on the search: once a motor
// was found the update runs to its end. ble_lock is held for the search only (the link's opening takes
// it by itself), never while the image is written.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.hpp"
#include "app/core/shell_port.hpp"
#include "varnel-motor/ble.hpp"
#include "varnel-motor/dfu.hpp"
#include "varnel-motor/dfu_link.hpp"

namespace pelmora {

inline constexpr char kDfuEvent[] = "zt://dfu";
// {"ok": true} or {"ok": false, "cancelled": B, "error": the failure's text}: how an update that got
// past its file ended, told as it answers.
inline constexpr char kDfuEndEvent[] = "zt://dfu-end";
inline constexpr char kFirmwareCancelledText[] = "ファームウェアの更新をやめました";

// firmware_update_cancel at its place `sequence` in the order of commands (Invocation::sequence): it
// cancels every update dispatched before it, however late the pool runs either of them, and no
// update dispatched after it. An update looks once its search would start (one cancelled already
// ends without searching) and once its search has ended. When an update dispatched before it is
// still searching, or waiting to, this also raises ble_stop_flag (ordered against the starts of
// searches, so that it cannot end the search of a later update) and returns true: the caller then
// finishes the stop pulse, which ends that search. Returns false when there is no such update.
bool cancel_updates_before(uint64_t sequence);

// With true, for the exit sequence: every update is cancelled, a search still going ends as
// cancelled, and a transfer still going ends at its next step (within a tenth of a second while it
// waits for the motor), so the program does not wait for them; so does any update that starts
// later. The motor stays in update mode; the next update resumes where this one stopped. A back end
// sets it false when it is built, which also forgets the cancels of an earlier back end.
void set_firmware_ending(bool ending);

// The limits of one update. Tests shorten them.
struct FirmwareUpdateOptions {
  std::chrono::milliseconds search_limit{120000};
  varnel::DfuLinkLimits link{};
  varnel::DfuTimings timings{};
};

// A motor in update mode: never one that advertises the normal motor service; else its name begins
// "ZT-7 DFU" (bytes, case-sensitive) or it advertises the DFU service 0xFE59.
bool is_update_mode_advertisement(const std::optional<std::string>& name, const std::vector<varnel::Uuid>& services);

// The "zt://dfu" payload of a transfer's progress, keys in the order the page reads them; none for
// the progress the page is not told of (the init packet in place).
std::optional<ojson> firmware_progress_payload(const varnel::DfuProgress& progress);

// "ファームウェアを書き込めませんでした: " and the transfer's error.
std::string firmware_write_error(const varnel::MotorError& e);

// How an update ended without writing: the one text the page shows, and whether the user's cancel
// ended it. The page tells a cancel by this flag (the "cancelled" field of the answer and of
// "zt://dfu-end"), never by the text.
struct FirmwareFailure {
  FirmwareFailure(std::string failure = {}, bool by_cancel = false)  // NOLINT: every failure text is one
      : text(std::move(failure)), cancelled(by_cancel) {}
  std::string text;
  bool cancelled;
};

// The blocking job of firmware_update, dispatched at `sequence` in the order of commands (which
// decides the cancels meant for it): success, or how it failed.
varnel::Expected<void, FirmwareFailure> firmware_update_task(const std::string& path, ShellPort& shell, uint64_t sequence,
                                                         const FirmwareUpdateOptions& options = {});

}  // namespace pelmora
