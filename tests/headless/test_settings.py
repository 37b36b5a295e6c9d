"""The settings commands through pelmora-headless against a simulated motor on a pseudo-terminal: the
control settings read and tried, the Bluetooth-loss safety switch, and the radio's use with its save
and reboot. Each test checks the exact frames the motor received and the exact answer."""
import json
import unittest

from harness import Headless, Sim, longest_gap

STATUS_READ = "40 00 00 9A 64 2D"
# The simulated motor stamps a frame when it reads it, which on a loaded machine can be well after the
# back end wrote it; an earlier frame read late makes a pause look shorter. The slack is half the
# shortest pause checked: enough to tell a pause from none, never enough to pass without one.
STAMP_SLACK = 0.025

SETTINGS_REGISTERS = {
    0x2B: "01 3C 0E FA 35 00 00 00 C8", 0x1E: "40 A0 00 00", 0x1F: "3D FC D6 E9", 0x21: "3C 8E FA 35",
    0x1B: "3F 9E 05 BC", 0x05: "01", 0x07: "42 48 00 00", 0x08: "38 51 B7 17", 0x0E: "7F C0 00 00",
    0x2A: "00 00 27 10",
}
READ_ORDER = ["40 00 00 2B 66 89", "40 00 00 1E 48 EF", "40 00 00 1F C1 FE", "40 00 00 21 3C 26",
              "40 00 00 1B E5 B8", "40 00 00 05 1A 41", "40 00 00 07 08 62", "40 00 00 08 FF 9A",
              "40 00 00 0E C9 FF", "40 00 00 2A EF 98"]
TRY = {"positionP": 5, "positionI": 0.1, "pidRangeDeg": 1, "arrivalToleranceDeg": 0.5, "arrivalTimeMs": 200,
       "speedP": 1, "curve": 1, "acc": 50, "dec": 50, "maxTorque": 1, "waitTimeoutMs": 10000}
TRY_FRAMES = ["2A 00 00 00 00 27 10 6E F4", "40 00 00 2B 66 89", "1E 00 00 40 A0 00 00 88 2A",
              "1F 00 00 3D CC CC CD 9A BA", "21 00 00 3C 8E FA 35 31 DC", "2B 00 00 01 3C 0E FA 35 00 00 00 C8 E8 EA",
              "1B 00 00 3F 80 00 00 AC 31", "05 00 00 01 DE 7F", "07 00 00 42 48 00 00 6D 28",
              "08 00 00 42 48 00 00 99 31", "0E 00 00 3F 80 00 00 C6 74"]


def text(value):
    """A JSON value as the back end writes it (compact, keys in their order, 5.0 kept apart from 5)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def hex_of(s):
    return s.encode().hex(" ").upper()


class Base(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.close()
        self.sim.close()

    def register(self, reg, hex_bytes):
        self.sim.control(cmd="register", reg=reg, hex=hex_bytes)

    def get(self, reg):
        """A register's value bytes as the simulated motor holds them now."""
        n = len(self.sim.lines.snapshot(lambda x: "reg" in x))
        self.sim.proc.stdin.write(json.dumps({"cmd": "get", "reg": reg}) + "\n")
        self.sim.proc.stdin.flush()
        return self.sim.lines.wait(lambda x: "reg" in x, count=n + 1)[n]["hex"]

    def connect(self):
        self.h = Headless(self.sim.path)
        r = self.h.call("connect", {"port": self.sim.path})
        self.assertIn("ok", r, r)
        self.start = len(self.sim.received())
        return r["ok"]

    def rx(self):
        """The frames received since the connection was set up, with their stamps."""
        self.sim.received()
        return self.sim.lines.snapshot(lambda x: "rx" in x)[self.start:]

    def frames(self):
        return [x["rx"] for x in self.rx()]


class ControlSettings(Base):
    def test_read_converts_and_rounds_in_register_order(self):
        self.register(0x47, hex_of("VarnelMotor,VM-1,HW:1.0,FW:2.84"))
        for reg, value in SETTINGS_REGISTERS.items():
            self.register(reg, value)
        self.assertEqual(self.connect()["firmwareNumber"], 2.84)
        r = self.h.call("settings_read")
        self.assertEqual(text(r["ok"]), '{"positionP":5.0,"positionI":0.1235,"pidRangeDeg":1.0,"arrivalToleranceDeg":0.5,'
                                        '"arrivalTimeMs":200,"speedP":1.2345,"curve":1,"acc":50.0,"dec":0.0,'
                                        '"maxTorque":null,"waitTimeoutMs":10000}')
        self.assertEqual(self.frames(), READ_ORDER)

    def test_apply_writes_waits_and_reads_back(self):
        self.register(0x2B, "01 3C 23 D7 0A 00 00 00 64")
        self.connect()
        r = self.h.call("settings_apply", {"settings": TRY})
        self.assertEqual(text(r["ok"]), '{"positionP":5.0,"positionI":0.1,"pidRangeDeg":1.0,"arrivalToleranceDeg":0.5,'
                                        '"arrivalTimeMs":200,"speedP":1.0,"curve":1,"acc":50.0,"dec":50.0,'
                                        '"maxTorque":1.0,"waitTimeoutMs":10000}')
        rx = self.rx()
        self.assertEqual([x["rx"] for x in rx], TRY_FRAMES + READ_ORDER)
        last_write, first_read = rx[len(TRY_FRAMES) - 1], rx[len(TRY_FRAMES)]
        self.assertGreaterEqual(longest_gap(last_write, first_read), 0.050 - STAMP_SLACK)

    def test_items_the_motor_ignored_are_named_and_nothing_is_saved(self):
        self.connect()
        self.sim.control(cmd="quirk", reg=0x1E, ignore=True)
        self.sim.control(cmd="quirk", reg=0x07, ignore=True)
        self.sim.control(cmd="quirk", reg=0x2B, ignoreBytes=[5, 9])  # the time, not the tolerance
        r = self.h.call("settings_apply", {"settings": TRY})
        self.assertEqual(r["err"], {"message": "反映されなかった項目があります: 位置 P・加速度・到達判定の時間"
                                               "（モーターが受け付ける範囲を超えている可能性があります）", "code": None})
        frames = self.frames()
        self.assertEqual(frames, TRY_FRAMES + READ_ORDER)
        self.assertFalse([f for f in frames if f.startswith("41")])

    def test_refusals_come_before_any_traffic(self):
        self.connect()
        r = self.h.call("settings_apply", {"settings": {**TRY, "curve": 2, "acc": -0.001}})
        self.assertEqual(r["err"], {"message": "0 以上の数値を入力してください", "code": None})
        r = self.h.call("settings_apply", {"settings": [5, 0.1, 1, 0.5, 200, 1, 1, 50, 50, 1]})
        self.assertEqual(r["err"], "invalid args `settings` for command `settings_apply`: invalid length 10, "
                                   "expected struct MotorSettings with 11 elements")
        self.assertEqual(self.frames(), [])

    def test_save_keeps_the_operators_interface_byte_in_flash(self):
        self.connect()  # over USB the connection runs 0x08 and keeps the operator's 0x09
        r = self.h.call("settings_save")
        self.assertEqual(r["ok"], None)
        self.assertEqual(self.frames(), ["40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C", "2E 00 00 08 59 AD"])

    def test_origin_save_needs_firmware_2_82(self):
        self.connect()
        self.register(0x47, hex_of("VarnelMotor,VM-1,HW:1.0,FW:2.81"))
        r = self.h.call("position_offset_save")
        self.assertEqual(r["err"], {"message": "原点の保存にはファームウェア 2.82 以降が必要です", "code": None})
        self.assertEqual(self.frames(), ["40 00 00 47 0C 20"])


class Safety(Base):
    def test_set_writes_bit_zero_reads_back_and_saves(self):
        self.register(0x32, "A5")
        self.connect()
        r = self.h.call("safety_set", {"safety": {"resetOnBleDisconnect": False}})
        self.assertEqual(text(r["ok"]), '{"resetOnBleDisconnect":false}')
        rx = self.rx()
        self.assertEqual([x["rx"] for x in rx], ["40 00 00 32 26 04", "32 00 00 A4 AA 96", "40 00 00 32 26 04",
                                                 "40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C",
                                                 "2E 00 00 08 59 AD"])
        self.assertGreaterEqual(longest_gap(rx[5], rx[6]), 3.0 - 20 * STAMP_SLACK)  # the pause after the save
        self.assertEqual(self.get(0x32), "A4")
        self.assertEqual(text(self.h.call("safety_read")["ok"]), '{"resetOnBleDisconnect":false}')


class Radio(Base):
    def test_read(self):
        self.register(0x2E, "05")
        self.register(0xDB, "41 42 2D 31 01 02")
        self.connect()
        r = self.h.call("radio_read")
        self.assertEqual(text(r["ok"]), '{"radioUse":"bluetooth","key":"AB-1","role":"receive"}')
        self.assertEqual(self.frames(), ["40 00 00 2E CB DE", "40 00 00 DB E9 7E"])

    def test_set_over_usb_saves_reboots_and_gives_the_override_up(self):
        self.connect()  # the connection overrides 0x09 while the motor runs 0x08
        self.assertEqual(self.h.pending_file(), b"VarnelMotor#54C\t09\n")
        r = self.h.call("radio_set", {"radio": {"radioUse": "motorRadio", "key": "AB-1", "role": "send"}}, timeout=30)
        self.assertEqual(r, {"id": r["id"], "ok": None})
        frames = self.frames()
        reboot_wait = frames[5:-1]
        self.assertTrue(reboot_wait and all(f == STATUS_READ for f in reboot_wait), frames)
        self.assertEqual(frames[:5] + frames[-1:], ["DB 00 00 41 42 2D 31 01 01 42 75", "40 00 00 2E CB DE",
                                                    "2E 00 00 0C 7D EB", "41 00 00 AA 5C", "F0 00 00 34 8C",
                                                    "E6 00 00 78 DF"])
        self.assertEqual(self.h.pending_file(), b"")
        # With the override given up, the operator's interface is the motor's own again.
        state = self.h.call("read_state")["ok"]
        self.assertEqual(state["operatorInterface"], state["interface"])
        self.assertTrue(state["radioUsable"])

    def test_over_usb_a_key_must_be_four_printable_characters(self):
        self.connect()
        r = self.h.call("radio_set", {"radio": {"radioUse": "motorRadio", "key": "AB 1", "role": "send"}})
        self.assertEqual(r["err"], {"message": "モーター間無線のキーは半角の英数字・記号 4 文字にしてください（例: AB-1）",
                                    "code": None})
        r = self.h.call("radio_set", {"radio": {"radioUse": "on", "key": "", "role": "send"}})
        self.assertEqual(r["err"], "invalid args `radio` for command `radio_set`: unknown variant `on`, "
                                   "expected one of `bluetooth`, `motorRadio`, `off`")
        self.assertEqual(self.frames(), [])


class NoMotor(unittest.TestCase):
    def test_every_command_needs_the_selected_motor(self):
        h = Headless()
        try:
            args = {"settings_apply": {"settings": TRY}, "safety_set": {"safety": [True]},
                    "radio_set": {"radio": ["off", "", "other"]}}
            for cmd in ["settings_read", "settings_apply", "settings_save", "position_offset_save", "safety_read",
                        "safety_set", "radio_read", "radio_set"]:
                r = h.call(cmd, args.get(cmd))
                self.assertEqual(r["err"], {"message": "モーターが接続されていません", "code": None}, cmd)
        finally:
            h.close()


if __name__ == "__main__":
    unittest.main()
