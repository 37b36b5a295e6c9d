"""One order of frames per motor link, through pelmora-headless against the simulated motor on a
pseudo-terminal and the fake BlueZ: a stop is never held behind a task-set write, nothing given before a stop
goes out after it, and the exit ends within its bound, also with several Bluetooth motors. The bounds are
those of link_bounds.py, derived from the link's limits; schedule_explorer.py tries the same in random
interleavings."""
import signal
import subprocess
import time
import unittest

import link_bounds
from harness import FakeBluez, Headless, Sim
from schedule_explorer import PLAYED_SET

SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
STOP = "6D 00 00 32 FA"
STATUS_READ = "40 00 00 9A 64 2D"
DISABLE = "50 00 00 E3 83"
PLAY_SLOT = 40
# Eighteen steps: speeds and moves.
WRITE_ARGS = {"index": 7, "name": "eighteen",
              "steps": [{"type": "speed", "rpm": 10 + i} if i % 2 == 0 else
                        {"type": "move", "relative": False, "deg": 90 + i, "wait": True} for i in range(18)]}
WRITE_RECORDS = sum(1 if s["type"] == "speed" else 2 for s in WRITE_ARGS["steps"])
MOVE_TO_720 = {"actions": [{"type": "enable"}, {"type": "moveTo", "deg": 720}]}
MOVE_TO = "66"
LED = {"actions": [{"type": "led", "state": "solid", "rgb": [1, 2, 3]}]}


def rx_lines(lines):
    return lines.snapshot(lambda x: "rx" in x)


def write_frames(frames):
    """The task-set write's own frames among them: its storage requests and the records of its set."""
    return [f for f in frames if f[:2] in ("A6", "A3", "A5", "A0", "A2", "6B", "76") or
            (f.startswith("58") and not f.startswith("58 00 00"))]


class StopBesideATasksetWrite(unittest.TestCase):
    """A set plays and the motor answers 300 ms late. The stop of every motor comes, and 50 ms later a
    task-set write of eighteen steps: the stop's frames go out at once (its disable included, the set
    playing), and the write waits until the stop is through."""

    def setUp(self):
        self.sim = Sim()
        self.sim.control(cmd="taskset", slot=PLAY_SLOT, name="played", frames=PLAYED_SET)
        self.h = Headless(self.sim.path)
        self.assertIn("ok", self.h.call("connect", {"port": self.sim.path}))
        self.sim.control(cmd="set", replyDelayMs=300)
        self.assertEqual(self.h.call("taskset_play", {"index": PLAY_SLOT, "repeat": 0}).get("ok", "refused"), None)
        self.assertTrue(self.sim.control(cmd="position")["plays"])
        self.mark = len(self.sim.received())

    def tearDown(self):
        self.h.close()
        self.sim.close()

    def stop_all_then_write(self):
        """Gives the stop of every motor and 50 ms later the write; the monotonic time of the stop."""
        given = time.monotonic()
        stop_all = self.h.send("program_stop", {"all": True})
        time.sleep(0.05)  # the recipe's 50 ms between the two, not a wait for a condition
        write = self.h.send("taskset_write", WRITE_ARGS)
        return given, stop_all, write

    def assert_stop_went_first(self, given):
        """The stop sequence's frames (stop, status read, the disable of a playing set) reached the motor
        within the stop's bound, before any frame of the write; the set plays no more."""
        bound = link_bounds.stop_bound("usb")
        earlier = [x["rx"] for x in rx_lines(self.sim.lines)[:self.mark]].count(DISABLE)
        try:
            self.sim.lines.wait(lambda x: x.get("rx") == DISABLE, timeout=max(0.0, given + bound - time.monotonic()),
                                count=earlier + 1)
        except AssertionError:
            pass  # told below, with the frames that came
        rx = rx_lines(self.sim.lines)[self.mark:]
        frames = [x["rx"] for x in rx]
        self.assertIn(DISABLE, frames, f"the stop's disable did not reach the motor within {bound:.1f} s: {frames}")
        stop_end = frames.index(DISABLE)
        self.assertEqual(write_frames(frames[:stop_end]), [], f"the write went out before the stop was through: {frames}")
        self.assertIn(STOP, frames[:stop_end], frames)
        self.assertIn(STATUS_READ, frames[:stop_end], frames)
        self.assertLessEqual(rx[stop_end]["mono"] - given, bound)
        self.assertFalse(self.sim.control(cmd="position")["plays"], "the set plays on")

    def test_the_stop_goes_out_at_once_and_the_write_waits_for_it(self):
        given, stop_all, write = self.stop_all_then_write()
        stop = self.h.send("motor", {"actions": [{"type": "stop"}]})
        self.assert_stop_went_first(given)
        bound = link_bounds.stop_bound("usb")
        for id in (stop_all, stop):
            reply = self.h.reply(id, timeout=bound)
            self.assertLessEqual(self.h.lines.arrival(reply) - given, bound, reply)
        peer = link_bounds.Peer("usb", reply_delay=0.3)
        write_bound = link_bounds.command_bound("write", peer, [bound], records=WRITE_RECORDS)
        reply = self.h.reply(write, timeout=write_bound)
        self.assertLessEqual(self.h.lines.arrival(reply) - given, write_bound, reply)

    def test_the_exit_in_that_state_ends_within_its_bound(self):
        for how in ("eof", "ctl", "sigterm"):
            with self.subTest(how):
                if how != "eof":
                    self.tearDown()
                    self.setUp()
                given, _, _ = self.stop_all_then_write()
                ended = time.monotonic()
                if how == "sigterm":
                    self.h.proc.send_signal(signal.SIGTERM)
                elif how == "ctl":
                    self.h.write_line('{"ctl":"exit"}')
                else:
                    self.h.proc.stdin.close()
                bound = link_bounds.exit_bound("usb")
                try:
                    self.h.proc.wait(bound)
                except subprocess.TimeoutExpired:
                    self.fail(f"the process still runs {bound:.1f} s after the exit")
                self.assertLessEqual(time.monotonic() - ended, bound)
                self.assertEqual(self.h.proc.returncode, 0)
                self.assert_stop_went_first(given)
                self.assertIn(self.h.pending_file(), (None, b""))


class MotionGivenBeforeAStopOfEveryMotor(unittest.TestCase):
    """A move given while the link's write under way is held, then the stop of every motor: once the write
    is let go, the stop goes out and the move, given before it, does not (the page's own stop keeps such a
    move back; the stop of every motor must too)."""

    def run_case(self, received, hold, held, release, rx):
        hold()
        led = self.h.send("motor", LED)
        held()
        move = self.h.send("motor", MOVE_TO_720)
        stop_all = self.h.send("program_stop", {"all": True})
        self.assertIn("ok", self.h.reply(stop_all))
        time.sleep(0.3)  # the write stays held for the user's 300 ms, not a wait for a condition
        release()
        for id in (led, move):
            self.h.reply(id, timeout=link_bounds.stop_bound(self.transport))
        frames = received()
        stop_at = frames.index(STOP)
        after = [f for f in frames[stop_at:] if f.startswith(MOVE_TO)]
        self.assertEqual(after, [], f"the move given before the stop went out after it: {frames}")
        self.assertEqual(rx()["rpm"], 0.0, "the motor turns after the stop")

    def test_over_usb(self):
        self.transport = "usb"
        self.sim = Sim()
        self.h = Headless(self.sim.path)
        try:
            self.assertIn("ok", self.h.call("connect", {"port": self.sim.path}))
            mark = len(self.sim.received())
            # The port is full: the LED's write waits in the back end, as for a motor holding CTS off.
            self.run_case(lambda: self.sim.received()[mark:],
                          lambda: self.sim.control(cmd="set", holdWrites=True), lambda: None,
                          lambda: self.sim.control(cmd="set", holdWrites=False),
                          lambda: self.sim.control(cmd="position"))
        finally:
            self.h.close()
            self.sim.close()

    def test_over_bluetooth(self):
        self.transport = "ble"
        address = "C1:00:00:00:00:52"
        fake = FakeBluez()
        fake.control(cmd="device", address=address, name="ZT-Motor#54C", uuids=[SERVICE], known=True)
        self.h = Headless(system_bus=fake.bus)
        try:
            self.assertIn("ok", self.h.call("connect_ble", {"id": address}, timeout=30))
            mark = len(fake.received(address))

            def held():
                fake.lines.wait(lambda x: x.get("call") == "GattCharacteristic1.WriteValue" and
                                x["args"].startswith("E0 00 00 01 01 02 03"))
            self.run_case(lambda: fake.received(address)[mark:],
                          lambda: fake.control(cmd="update", address=address, stallWrites=1), held,
                          lambda: fake.control(cmd="releaseWrites", address=address),
                          lambda: fake.control(cmd="position", address=address))
        finally:
            self.h.close()
            fake.close()


class BluetoothExit(unittest.TestCase):
    """SIGTERM with three Bluetooth motors connected: BlueZ answers each Disconnect once its 2 s timer has
    brought the link down, so the connections are released side by side (each Disconnect asked before the
    one before it is answered) and the process ends within its bound."""

    def test_sigterm_with_three_motors_releases_them_side_by_side(self):
        fake = FakeBluez()
        addresses = [f"C1:00:00:00:00:6{i}" for i in range(3)]
        h = Headless(system_bus=fake.bus)
        try:
            for a in addresses:
                fake.control(cmd="device", address=a, name="ZT-Motor#54C", uuids=[SERVICE], known=True)
                self.assertIn("ok", h.call("connect_ble", {"id": a}, timeout=30))
            self.assertEqual(len(h.call("connections")["ok"]), 3)
            given = time.monotonic()
            h.proc.send_signal(signal.SIGTERM)
            bound = link_bounds.exit_bound("ble")
            h.proc.wait(bound)
            took = time.monotonic() - given
            self.assertEqual(h.proc.returncode, 0)
            self.assertLessEqual(took, bound)
            calls = [c for c in fake.calls("Device1.Disconnect")]
            self.assertEqual(sorted(c["path"].rsplit("dev_", 1)[1] for c in calls),
                             sorted(a.replace(":", "_") for a in addresses))
            spread = max(c["t"] for c in calls) - min(c["t"] for c in calls)
            timer = 2.0  # BlueZ's disconnect timer (sim/fake_bluez.hpp)
            self.assertLess(spread, timer, f"the Disconnects were asked one after another ({spread:.1f} s apart in "
                                           f"all, {took:.1f} s to the end): each waited for the one before")
            for a in addresses:
                self.assertFalse(fake.connected(a))
        finally:
            h.close()
            fake.close()


if __name__ == "__main__":
    unittest.main()
