"""A read's clock, through pelmora-headless against the simulated motor and the fake BlueZ: a read the motor
never answered does not make the stop after it disable a motor that answers again, a Bluetooth write that
BlueZ holds for seconds does not lose its read's reply, and a reply that may belong to a read given up is
never the stop's answer."""
import time
import unittest

import link_bounds
from harness import FakeBluez, Headless, Sim, wait_until
from schedule_explorer import PLAYED_SET

SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
STOP = "6D 00 00 32 FA"
STATUS_READ = "40 00 00 9A 64 2D"
DISABLE = "50 00 00 E3 83"
PLAY_SLOT = 40
UNREAD_TEXT = "停止後の状態がモーターから返ってこなかったため、タスクセットの再生が続かないよう、モーターを無効にしました"


class AStopAfterAReadThatGotNoAnswer(unittest.TestCase):
    """Ten times: the motor leaves a read of its status unanswered (read_state fails), then answers again;
    the stop of every motor comes right after the failed read or 0.8 s later. Its status read is answered
    and no set plays: the stop does not disable the motor, and the log says nothing of a status that did
    not come."""

    def test_ten_stops_neither_disable_nor_say_the_status_did_not_come(self):
        sim = Sim()
        h = Headless(sim.path)
        try:
            self.assertIn("ok", h.call("connect", {"port": sim.path}))
            for round in range(10):
                with self.subTest(round=round):
                    sim.control(cmd="unanswered", reg=0x9A, on=True)
                    failed = h.call("read_state", timeout=30)
                    self.assertIn("err", failed)
                    sim.control(cmd="unanswered", reg=0x9A, on=False)
                    time.sleep(0.8 if round % 2 else 0.0)  # the recipe's pause after the failed read
                    earlier = sim.received()
                    mark = len(earlier)
                    self.assertIn("ok", h.call("program_stop", {"all": True}))
                    sim.lines.wait(lambda x: x.get("rx") == STOP, count=earlier.count(STOP) + 1)
                    # A read in order waits for the stop that holds the link: answered, the stop is over.
                    self.assertIn("ok", h.call("read_state", timeout=30))
                    frames = sim.received()[mark:]
                    self.assertEqual(frames[0], STOP, frames)
                    self.assertIn(STATUS_READ, frames)
                    self.assertNotIn(DISABLE, frames, "the stop disabled a motor that answered")
            self.assertNotIn(UNREAD_TEXT, [e["text"] for e in h.events("zt://log")])
        finally:
            h.close()
            sim.close()


class ABluetoothWriteBluezHolds(unittest.TestCase):
    """BlueZ holds every write 2.4 s, and the motor's reply is notified before the write is answered: each
    read still answers with the motor's reply (it once took the read for lost 2 s after it was asked, and
    read_state failed with "timeout waiting for register 0x9A")."""

    def test_the_read_answers_with_the_motors_reply(self):
        address = "C1:00:00:00:00:71"
        fake = FakeBluez()
        fake.control(cmd="device", address=address, name="ZT-Motor#54C", uuids=[SERVICE], known=True)
        h = Headless(system_bus=fake.bus)
        try:
            self.assertIn("ok", h.call("connect_ble", {"id": address}, timeout=30))
            fake.control(cmd="register", address=address, reg=0x2E, hex="19")
            fake.control(cmd="update", address=address, writeLatencyMs=2400, repliesBeforeAnswer=True)
            for attempt in range(3):
                with self.subTest(attempt=attempt):
                    state = h.call("read_state", timeout=60)
                    self.assertIn("ok", state, state)
                    interface = state["ok"]["interface"]
                    self.assertEqual((interface["ble"], interface["uart"], interface["i2c"]), (True, True, True), state)
        finally:
            h.close()
            fake.close()


class AStopWithRepliesLate(unittest.TestCase):
    """The motor answers 2.3 s late. read_state, a task set played, and the stop of every motor 2.15 s after
    the read: the first reply after the stop's read answers the read given up (the motor before the set
    played), so the stop has no status of its own and disables the motor; the set plays no more (the stop
    once took that reply for its own and the set played on)."""

    def test_the_stop_of_every_motor_disables_the_playing_set(self):
        sim = Sim()
        sim.control(cmd="taskset", slot=PLAY_SLOT, name="played", frames=PLAYED_SET)
        h = Headless(sim.path)
        try:
            self.assertIn("ok", h.call("connect", {"port": sim.path}))
            sim.control(cmd="set", replyDelayMs=2300)
            given = time.monotonic()
            h.send("read_state")
            h.send("taskset_play", {"index": PLAY_SLOT, "repeat": 0})
            time.sleep(max(0.0, given + 2.15 - time.monotonic()))  # the recipe's 2.15 s, not a wait for a condition
            stopped = time.monotonic()
            self.assertIn("ok", h.call("program_stop", {"all": True}))
            sim.lines.wait(lambda x: x.get("rx") == DISABLE, timeout=link_bounds.stop_bound("usb"))
            self.assertLessEqual(time.monotonic() - stopped, link_bounds.stop_bound("usb"))
            wait_until(lambda: not sim.control(cmd="position")["plays"], 10, "the set to stop playing")
        finally:
            h.close()
            sim.close()


if __name__ == "__main__":
    unittest.main()
