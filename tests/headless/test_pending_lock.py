"""pelmora-headless beside another program on the same data folder that holds the pending-interface
file's lock and does not let go (a second Pelmora stopped with Ctrl+Z in the middle of its own change).
A disconnect, a connect and the end of input each answer after a bounded wait instead of waiting for
the holder; a change the file could not take is reported in the log; and the entry the other program
wrote is never lost, because nothing is written without the lock."""
import fcntl
import os
import signal
import subprocess
import unittest

from harness import Headless, Sim, wait_until

NAME = b"VarnelMotor#54C"  # the simulated motor's name; its interface byte 09 has Bluetooth and UART on
OURS = NAME + b"\t09\n"
OTHER = b"Other-Motor\t05\n"  # what the other program recorded (it sorts before ours)
# The holder never lets go by itself: a command that waits for it fails by the harness's own deadline
# (30 s) long before this.
HOLD_SECONDS = 600


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class LockHolder:
    """`flock -x` on the folder's lock file around a shell that writes the other program's content into
    pending-interface.txt, as a Pelmora does under the lock, and then sleeps."""

    def __init__(self, data_dir, content):
        self.lock = os.path.join(data_dir, "pending-interface.txt.lock")
        path = os.path.join(data_dir, "pending-interface.txt")
        script = 'printf "%s" "$1" > "$2.other" && mv "$2.other" "$2" && exec sleep "$3"'
        # -o: the sleeping shell does not keep the lock; ending flock itself lets go of it.
        self.proc = subprocess.Popen(["flock", "-o", "-x", self.lock, "sh", "-c", script, "sh",
                                      content.decode(), path, str(HOLD_SECONDS)], start_new_session=True)
        wait_until(lambda: self.holds() and read(path) == content, 30, "the other program's lock")

    def holds(self):
        fd = os.open(self.lock, os.O_RDONLY | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def release(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        wait_until(lambda: not self.holds(), 30, "the lock let go")


class HeldLock(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.h = Headless(self.sim.path)
        self.holder = None

    def tearDown(self):
        if self.holder:
            self.holder.release()
        self.h.close()
        self.sim.close()

    def hold(self, content):
        self.holder = LockHolder(self.h.data_dir, content)

    def connect(self):
        r = self.h.call("connect", {"port": self.sim.path})
        self.assertIn("ok", r, r)
        self.assertTrue(r["ok"]["bleDisabledForUsb"], r)

    def warnings(self):
        return [e for e in self.h.events("zt://log") if e["level"] == "warn"]

    def assert_reported(self, what):
        warnings = self.warnings()
        self.assertTrue(warnings, "nothing in the log")
        for w in warnings:
            self.assertEqual(w["motor"], self.sim.path, w)
            self.assertIn(NAME.decode(), w["text"])
            self.assertIn("pending-interface.txt.lock", w["text"], w)
        self.assertTrue(any(what in w["text"] for w in warnings), warnings)

    def test_a_disconnect_restores_the_motor_and_keeps_both_entries(self):
        self.connect()
        self.assertEqual(self.h.pending_file(), OURS)
        self.hold(OTHER + OURS)
        before = len(self.sim.received())
        self.assertEqual(self.h.call("disconnect")["ok"], None)
        # The motor has its own byte back; the file could not say so and keeps the line, which names the
        # byte the motor now has.
        self.assertEqual(self.sim.received()[before:], ["E7 00 00 A4 85", "2E 00 00 09 D0 BC"])
        self.assert_reported("消せませんでした")
        self.assertEqual(self.h.pending_file(), OTHER + OURS)
        self.holder.release()
        # The next connect of the motor takes the line as its operator's byte, and its disconnect clears it.
        self.connect()
        self.assertEqual(self.h.call("disconnect")["ok"], None)
        self.assertEqual(self.h.pending_file(), OTHER)

    def test_the_end_of_input_ends_the_program(self):
        self.connect()
        self.hold(OTHER + OURS)
        before = len(self.sim.received())
        self.assertEqual(self.h.exit(by_eof=True), 0)
        self.assertEqual(self.sim.received()[before:], ["6D 00 00 32 FA", "40 00 00 9A 64 2D", "2E 00 00 09 D0 BC"])
        self.assert_reported("消せませんでした")
        self.assertEqual(self.h.pending_file(), OTHER + OURS)

    def test_a_connect_goes_on_without_recording_and_keeps_the_other_entry(self):
        self.hold(OTHER)
        self.connect()
        self.assertEqual(self.sim.received()[-2:], ["2E 00 00 08 59 AD", "E6 00 00 78 DF"])
        self.assert_reported("記録できませんでした")
        self.assertEqual(self.h.pending_file(), OTHER)
        self.holder.release()
        # The connection still owes the motor its byte, and gives it back at the disconnect.
        before = len(self.sim.received())
        self.assertEqual(self.h.call("disconnect")["ok"], None)
        self.assertEqual(self.sim.received()[before:], ["E7 00 00 A4 85", "2E 00 00 09 D0 BC"])
        self.assertEqual(self.h.pending_file(), OTHER)


if __name__ == "__main__":
    unittest.main()
