"""pelmora-headless against simulated motors: the whole path from command to motor frame."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from harness import Headless, Sim, limit, longest_gap, wait_until

CONNECT_FRAMES = ["40 00 00 46 85 31", "40 00 00 47 0C 20", "40 00 00 2E CB DE", "2E 00 00 08 59 AD",
                  "E6 00 00 78 DF"]


class SimulatedMotorStamps(unittest.TestCase):
    """The simulated motor stamps a frame when it reads it. Kept from a processor (the lowest scheduling
    class, on one core beside busy loops) it reads late, and says by how much: the frame came in no
    earlier than its stamp less that lateness."""

    def test_a_frame_read_late_says_how_late(self):
        sim = Sim()
        busy = [subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", "while True: pass"]) for _ in range(4)]
        port = None
        try:
            subprocess.run(["taskset", "-a", "-p", "-c", "0", str(sim.proc.pid)], check=True, capture_output=True)
            subprocess.run(["chrt", "-a", "-i", "-p", "0", str(sim.proc.pid)], check=True, capture_output=True)
            port = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
            written = time.monotonic()
            os.write(port, bytes.fromhex("40 00 00 9A 64 2D"))
            rx = sim.lines.wait(lambda x: "rx" in x, timeout=30)[0]
        finally:
            for b in busy:
                b.kill()
                b.wait()
            if port is not None:
                os.close(port)
            sim.close()
        self.assertEqual(rx["rx"], "40 00 00 9A 64 2D")
        self.assertGreater(rx["mono"] - written, 0.02, "the simulator was kept from a processor")
        self.assertGreater(rx["late"], 0, rx)
        # Not counted: the simulator's own run from its wake to the stamp, and the pseudo-terminal's hand-over
        # of the bytes, which on a loaded machine waits for a processor too. Milliseconds, against the
        # seconds the lowest class waits beside busy loops.
        self.assertLessEqual(rx["mono"] - rx["late"], written + 0.05, (rx, written))


class Base(unittest.TestCase):
    def setUp(self):
        self.sims = []
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.close()
        for s in self.sims:
            s.close()

    def sim(self, *args):
        s = Sim(*args)
        self.sims.append(s)
        return s

    def start(self, *sims):
        self.h = Headless(*[s.path for s in sims])
        return self.h

    def connect(self, sim, **extra):
        r = self.h.call("connect", {"port": sim.path, **extra})
        self.assertIn("ok", r, r)
        return r["ok"]


class ConnectAndDisconnect(Base):
    def test_usb_connect_record_frames_and_pending_file(self):
        s = self.sim()
        h = self.start(s)
        ports = h.call("list_ports")["ok"]
        self.assertIn({"name": s.path, "isUsb": True, "description": "Simulated motor", "likelyMotor": True}, ports)
        r = h.call("connect", {"port": s.path})
        raw = [l for l in h.lines.snapshot() if l.get("id") == r["id"]]
        self.assertEqual(list(r["ok"].keys()), ["id", "port", "name", "firmware", "firmwareNumber", "color",
                                                "transport", "bleDisabledForUsb", "bleEnabledForBle", "notices"])
        self.assertEqual(r["ok"]["firmwareNumber"], 2.85)
        self.assertTrue(r["ok"]["bleDisabledForUsb"])
        self.assertEqual(s.received(), CONNECT_FRAMES)
        self.assertEqual(h.pending_file(), b"VarnelMotor#54C\t09\n")
        before = len(s.frames())
        self.assertEqual(h.call("disconnect", {"motor": s.path}), {"id": 3, "ok": None})
        self.assertEqual(s.received()[before:], ["E7 00 00 A4 85", "2E 00 00 09 D0 BC"])
        self.assertEqual(h.pending_file(), b"")
        self.assertEqual(raw, [r])

    def test_firmware_number_is_written_as_read(self):
        s = self.sim()
        s.control(cmd="register", reg=0x47, hex="61 2C 62 2C 63 2C 33 3A 32 2E 38 32 42")  # "a,b,c,3:2.82B"
        h = self.start(s)
        h.write_line(json.dumps({"id": "c", "cmd": "connect", "args": {"port": s.path}}))
        line = h.lines.wait(lambda x: x.get("id") == "c")[0]
        self.assertEqual(line["ok"]["firmware"], "2.82B")
        self.assertEqual(line["ok"]["firmwareNumber"], 2.82)

    def test_a_port_name_with_a_nul_byte_is_refused(self):
        s = self.sim()
        h = self.start(s)
        port = s.path + "\u0000.old"
        r = h.call("connect", {"port": port})
        self.assertEqual(r.get("err"), port + " を開けません: serial port error: file name contained an unexpected NUL byte")
        self.assertEqual(h.call("connections")["ok"], [])
        self.assertEqual(s.received(), [])


class Driving(Base):
    def test_motor_actions_reach_the_motor_in_order(self):
        s = self.sim()
        h = self.start(s)
        self.connect(s)
        start = len(s.received())
        r = h.call("motor", {"actions": [{"type": "enable"}, {"type": "speedRpm", "rpm": 20},
                                         {"type": "moveTo", "deg": 90}]})
        self.assertEqual(r["ok"], None)
        # The motor's log of what it received is read on a thread of our own: wait for it to catch up.
        rx = s.lines.wait(lambda x: "rx" in x, count=start + 4)[start:start + 4]
        self.assertEqual([x["rx"] for x in rx], ["51 00 00 3F D9", "58 00 00 40 06 0A 92 A6 26",
                                                 "66 00 00 3F C9 0F DB 51 7F", "40 00 00 9A 64 2D"])
        # 50 ms pass before the status read; the motor's read times may lag the writes under load.
        self.assertGreaterEqual(longest_gap(rx[2], rx[3]), 0.025)
        log = h.wait_event("zt://log", timeout=5)
        self.assertEqual(log[0], {"motor": s.path, "level": "info", "text": "目標位置に到着: 90.00 deg"})

    def test_a_list_with_one_invalid_action_sends_nothing(self):
        s = self.sim()
        h = self.start(s)
        self.connect(s)
        start = len(s.received())
        r = h.call("motor", {"actions": [{"type": "enable"}, {"type": "moveTo", "deg": "far"}]})
        self.assertEqual(r["err"], "invalid args `actions` for command `motor`: "
                                   "invalid type: string \"far\", expected f32")
        self.assertEqual(s.received()[start:], [])

    def test_a_value_beyond_f32_is_refused_and_nothing_is_sent(self):
        s = self.sim()
        h = self.start(s)
        self.connect(s)
        start = len(s.received())
        for action, text, field in [({"type": "runRpm", "rpm": 1e39}, "1e+39", "rpm"),
                                    ({"type": "runRpm", "rpm": -1e308}, "-1e+308", "rpm"),
                                    ({"type": "moveTo", "deg": 1e39}, "1e+39", "deg"),
                                    ({"type": "speedRpm", "rpm": 3.5e38}, "3.5e+38", "rpm")]:
            r = h.call("motor", {"actions": [{"type": "enable"}, action]})
            self.assertEqual(r.get("err"), "invalid args `actions` for command `motor`: "
                                           f"invalid value: floating point `{text}`, expected a finite f32 in field "
                                           f"`{field}`", action)
        self.assertEqual(s.received()[start:], [])


class Events(Base):
    def test_measurements_are_batched_in_degrees_and_rpm(self):
        s = self.sim("--measure-ms", "5")
        h = self.start(s)
        self.connect(s)
        s.control(cmd="frame", hex="0E B4 40 49 0F DB 40 C9 0F DB 3F 00 00 00")  # π rad, 2π rad/s, 0.5
        batches = h.wait_event("zt://measure", count=10, timeout=5)
        stamps = [l for l in h.lines.snapshot(lambda x: x.get("event") == "zt://measure")]
        self.assertTrue(all(len(b["samples"]) >= 1 for b in batches))
        self.assertGreater(sum(len(b["samples"]) for b in batches), len(batches))
        samples = [x for b in batches for x in b["samples"]]
        self.assertIn({"pos": 180.0, "vel": 60.0, "trq": 0.5}, [{k: x[k] for k in ("pos", "vel", "trq")} for x in samples])
        self.assertEqual(list(samples[0].keys()), ["t", "pos", "vel", "trq"])
        # At most one batch per 50 ms: over the time the samples span there can be no more batches.
        span = samples[-1]["t"] - samples[0]["t"]
        self.assertLessEqual(len(batches), span / 0.05 + 2, (len(batches), span))
        self.assertEqual(len(stamps), len(h.events("zt://measure")))

    def test_error_acknowledgement_and_unplug(self):
        s = self.sim()
        h = self.start(s)
        self.connect(s)
        s.control(cmd="ack", id=0, code=0x76, status=13, info=0)
        err = h.wait_event("zt://ack-error")
        self.assertEqual(err, [{"motor": s.path, "id": 0, "cmd": 0x76, "code": 13, "info": 0}])
        s.control(cmd="hangup")
        gone = h.wait_event("zt://disconnected")
        # Closing the connection ends its event pump: whatever it was going to report is in by then.
        r = h.call("disconnect")
        self.assertIsNone(r.get("ok", "no answer"), r)
        self.assertEqual(len(h.events("zt://disconnected")), 1)
        self.assertEqual(gone[0]["motor"], s.path)
        self.assertTrue(gone[0]["reason"])


class Exit(Base):
    def test_end_of_input_stops_every_motor_and_restores_it(self):
        a, b = self.sim(), self.sim()
        h = self.start(a, b)
        self.connect(a)
        self.connect(b)
        b.control(cmd="flashState", value=7)
        starts = [len(a.received()), len(b.received())]
        self.assertEqual(h.exit(by_eof=True), 0)
        got_a, got_b = a.received()[starts[0]:], b.received()[starts[1]:]
        self.assertEqual(got_a, ["6D 00 00 32 FA", "40 00 00 9A 64 2D", "2E 00 00 09 D0 BC"])
        self.assertEqual(got_b, ["6D 00 00 32 FA", "40 00 00 9A 64 2D", "50 00 00 E3 83", "2E 00 00 09 D0 BC"])
        self.assertEqual(h.pending_file(), b"")
        self.assertEqual(h.lines.snapshot()[-1], {"ctl": "exited"})

    def test_exit_line(self):
        h = self.start()
        self.assertEqual(h.exit(by_eof=False), 0)

    def test_a_hangup_termination_or_interrupt_ends_as_the_end_of_input_does(self):
        # Closing the terminal the driver was started from sends SIGHUP, a logout SIGTERM and then SIGHUP at
        # once, a user Ctrl+C (twice when impatient). Each stops the turning motor, gives it back its
        # interface setting and ends as the end of input does; a later signal never cuts that short.
        stop = ["6D 00 00 32 FA", "40 00 00 9A 64 2D"]
        give_back = ["2E 00 00 09 D0 BC"]
        # (signals, whether the later ones come while the exit sequence waits on the motor): the motor
        # leaves the exit sequence's status read unanswered there, so the sequence waits out its own limit
        # on that read with the later signals in its middle.
        cases = [(["SIGHUP"], False), (["SIGTERM", "SIGHUP"], False), (["SIGINT"], False),
                 (["SIGHUP", "SIGTERM", "SIGINT"], True)]
        for signals, during in cases:
            with self.subTest(signals=signals, during_the_exit_sequence=during):
                s = Sim()
                h = Headless(s.path)
                try:
                    r = h.call("connect", {"port": s.path})
                    self.assertIn("ok", r, r)
                    r = h.call("motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": 30}]})
                    self.assertIn("ok", r, r)
                    wait_until(lambda: s.control(cmd="position")["rpm"] != 0, 10, "the motor turning")
                    before = len(s.received())
                    if during:
                        s.control(cmd="unanswered", reg=0x9A, on=True)
                    h.proc.send_signal(getattr(signal, signals[0]))
                    if during:
                        s.lines.wait(lambda x: x.get("rx") == stop[0], timeout=10)
                    for later in signals[1:]:
                        h.proc.send_signal(getattr(signal, later))
                    self.assertEqual(h.proc.wait(limit(10)), 0)
                    # The process has ended; its last lines may still be on their way through the pipe.
                    wait_until(lambda: h.lines.closed, 10, "the end of the output")
                    self.assertEqual(h.lines.snapshot()[-1], {"ctl": "exited"})
                    # With its status read left unanswered the motor is disabled as well: a set that plays
                    # must not play on. The log says why.
                    disable = ["50 00 00 E3 83"] if during else []
                    self.assertEqual(s.received()[before:], stop + disable + give_back)
                    if during:
                        self.assertTrue(any("無効にしました" in e["text"] for e in h.events("zt://log")),
                                        h.events("zt://log"))
                    wait_until(lambda: s.control(cmd="position")["rpm"] == 0, 10, "the motor at rest")
                    self.assertEqual(h.pending_file(), b"")
                finally:
                    h.close()
                    s.close()

    def test_a_hangup_ignored_at_start_stays_ignored(self):
        # Started with nohup, the driver is meant to outlive its terminal.
        s = self.sim()
        previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)  # inherited by the driver, as nohup does it
        try:
            h = self.start(s)
        finally:
            signal.signal(signal.SIGHUP, previous)
        self.connect(s)
        # Whether a hang-up would end it, read from the kernel's own record of what the process does with
        # each signal: a hang-up sent now could race with the next line, whose answer would not tell.
        with open(f"/proc/{h.proc.pid}/status") as f:
            status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        hangup = 1 << (signal.SIGHUP - 1)
        self.assertTrue(int(status["SigIgn"], 16) & hangup, status["SigIgn"])
        self.assertFalse(int(status["SigCgt"], 16) & hangup, status["SigCgt"])
        h.proc.send_signal(signal.SIGHUP)
        self.assertEqual(len(h.call("connections")["ok"]), 1)
        self.assertEqual(h.exit(by_eof=True), 0)


class BadInput(Base):
    def test_bad_lines_get_errors_and_the_next_line_is_served(self):
        h = self.start()
        h.write_line("this is not json")
        h.write_line("[1, 2]")
        h.write_line(json.dumps({"id": 1, "cmd": "connect"}))
        h.write_line(json.dumps({"id": 2, "cmd": "connect", "args": {"port": 7}}))
        h.write_line(json.dumps({"id": 3, "cmd": "no_such_command"}))
        h.write_line(json.dumps({"id": 4, "cmd": "set_interface", "args": {"interface": {"ble": True}}}))
        h.write_line(json.dumps({"id": 5}))
        h.write_line(json.dumps({"id": 6, "cmd": "connections"}))
        self.assertEqual(h.reply(6), {"id": 6, "ok": []})
        self.assertEqual(h.reply(1)["err"], "invalid args `port` for command `connect`: missing field `port`")
        self.assertEqual(h.reply(2)["err"],
                         "invalid args `port` for command `connect`: invalid type: integer `7`, expected a string")
        self.assertEqual(h.reply(3), {"id": 3, "err": "unknown command: no_such_command"})
        self.assertEqual(h.reply(4)["err"], "invalid args `interface` for command `set_interface`: missing field `linkage`")
        self.assertIn("err", h.reply(5))
        nulls = h.lines.snapshot(lambda x: x.get("id") is None and "err" in x)
        self.assertEqual(len(nulls), 2)

    def test_a_raw_nul_byte_makes_the_line_no_request(self):
        # The JSON parser would stop at the NUL and run the request before it, garbage after it or not.
        h = self.start()
        h.write_line('{"id":7,"cmd":"program_stop","args":{}}\x00garbage')
        h.write_line('{"id":8,"cmd":"connections"}\x00')
        h.write_line('{"id":9,"cmd":"connections"}')
        self.assertEqual(h.reply(9), {"id": 9, "ok": []})
        self.assertEqual(h.lines.snapshot(lambda x: "id" in x),
                         [{"id": None, "err": "invalid request: not valid JSON"}] * 2 + [{"id": 9, "ok": []}])

    def test_a_line_that_is_no_json_is_told_apart_from_json_that_is_no_object(self):
        h = self.start()
        lines = [("this is not json", "invalid request: not valid JSON"),
                 # A lone surrogate escape stands for no character: the reader cannot take the text.
                 ('{"id":"\\ud800","cmd":"connections"}', "invalid request: not valid JSON"),
                 ('{"id":1,"cmd":"connections"', "invalid request: not valid JSON"),
                 ("[1, 2]", "invalid request: not a JSON object"),
                 ('"text"', "invalid request: not a JSON object")]
        for line, _ in lines:
            h.write_line(line)
        h.write_line('{"id":"last","cmd":"connections"}')
        self.assertEqual(h.reply("last"), {"id": "last", "ok": []})
        self.assertEqual(h.lines.snapshot(lambda x: "id" in x and x["id"] is None),
                         [{"id": None, "err": err} for _, err in lines])

    def test_a_number_beyond_a_double_gets_the_message_its_field_gives_any_other_wrong_value(self):
        # JSON sets no bound on numbers. 1e400 is beyond even a double, and is read as the infinity a
        # number beyond the f32 range (1e40) becomes in an f32 field: each field refuses it in its own
        # words, and a key no command reads is ignored.
        h = self.start()
        rows = [  # (kind, command, arguments with the number as N, refusal with the number shown as S)
            ("f32", "motor", '{"actions": [{"type": "moveTo", "deg": N}]}',
             "invalid args `actions` for command `motor`: "
             "invalid value: floating point `S`, expected a finite f32 in field `deg`"),
            ("f32 of a step", "taskset_test", '{"steps": [{"type": "speed", "rpm": N}]}',
             "invalid args `steps` for command `taskset_test`: "
             "invalid value: floating point `S`, expected a finite f32 in field `rpm`"),
            ("u8", "own_color_set", '{"rgb": [0, N, 0]}',
             "invalid args `rgb` for command `own_color_set`: invalid type: floating point `S`, expected u8"),
            ("u16", "taskset_read", '{"index": N}',
             "invalid args `index` for command `taskset_read`: invalid type: floating point `S`, expected u16"),
            ("u32", "taskset_play", '{"index": 3, "repeat": N}',
             "invalid args `repeat` for command `taskset_play`: invalid type: floating point `S`, expected u32"),
            ("u32 of a step", "taskset_test", '{"steps": [{"type": "wait", "ms": N}]}',
             "invalid args `steps` for command `taskset_test`: invalid type: floating point `S`, expected u32"),
            ("bool", "program_stop", '{"all": N}',
             "invalid args `all` for command `program_stop`: invalid type: floating point `S`, expected a boolean"),
            ("string", "connect", '{"port": N}',
             "invalid args `port` for command `connect`: invalid type: floating point `S`, expected a string"),
            ("enum", "taskset_test", '{"steps": [{"type": "stop", "kind": N}]}',
             "invalid args `steps` for command `taskset_test`: "
             "invalid type: floating point `S`, expected string or map"),
            ("unread key", "connections", '{"unread": [N]}', None),
        ]
        numbers = [("1e40", "1e+40"), ("1e400", "inf"), ("-1e400", "-inf"), ("1" + "0" * 400, "inf")]
        for kind, cmd, args, refusal in rows:
            for text, shown in numbers:
                id = f"{kind} {text[:6]}"
                h.write_line('{"id": "%s", "cmd": "%s", "args": %s}' % (id, cmd, args.replace("N", text)))
                expected = {"id": id, "ok": []} if refusal is None else {"id": id, "err": refusal.replace("S", shown)}
                with self.subTest(kind=kind, number=text[:6]):
                    self.assertEqual(h.reply(id), expected)
        # A key of the request itself that nobody reads.
        h.write_line('{"id": "top", "unread": 1e400, "cmd": "connections"}')
        self.assertEqual(h.reply("top"), {"id": "top", "ok": []})
        # An id comes back as written; one beyond a double cannot, and is refused as any other id that
        # is no number or string, while a later line is served.
        for text in ["1e400", "-1e400"]:
            h.write_line('{"id": %s, "cmd": "connections"}' % text)
        h.write_line('{"id": 1e40, "cmd": "connections", "args": {"x": "1e400"}}')
        h.write_line('{"id": "last", "cmd": "connections"}')
        self.assertEqual(h.reply("last"), {"id": "last", "ok": []})
        self.assertEqual(h.lines.snapshot(lambda x: "id" in x and x["id"] in (None, 1e40)),
                         [{"id": None, "err": 'invalid request: "id" must be a number or a string'}] * 2 +
                         [{"id": 1e40, "ok": []}])

    def test_answers_at_once_come_in_order(self):
        h = self.start()
        h.proc.stdin.write("".join(json.dumps({"id": i, "cmd": "connections"}) + "\n" for i in range(20)))
        h.proc.stdin.flush()
        h.reply(19)
        ids = [x["id"] for x in h.lines.snapshot(lambda x: "ok" in x)]
        self.assertEqual(ids, list(range(20)))

    def test_deep_nesting_and_ids_of_other_kinds_are_refused_and_the_driver_keeps_answering(self):
        h = self.start()
        deep = "[" * 100000 + "]" * 100000
        refusal = ("invalid args for command `%s`: arrays and objects nested 128 levels deep "
                   "(at most 127 are read)")
        h.write_line('{"id":%s,"cmd":"connections"}' % deep)
        h.write_line('{"id":"args","cmd":"connect","args":%s}' % deep)
        h.write_line('{"id":"port","cmd":"connect","args":{"port":%s}}' % deep)
        for bad in ["true", "null", "{}", "[1]", '{"a":"b"}']:
            h.write_line('{"id":%s,"cmd":"connections"}' % bad)
        h.write_line('{"id":"last","cmd":"connections"}')
        self.assertEqual(h.reply("last"), {"id": "last", "ok": []})
        self.assertEqual(h.reply("args"), {"id": "args", "err": refusal % "connect"})
        self.assertEqual(h.reply("port"), {"id": "port", "err": refusal % "connect"})
        refused = h.lines.snapshot(lambda x: x.get("id") is None)
        self.assertEqual(refused, [{"id": None, "err": 'invalid request: "id" must be a number or a string'}] * 6)

    def test_ids_come_back_as_written(self):
        h = self.start()
        # Integers beyond 64 bits must not come back as the nearest double.
        ids = ["18446744073709551616", "123456789012345678901234567890", "-98765432109876543210", "-7", "1.50",
               "2.5e-3", '"text"', '""']
        for text in ids:
            h.write_line('{"id":%s,"cmd":"connections"}' % text)
        h.write_line('{"id":"last","cmd":"connections"}')
        h.reply("last")
        got = [x["id"] for x in h.lines.snapshot(lambda x: "ok" in x)][:-1]
        self.assertEqual(got, [json.loads(t) for t in ids])
        self.assertEqual([type(x) for x in got[:4]], [int] * 4)


if __name__ == "__main__":
    unittest.main()
