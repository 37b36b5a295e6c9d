#include "app/firmware/update.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "app/firmware/update_file.hpp"

namespace pelmora {

using varnel::MotorError;

namespace {

std::atomic<bool> program_ending{false};

// The cancels, by place in the order of commands. Its lock orders a cancel's raise of ble_stop_flag
// against the start of a search, which lowers the flag, and against the end of an update's search: a
// cancel raises the flag only while an update meant for it has not ended its search, so a search it
// was not meant for either lowers the raise as it starts or is ended only along with one it was.
struct Cancels {
  std::mutex m;
  uint64_t before = 0;                // every update dispatched before this place is cancelled
  std::multiset<uint64_t> searching;  // updates that have not ended their search yet
};
Cancels& cancels() {
  static Cancels* c = new Cancels();
  return *c;
}
bool is_cancelled(const Cancels& c, uint64_t sequence) { return program_ending.load() || sequence < c.before; }

// One update from its start to the end of its search: while it is here a cancel meant for it ends
// its search.
class SearchTurn {
 public:
  explicit SearchTurn(uint64_t sequence) : sequence_(sequence) {
    std::lock_guard lock(cancels().m);
    cancels().searching.insert(sequence_);
  }
  ~SearchTurn() { end(); }
  SearchTurn(const SearchTurn&) = delete;
  SearchTurn& operator=(const SearchTurn&) = delete;
  // The search starts (the caller holds ble_lock): lowers ble_stop_flag; true when the update is
  // cancelled already.
  bool start() {
    Cancels& c = cancels();
    std::lock_guard lock(c.m);
    varnel::ble_stop_flag.store(false);
    return is_cancelled(c, sequence_);
  }
  // The search has ended (the caller still holds ble_lock): cancels no longer reach the update.
  // Whether it was cancelled.
  bool finish() {
    Cancels& c = cancels();
    std::lock_guard lock(c.m);
    end_locked(c);
    return is_cancelled(c, sequence_);
  }

 private:
  void end() {
    std::lock_guard lock(cancels().m);
    end_locked(cancels());
  }
  void end_locked(Cancels& c) {
    if (ended_) return;
    ended_ = true;
    c.searching.erase(c.searching.find(sequence_));
  }
  uint64_t sequence_;
  bool ended_ = false;
};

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

std::string several_found_text(size_t count) {
  return "更新モードのモーターが " + std::to_string(count) +
         " 台見つかりました。まちがったモーターに書き込まないよう、更新するモーター以外の電源を切ってから、もう一度試し"
         "てください。";
}

constexpr char kNoneFoundText[] =
    "更新モードのモーターが見つかりませんでした。右端のボタンを押したまま電源を入れてから、もう一度試してください。";

struct SearchOutcome {
  varnel::MotorResult<std::vector<varnel::BleScanEntry>> found;
  bool cancelled;
};

// The search under ble_lock. A cancel that came before it starts ends it before it began. Whether the
// update was cancelled is settled before the lock goes, so that a cancel that comes later, meant for
// no search of this update, finds it ended.
SearchOutcome search_update_mode_motor(SearchTurn& turn, std::chrono::milliseconds limit) {
  auto held = varnel::take_ble_lock();
  if (turn.start()) return {std::vector<varnel::BleScanEntry>{}, turn.finish()};
  auto found = varnel::search_ble_devices(is_update_mode_advertisement, std::nullopt, limit);
  return {std::move(found), turn.finish()};
}

}  // namespace

bool cancel_updates_before(uint64_t sequence) {
  Cancels& c = cancels();
  std::lock_guard lock(c.m);
  c.before = std::max(c.before, sequence);
  const bool meant_for_a_search = !c.searching.empty() && *c.searching.begin() < sequence;
  if (meant_for_a_search) varnel::ble_stop_flag.store(true);
  return meant_for_a_search;
}

void set_firmware_ending(bool ending) {
  program_ending.store(ending);
  if (ending) return;
  std::lock_guard lock(cancels().m);
  cancels().before = 0;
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

namespace {

// From the search on: found, linked and written, or how it failed.
varnel::Expected<void, FirmwareFailure> search_and_write(const varnel::DfuPackage& package, ShellPort& shell,
                                                     SearchTurn& turn, const FirmwareUpdateOptions& options) {
  using varnel::unexpected;
  auto [found, cancelled] = search_update_mode_motor(turn, options.search_limit);
  if (!found) return unexpected(varnel::ble_search_failed_text(found.error()));
  // Before the count: a cancelled search that saw a motor still ends here.
  if (cancelled) return unexpected(FirmwareFailure(kFirmwareCancelledText, true));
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
  auto written = varnel::update_firmware_ble(target, package, progress, update);
  if (!written) return unexpected(firmware_write_error(written.error()));
  return {};
}

ojson end_payload(const varnel::Expected<void, FirmwareFailure>& outcome) {
  ojson j = ojson::object();
  j["ok"] = outcome.has_value();
  if (!outcome) {
    j["cancelled"] = outcome.error().cancelled;
    j["error"] = outcome.error().text;
  }
  return j;
}

}  // namespace

varnel::Expected<void, FirmwareFailure> firmware_update_task(const std::string& path, ShellPort& shell, uint64_t sequence,
                                                         const FirmwareUpdateOptions& options) {
  // From its start: a cancel that runs while the file is read finds this update to cancel.
  SearchTurn turn(sequence);
  auto package = load_update_file(path);
  if (!package) return varnel::unexpected(std::move(package).error());

  emit_dfu_progress(shell, phase("searching"));
  auto outcome = search_and_write(*package, shell, turn, options);
  // The page that asked gets the answer; a page shown again after it ended hears the end from this.
  shell.emit(kDfuEndEvent, end_payload(outcome));
  return outcome;
}

}  // namespace pelmora
