#include "app/connection/operator_interface.hpp"

#include "app/app.hpp"
#include "app/connection/interface_byte.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {

namespace {

// Tells the log that the pending-interface file did not take a change of a connection's obligation:
// while a byte is not recorded a crash loses the operator's setting; while a line stays, the motor's
// next connect takes it as the operator's byte. A data folder that cannot be written is told once,
// with what it costs and what to do, until the file has been written again.
void warn_unrecorded(App& app, const std::string& id, const std::string& name, std::optional<uint8_t> byte,
                     const PendingFailure& failure) {
  ojson j = ojson::object();
  j["motor"] = id;
  j["level"] = "warn";
  if (failure.folder) {
    if (!app.pending.first_folder_failure()) return;
    // What failed on the first line, what it costs and what to do on the second: the page shows them as
    // a toast's title and detail.
    j["text"] = failure.text +
                "\n接続のために切り替えたモーターの Bluetooth 設定を記録できないため、Pelmora が途中で終了すると、次の接続で元の設定に戻せません。フォルダーの権限と空き容量を確かめ、書き込めるようにしてください。";
  } else {
    j["text"] = byte ? name + " の元のインターフェース設定 " + varnel::hex_byte(*byte) + " を " +
                           PendingInterfaces::kFileName + " に記録できませんでした（" + failure.text + "）"
                     : name + " の元のインターフェース設定を " + PendingInterfaces::kFileName + " から消せませんでした（" +
                           failure.text + "）";
  }
  app.shell.emit("zt://log", j);
}

std::optional<uint8_t> line_byte(const OperatorInterface::State& s) {
  return s.interface_changed ? std::optional(s.operator_interface) : std::nullopt;
}

}  // namespace

OperatorInterface::OperatorInterface(App* app, std::string id, std::string name, State state)
    : app_(app), id_(std::move(id)), name_(std::move(name)), state_(state) {}

OperatorInterface::State OperatorInterface::now() const {
  std::lock_guard lock(m_);
  return state_;
}

void OperatorInterface::record_line(const State& state) const {
  if (!app_) return;
  const auto byte = line_byte(state);
  if (auto updated = app_->pending.update(name_, byte); !updated) warn_unrecorded(*app_, id_, name_, byte, updated.error());
}

OperatorInterface::Turn::Turn(OperatorInterface& record) : record_(record), turn_(record.turn_) {}

void OperatorInterface::store(const State& next) {
  record_line(next);
  std::lock_guard lock(m_);
  state_ = next;
}

void OperatorInterface::Turn::set(const State& next) {
  if (!record_.released_) record_.store(next);
}

uint8_t OperatorInterface::Turn::operator_byte(uint8_t running, uint64_t as_of) const {
  const State& s = state();
  if (s.interface_changed) return without_never_kept(s.operator_interface);
  if (s.choices != as_of && s.running) return without_never_kept(*s.running);
  return without_never_kept(running);
}

void OperatorInterface::Turn::rename(const std::string& name) {
  if (record_.released_ || record_.name_ == name) return;
  const State& s = state();
  // Only a line this connection keeps is its own to move: without an obligation, a line of the old name
  // is another motor's that bears it. Moved in one rewrite, so a crash finds it under one name.
  if (s.interface_changed && record_.app_) {
    App& app = *record_.app_;
    if (auto moved = app.pending.update({{record_.name_, std::nullopt}, {name, s.operator_interface}}); !moved)
      warn_unrecorded(app, record_.id_, name, s.operator_interface, moved.error());
  }
  std::lock_guard lock(record_.m_);
  record_.name_ = name;
}

void OperatorInterface::Turn::release(bool wrote_back) {
  // Only the write-back touches the pending file: a line left standing is the next connect's to use, and
  // one that another connection of the same motor has removed since must not come back.
  if (wrote_back) {
    State done = state();
    done.running = done.chosen();
    done.interface_changed = false;
    done.operator_interface = 0;
    record_.store(done);
  }
  record_.released_ = true;
}

void OperatorInterface::Turn::resumed() {
  std::lock_guard lock(record_.m_);
  record_.state_.restarting = false;
}

}  // namespace pelmora
