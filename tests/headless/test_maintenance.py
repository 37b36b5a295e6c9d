"""The maintenance commands through pelmora-headless against simulated motors: what each sends, in which
order and with which pauses, and what it answers."""
import json
import os
import re
import tempfile
import time
import unittest

from harness import BUILD, FakeBluez, Headless, Sim, crc16_kermit

NAME = "VarnelMotor#F80"
INFO = "a,1:ZT-7U,c,3:2.84B"
MODELS = [{"label": "ZT-7U", "code": "ZT7"}, {"label": "ZT-7S-R3511", "code": "R3511"},
          {"label": "ZT-7S-R3914", "code": "R3914"}, {"label": "ZT-7S-R5718", "code": "R5718"}]

READ_NAME, READ_INFO = "40 00 00 46 85 31", "40 00 00 47 0C 20"
READ_IFACE, READ_STATUS = "40 00 00 2E CB DE", "40 00 00 9A 64 2D"
MODEL_QUERY = "49 00 00 68 9A"
WRITE_08 = "2E 00 00 08 59 AD"
SAVE, REBOOT, MEASURE = "41 00 00 AA 5C", "F0 00 00 34 8C", "E6 00 00 78 DF"
NOT_CONNECTED = {"message": "モーターが接続されていません", "code": None}
PICK_LISTED = {"message": "モーターの型番を一覧から選んでください", "code": None}

# The simulated motor stamps a frame when it reads it, which on a loaded machine can be a while after
# the back end wrote it (60 ms has been seen with every core busy); an earlier frame read late makes a
# pause look shorter by that much. The slack still tells each pause from the next shorter one.
STAMP_SLACK = 0.15

BLE_MOTOR = "C1:00:00:00:00:01"
BLE_SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"


def text_hex(text):
    return " ".join(f"{b:02X}" for b in text.encode())


def hex_text(data):
    return " ".join(f"{b:02X}" for b in data)


def guard_bytes(name):
    """The guard bytes this build was configured with (PELMORA_FACTORY_GUARD, PELMORA_MODEL_GUARD), as
    CMake wrote them into the maintenance library's generated guards.hpp."""
    with open(os.path.join(BUILD, "generated", "pelmora-maintenance", "app", "maintenance", "guards.hpp")) as f:
        items = re.search(name + r"\{([^}]*)\}", f.read()).group(1)
    return [int(x, 16) for x in items.split(",")]


def model_frame(code):
    """FC 00 00, the code zero-filled to 10 bytes, the model guard, CRC-16/KERMIT low byte first."""
    frame = [0xFC, 0x00, 0x00] + list(code.encode().ljust(10, b"\0")) + guard_bytes("kModelGuard")
    crc = crc16_kermit(frame)
    return hex_text(frame + [crc & 0xFF, crc >> 8])


class Base(unittest.TestCase):
    def setUp(self):
        self.sims = []
        self.h = None
        self.fake = None

    def tearDown(self):
        if self.h:
            self.h.close()
        for s in self.sims:
            s.close()
        if self.fake:
            self.fake.close()

    def motor(self, interface=0x08, name=NAME, info=INFO):
        """A simulated motor whose interface byte needs no change over USB unless asked, connected."""
        s = Sim()
        self.sims.append(s)
        s.control(cmd="register", reg=0x46, hex=text_hex(name))
        s.control(cmd="register", reg=0x47, hex=text_hex(info))
        s.control(cmd="register", reg=0x2E, hex=f"{interface:02X}")
        self.h = Headless(s.path)
        r = self.h.call("connect", {"port": s.path})
        self.assertIn("ok", r, r)
        return s

    def sent_during(self, sim, cmd, args=None, timeout=15.0):
        """The command's answer, the motor's log lines of the frames it sent, and when it answered."""
        start = len(sim.received())
        r = self.h.call(cmd, args, timeout=timeout)
        answered = time.monotonic()
        sim.received()
        lines = sim.lines.snapshot(lambda x: "rx" in x)[start:]
        return r, lines, answered

    def ble_motor(self, interface=0x09):
        self.fake = FakeBluez()
        self.h = Headless(system_bus=self.fake.bus)
        self.fake.control(cmd="device", address=BLE_MOTOR, name=NAME, uuids=[BLE_SERVICE], rssi=-50, known=True)
        self.fake.control(cmd="register", address=BLE_MOTOR, reg=0x46, hex=text_hex(NAME))
        self.fake.control(cmd="register", address=BLE_MOTOR, reg=0x47, hex=text_hex(INFO))
        self.fake.control(cmd="register", address=BLE_MOTOR, reg=0x2E, hex=f"{interface:02X}")
        r = self.h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30)
        self.assertIn("ok", r, r)
        # The fake prints what it received on the line it answers controls on: once a control is
        # answered, every frame of the connect has been read.
        self.fake.control(cmd="calls")
        return len(self.fake.received(BLE_MOTOR))


def register(sim, reg):
    """The motor's register as hex, as it holds it now."""
    n = len(sim.lines.snapshot(lambda x: "reg" in x))
    sim.proc.stdin.write(json.dumps({"cmd": "get", "reg": reg}) + "\n")
    sim.proc.stdin.flush()
    return sim.lines.wait(lambda x: "reg" in x, count=n + 1)[n]["hex"]


def rx(lines):
    return [x["rx"] for x in lines]


def when(lines, frame, nth=0):
    return [x["mono"] for x in lines if x["rx"] == frame][nth]


class DeviceDetail(Base):
    def test_details_over_usb_with_the_model_query(self):
        s = self.motor()
        s.control(cmd="modelLine", codes=["R5718"])
        r, lines, _ = self.sent_during(s, "device_detail")
        self.assertEqual(rx(lines), [READ_NAME, READ_INFO, READ_IFACE, MODEL_QUERY, READ_IFACE])
        self.assertGreaterEqual(lines[4]["mono"] - lines[3]["mono"], 0.15)
        self.assertEqual(json.dumps(r["ok"], ensure_ascii=False), json.dumps(
            {"name": NAME, "info": INFO, "product": "ZT-7U", "firmware": "2.84B", "color": "#FF8800",
             "motorModel": "R5718", "models": MODELS}, ensure_ascii=False))

    def test_an_interface_changed_by_the_query_is_put_back(self):
        s = self.motor()
        s.control(cmd="modelLine", codes=["R5718"], interfaceAfter=0x09)
        r, lines, _ = self.sent_during(s, "device_detail")
        self.assertEqual(rx(lines), [READ_NAME, READ_INFO, READ_IFACE, MODEL_QUERY, READ_IFACE, WRITE_08])
        self.assertEqual(r["ok"]["motorModel"], "R5718")
        self.assertEqual(register(s, 0x2E), "08")

    def test_model_lines_as_the_motor_may_write_them(self):
        # (knobs of the model line, the model reported, model queries sent)
        cases = [
            ({"codes": ["blank"], "lineEnd": "\n", "delayMs": 300}, "blank", 1),
            ({"codes": ["", "R5718"]}, "R5718", 2),                         # empty code, then a good one
            ({"codes": ["R 57"]}, None, 2),                                   # a blank inside, twice
            ({"codes": ["A" * 32]}, None, 2),
            ({"codes": ["A" * 31]}, "A" * 31, 1),
            ({"codes": ["R55"], "lineEnd": ""}, None, 2),                     # the line never ends
            ({"codes": [None, "R3914"]}, "R3914", 2),                         # no answer, then one
            ({"codes": ["bad code"], "second": "R5718"}, None, 2),          # only the first line counts
            # Last: each line comes after its attempt's second is over (and after the command).
            ({"codes": ["R5718"], "delayMs": 2500}, None, 2),
        ]
        s = self.motor()
        s.control(cmd="set", splitWrites=True)  # every line and frame in two reads
        for knobs, model, queries in cases:
            s.control(cmd="modelLine", **knobs)
            r, lines, _ = self.sent_during(s, "device_detail")
            self.assertEqual(r.get("ok", {}).get("motorModel", "no answer"), model, (knobs, r))
            self.assertEqual(rx(lines).count(MODEL_QUERY), queries, knobs)

    def test_details_over_bluetooth_ask_no_model(self):
        before = self.ble_motor()
        r = self.h.call("device_detail", timeout=15)
        self.assertEqual(r["ok"]["motorModel"], None)
        self.assertEqual((r["ok"]["name"], r["ok"]["product"], r["ok"]["firmware"], r["ok"]["color"]),
                         (NAME, "ZT-7U", "2.84B", "#FF8800"))
        self.assertEqual(self.fake.received(BLE_MOTOR)[before:], [READ_NAME, READ_INFO])

    def test_no_motor(self):
        self.h = Headless()
        self.assertEqual(self.h.call("device_detail")["err"], NOT_CONNECTED)


class OwnColor(Base):
    def test_colour_save_reboot_and_restore(self):
        s = self.motor()
        r, lines, _ = self.sent_during(s, "own_color_set", {"rgb": [255, 0, 0]})
        self.assertEqual(r, {"id": r["id"], "ok": None})
        frames = rx(lines)
        self.assertEqual(frames[:4], ["3A 00 00 FF 00 00 2D 28", READ_IFACE, SAVE, REBOOT])
        self.assertEqual(frames[-2:], [READ_NAME, MEASURE])  # back, under the name of its new colour
        self.assertTrue(frames[4:-2] and all(f == READ_STATUS for f in frames[4:-2]), frames)
        self.assertEqual(register(s, 0x46), text_hex("VarnelMotor#F00"))  # saved, so back after the reboot
        self.assertEqual(self.h.call("connections")["ok"][0]["name"], "VarnelMotor#F00")

    def test_the_motor_is_back_under_its_new_name_and_keeps_the_operators_byte(self):
        data = tempfile.TemporaryDirectory()
        self.addCleanup(data.cleanup)
        s = Sim()
        self.sims.append(s)
        s.control(cmd="register", reg=0x46, hex=text_hex(NAME))
        s.control(cmd="register", reg=0x47, hex=text_hex(INFO))
        s.control(cmd="register", reg=0x2E, hex="09")  # Bluetooth on: the connection over USB turns it off
        self.h = Headless(s.path, data_dir=data.name)
        self.assertIn("ok", self.h.call("connect", {"port": s.path}))
        self.assertEqual(self.h.pending_file(), NAME.encode() + b"\t09\n")

        r, lines, _ = self.sent_during(s, "own_color_set", {"rgb": [0x55, 0xDD, 0x88]})
        self.assertEqual(r, {"id": r["id"], "ok": None})
        # Once the motor answers again its name is read, before the connection's setting goes back.
        self.assertEqual(rx(lines)[-4:], [READ_STATUS, READ_NAME, WRITE_08, MEASURE])
        renamed = "VarnelMotor#5D8"
        self.assertEqual(self.h.call("connections")["ok"],
                         [{"id": s.path, "name": renamed, "transport": "usb", "selected": True}])
        taken = self.h.call("use_motor", {"id": s.path})["ok"]
        self.assertEqual((taken["name"], taken["color"]), (renamed, "#55DD88"))
        self.assertEqual(self.h.pending_file(), renamed.encode() + b"\t09\n")

        # Killed, nothing writes the operator's byte back: the motor keeps running the connection's 08.
        self.h.proc.kill()
        self.h.proc.wait(10)
        self.h.proc.stdin.close()
        self.h.close()
        self.assertEqual(register(s, 0x2E), "08")
        self.h = Headless(s.path, data_dir=data.name)
        r = self.h.call("connect", {"port": s.path})
        self.assertEqual((r["ok"]["name"], r["ok"]["bleDisabledForUsb"]), (renamed, True))
        state = self.h.call("read_state")["ok"]
        self.assertTrue(state["operatorInterface"]["ble"], state["operatorInterface"])
        self.assertEqual(self.h.pending_file(), renamed.encode() + b"\t09\n")
        self.assertEqual(self.h.exit(), 0)
        self.assertEqual(register(s, 0x2E), "09")  # the operator's byte, back at the end
        self.assertEqual(self.h.pending_file(), b"")

    def test_malformed_colours_send_nothing(self):
        prefix = "invalid args `rgb` for command `own_color_set`: "
        cases = [([1, 2], "invalid length 2, expected an array of length 3"),
                 ([1, 2, 3, 4], "invalid length 4, expected fewer elements in array"),
                 ([256, 0, 0], "invalid value: integer `256`, expected u8"),
                 ([-1, 0, 0], "invalid value: integer `-1`, expected u8"),
                 ("red", "invalid type: string \"red\", expected an array of length 3")]
        s = self.motor()
        start = len(s.received())
        for rgb, message in cases:
            self.assertEqual(self.h.call("own_color_set", {"rgb": rgb})["err"], prefix + message)
        self.assertEqual(s.received()[start:], [])
        self.h.call("disconnect")
        for rgb, message in cases:  # the argument is read before the motor is looked for
            self.assertEqual(self.h.call("own_color_set", {"rgb": rgb})["err"], prefix + message)
        self.assertEqual(self.h.call("own_color_set", {"rgb": [1, 2, 3]})["err"], NOT_CONNECTED)


class Reboot(Base):
    def test_reboot_over_usb_puts_the_connections_byte_back(self):
        s = self.motor(interface=0x09)  # the connection runs the motor with 08 and keeps 09 as the operator's
        r, lines, _ = self.sent_during(s, "motor_reboot")
        self.assertEqual(r, {"id": r["id"], "ok": None})
        self.assertEqual(rx(lines), [READ_IFACE, REBOOT, READ_STATUS, WRITE_08, MEASURE])
        self.assertEqual(self.h.pending_file(), NAME.encode() + b"\t09\n")

    def test_a_motor_that_stays_silent(self):
        s = self.motor(interface=0x09)
        s.control(cmd="rebootMs", value=7500)  # answers again only 6 s after the wait began
        r, lines, answered = self.sent_during(s, "motor_reboot", timeout=20)
        self.assertEqual(r["err"], {"message": "再起動できませんでした（再起動したモーターから応答がありません）",
                                    "code": None})
        first_read = when(lines, READ_STATUS)
        # The pauses are the back end's: at least their length. The upper bounds only tell them from a
        # longer pause (the motor answers again 6 s into the wait, which the error above rules out), so
        # a loaded machine's late reads do not count against them.
        self.assertTrue(1.5 - STAMP_SLACK <= first_read - when(lines, REBOOT) < 2.5, first_read - when(lines, REBOOT))
        self.assertTrue(5.0 <= answered - first_read < 6.5, answered - first_read)
        after = rx(lines)[rx(lines).index(REBOOT) + 1:]
        self.assertTrue(after and set(after) == {READ_STATUS}, after)
        self.assertEqual(self.h.pending_file(), b"")  # the override went with the reboot

    def test_reboot_over_bluetooth_ends_the_link(self):
        before = self.ble_motor()
        r = self.h.call("motor_reboot", timeout=15)
        self.assertEqual(r, {"id": r["id"], "ok": None})
        self.assertEqual(self.fake.received(BLE_MOTOR)[before:], [READ_IFACE, REBOOT])
        self.assertEqual(self.h.wait_event("zt://disconnected", timeout=10)[0]["motor"], "ble:" + BLE_MOTOR)

    def test_resume_after_the_motor_rebooted_by_itself(self):
        # (interface byte in the motor's flash, frames after the status read, pending file)
        cases = [(0x08, [], b""), (0x4A, [WRITE_08], b""), (0x00, [WRITE_08], NAME.encode() + b"\t00\n")]
        for saved, frames, pending in cases:
            with self.subTest(saved=saved):
                s = self.motor(interface=0x08)
                s.control(cmd="flash", reg=0x2E, hex=f"{saved:02X}")
                s.control(cmd="rebootByItself")
                notice = self.h.wait_event("zt://ack-error", timeout=5)
                self.assertEqual(notice, [{"motor": s.path, "id": 0, "cmd": 255, "code": 70, "info": 2147483648}])
                r, lines, _ = self.sent_during(s, "resume_after_reboot")
                self.assertEqual(r, {"id": r["id"], "ok": None})
                self.assertEqual(rx(lines), [READ_IFACE, READ_STATUS] + frames + [MEASURE])
                self.assertEqual(self.h.pending_file() or b"", pending)
                self.h.close()
                self.h = None

    def test_resume_errors_and_bluetooth(self):
        self.h = Headless()
        self.assertEqual(self.h.call("resume_after_reboot")["err"], NOT_CONNECTED)
        self.assertEqual(self.h.call("motor_reboot")["err"], NOT_CONNECTED)
        self.h.close()
        before = self.ble_motor()
        self.assertEqual(self.h.call("resume_after_reboot")["ok"], None)
        self.assertEqual(self.fake.received(BLE_MOTOR)[before:], [])


class Reset(Base):
    def test_plain_reset_over_usb(self):
        for after_reset, bluetooth_on, restore in [(0x09, True, [WRITE_08]), (0x08, False, [])]:
            with self.subTest(after_reset=after_reset):
                s = self.motor(interface=0x08)
                s.control(cmd="resetInterface", value=after_reset)
                r, lines, _ = self.sent_during(s, "settings_reset", {"factory": False}, timeout=20)
                self.assertEqual(r.get("ok", r), bluetooth_on)
                frames = rx(lines)
                self.assertEqual(frames[:3], ["4F 00 00 B1 4C", SAVE, REBOOT])
                tail = [READ_IFACE, READ_STATUS] + restore + [MEASURE]
                self.assertEqual(frames[-len(tail):], tail)
                self.assertTrue(set(frames[3:-len(tail)]) == {READ_STATUS}, frames)
                self.assertGreaterEqual(when(lines, SAVE) - when(lines, "4F 00 00 B1 4C"), 1.0 - STAMP_SLACK)
                self.assertGreaterEqual(when(lines, REBOOT) - when(lines, SAVE), 3.0 - STAMP_SLACK)
                self.assertGreaterEqual(when(lines, READ_STATUS) - when(lines, REBOOT), 1.5 - STAMP_SLACK)
                self.assertEqual(self.h.pending_file() or b"", NAME.encode() + b"\t09\n" if bluetooth_on else b"")
                self.h.close()
                self.h = None

    def test_factory_reset(self):
        s = self.motor(interface=0x09)
        r, lines, answered = self.sent_during(s, "settings_reset", {"factory": True}, timeout=20)
        self.assertEqual(r, {"id": r["id"], "ok": None})
        factory = hex_text([0xFB, 0x00, 0x00] + guard_bytes("kFactoryGuard"))
        self.assertEqual(rx(lines), ["4F 00 00 B1 4C", SAVE, factory])
        self.assertTrue(all(x["crc"] for x in lines))
        self.assertGreaterEqual(when(lines, SAVE) - when(lines, "4F 00 00 B1 4C"), 1.0 - STAMP_SLACK)
        self.assertGreaterEqual(when(lines, factory) - when(lines, SAVE), 3.0 - STAMP_SLACK)
        self.assertGreaterEqual(answered - when(lines, factory), 0.5 - STAMP_SLACK)
        self.assertEqual(self.h.pending_file(), b"")  # the reset cleared the connection's override

    def test_arguments_are_read_first(self):
        self.h = Headless()
        self.assertEqual(self.h.call("settings_reset", {"factory": "yes"})["err"],
                         "invalid args `factory` for command `settings_reset`: "
                         "invalid type: string \"yes\", expected a boolean")
        self.assertEqual(self.h.call("settings_reset", {"factory": False})["err"], NOT_CONNECTED)


class MotorModel(Base):
    def test_only_listed_codes_are_taken(self):
        self.h = Headless()
        for model in ["zt7", " ZT7", "ZT7 ", "blank"]:
            self.assertEqual(self.h.call("motor_model_set", {"model": model})["err"], PICK_LISTED, model)
        self.assertEqual(self.h.call("motor_model_set", {"model": "ZT7"})["err"], NOT_CONNECTED)
        self.h.close()
        s = self.motor()
        start = len(s.received())
        for model in ["zt7", " ZT7", "blank"]:
            self.assertEqual(self.h.call("motor_model_set", {"model": model})["err"], PICK_LISTED, model)
        self.assertEqual(s.received()[start:], [])

    def test_the_model_frame_and_nothing_after_it(self):
        s = self.motor()
        r, lines, _ = self.sent_during(s, "motor_model_set", {"model": "R3511"})
        self.assertEqual(r, {"id": r["id"], "ok": None})
        self.assertEqual(rx(lines), [model_frame("R3511")])
        # The next command's frames follow the model frame directly; the motor took the new part.
        r, lines, _ = self.sent_during(s, "device_detail")
        self.assertEqual(rx(lines)[0], READ_NAME)
        self.assertEqual(r["ok"]["motorModel"], "R3511")

    def test_not_over_bluetooth(self):
        before = self.ble_motor()
        r = self.h.call("motor_model_set", {"model": "ZT7"})
        self.assertEqual(r["err"], {"message": "Bluetooth で接続中はできません（再起動で接続が切れ、機種によっては "
                                               "Bluetooth が OFF になってつながらなくなります）。USB で接続して行ってください",
                                    "code": None})
        self.assertEqual(self.fake.received(BLE_MOTOR)[before:], [])


if __name__ == "__main__":
    unittest.main()
