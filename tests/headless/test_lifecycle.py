"""pelmora-headless through many connections and a normal end. In the sanitizer build the process ends
through its normal return, so LeakSanitizer checks it then and ends it with a failing status when
anything leaked; in the other builds this is a check that connections keep coming and going cleanly."""
import unittest

from harness import Headless, Sim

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


if __name__ == "__main__":
    unittest.main()
