"""What each command, reply and connection belongs to, through pelmora-headless against simulated motors:
a command acts on the motor selected when it was given, whatever switch follows it at once; a reply answers
the read it belongs to, however late it comes; the exit stops and releases every motor, also one whose
connect is still at work; a late command of a connection that is gone changes nothing of the connection that
took its port."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import link_bounds
from harness import FakeBluez, Headless, Sim, wait_until
from schedule_explorer import PLAYED_SET

STOP = "6D"
RUN = "62"
ENABLE = "51"
DISABLE = "50 00 00 E3 83"
STATUS_READ = "40 00 00 9A 64 2D"
PLAY_SLOT = 40


def codes(frames):
    return [f[:2] for f in frames]


class ACommandActsOnTheMotorItWasGivenFor(unittest.TestCase):
    """Two motors, A selected. A command for A and a switch to B are written together, as a user presses
    Esc and then clicks the other motor: the command reaches A and only A. A command written after the
    switch reaches B."""

    ROUNDS = 50

    @classmethod
    def setUpClass(cls):
        cls.a, cls.b = Sim(), Sim()
        cls.h = Headless(cls.a.path, cls.b.path)
        for sim in (cls.a, cls.b):
            assert "ok" in cls.h.call("connect", {"port": sim.path}), "connect"

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        cls.a.close()
        cls.b.close()

    def together(self, *requests):
        """Writes the commands in one write, so that the back end reads them at once; their ids."""
        ids, lines = [], []
        for cmd, args in requests:
            ids.append(self.h.next_id)
            lines.append(json.dumps({"id": self.h.next_id, "cmd": cmd, "args": args}))
            self.h.next_id += 1
        self.h.write_line("\n".join(lines))
        return ids

    def round(self, switch, actions, then=None):
        """Selects A, then gives `actions` and the switch to B together (and `then` after them); the frames
        each motor received meanwhile."""
        self.assertIn("ok", self.h.call("select_motor", {"id": self.a.path}))
        marks = [len(self.a.received()), len(self.b.received())]
        requests = [("motor", {"actions": actions}), (switch, {"id": self.b.path})]
        if then:
            requests.append(("motor", {"actions": then}))
        replies = [self.h.reply(id) for id in self.together(*requests)]
        self.assertIn("ok", replies[1], "the switch")
        return self.a.received()[marks[0]:], self.b.received()[marks[1]:]

    def test_a_stop_and_a_move_stay_with_their_motor_through_a_switch(self):
        wrong = []
        for switch in ("select_motor", "use_motor"):
            for i in range(self.ROUNDS):
                a, b = self.round(switch, [{"type": "stop"}])
                if STOP not in codes(a) or STOP in codes(b):
                    wrong.append((switch, "stop", i, a, b))
                a, b = self.round(switch, [{"type": "enable"}, {"type": "runRpm", "rpm": 20}],
                                  then=[{"type": "stop"}])
                if RUN not in codes(a) or RUN in codes(b) or STOP not in codes(b):
                    wrong.append((switch, "move", i, a, b))
                # A turns until the stop of the next round; at the end it is stopped here.
                self.assertIn("ok", self.h.call("select_motor", {"id": self.a.path}))
                self.assertIn("ok", self.h.call("motor", {"actions": [{"type": "stop"}]}))
        counts = {}
        for switch, kind, *_ in wrong:
            counts[f"{kind} with {switch}"] = counts.get(f"{kind} with {switch}", 0) + 1
        self.assertEqual(counts, {}, f"rounds (of {self.ROUNDS} each) that went to the other motor; first: {wrong[:1]}")


class ALateCommandLeavesTheNextConnectionOnItsPortAlone(unittest.TestCase):
    """A reboot still under way on a motor that was unplugged after its reboot frame, and a new motor
    connected on the same path (as a motor that comes back as the same /dev/ttyACM0 after a reboot or a
    cable glitch): the old reboot's end changes nothing of the new connection, whose disconnect still
    puts the operator's interface byte back."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.port = os.path.join(self.tmp.name, "ttyACM0")
        self.old, self.new = Sim(), None
        os.symlink(self.old.path, self.port)
        self.h = Headless(self.port)

    def tearDown(self):
        self.h.close()
        for sim in (self.old, self.new):
            if sim:
                sim.close()
        self.tmp.cleanup()

    def test_the_old_reboots_end_keeps_the_new_connections_obligation(self):
        self.assertIn("ok", self.h.call("connect", {"port": self.port}))
        reboot = self.h.send("motor_reboot")
        self.old.lines.wait(lambda x: x.get("rx", "").startswith("F0"))
        self.old.control(cmd="hangup")
        self.new = Sim()
        os.remove(self.port)
        os.symlink(self.new.path, self.port)
        connected = self.h.call("connect", {"port": self.port})
        self.assertTrue(connected.get("ok", {}).get("bleDisabledForUsb"), connected)
        self.assertIn(b"\t09", self.h.pending_file() or b"")
        self.h.reply(reboot, timeout=15)
        self.assertIn(b"\t09", self.h.pending_file() or b"", "the old reboot cleared the new connection's line")
        mark = len(self.new.received())
        self.assertIn("ok", self.h.call("disconnect", {"motor": self.port}))
        restores = [f for f in self.new.received()[mark:] if f.startswith("2E 00 00 09")]
        self.assertEqual(len(restores), 1, self.new.received()[mark:])
        self.assertNotIn(b"\t09", self.h.pending_file() or b"")


class AReplyAnswersTheReadItBelongsTo(unittest.TestCase):
    """The motor answers every read, later than the register wait. A reply that comes after its read was
    given up answers that read, never the next read of the same register: not the status read of a stop,
    which decides on it whether a set plays and must be disabled, nor a read-back that checks a write."""

    def setUp(self):
        self.sim = Sim()
        self.sim.control(cmd="taskset", slot=PLAY_SLOT, name="played", frames=PLAYED_SET)
        self.h = Headless(self.sim.path)
        self.assertIn("ok", self.h.call("connect", {"port": self.sim.path}))

    def tearDown(self):
        self.h.close()
        self.sim.close()

    def play_then_stop(self, stop):
        """A state read, a play 50 ms later and `stop` 0.2 s after the read, the motor 600 ms late."""
        self.sim.control(cmd="set", replyDelayMs=600)
        mark = len(self.sim.received())
        read_at = time.monotonic()
        self.h.send("read_state")
        time.sleep(0.05)  # the recipe's pace, not a wait for a condition
        self.h.send("taskset_play", {"index": PLAY_SLOT, "repeat": 0})
        time.sleep(max(0.0, read_at + 0.2 - time.monotonic()))
        stop()
        return mark

    def assert_the_set_was_disabled(self, mark):
        wait_until(lambda: DISABLE in self.sim.frames()[mark:], link_bounds.exit_bound("usb"),
                   "the disable of the set that plays")
        self.assertFalse(self.sim.control(cmd="position")["plays"], "the set plays on")

    def test_stop_all_disables_the_set_the_play_started(self):
        mark = self.play_then_stop(lambda: self.h.send("program_stop", {"all": True}))
        self.assert_the_set_was_disabled(mark)

    def test_the_exit_disables_the_set_the_play_started(self):
        mark = self.play_then_stop(lambda: self.h.proc.stdin.close())
        self.h.lines.wait(lambda x: x.get("ctl") == "exited", timeout=link_bounds.exit_bound("usb"))
        self.assert_the_set_was_disabled(mark)

    def test_a_safety_set_right_after_a_read_takes_its_own_read_back(self):
        """The motor resets on a Bluetooth loss; the user switches that off right after the page read it."""
        self.assertEqual(self.h.call("safety_read").get("ok"), {"resetOnBleDisconnect": True})
        self.sim.control(cmd="set", replyDelayMs=300)
        read = self.h.send("safety_read")
        time.sleep(0.05)  # the recipe's pace
        changed = self.h.send("safety_set", {"safety": {"resetOnBleDisconnect": False}})
        self.assertEqual(self.h.reply(read, timeout=10).get("ok"), {"resetOnBleDisconnect": True})
        self.assertEqual(self.h.reply(changed, timeout=20).get("ok"), {"resetOnBleDisconnect": False})
        self.assertEqual(int(self.sim.register(0x32, flash=True)[:2], 16) & 1, 0, "not saved")


BLE_SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
# Bluetooth and USB serial on (09), as the simulated motor starts.
INTERFACE = {"ble": True, "linkage": False, "radio": False, "uart": True, "i2c": False, "digitalIo": False,
             "uart2": False, "button": False}
BLE_MOTOR = "C1:00:00:00:00:57"


class TheExitLeavesNoMotorBehind(unittest.TestCase):
    """The end of input comes while a connect is still at work (0.05, 0.2 or 0.35 s after it was given),
    also a reconnect of a motor the first connection set turning: after the exit the motor is at rest, its
    interface byte is the operator's again, pending-interface.txt holds no line for it, and over Bluetooth
    BlueZ has let the motor go within the exit's bound."""

    DELAYS = (0.05, 0.2, 0.35)

    def exit_after(self, h, delay, given):
        time.sleep(max(0.0, given + delay - time.monotonic()))  # the recipe's pace
        ended = time.monotonic()
        h.proc.stdin.close()
        return ended

    def wait_for_end(self, h, ended, transport):
        bound = link_bounds.exit_bound(transport)
        try:
            h.proc.wait(max(0.1, ended + bound - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.fail(f"the process still runs {bound:.1f} s after the exit")
        self.assertEqual(h.proc.returncode, 0)

    def usb_case(self, delay, reconnect):
        sim = Sim()
        h = Headless(sim.path)
        try:
            if reconnect:
                self.assertIn("ok", h.call("connect", {"port": sim.path}))
                self.assertIn("ok", h.call("motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": 23}]}))
                wait_until(lambda: abs(sim.control(cmd="position")["rpm"]) > 20, 5, "the motor turning")
            given = time.monotonic()
            h.send("connect", {"port": sim.path})
            ended = self.exit_after(h, delay, given)
            self.wait_for_end(h, ended, "usb")
            # The exit's last frames may still be on their way through the pseudo-terminal.
            wait_until(lambda: sim.register(0x2E) == "09", 5, "the operator's interface byte 09")
            self.assertIn(h.pending_file(), (None, b""), "a line left in pending-interface.txt")
            first = sim.control(cmd="position")["deg"]
            time.sleep(0.2)  # a motor at rest stays where it is over this time
            self.assertEqual(sim.control(cmd="position")["rpm"], 0, "the motor turns after the exit")
            self.assertAlmostEqual(sim.control(cmd="position")["deg"], first, delta=0.5)
        finally:
            h.close()
            sim.close()

    def ble_case(self, delay, reconnect):
        fake = FakeBluez()
        h = Headless(system_bus=fake.bus)
        try:
            fake.control(cmd="device", address=BLE_MOTOR, name="ZT-Motor#54C", uuids=[BLE_SERVICE], known=True)
            fake.control(cmd="register", address=BLE_MOTOR, reg=0x2E, hex="08")  # Bluetooth off in its setting
            if reconnect:
                self.assertIn("ok", h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30))
                self.assertIn("ok", h.call("motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": 23}]}))
                wait_until(lambda: abs(fake.control(cmd="position", address=BLE_MOTOR)["rpm"]) > 20, 5,
                           "the motor turning")
            given = time.monotonic()
            h.send("connect_ble", {"id": BLE_MOTOR})
            ended = self.exit_after(h, delay, given)
            self.wait_for_end(h, ended, "ble")
            left = ended + link_bounds.exit_bound("ble") - time.monotonic()
            wait_until(lambda: not fake.connected(BLE_MOTOR), max(0.1, left), "BlueZ letting the motor go")
            self.assertLessEqual(time.monotonic() - ended, link_bounds.exit_bound("ble"))
            self.assertIn(h.pending_file(), (None, b""), "a line left in pending-interface.txt")
            self.assertEqual(fake.control(cmd="position", address=BLE_MOTOR)["rpm"], 0, "the motor turns after the exit")
            n = len(fake.lines.snapshot(lambda x: "reg" in x))
            fake.proc.stdin.write(json.dumps({"cmd": "get", "address": BLE_MOTOR, "reg": 0x2E}) + "\n")
            fake.proc.stdin.flush()
            self.assertEqual(fake.lines.wait(lambda x: "reg" in x, count=n + 1)[n]["hex"], "08",
                             "the operator's interface byte")
        finally:
            h.close()
            fake.close()

    def test_a_connect_at_work_over_usb(self):
        for delay in self.DELAYS:
            with self.subTest(delay=delay):
                self.usb_case(delay, reconnect=False)

    def test_a_reconnect_of_a_turning_motor_over_usb(self):
        for delay in self.DELAYS:
            with self.subTest(delay=delay):
                self.usb_case(delay, reconnect=True)

    def test_a_connect_at_work_over_bluetooth(self):
        for delay in self.DELAYS:
            with self.subTest(delay=delay):
                self.ble_case(delay, reconnect=False)

    def test_a_reconnect_of_a_turning_motor_over_bluetooth(self):
        for delay in self.DELAYS:
            with self.subTest(delay=delay):
                self.ble_case(delay, reconnect=True)


class AReplacedConnectionMovesNothingAfterItsStop(unittest.TestCase):
    """A move written right after a reconnect's line is given for the connection the reconnect replaces
    (the one selected then). The reconnect stops that motor: the move must not set it turning again after
    that stop over the old link, which no exit stops any more; here the end of input comes while the
    reconnect is still at work (Bluetooth, a radio link's 30 ms per write), so the motor keeps turning
    unless the old link's late motion is refused."""

    def test_the_motor_is_at_rest_after_the_exit(self):
        wrong = []
        for round_ in range(6):
            fake = FakeBluez()
            h = Headless(system_bus=fake.bus)
            try:
                fake.control(cmd="device", address=BLE_MOTOR, name="ZT-Motor#54C", uuids=[BLE_SERVICE], known=True,
                             writeLatencyMs=30)
                self.assertIn("ok", h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30))
                h.send("connect_ble", {"id": BLE_MOTOR})
                h.send("motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": 10 + round_}]})
                time.sleep(0.15)  # the recipe's pace: the exit comes while the reconnect is at work
                ended = time.monotonic()
                h.proc.stdin.close()
                h.proc.wait(link_bounds.exit_bound("ble"))
                wait_until(lambda: not fake.connected(BLE_MOTOR),
                           max(0.1, ended + link_bounds.exit_bound("ble") - time.monotonic()), "BlueZ letting the motor go")
                rpm = fake.control(cmd="position", address=BLE_MOTOR)["rpm"]
                if rpm != 0:
                    wrong.append((round_, rpm, codes(fake.received(BLE_MOTOR))))
            finally:
                h.close()
                fake.close()
        self.assertEqual(wrong, [], "rounds whose motor turned after the exit")


class TheExitClosesEveryLinkACommandStillHolds(unittest.TestCase):
    """A settings apply still under way on a Bluetooth motor that answers 0.48 s late when SIGTERM comes:
    BlueZ lets the motor go (it would no longer advertise otherwise) within the exit's bound."""

    def test_bluez_lets_the_motor_go(self):
        fake = FakeBluez()
        h = Headless(system_bus=fake.bus)
        try:
            fake.control(cmd="device", address=BLE_MOTOR, name="ZT-Motor#54C", uuids=[BLE_SERVICE], known=True)
            self.assertIn("ok", h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30))
            fake.control(cmd="set", address=BLE_MOTOR, replyDelayMs=480)
            h.send("settings_apply", {"settings": {
                "positionP": 5, "positionI": 0.1, "pidRangeDeg": 1, "arrivalToleranceDeg": 0.5, "arrivalTimeMs": 200,
                "speedP": 1, "curve": 1, "acc": 50, "dec": 50, "maxTorque": 1, "waitTimeoutMs": 10000}})
            time.sleep(0.5)  # the recipe's pace
            ended = time.monotonic()
            h.proc.send_signal(signal.SIGTERM)
            bound = link_bounds.exit_bound("ble")
            h.proc.wait(bound)
            wait_until(lambda: not fake.connected(BLE_MOTOR), max(0.1, ended + bound - time.monotonic()),
                       "BlueZ letting the motor go")
            self.assertLessEqual(time.monotonic() - ended, bound)
        finally:
            h.close()
            fake.close()


class TheExitClosesALinkTakenOutOfTheRegistry(unittest.TestCase):
    """A motor answering 0.4 s late, a command on it (a settings apply, or a colour change), 0.3 s later a
    disconnect or a reconnect takes its connection out of the registry while the command still holds the
    link, and 0.2 s after that the exit (SIGTERM or the end of input): the exit closes that link too. No
    frame reaches the motor after "exited", and over Bluetooth BlueZ lets the motor go within the exit's
    bound."""

    SETTINGS = {"positionP": 5, "positionI": 0.1, "pidRangeDeg": 1, "arrivalToleranceDeg": 0.5,
                "arrivalTimeMs": 200, "speedP": 1, "curve": 1, "acc": 50, "dec": 50, "maxTorque": 1,
                "waitTimeoutMs": 10000}
    APPLY = ("settings_apply", {"settings": SETTINGS})
    # Over USB a reconnect waits for the port, which the command's link holds, and the exit waits for the
    # reconnect: what holds the link there is a colour change whose motor stays silent for 8 s after its
    # reboot, which outlasts both waits.
    COLOUR = ("own_color_set", {"rgb": [0, 255, 0]})
    # A simulator stamps a frame when it has read it, which a loaded machine may delay a little: a frame
    # stamped later than this after "exited" was read was written after it.
    STAMP_SLACK = 0.3

    def case(self, transport, taken_out_by, exit_by):
        fake = sim = None
        if transport == "usb":
            sim = Sim()
            self.addCleanup(sim.close)
            h = Headless(sim.path)
            connect = ("connect", {"port": sim.path})
            motor_id = sim.path
        else:
            fake = FakeBluez()
            self.addCleanup(fake.close)
            fake.control(cmd="device", address=BLE_MOTOR, name="ZT-Motor#54C", uuids=[BLE_SERVICE], known=True)
            h = Headless(system_bus=fake.bus)
            connect = ("connect_ble", {"id": BLE_MOTOR})
            motor_id = "ble:" + BLE_MOTOR
        self.addCleanup(h.close)
        self.assertIn("ok", h.call(*connect, timeout=30))
        if sim:
            sim.control(cmd="set", replyDelayMs=400)
        else:
            fake.control(cmd="set", address=BLE_MOTOR, replyDelayMs=400)
        held = self.COLOUR if transport == "usb" and taken_out_by == "reconnect" else self.APPLY
        if held is self.COLOUR:
            sim.control(cmd="rebootMs", value=8000)
        h.send(*held)
        time.sleep(0.3)  # the recipe's pace: the command is under way
        if taken_out_by == "disconnect":
            h.send("disconnect", {"motor": motor_id})
        else:
            h.send(*connect)
        time.sleep(0.2)  # the recipe's pace
        bound = link_bounds.exit_bound(transport, connecting=taken_out_by == "reconnect")
        ended = time.monotonic()
        if exit_by == "SIGTERM":
            h.proc.send_signal(signal.SIGTERM)
        else:
            h.proc.stdin.close()
        exited = h.lines.wait(lambda x: x.get("ctl") == "exited", timeout=bound)[0]
        exited_at = h.lines.arrival(exited)
        self.assertEqual(h.proc.wait(bound), 0)
        if sim:
            sim.received()
            lines = sim.lines.snapshot(lambda x: "rx" in x)
            after = [x["rx"] for x in lines if x["mono"] - x["late"] > exited_at + self.STAMP_SLACK]
        else:
            wait_until(lambda: not fake.connected(BLE_MOTOR), max(0.1, ended + bound - time.monotonic()),
                       "BlueZ letting the motor go")
            self.assertLessEqual(time.monotonic() - ended, bound, "BlueZ let the motor go after the exit's bound")
            fake.received(BLE_MOTOR)
            lines = fake.lines.snapshot(lambda x: "rx" in x and x.get("address") == BLE_MOTOR)
            after = [x["rx"] for x in lines if x["mono"] > exited_at + self.STAMP_SLACK]
        self.assertEqual(after, [], "frames the motor received after \"exited\"")

    def test_every_way(self):
        for transport in ("usb", "ble"):
            for taken_out_by in ("disconnect", "reconnect"):
                for exit_by in ("SIGTERM", "end of input"):
                    with self.subTest(transport=transport, taken_out_by=taken_out_by, exit_by=exit_by):
                        self.case(transport, taken_out_by, exit_by)


class ARecordingALostLinkCutIsEndedByTheNextLink(unittest.TestCase):
    """Bluetooth drops while a 20-step task set is being recorded, and the motor goes on recording: the
    next connection to it ends that recording before anything else, so that what it sends is carried out
    rather than stored, and the user learns the slot may be half written."""

    SLOT = 12

    def test_the_reconnect_ends_the_recording_first(self):
        self.cut_then_reconnect(write_answered_first=True)

    def test_a_reconnect_before_the_cut_write_is_answered_ends_it_too(self):
        # The user clicks 接続 again as soon as the link drops, while the write still winds down.
        self.cut_then_reconnect(write_answered_first=False)

    def cut_then_reconnect(self, write_answered_first):
        fake = self._fake = FakeBluez()
        h = Headless(system_bus=fake.bus)
        try:
            fake.control(cmd="device", address=BLE_MOTOR, name="ZT-Motor#54C", uuids=[BLE_SERVICE], known=True)
            self.assertIn("ok", h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30))
            steps = [{"type": "speed", "rpm": 10 + i} for i in range(20)]
            write = h.send("taskset_write", {"index": self.SLOT, "name": "twenty", "steps": steps})
            fake.lines.wait(lambda x: x.get("address") == BLE_MOTOR and x.get("rx", "").startswith("58 00 03"),
                            timeout=30)
            fake.control(cmd="drop", address=BLE_MOTOR)
            if write_answered_first:
                self.assertIn("err", h.reply(write, timeout=60))
            self.assertTrue(self._slot()["recording"], "the simulated motor keeps recording while powered")
            mark = len(fake.received(BLE_MOTOR))
            self.assertIn("ok", h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30))
            self.assertIn("err", h.reply(write, timeout=60))
            after = fake.received(BLE_MOTOR)[mark:]
            self.assertTrue(after and after[0].startswith("A2"), f"the first frame of the new link: {after[:3]}")
            self.assertFalse(self._slot()["recording"])
            self.assertIn("ok", h.call("motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": 20}]}))
            wait_until(lambda: abs(fake.control(cmd="position", address=BLE_MOTOR)["rpm"]) > 15, 5,
                       "the motor turning: the run was carried out, not stored")
            self.assertIn("ok", h.call("motor", {"actions": [{"type": "stop"}]}))
            logs = [e["text"] for e in h.events("zt://log") if e.get("motor") == "ble:" + BLE_MOTOR]
            self.assertTrue(any(f"{self.SLOT} 番は途中までしか" in t for t in logs), logs)
        finally:
            h.close()
            fake.close()

    def test_a_slot_the_cut_write_could_not_empty_is_told_of(self):
        # The user's stop ends the recording; the link drops before the write can empty the slot of the
        # part it holds (each write request answered 0.3 s late, as over a poor radio link).
        fake = self._fake = FakeBluez()
        h = Headless(system_bus=fake.bus)
        try:
            fake.control(cmd="device", address=BLE_MOTOR, name="ZT-Motor#54C", uuids=[BLE_SERVICE], known=True)
            self.assertIn("ok", h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30))
            steps = [{"type": "speed", "rpm": 10 + i} for i in range(20)]
            write = h.send("taskset_write", {"index": self.SLOT, "name": "twenty", "steps": steps})
            fake.lines.wait(lambda x: x.get("address") == BLE_MOTOR and x.get("rx", "").startswith("58 00 03"),
                            timeout=30)
            fake.control(cmd="update", address=BLE_MOTOR, writeLatencyMs=300)
            mark = len(fake.received(BLE_MOTOR))
            h.send("motor", {"actions": [{"type": "stop"}]})
            wait_until(lambda: any(f.startswith(STOP) for f in fake.received(BLE_MOTOR)[mark:]), 10, "the stop's frame")
            fake.control(cmd="drop", address=BLE_MOTOR)
            self.assertIn("err", h.reply(write, timeout=60))
            held = self._slot()
            self.assertFalse(held["recording"])
            self.assertTrue(held["frames"], "the part of the set the stop cut off stays in the slot")
            fake.control(cmd="update", address=BLE_MOTOR, writeLatencyMs=0)
            self.assertIn("ok", h.call("connect_ble", {"id": BLE_MOTOR}, timeout=30))
            logs = [e["text"] for e in h.events("zt://log") if e.get("motor") == "ble:" + BLE_MOTOR]
            self.assertTrue(any(f"{self.SLOT} 番は途中までしか" in t for t in logs), logs)
        finally:
            h.close()
            fake.close()

    def _slot(self):
        return self.fake_slot(self.SLOT)

    def fake_slot(self, slot):
        fake = self._fake
        n = len(fake.lines.snapshot(lambda x: "slot" in x and "frames" in x))
        fake.proc.stdin.write(json.dumps({"cmd": "tasksetSlot", "address": BLE_MOTOR, "slot": slot}) + "\n")
        fake.proc.stdin.flush()
        return fake.lines.wait(lambda x: "slot" in x and "frames" in x, count=n + 1)[n]


class AnInterfaceSwitchTheMotorNeverTookIsNotRecorded(unittest.TestCase):
    """A set_interface on a link that is already lost fails; the operator's byte it asked for is not
    recorded, so the next connect of the motor does not take it for the operator's setting and write it
    back at the end."""

    def test_the_next_connection_restores_what_the_motor_had(self):
        tmp = tempfile.TemporaryDirectory()
        port = os.path.join(tmp.name, "ttyACM0")
        old, new = Sim(), None
        os.symlink(old.path, port)
        h = Headless(port)
        try:
            self.assertIn("ok", h.call("connect", {"port": port}))
            old.control(cmd="hangup")
            h.wait_event("zt://disconnected", timeout=10)
            switch = h.call("set_interface", {"interface": {"ble": True, "linkage": False, "radio": True, "uart": True,
                                                            "i2c": True, "digitalIo": False, "uart2": False,
                                                            "button": True}})
            self.assertIn("err", switch)
            new = Sim()
            os.remove(port)
            os.symlink(new.path, port)
            self.assertIn("ok", h.call("connect", {"port": port}))
            self.assertIn(b"\t09", h.pending_file() or b"", "the operator's byte is the motor's own")
            self.assertIn("ok", h.call("disconnect", {"motor": port}))
            # Answered once written: the motor may still be reading the frame.
            wait_until(lambda: new.register(0x2E) == "09", 5, "the motor's own byte 09 written back")
        finally:
            h.close()
            for sim in (old, new):
                if sim:
                    sim.close()
            tmp.cleanup()


class AnInterfaceSwitchWaitingAtTheExitLeavesTheOperatorsByte(unittest.TestCase):
    """The motor holds its input (CTS off) while a read is on the wire and a set_interface that switches
    Bluetooth on waits behind it, and the exit comes: whichever goes first, the motor ends with a byte
    the operator chose, not the connection's own (Bluetooth off)."""

    def test_the_motor_keeps_a_byte_the_operator_chose(self):
        sim = Sim()
        h = Headless(sim.path)
        try:
            self.assertIn("ok", h.call("connect", {"port": sim.path}))
            # The operator's setting is now I2C and USB serial; the connection did not change it.
            self.assertIn("ok", h.call("set_interface", {"interface": dict(INTERFACE, ble=False, i2c=True)}))
            sim.control(cmd="set", holdWrites=True)
            h.send("read_state", {})
            h.send("set_interface", {"interface": dict(INTERFACE, ble=True, i2c=False)})
            time.sleep(0.1)  # the recipe's pace: the switch waits behind the read
            h.proc.send_signal(signal.SIGTERM)
            time.sleep(0.1)  # the recipe's pace: the motor lets its input go once the exit has begun
            sim.control(cmd="set", holdWrites=False)
            h.proc.wait(link_bounds.exit_bound("usb"))
            self.assertIn(sim.register(0x2E), ("18", "09"), "the motor's interface byte after the exit")
        finally:
            h.close()
            sim.close()


class NoFrameAfterTheExitsAnswer(unittest.TestCase):
    """A colour change (save, reboot, the motor back) still under way at the end of input, the motor slow
    to answer: whatever the command still meant to send, nothing reaches the motor once the exit has told
    its caller that it ended without waiting for it."""

    def test_a_colour_change_under_way_sends_nothing_after_the_exit(self):
        sim = Sim()
        h = Headless(sim.path)
        try:
            self.assertIn("ok", h.call("connect", {"port": sim.path}))
            sim.control(cmd="set", replyDelayMs=400)
            colour = h.send("own_color_set", {"rgb": [0, 255, 0]})
            sim.lines.wait(lambda x: x.get("rx", "").startswith("3A"))
            h.proc.stdin.close()
            answer = h.reply(colour, timeout=link_bounds.exit_bound("usb"))
            h.proc.wait(link_bounds.exit_bound("usb"))
            sim.received()
            after = [x["rx"] for x in sim.lines.snapshot(lambda x: "rx" in x) if x["mono"] > h.lines.arrival(answer)]
            self.assertEqual(after, [], f"frames after the command was answered {answer}")
        finally:
            h.close()
            sim.close()
