"""pelmora-headless through many connections and a normal end. In the sanitizer build the process ends
through its normal return, so LeakSanitizer checks it then and ends it with a failing status when
anything leaked; in the other builds this is a check that connections keep coming and going cleanly.
And a motor that a program left reporting, with nobody reading its port since, is connected at the
first try by the next one."""
import unittest

from harness import Headless, Sim, wait_until

CYCLES = 200


class ConnectDisconnectCycles(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.h = Headless(self.sim.path)

    def tearDown(self):
        self.h.close()
        self.sim.close()

    def test_connect_disconnect_cycles_then_a_normal_exit(self):
        for i in range(CYCLES):
            r = self.h.call("connect", {"port": self.sim.path}, timeout=30)
            self.assertIn("ok", r, f"cycle {i}: {r}")
            self.assertEqual(self.h.call("disconnect", timeout=30), {"id": self.h.next_id - 1, "ok": None})
        self.assertEqual(self.h.call("connections")["ok"], [])
        self.assertEqual(self.h.exit(timeout=60), 0, "a non-zero status here is the sanitizer's report")


# The device name read, the first question of a connect.
READ_NAME = "40 00 00 46 85 31"
# More reports than everything on their way holds for a port that nobody reads: the system's 68 KiB
# and the motor's own buffer, at 16 bytes a report.
UNREAD_REPORTS = 5000


class AMotorLeftReporting(unittest.TestCase):
    def setUp(self):
        self.sim = Sim("--measure-ms", "1")
        self.programs = []

    def tearDown(self):
        for h in self.programs:
            h.close()
        self.sim.close()

    def made(self):
        n = len(self.sim.lines.snapshot(lambda x: "stats" in x))
        self.sim.proc.stdin.write('{"cmd":"stats"}\n')
        self.sim.proc.stdin.flush()
        return self.sim.lines.wait(lambda x: "stats" in x, count=n + 1)[n]["stats"]["measurements"]

    def test_is_connected_at_the_first_try_by_the_next_program(self):
        first = Headless(self.sim.path)
        self.programs.append(first)
        self.assertIn("ok", first.call("connect", {"port": self.sim.path}, timeout=30))
        # The program ends without a disconnect (the window killed): the motor goes on reporting.
        first.proc.kill()
        first.proc.wait(10)
        left = self.made()
        wait_until(lambda: self.made() >= left + UNREAD_REPORTS, 60, "reports that nobody reads")

        mark = len(self.sim.frames())
        second = Headless(self.sim.path)
        self.programs.append(second)
        r = second.call("connect", {"port": self.sim.path}, timeout=30)
        self.assertIn("ok", r, r)
        self.assertEqual(self.sim.frames_since(mark).count(READ_NAME), 1, "the name was asked once")


if __name__ == "__main__":
    unittest.main()
