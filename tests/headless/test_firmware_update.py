"""firmware_update and firmware_update_cancel through pelmora-headless, against the fake BlueZ on a private
bus whose update-mode devices host the simulated bootloader."""
import os
import tempfile
import time
import unittest

from harness import FakeBluez, Headless, wait_until
from test_firmware import package

DFU_SERVICE = "0000fe59-0000-1000-8000-00805f9b34fb"
MOTOR_SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
MOTOR = "E1:23:45:67:89:AB"
CANCELLED = "ファームウェアの更新をやめました"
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

    def test_a_cancel_while_the_file_is_read_is_kept_and_nothing_is_written(self):
        fake, h = self.start()
        self.add_update_mode_motor()
        fifo = os.path.join(self.tmp.name, "update.fifo")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # holds the pipe open: the reader waits for data
        try:
            update = h.send("firmware_update", {"path": fifo})
            self.wait_until_open(h.proc.pid, fifo)
            self.assertEqual(h.call("firmware_update_cancel")["ok"], None)
            with open(self.path, "rb") as f:
                os.write(writer, f.read())
        finally:
            os.close(writer)
        self.assertEqual(h.reply(update, timeout=30)["err"], CANCELLED)
        self.assertEqual(h.events("zt://dfu"), [SEARCHING])
        self.assertEqual([c["call"] for c in fake.calls() if c["call"].split(".")[1] in
                          ("StartDiscovery", "Connect", "WriteValue")], [])
        self.assertEqual(fake.bootloader(MOTOR)["connects"], 0)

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

    @staticmethod
    def wait_until_open(pid, path, timeout=10.0):
        """Waits until the process holds the file open: the update task has started reading it."""
        fds = f"/proc/{pid}/fd"

        def holds_it():
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) == path:
                        return True
                except FileNotFoundError:
                    pass
            return False
        wait_until(holds_it, timeout, f"the back end to open {path}")


if __name__ == "__main__":
    unittest.main()
