#include "app/limits.hpp"

#include <chrono>

#include "app/app.hpp"
#include "app/commands/actions.hpp"
#include "app/commands/commands.hpp"
#include "app/connection/sequences.hpp"
#include "app/program/program.hpp"
#include "varnel-motor/ble_link.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"
#include "varnel-motor/stop.hpp"
#include "varnel-motor/taskset_storage.hpp"

namespace pelmora {

namespace {
double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }
ojson by_transport(std::chrono::milliseconds usb, std::chrono::milliseconds ble) {
  ojson j = ojson::object();
  j["usb"] = seconds(usb);
  j["ble"] = seconds(ble);
  return j;
}
}  // namespace

ojson limits_json() {
  const varnel::BleLinkLimits ble;
  ojson j = ojson::object();
  // The link's: a write's limit (a stop's frame waits at most this long for its turn), the wait for a
  // register's reply, the stop's wait for its status from its read's write, a Bluetooth disconnect's
  // limit (a serial port closes at once).
  j["write_limit"] = by_transport(varnel::SerialStream::kWriteDeadline, ble.write_limit);
  j["register_wait"] = seconds(varnel::kRegisterWait);
  j["stop_status_wait"] = seconds(varnel::kStopStatusWait);
  j["disconnect_limit"] = by_transport(std::chrono::milliseconds(0), ble.disconnect_limit);
  // The exit's: the program run's time to stop, the grace for commands still running, the wait for
  // connects at work.
  j["runner_wait"] = seconds(kRunnerStopWait);
  j["exit_grace"] = seconds(App::kExitGrace);
  j["connects_at_exit"] = seconds(App::kConnectsAtExit);
  // The commands': a connect's wait for the port or the device and its pause before the first read,
  // a reboot's pause and the wait for the motor to answer again, a save's pause, a task-set write's quiet
  // after its end, the pause between an enable and the status read that checks it.
  j["port_release_wait"] = seconds(kPortReleaseWait);
  j["settle_after_open"] = by_transport(kSettleAfterOpen, std::chrono::milliseconds(0));
  j["reboot_pause"] = seconds(varnel::kRebootPause);
  j["resume_wait"] = seconds(kMotorBackWait);
  j["save_pause"] = seconds(varnel::kSavePause);
  j["quiet_tail"] = seconds(varnel::storage_timing::kQuietTail);
  j["enable_settle"] = seconds(kEnableSettle);
  return j;
}

}  // namespace pelmora
