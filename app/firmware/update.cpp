#include "app/firmware/update.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include "app/firmware/update_file.hpp"

namespace pelmora {

using varnel::MotorError;

std::atomic<bool> firmware_cancel_requested{false};

namespace {

std::atomic<bool> program_ending{false};

varnel::MotorError ended_with_the_program() { return varnel::MotorError::message("the program is ending"); }

// An update link that fails every operation once the program ends: the transfer stops at its next
// write, or within a slice of its wait for the motor's answer, instead of holding the exit for the
// rest of the image. The failure is no lost link, so the transfer does not try to reconnect.
class EndsWithTheProgram final : public varnel::DfuLink {
 public:
  explicit EndsWithTheProgram(std::unique_ptr<varnel::DfuLink> inner) : inner_(std::move(inner)) {}
  varnel::MotorResult<void> write_control(std::span<const uint8_t> bytes) override {
    if (program_ending.load()) return varnel::unexpected(ended_with_the_program());
    return inner_->write_control(bytes);
  }
  varnel::MotorResult<void> write_packet(std::span<const uint8_t> bytes) override {
    if (program_ending.load()) return varnel::unexpected(ended_with_the_program());
    return inner_->write_packet(bytes);
  }
  varnel::MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(varnel::DfuClock::duration timeout) override {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto deadline = varnel::DfuClock::now() + timeout;
    for (;;) {
      if (program_ending.load()) return varnel::unexpected(ended_with_the_program());
      const auto left = deadline - varnel::DfuClock::now();
      auto got = inner_->wait_notification(std::min<varnel::DfuClock::duration>(std::max(left, {}), kSlice));
      if (!got || *got || left <= kSlice) return got;
    }
  }

 private:
  std::unique_ptr<varnel::DfuLink> inner_;
};

varnel::MotorResult<std::unique_ptr<varnel::DfuLink>> open_link_until_exit(const std::string& address,
                                                                            const varnel::DfuLinkLimits& limits) {
  if (program_ending.load()) return varnel::unexpected(ended_with_the_program());
  auto link = varnel::open_dfu_link(address, limits);
  if (!link) return varnel::unexpected(std::move(link).error());
  return std::unique_ptr<varnel::DfuLink>(std::make_unique<EndsWithTheProgram>(std::move(*link)));
}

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

void set_firmware_ending(bool ending) {
  program_ending.store(ending);
  if (ending) firmware_cancel_requested.store(true);
}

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
  const std::string address = found->front().id;
  auto link = open_link_until_exit(address, options.link);
  if (!link) return unexpected(link.error().display());
  varnel::DfuTarget target(address, std::move(*link));

  const varnel::DfuProgressFn progress = [&shell](const varnel::DfuProgress& p) {
    if (auto payload = firmware_progress_payload(p)) emit_dfu_progress(shell, *payload);
  };
  const varnel::DfuLinkLimits limits = options.link;
  varnel::DfuUpdateOptions update{[limits](const std::string& at) { return open_link_until_exit(at, limits); },
                                  options.timings};
  auto written = varnel::update_firmware_ble(target, *package, progress, update);
  if (!written) return unexpected(firmware_write_error(written.error()));
  return {};
}

}  // namespace pelmora
