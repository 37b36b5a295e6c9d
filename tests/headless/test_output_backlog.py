"""pelmora-headless behind a reader that stops reading while four motors stream at 1 kHz: the process
stays within its bound instead of keeping every measurement for the reader, and once the reader reads
again every answer and every other event is there, and the lines that count the dropped measurement
events account for every sample the motors sent. Ended by a signal while its reader does not read, it
still stops the motor and then ends instead of waiting for the reader."""
import os
import select
import signal
import subprocess
import unittest

from harness import Headless, Sim, limit, wait_until

# The most measurement lines the driver keeps for a reader that has fallen behind, as
# app/headless/line_writer.hpp documents it.
BACKLOG_BYTES = 2 << 20
MOTORS = 4
# What the motors send while the reader does not read, in multiples of the bound: kept whole, that
# much would show in the process's memory.
STREAMED = 4
COMMANDS = 30


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def samples_of(item):
    return len(item["payload"]["samples"]) if item.get("event") == "zt://measure" else 0


class ReaderThatStopsReading(unittest.TestCase):
    def setUp(self):
        self.sims = [Sim("--measure-ms", "1") for _ in range(MOTORS)]
        for s in self.sims:
            s.control(cmd="motion", frozen=True)
        self.h = Headless(*[s.path for s in self.sims])

    def tearDown(self):
        self.h.lines.resume()
        self.h.close()
        for s in self.sims:
            s.close()

    def sent(self):
        """The measurements the motors have sent by now."""
        total = 0
        for s in self.sims:
            n = len(s.lines.snapshot(lambda x: "stats" in x))
            s.proc.stdin.write('{"cmd":"stats"}\n')
            s.proc.stdin.flush()
            total += s.lines.wait(lambda x: "stats" in x, count=n + 1)[n]["stats"]["measurements"]
        return total

    def test_measurements_beyond_the_bound_are_dropped_and_counted_and_nothing_else(self):
        h, lines = self.h, self.h.lines
        for s in self.sims:
            r = h.call("connect", {"port": s.path})
            self.assertIn("ok", r, r)
        # Every measurement from here on reaches a connection's pump.
        start = self.sent()
        for s in self.sims:
            s.control(cmd="motion", frozen=False)
        h.wait_event("zt://measure", count=20 * MOTORS)
        measured = lines.snapshot(lambda x: x.get("event") == "zt://measure")
        with lines.cond:
            size = sum(n for x, n in zip(lines.items, lines.sizes) if x.get("event") == "zt://measure")
        bytes_per_sample = size / sum(samples_of(x) for x in measured)

        before = rss_bytes(h.proc.pid)
        paused_at = lines.pause()
        sent_at_pause = self.sent()
        # Answers and events other than measurements while the reader does not read.
        ids = [h.send("connections") for _ in range(COMMANDS // 2)]
        self.sims[0].control(cmd="ack", id=0, code=0x76, status=13, info=0)
        needed = STREAMED * BACKLOG_BYTES / bytes_per_sample
        wait_until(lambda: self.sent() - sent_at_pause >= needed, 300, f"{needed:.0f} samples sent")
        ids += [h.send("connections") for _ in range(COMMANDS - COMMANDS // 2)]
        self.sims[1].control(cmd="ack", id=0, code=0x76, status=13, info=0)
        grown = rss_bytes(h.proc.pid) - before
        # Everything kept would be at least STREAMED bounds.
        self.assertLess(grown, 2 * BACKLOG_BYTES, f"grew by {grown / 2**20:.1f} MiB while the reader did not read")

        # The motors go quiet before the reader reads again: on a loaded machine a reader in Python may
        # not keep up with four motors at 1 kHz, and it has all of the backlog to read first.
        for s in self.sims:
            s.control(cmd="motion", frozen=True)
        total = self.sent() - start
        lines.resume()
        listed = sorted(({"id": s.path, "name": "VarnelMotor#54C", "transport": "usb", "selected": s is self.sims[-1]}
                         for s in self.sims), key=lambda c: c["id"].encode())
        for i in ids:
            self.assertEqual(h.reply(i, timeout=120)["ok"], listed)

        def dropped():
            return lines.snapshot(lambda x: x.get("ctl") == "dropped")

        def accounted():
            got = sum(samples_of(x) for x in lines.snapshot())
            return got + sum(d["samples"] for d in dropped())
        wait_until(lambda: accounted() == total, 120, f"{total} samples received or counted as dropped")

        notices = dropped()
        self.assertTrue(notices, "nothing was dropped")
        for d in notices:
            self.assertEqual(list(d.keys()), ["ctl", "name", "count", "samples"], d)
            self.assertEqual(d["name"], "zt://measure")
            self.assertGreaterEqual(d["samples"], d["count"])
            self.assertGreater(d["count"], 0)
        # Each answer once, and both error reports.
        answers = [x["id"] for x in lines.snapshot(lambda x: "ok" in x or "err" in x)]
        self.assertEqual(sorted(answers), sorted(set(answers)))
        self.assertTrue(set(ids) <= set(answers))
        self.assertEqual(len(h.events("zt://ack-error")), 2)
        # What the driver held for the reader when it began to drop: what came after the pause before the
        # first count, less the pipe's and the reader's own buffers.
        with lines.cond:
            after = list(zip(lines.items, lines.sizes))[paused_at:]
        held = 0
        for item, n in after:
            if item.get("ctl") == "dropped":
                break
            held += n
        self.assertLess(held, BACKLOG_BYTES + (256 << 10), held)
        self.assertEqual(h.exit(), 0)


STOP = ["6D 00 00 32 FA", "40 00 00 9A 64 2D"]
GIVE_BACK = ["2E 00 00 09 D0 BC"]


def output_full(pid):
    """Whether the pipe of the process's standard output has no room left: a write to it waits for the
    reader. Asked of a write end of the pipe's own, opened through /proc and only polled."""
    end = os.open(f"/proc/{pid}/fd/1", os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        p = select.poll()
        p.register(end, select.POLLOUT)
        return not p.poll(0)
    finally:
        os.close(end)


class EndedWhileTheReaderDoesNotRead(unittest.TestCase):
    """A logout or a supervisor sends SIGTERM while the reader is busy elsewhere (or stopped with
    Ctrl+Z): what the driver has not written yet cannot hold up its end once the motors are stopped."""

    def setUp(self):
        self.sim = Sim("--measure-ms", "1")
        self.h = Headless(self.sim.path)

    def tearDown(self):
        self.h.lines.resume()
        if self.h.proc.poll() is None:
            self.h.proc.kill()
        self.h.close()
        self.sim.close()

    def test_a_termination_stops_the_turning_motor_and_ends_the_process(self):
        h, s = self.h, self.sim
        self.assertIn("ok", h.call("connect", {"port": s.path}))
        r = h.call("motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": 30}]})
        self.assertIn("ok", r, r)
        wait_until(lambda: s.control(cmd="position")["rpm"] != 0, 10, "the motor turning")
        h.wait_event("zt://measure")
        h.lines.pause()
        # The measurements fill the pipe: from here on every line the driver writes waits for the reader.
        wait_until(lambda: output_full(h.proc.pid), 60, "the output pipe full")
        before = len(s.received())
        h.proc.send_signal(signal.SIGTERM)
        try:
            status = h.proc.wait(limit(10))
        except subprocess.TimeoutExpired:
            self.fail("the driver waited for a reader that does not read")
        self.assertEqual(status, 0)
        self.assertEqual(s.received()[before:], STOP + GIVE_BACK)
        wait_until(lambda: s.control(cmd="position")["rpm"] == 0, 10, "the motor at rest")
        self.assertEqual(h.pending_file(), b"")


if __name__ == "__main__":
    unittest.main()
