"""Bluetooth LE through the command layer: pelmora-headless against the fake BlueZ on a private bus."""
import subprocess
import time
import unittest

from harness import FakeBluez, Headless

SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
MOTOR = "C1:00:00:00:00:01"
CONNECT_TAIL = "\nモーターの電源が入っていて、ほかのアプリ（スマホなど）が Bluetooth で接続していないか確認してください。"
SCAN_TAIL = "\nPC の Bluetooth が ON になっているか確認してください。"


def device_path(address):
    return "/org/bluez/hci0/dev_" + address.replace(":", "_")


def link_calls(fake, address):
    """The connects and disconnects of one device that BlueZ was asked for, in order."""
    return [c["call"] for c in fake.calls() if c["path"] == device_path(address) and
            c["call"] in ("Device1.Connect", "Device1.Disconnect")]


class Bluetooth(unittest.TestCase):
    def setUp(self):
        self.fake = None
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.close()
        if self.fake:
            self.fake.close()

    def start(self, *fake_args):
        self.fake = FakeBluez(*fake_args)
        self.h = Headless(system_bus=self.fake.bus)
        return self.fake, self.h

    def add_motor(self, address=MOTOR, name="ZT-Motor#54C", rssi=-55, **knobs):
        self.fake.control(cmd="device", address=address, name=name, uuids=[SERVICE], rssi=rssi, **knobs)

    def test_scan_lists_only_motors_strongest_first_and_stops_on_request(self):
        fake, h = self.start()
        self.add_motor("C1:00:00:00:00:01", "ZT-Near#F80", -40)
        self.add_motor("C1:00:00:00:00:02", None, -70)                      # unnamed, advertises the service
        fake.control(cmd="device", address="C1:00:00:00:00:03", name="ZT-7 DFU", uuids=[], rssi=-30, motor=False)
        fake.control(cmd="device", address="C1:00:00:00:00:04", name="Phone", uuids=[], rssi=-20, motor=False)
        self.add_motor("C1:00:00:00:00:05", "ZT-Quiet", None)                  # no RSSI
        scan = h.send("ble_scan")
        events = h.wait_event("zt://ble-scan", timeout=10)
        # The advertised RSSI jitters a little: the order follows it, the values are the fake's own.
        self.assertEqual([(e["id"], e["name"]) for e in events[0]], [
            ("C1:00:00:00:00:01", "ZT-Near#F80"), ("C1:00:00:00:00:02", "VarnelMotor"),
            ("C1:00:00:00:00:05", "ZT-Quiet")])
        self.assertEqual([type(e["rssi"]) for e in events[0]], [int, int, type(None)])
        self.assertGreater(events[0][0]["rssi"], events[0][1]["rssi"])
        # A changed RSSI alone is no news (the fake's also jitters all along): let the scan sweep
        # twice over new values, seen in its result, without a second report.
        fake.control(cmd="update", address="C1:00:00:00:00:01", rssi=-45)
        fake.control(cmd="update", address="C1:00:00:00:00:02", rssi=-60)
        fake.wait_listings(fake.listings() + 2)
        self.assertEqual(len(h.events("zt://ble-scan")), 1)
        stopped_at = time.monotonic()
        self.assertEqual(h.call("ble_scan_stop"), {"id": 2, "ok": None})
        self.assertLess(time.monotonic() - stopped_at, 2.0)
        result = h.reply(scan, timeout=5)
        self.assertEqual([e["id"] for e in result["ok"]], ["C1:00:00:00:00:01", "C1:00:00:00:00:02", "C1:00:00:00:00:05"])
        self.assertTrue(-47 <= result["ok"][0]["rssi"] <= -43 and -62 <= result["ok"][1]["rssi"] <= -58, result["ok"])
        methods = [c["call"] for c in fake.calls() if "Discovery" in c["call"]]
        self.assertEqual(methods[-2:], ["Adapter1.StartDiscovery", "Adapter1.StopDiscovery"])

    def test_connect_drive_and_drop(self):
        fake, h = self.start()
        self.add_motor(known=True)
        fake.control(cmd="register", address=MOTOR, reg=0x2E, hex="08")  # Bluetooth off in the motor's setting
        r = h.call("connect_ble", {"id": MOTOR}, timeout=30)
        self.assertIn("ok", r, r)
        m = r["ok"]
        self.assertEqual((m["id"], m["port"], m["transport"], m["bleEnabledForBle"], m["bleDisabledForUsb"]),
                         ("ble:" + MOTOR, MOTOR, "ble", True, False))
        self.assertEqual(h.call("read_state")["ok"]["interface"]["ble"], True)
        fake.lines.wait(lambda x: x.get("address") == MOTOR and "rx" in x, count=5)
        frames = fake.received(MOTOR)
        self.assertEqual(frames[:5], ["40 00 00 46 85 31", "40 00 00 47 0C 20", "40 00 00 2E CB DE",
                                      "2E 00 00 09 D0 BC", "E6 00 00 78 DF"])
        self.assertTrue(h.wait_event("zt://measure", timeout=5))
        fake.control(cmd="drop", address=MOTOR)
        gone = h.wait_event("zt://disconnected", timeout=10)
        # Closing the connection ends its event pump: whatever it was going to report is in by then.
        r = h.call("disconnect")
        self.assertIsNone(r.get("ok", "no answer"), r)
        self.assertEqual(len(h.events("zt://disconnected")), 1)
        self.assertEqual(gone[0], {"motor": "ble:" + MOTOR, "reason": "Bluetooth の接続が切れました"})

    def test_connect_ends_a_running_scan(self):
        fake, h = self.start()
        self.add_motor()
        scan = h.send("ble_scan")
        h.wait_event("zt://ble-scan", timeout=10)
        r = h.call("connect_ble", {"id": MOTOR, "select": False}, timeout=30)
        self.assertIn("ok", r, r)
        self.assertIn("ok", h.reply(scan, timeout=5))
        self.assertEqual(h.call("read_state")["err"], "未接続です")  # select false

    def test_failures_name_the_cause_and_leave_nothing_connected(self):
        cases = [
            ("never advertises", {"advertising": False}, "{} が見つかりません（電源と Bluetooth の設定を確認してください）"),
            ("connect never answers", {"connectHangs": 5},
             "接続がタイムアウトしました（電源と Bluetooth の設定を確認してください）"),
            ("missing characteristic", {"missing": ["f1400006-8936-4d35-a0ed-dfcd795baa8c"]},
             "VarnelMotor の Bluetooth 特性 f1400006-8936-4d35-a0ed-dfcd795baa8c がありません"),
        ]
        fake, h = self.start()
        for i, (what, knobs, text) in enumerate(cases):
            address = f"C1:00:00:00:01:0{i}"
            self.add_motor(address, **knobs)
            r = h.call("connect_ble", {"id": address}, timeout=40)
            self.assertEqual(r.get("err"), "Bluetooth で接続できませんでした: " + text.format(address) + CONNECT_TAIL, what)
            self.assertFalse(fake.connected(address), what)
            self.assertFalse(fake.calls("StartDiscovery") and
                             len(fake.calls("StartDiscovery")) != len(fake.calls("StopDiscovery")), what)
        self.assertEqual(h.call("connections")["ok"], [])

    def test_two_connects_to_one_motor_leave_one_working_connection(self):
        # A double click on 接続 sends the second connect while the first is still at work: while its
        # Connect is still pending in BlueZ, or once the link is open and the motor is being read. The
        # fake keeps the first there (a slow Connect, slow answers) and the second is sent once the
        # fake has seen the first get that far.
        def connecting(address):
            return lambda x: x.get("call") == "Device1.Connect" and x.get("path") == device_path(address)

        def reading_the_name(address):
            return lambda x: x.get("rx") == "40 00 00 46 85 31" and x.get("address") == address

        cases = [
            ("while the first connects", "C1:00:00:00:02:01", {"connectDelayMs": 1500}, 0, connecting),
            ("while the first registers", "C1:00:00:00:02:02", {}, 300, reading_the_name),
        ]
        fake, h = self.start()
        for what, address, knobs, reply_delay_ms, first_at_work in cases:
            self.add_motor(address, known=True, **knobs)
            fake.control(cmd="set", address=address, replyDelayMs=reply_delay_ms)
            first = h.send("connect_ble", {"id": address})
            fake.lines.wait(first_at_work(address), timeout=30)
            second = h.send("connect_ble", {"id": address})
            answers = [h.reply(first, timeout=40), h.reply(second, timeout=40)]
            fake.control(cmd="set", address=address, replyDelayMs=0)
            self.assertEqual(sorted("ok" in a for a in answers), [False, True], (what, answers))
            refused = next(a for a in answers if "err" in a)
            self.assertEqual(refused["err"],
                             "Bluetooth で接続できませんでした: " + address + " is already in use" + CONNECT_TAIL, what)
            self.assertEqual([c["id"] for c in h.call("connections")["ok"]], ["ble:" + address], what)
            self.assertIn("ok", h.call("read_state"), what)
            self.assertIsNone(h.call("motor", {"actions": [{"type": "stop"}]}).get("ok", "refused"), what)
            # The refused connect touched nothing: one Connect, and nobody disconnected the motor.
            self.assertTrue(fake.connected(address), what)
            self.assertEqual(link_calls(fake, address), ["Device1.Connect"], what)
            self.assertIsNone(h.call("disconnect")["ok"], what)
            self.assertFalse(fake.connected(address), what)

    def test_connecting_a_connected_motor_again_replaces_its_connection(self):
        fake, h = self.start()
        self.add_motor(known=True)
        first = h.call("connect_ble", {"id": MOTOR}, timeout=30)
        self.assertIn("ok", first, first)
        again = h.call("connect_ble", {"id": MOTOR}, timeout=30)
        self.assertIn("ok", again, again)
        self.assertEqual([c["id"] for c in h.call("connections")["ok"]], ["ble:" + MOTOR])
        self.assertIn("ok", h.call("read_state"))
        self.assertIsNone(h.call("motor", {"actions": [{"type": "stop"}]})["ok"])
        self.assertEqual(link_calls(fake, MOTOR), ["Device1.Connect", "Device1.Disconnect", "Device1.Connect"])

    def test_a_stop_goes_out_the_moment_a_held_write_is_answered(self):
        # BlueZ holds one write request per characteristic and refuses every other write to it until
        # that one is answered. A motor playing a stored task set, whose link has an ordinary write held
        # by BlueZ and another frame waiting in order behind it: each way of stopping waits for the held
        # write alone. Released 300 ms later, the stop's frames reach the motor next, the stop sequence's
        # status read with its answer included, before the frame that waited in order; BlueZ refused
        # nothing, and the link stays up.
        stop, status, disable, speed = "6D 00 00 32 FA", "40 00 00 9A 64 2D", "50 00 00 E3 83", "58 00 00"
        cases = [
            ("the stop of every motor", "program_stop", {"all": True}, [stop, status, disable]),
            ("the page's stop of a playing set", "motor", {"actions": [{"type": "disable"}]}, [disable]),
            ("the page's stop", "motor", {"actions": [{"type": "stop"}]}, [stop]),
        ]
        fake, h = self.start()
        self.add_motor(known=True)
        self.assertIn("ok", h.call("connect_ble", {"id": MOTOR}, timeout=30))
        for round, (what, cmd, args, frames) in enumerate(cases):
            fake.control(cmd="set", address=MOTOR, flashState=7)
            fake.control(cmd="update", address=MOTOR, stallWrites=1)
            start = len(fake.received(MOTOR))
            writes = len(fake.calls("WriteValue"))
            led = h.send("motor", {"actions": [{"type": "led", "state": "solid", "rgb": [1, 2, 3]}]})
            fake.lines.wait(lambda x: x.get("call") == "GattCharacteristic1.WriteValue" and
                            x["args"].startswith("E0 00 00 01 01 02 03"), count=round + 1)
            queued = h.send("motor", {"actions": [{"type": "speedRpm", "rpm": 20}]})
            stopping = h.send(cmd, args)
            time.sleep(0.3)  # the user's 300 ms before the write is answered, not a wait for a condition
            self.assertEqual(fake.received(MOTOR)[start:], [], what + ": a frame went out beside the held write")
            fake.control(cmd="releaseWrites", address=MOTOR)
            for sent in (led, queued, stopping):
                self.assertEqual(h.reply(sent), {"id": sent, "ok": None}, what)
            fake.lines.wait(lambda x: x.get("rx", "").startswith(speed) and x.get("address") == MOTOR, count=round + 1)
            got = fake.received(MOTOR)[start:]
            self.assertTrue(got[0].startswith("E0 00 00 01 01 02 03"), what)
            self.assertEqual(got[1:-1], frames, what)
            self.assertTrue(got[-1].startswith(speed), what)
            self.assertEqual(len(fake.calls("WriteValue")) - writes, len(got), what + ": BlueZ refused a write")
        self.assertIn("ok", h.call("read_state"))
        self.assertEqual(h.events("zt://disconnected"), [])

    def test_a_stop_bluez_keeps_refusing_is_reported_not_sent_and_the_link_stays(self):
        # Another program's write request to the motor's command characteristic, held by BlueZ, makes it
        # refuse ours. That is no lost link: the stop is tried again for its own limit (the 5 s write
        # limit), then reported as not sent, and once BlueZ lets go the link works on.
        fake, h = self.start()
        self.add_motor(known=True)
        self.assertIn("ok", h.call("connect_ble", {"id": MOTOR}, timeout=30))
        fake.control(cmd="update", address=MOTOR, stallWrites=1)
        other = subprocess.Popen(
            ["gdbus", "call", "--address", fake.bus, "--dest", "org.bluez", "--timeout", "60",
             "--object-path", device_path(MOTOR) + "/service0010/char0011",
             "--method", "org.bluez.GattCharacteristic1.WriteValue",
             "[byte 0xE0, 0, 0, 1, 1, 2, 3, 0xD4, 0x65]", "{'type': <'request'>}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            fake.lines.wait(lambda x: x.get("call") == "GattCharacteristic1.WriteValue" and
                            x["args"].startswith("E0 00 00 01 01 02 03"))
            pressed = time.monotonic()
            r = h.call("motor", {"actions": [{"type": "stop"}]}, timeout=30)
            # What failed, in one line: what the user can do about a stop that failed is the page's to say,
            # whatever failed (ui/src/shared/reports/reports.ts).
            self.assertEqual(r.get("err"), "停止を送れませんでした（Bluetooth の前の書き込みが終わりません）", r)
            self.assertGreaterEqual(time.monotonic() - pressed, 5.0, "given up before its limit")
            self.assertNotIn("6D 00 00 32 FA", fake.received(MOTOR))
            self.assertIn("ok", h.call("connections"))
        finally:
            fake.control(cmd="releaseWrites", address=MOTOR)
            out, err = other.communicate(timeout=30)
        self.assertEqual(other.returncode, 0, err)
        self.assertIsNone(h.call("motor", {"actions": [{"type": "stop"}]})["ok"])
        self.assertEqual(fake.received(MOTOR)[-1], "6D 00 00 32 FA")
        self.assertIn("ok", h.call("read_state"))
        self.assertEqual(h.events("zt://disconnected"), [])

    def test_no_adapter(self):
        fake, h = self.start("--no-adapter")
        started = time.monotonic()
        r = h.call("ble_scan", timeout=10)
        self.assertEqual(r["err"], "Bluetooth で探せませんでした: Bluetooth アダプタが見つかりません" + SCAN_TAIL)
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main()
