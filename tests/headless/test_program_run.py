"""Block programs run in real time through pelmora-headless against simulated motors on
pseudo-terminals: the arrival deadline, the stopped-short warning, stopping and exiting."""
import json
import time
import unittest

from harness import Headless, Sim

NAME = "VM#54C"
STOP = "6D 00 00 32 FA"
ENABLE = "51 00 00 3F D9"


def block(id):
    return {"state": "block", "block": id, "message": None}


def move(id, deg, rpm, wait, relative=False):
    return {"type": "move", "id": id, "motor": NAME, "deg": deg, "relative": relative, "rpm": rpm, "wait": wait}


class ProgramRun(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.sim.control(cmd="register", reg=0x46, hex=NAME.encode().hex())
        self.h = Headless()
        self.assertIn("ok", self.h.call("connect", {"port": self.sim.path}))
        # A move reads the motor's position: the measurements have to be flowing first.
        self.h.wait_event("zt://measure")

    def tearDown(self):
        self.h.close()
        self.sim.close()

    def program_events(self):
        return self.h.events("zt://program")

    def run_program(self, program):
        reply = self.h.call("program_run", {"program": program})
        self.assertEqual(reply.get("ok", "refused"), None, reply)

    def final(self, timeout):
        events = self.h.lines.wait(
            lambda x: x.get("event") == "zt://program" and x["payload"]["state"] in ("done", "stopped", "error"),
            timeout)
        return events[0]["payload"]

    def test_a_stuck_motor_fails_at_the_deadline_and_is_stopped(self):
        self.sim.control(cmd="motion", stuck=True)
        began = time.monotonic()
        self.run_program([move("m1", 90, 30, False), {"type": "waitArrival", "id": "w1", "motor": NAME}])
        final = self.final(timeout=15)
        elapsed = time.monotonic() - began
        self.assertEqual(final, {
            "state": "error", "block": "m1",
            "message": "#54C が目標の 90.0° に着きませんでした（いまは 0.0°）。"
                       "ぶつかっていないか、最大トルクが小さすぎないか確認してください"})
        # The deadline is 2 × (90° ÷ 180°/s) + 5 s after the move was sent.
        self.assertGreaterEqual(elapsed, 6.0)
        self.assertEqual(self.program_events()[:2], [block("m1"), block("w1")])
        self.sim.lines.wait(lambda x: x.get("rx") == STOP)

    def test_a_motor_that_stalls_short_warns_and_the_run_goes_on(self):
        self.sim.control(cmd="motion", stallAtDeg=87)
        self.run_program([move("m1", 90, 30, True), {"type": "led", "id": "l1", "motor": NAME, "color": [0, 255, 0]}])
        self.assertEqual(self.final(timeout=10)["state"], "done")
        self.assertEqual(self.program_events(), [
            block("m1"),
            {"state": "warn", "block": "m1",
             "message": "#54C は目標の 90.0° の 3.0° 手前で止まりました。"
                        "正確に止めたいときは「設定」の位置制御のゲイン（P）を上げてください"},
            block("l1"),
            {"state": "done", "block": None, "message": None}])
        frames = self.sim.received()
        self.assertNotIn(STOP, frames[frames.index(ENABLE):])

    def test_a_move_that_arrives_completes_and_the_motor_is_there(self):
        self.run_program([move("m1", 90, 60, True), move("m2", -30, 60, True, relative=True)])
        self.assertEqual(self.final(timeout=10)["state"], "done")
        self.assertAlmostEqual(self.sim.control(cmd="position")["deg"], 60, delta=1.0)

    def test_program_stop_ends_the_run_and_stops_the_motor(self):
        self.run_program([{"type": "led", "id": "l0", "motor": NAME}, {"type": "wait", "id": "w1", "secs": 10}])
        self.h.lines.wait(lambda x: x.get("event") == "zt://program" and x["payload"] == block("w1"))
        self.assertEqual(self.h.call("program_stop", {}), {"id": self.h.next_id - 1, "ok": None})
        self.assertEqual(self.final(timeout=5), {"state": "stopped", "block": None, "message": None})
        self.sim.lines.wait(lambda x: x.get("rx") == STOP)
        # The next run is accepted at once.
        self.run_program([])
        self.assertEqual(self.h.wait_event("zt://program", count=4)[-1]["state"], "done")

    def test_exit_during_a_run_reports_it_stopped_before_exiting(self):
        self.run_program([{"type": "led", "id": "l0", "motor": NAME}, {"type": "wait", "id": "w1", "secs": 10}])
        self.h.lines.wait(lambda x: x.get("event") == "zt://program" and x["payload"] == block("w1"))
        self.assertEqual(self.h.exit(), 0)
        lines = self.h.lines.snapshot()
        stopped = next(i for i, x in enumerate(lines) if x.get("event") == "zt://program"
                       and x["payload"]["state"] == "stopped")
        exited = next(i for i, x in enumerate(lines) if x.get("ctl") == "exited")
        self.assertLess(stopped, exited)
        self.assertIn(STOP, self.sim.received())

    def test_a_motor_unplugged_fails_the_run_at_the_first_block_that_sends_to_it(self):
        # Unplugged before the run gets to its block: a lost link stays registered until it is
        # disconnected, so the run takes the motor and runs into the closed link. (Unplugging while
        # the program's own short wait runs raced that wait on a loaded machine.)
        self.sim.control(cmd="hangup")
        self.h.wait_event("zt://disconnected")
        self.run_program([{"type": "wait", "id": "w", "secs": 0.3}, {"type": "led", "id": "l", "motor": NAME}])
        self.h.lines.wait(lambda x: x.get("event") == "zt://program" and x["payload"] == block("w"))
        self.assertEqual(self.final(timeout=5), {
            "state": "error", "block": "l", "message": "#54C に送れませんでした（motor connection is closed）"})

    def test_stop_all_disables_a_motor_playing_a_task_set(self):
        self.sim.control(cmd="flashState", value=7)
        self.run_program([{"type": "wait", "id": "w", "secs": 10}])
        self.h.lines.wait(lambda x: x.get("event") == "zt://program" and x["payload"] == block("w"))
        start = len(self.sim.received())
        self.assertIn("ok", self.h.call("program_stop", {"all": True}))
        self.assertEqual(self.final(timeout=5)["state"], "stopped")
        self.sim.lines.wait(lambda x: x.get("rx") == "50 00 00 E3 83")
        self.assertEqual(self.sim.frames_since(start), [STOP, "40 00 00 9A 64 2D", "50 00 00 E3 83"])


if __name__ == "__main__":
    unittest.main()
