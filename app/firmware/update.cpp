#include "app/firmware/update.hpp"

#include <algorithm>

#include "app/firmware/update_file.hpp"

namespace pelmora {

using varnel::MotorError;

std::atomic<bool> firmware_cancel_requested{false};

namespace {

constexpr varnel::Uuid kDfuService = varnel::dfu_uuid::kService;

void emit_dfu_progress(ShellPort& shell, const ojson& payload) { shell.emit(kDfuEvent, payload); }

ojson phase(const char* name) {
  ojson j = ojson::object();
  j["phase"] = name;
  return j;
}

std::string search_error_text(const MotorError& e) {
  return "Bluetooth で探せませんでした: " + e.display() + "\nPC の Bluetooth が ON になっているか確認してください。";
}

std::string several_found_text(size_t count) {
  return "更新モードのモーターが " + std::to_string(count) +
         " 台見つかりました。まちがったモーターに書き込まないよう、更新するモーター以外の電源を切ってから、もう一度試し"
         "てください。";
}

constexpr char kNoneFoundText[] =
    "更新モードのモーターが見つかりませんでした。右端のボタンを押したまま電源を入れてから、もう一度試してください。";

// The search under ble_lock. A cancel that came before it starts ends it before it began: the list
// is then empty and the caller finds the flag raised.
varnel::MotorResult<std::vector<varnel::BleScanEntry>> search_update_mode_motor(std::chrono::milliseconds limit) {
  auto held = varnel::take_ble_lock();
  varnel::ble_stop_flag.store(false);
  if (firmware_cancel_requested.load()) return std::vector<varnel::BleScanEntry>{};
  return varnel::search_ble_devices(is_update_mode_advertisement, std::nullopt, limit);
}

}  // namespace

bool is_update_mode_advertisement(const std::optional<std::string>& name, const std::vector<varnel::Uuid>& services) {
  auto advertises = [&](const varnel::Uuid& u) { return std::find(services.begin(), services.end(), u) != services.end(); };
  if (advertises(varnel::motor_uuid::kService)) return false;
  if (name && name->size() >= 8 && name->compare(0, 8, "ZT-7 DFU") == 0) return true;
  return advertises(kDfuService);
}

std::optional<ojson> firmware_progress_payload(const varnel::DfuProgress& progress) {
  return std::visit(
      [](const auto& p) -> std::optional<ojson> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, varnel::DfuInitSent>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, varnel::DfuReconnecting>) {
          ojson j = phase("reconnecting");
          j["attempt"] = p.attempt;
          return j;
        } else if constexpr (std::is_same_v<P, varnel::DfuSending>) {
          ojson j = phase("sending");
          j["sent"] = p.sent;
          j["total"] = p.total;
          return j;
        } else {
          return phase("validating");
        }
      },
      progress);
}

std::string firmware_write_error(const MotorError& e) { return "ファームウェアを書き込めませんでした: " + e.display(); }

varnel::Expected<void, std::string> firmware_update_task(const std::string& path, ShellPort& shell,
                                                         const FirmwareUpdateOptions& options) {
  using varnel::unexpected;
  auto package = load_update_file(path);
  if (!package) return unexpected(std::move(package).error());

  emit_dfu_progress(shell, phase("searching"));
  auto found = search_update_mode_motor(options.search_limit);
  if (!found) return unexpected(search_error_text(found.error()));
  // Before the count: a cancelled search that saw a motor still ends here.
  if (firmware_cancel_requested.load()) return unexpected(std::string(kFirmwareCancelledText));
  if (found->size() > 1) return unexpected(several_found_text(found->size()));
  if (found->empty()) return unexpected(std::string(kNoneFoundText));

  emit_dfu_progress(shell, phase("connecting"));
  auto target = varnel::connect_dfu_target(found->front().id, options.link);
  if (!target) return unexpected(target.error().display());

  const varnel::DfuProgressFn progress = [&shell](const varnel::DfuProgress& p) {
    if (auto payload = firmware_progress_payload(p)) emit_dfu_progress(shell, *payload);
  };
  const varnel::DfuLinkLimits link = options.link;
  varnel::DfuUpdateOptions update{[link](const std::string& address) { return varnel::open_dfu_link(address, link); },
                                  options.timings};
  auto written = varnel::update_firmware_ble(*target, *package, progress, update);
  if (!written) return unexpected(firmware_write_error(written.error()));
  return {};
}

}  // namespace pelmora
