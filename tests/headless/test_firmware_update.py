"""firmware_update and firmware_update_cancel through pelmora-headless, against the fake BlueZ on a private
bus whose update-mode devices host the simulated bootloader."""
import json
import os
import tempfile
import time
import unittest

from harness import FakeBluez, Headless
from test_firmware import package

DFU_SERVICE = "0000fe59-0000-1000-8000-00805f9b34fb"
MOTOR_SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
MOTOR = "E1:23:45:67:89:AB"
# The page tells the user's cancel from a failure by its field, not by its text.
CANCELLED = {"message": "ファームウェアの更新をやめました", "code": None, "cancelled": True}
SEARCHING = {"phase": "searching"}
CONNECTING = {"phase": "connecting"}


def sending(sent):
    return {"phase": "sending", "sent": sent, "total": 5000}


class FirmwareUpdate(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "update.zip")
        with open(self.path, "wb") as f:
            f.write(package())
        self.fake = None
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.close()
        if self.fake:
            self.fake.close()
        self.tmp.cleanup()

    def start(self, *fake_args):
        self.fake = FakeBluez(*fake_args)
        self.h = Headless(system_bus=self.fake.bus)
        return self.fake, self.h

    def add_update_mode_motor(self, address=MOTOR, **knobs):
        dfu = {"package": self.path, **knobs.pop("dfu", {})}
        self.fake.control(cmd="device", address=address, name="ZT-7 DFU", uuids=[DFU_SERVICE], rssi=-50, motor=False,
                          dfu=dfu, **knobs)

    def update(self, timeout=60):
        return self.h.call("firmware_update", {"path": self.path}, timeout=timeout)

    def test_the_package_is_written_with_each_phase_reported(self):
        fake, h = self.start()
        self.add_update_mode_motor()
        self.assertEqual(self.update(), {"id": 1, "ok": None})
        self.assertEqual(h.events("zt://dfu"), [
            SEARCHING, CONNECTING, sending(1040), sending(2060), sending(3080), sending(4096), sending(4096),
            {"phase": "validating"}, sending(5000)])
        self.assertEqual(fake.bootloader(MOTOR)["installed"], 5000)
        control = "/org/bluez/hci0/dev_E1_23_45_67_89_AB/service000b/char000e"
        writes = fake.calls("WriteValue")
        self.assertTrue(writes)
        for w in writes:
            self.assertTrue(w["args"].endswith(" request" if w["path"] == control else " command"), w)
        self.assertEqual(sum(w["path"] != control for w in writes), 252)
        # The motor now runs its new firmware and advertises as a motor in normal operation.
        scan = h.send("ble_scan")
        found = h.wait_event("zt://ble-scan", timeout=10)[0]
        self.assertEqual([(e["id"], e["name"]) for e in found], [(MOTOR, "ZT-Motor#54C")])
        h.call("ble_scan_stop")
        self.assertIn("ok", h.reply(scan))

    def test_a_link_that_drops_is_reopened_and_the_update_goes_on(self):
        fake, h = self.start()
        self.add_update_mode_motor()
        fake.control(cmd="dfuDrop", address=MOTOR, packet=120)
        self.assertEqual(self.update()["ok"], None)
        events = h.events("zt://dfu")
        self.assertIn({"phase": "reconnecting", "attempt": 1}, events)
        self.assertEqual(events[-1], sending(5000))
        self.assertEqual(fake.bootloader(MOTOR)["connects"], 2)
        self.assertEqual(fake.bootloader(MOTOR)["installed"], 5000)

    def test_two_motors_in_update_mode_are_refused(self):
        fake, h = self.start()
        self.add_update_mode_motor()
        self.add_update_mode_motor("E1:23:45:67:89:AC")
        self.assertEqual(self.update()["err"],
                         "更新モードのモーターが 2 台見つかりました。まちがったモーターに書き込まないよう、"
                         "更新するモーター以外の電源を切ってから、もう一度試してください。")
        self.assertEqual(h.events("zt://dfu"), [SEARCHING])
        self.assertEqual(fake.calls("Connect"), [])

    def test_without_an_adapter(self):
        fake, h = self.start("--no-adapter")
        self.assertEqual(self.update()["err"],
                         "Bluetooth で探せませんでした: Bluetooth アダプタが見つかりません\n"
                         "PC の Bluetooth が ON になっているか確認してください。")
        self.assertEqual(h.events("zt://dfu"), [SEARCHING])

    def test_a_device_without_the_dfu_service_is_refused_at_once(self):
        fake, h = self.start()
        self.add_update_mode_motor(dfu={"service": False})
        started = time.monotonic()
        self.assertEqual(self.update(timeout=90)["err"], "接続した機器は更新モードの VarnelMotor ではありません")
        # Not after the lookup's 60 s: one look, one removal of what BlueZ may have cached, one more look.
        self.assertLess(time.monotonic() - started, 45)
        self.assertEqual([c["call"] for c in fake.calls() if c["call"] in ("Device1.Connect", "Adapter1.RemoveDevice")],
                         ["Device1.Connect", "Adapter1.RemoveDevice", "Device1.Connect"])
        self.assertEqual(h.events("zt://dfu"), [SEARCHING, CONNECTING])
        self.assertFalse(fake.connected(MOTOR))

    def test_a_cancel_during_the_search_ends_the_update(self):
        fake, h = self.start()
        update = h.send("firmware_update", {"path": self.path})
        h.wait_event("zt://dfu")
        fake.lines.wait(lambda x: x.get("call") == "Adapter1.StartDiscovery", timeout=10)
        self.assertEqual(h.call("firmware_update_cancel"), {"id": 2, "ok": None})
        # The cancel answered after the search had ended: it stops discovering before it lets the lock go.
        self.assertTrue(fake.calls("StopDiscovery"))
        self.assertEqual(h.reply(update)["err"], CANCELLED)
        self.assertEqual(h.events("zt://dfu"), [SEARCHING])

    def test_a_cancel_while_the_update_waits_for_bluetooth_is_kept_and_nothing_is_written(self):
        # A scan holds the Bluetooth lock; the update waits for it, and the cancel comes meanwhile.
        fake, h = self.start()
        self.add_update_mode_motor()
        scan = h.send("ble_scan")
        fake.lines.wait(lambda x: x.get("call") == "Adapter1.StartDiscovery", timeout=10)
        update = h.send("firmware_update", {"path": self.path})
        h.wait_event("zt://dfu")
        self.assertEqual(h.call("firmware_update_cancel")["ok"], None)
        self.assertEqual(h.reply(update, timeout=30)["err"], CANCELLED)
        self.assertIn("ok", h.reply(scan))  # the cancel's stop ended the scan as well
        self.assertEqual(h.events("zt://dfu"), [SEARCHING])
        self.assertEqual([c["call"] for c in fake.calls() if c["call"].split(".")[1] in
                          ("StartDiscovery", "Connect", "WriteValue")], ["Adapter1.StartDiscovery"])
        self.assertEqual(fake.bootloader(MOTOR)["connects"], 0)

    def test_a_cancel_sent_just_before_an_update_leaves_that_update_alone(self):
        # A cancel acts on the updates dispatched before it. Sent in one write with the update right
        # behind it, it is dispatched first, and its work on the pool may well run after the update's
        # dispatch: the update still runs to its end. Each round has a motor of its own in update mode,
        # since a motor leaves update mode once it has its new firmware.
        fake, h = self.start()
        for round in range(3):
            address = f"E1:23:45:67:8A:0{round}"
            self.add_update_mode_motor(address)
            cancel, update = h.next_id, h.next_id + 1
            h.next_id += 2
            h.write_line(json.dumps({"id": cancel, "cmd": "firmware_update_cancel"}) + "\n" +
                         json.dumps({"id": update, "cmd": "firmware_update", "args": {"path": self.path}}))
            self.assertEqual(h.reply(cancel), {"id": cancel, "ok": None}, round)
            self.assertEqual(h.reply(update, timeout=60), {"id": update, "ok": None}, round)
            self.assertEqual(fake.bootloader(address)["installed"], 5000, round)

    def test_a_pipe_is_no_update_file(self):
        fake, h = self.start()
        fifo = os.path.join(self.tmp.name, "update.fifo")
        os.mkfifo(fifo)
        self.assertEqual(h.call("firmware_update", {"path": fifo})["err"],
                         "ファイルを読み込めませんでした: I/O error: not a regular file (a pipe, a device or a socket)")
        self.assertEqual(h.events("zt://dfu"), [])

    def test_a_file_that_is_no_package_ends_before_any_event(self):
        fake, h = self.start()
        bad = os.path.join(self.tmp.name, "bad.zip")
        with open(bad, "wb") as f:
            f.write(b"just text\n")
        self.assertEqual(h.call("firmware_update", {"path": bad})["err"],
                         "VarnelMotor のファームウェア更新ファイル（.zip）ではありません")
        self.assertEqual(h.call("firmware_update", {})["err"],
                         "invalid args `path` for command `firmware_update`: missing field `path`")
        self.assertEqual(h.events("zt://dfu"), [])

    def test_the_process_ends_soon_after_it_exited_whatever_was_still_going(self):
        # A transfer that would take about a minute, a scan of 20 s holding the Bluetooth lock, and an
        # update whose search of 120 s waits for it: the exit sequence stops them all, and what it could
        # not stop gets 2 s (kExitGrace in app/headless/main.cpp).
        fake, h = self.start()
        self.add_update_mode_motor(dfu={"intervalUs": 200000, "packetsPerInterval": 1})
        h.send("firmware_update", {"path": self.path})
        h.lines.wait(lambda x: x.get("event") == "zt://dfu" and x["payload"]["phase"] == "sending", timeout=60)
        h.send("ble_scan")
        h.send("firmware_update", {"path": self.path})
        h.lines.wait(lambda x: x.get("event") == "zt://dfu" and x["payload"]["phase"] == "searching", timeout=10,
                     count=2)
        h.proc.stdin.close()
        exited = h.lines.wait(lambda x: x.get("ctl") == "exited", timeout=30)[0]
        self.assertEqual(h.proc.wait(30), 0)
        ended = time.monotonic()
        # The bound is 2 s; a loaded machine gets one more to schedule the end.
        self.assertLess(ended - h.lines.arrival(exited), 3.0)
        self.assertLess(fake.bootloader(MOTOR)["installed"], 5000, "the transfer did not run to its end")


if __name__ == "__main__":
    unittest.main()
