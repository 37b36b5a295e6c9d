"""Task sets in the motor's slots, the automatic start and the digital inputs through pelmora-headless,
with a simulated motor on a pseudo-terminal: the exact frames each command sends, its answer, and what
the motor holds afterwards."""
import json
import unittest

from harness import Headless, Sim

WRITE_ARGS = {"index": 3, "name": "abc",
              "steps": [{"type": "speed", "rpm": 10}, {"type": "move", "relative": False, "deg": 90, "wait": True}]}
A6 = "A6 00 00 00 03 C7 E3"
A3 = "A3 00 00 00 03 93 C5"
A0 = "A0 00 00 00 03 5F D8"
A1 = "A1 00 00 00 03 1B D3"
A2 = "A2 00 00 6F BA"
DISABLE = "50 00 00 E3 83"
NAME_ABC = "A5 00 00 61 62 63 " + "00 " * 12 + "0B 37"
RECORDS = ["58 00 01 3F 86 0A 92 B2 C9", "6B 00 02 F9 0F", "76 00 02 3F C9 0F DB 10 DC"]
STATUS_READ = "40 00 00 9A 64 2D"
STOP = "6D 00 00 32 FA"
MEASURE_STOP = "E7 00 00 A4 85"
RESTORE_09 = "2E 00 00 09 D0 BC"

# The simulated motor stamps each frame when it reads it from the port; a frame read late makes the
# pause before the next one look shorter than it was.
STAMP_SLACK = 0.025


def info_hex(version):
    return " ".join(f"{b:02X}" for b in f"VarnelMotor,1:ZT-7U,2:HW1,3:{version}".encode())


class Base(unittest.TestCase):
    def setUp(self):
        self.s = Sim()
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.close()
        self.s.close()

    def connect(self, interface="08", version="2.82B"):
        self.s.control(cmd="register", reg=0x2E, hex=interface)
        self.s.control(cmd="register", reg=0x47, hex=info_hex(version))
        self.h = Headless(self.s.path)
        r = self.h.call("connect", {"port": self.s.path})
        self.assertIn("ok", r, r)
        return len(self.s.received())

    def rx_since(self, mark):
        """Every frame the motor received since the mark, with the monotonic time it was read."""
        self.s.received()
        return self.s.lines.snapshot(lambda x: "rx" in x)[mark:]

    def frames_since(self, mark):
        return [x["rx"] for x in self.rx_since(mark)]

    def slot(self, index):
        """What the motor holds in a slot: {"name": HEX, "frames": [HEX...], "recording": B}."""
        n = len(self.s.lines.snapshot(lambda x: "frames" in x))
        self.s.proc.stdin.write(json.dumps({"cmd": "tasksetSlot", "slot": index}) + "\n")
        self.s.proc.stdin.flush()
        return self.s.lines.wait(lambda x: "frames" in x, count=n + 1)[n]

    def flash(self, reg, flash=True):
        n = len(self.s.lines.snapshot(lambda x: "reg" in x))
        self.s.proc.stdin.write(json.dumps({"cmd": "get", "reg": reg, "flash": flash}) + "\n")
        self.s.proc.stdin.flush()
        return self.s.lines.wait(lambda x: "reg" in x, count=n + 1)[n]["hex"]

    def register(self, reg):
        """What the motor runs with now (not what its flash keeps)."""
        return self.flash(reg, flash=False)

    @staticmethod
    def recording_of(frames, start):
        """The frames the motor received from the start of the recording at `start` to its end."""
        end = frames.index(A2, start)
        return frames[start + 1:end]


class Writing(Base):
    def test_into_an_empty_slot(self):
        mark = self.connect()
        reply = self.h.reply(self.h.send("taskset_write", WRITE_ARGS))
        self.assertEqual(reply["ok"], 23, reply)
        rx = self.rx_since(mark)
        self.assertEqual([x["rx"] for x in rx], [A6, DISABLE, NAME_ABC, A0, *RECORDS, A2, A6])
        self.assertEqual(self.h.events("zt://step"), [], "the motor's acknowledgements of the records stay quiet")
        # The answer comes once quiet has fallen, which is at least 100 ms after the last frame. The
        # simulated motor stamps a frame when it reads it, which on a loaded machine may be a little
        # after it was written: the slack tells a pause from none without passing a missing one.
        self.assertGreaterEqual(self.h.lines.arrival(reply) - rx[-1]["mono"], 0.1 - STAMP_SLACK)

    def test_busy_once_retries_with_paced_records(self):
        self.s.control(cmd="taskset", slot=3, name="old", frames=["6D 00 01 BB EB"])
        self.s.control(cmd="taskset", recordStatus={"attempt": 1, "record": 2, "status": 17})
        mark = self.connect()
        reply = self.h.call("taskset_write", WRITE_ARGS)
        self.assertEqual(reply["ok"], 23, reply)
        rx = self.rx_since(mark)
        frames = [x["rx"] for x in rx]
        first = [A6, A3, DISABLE, NAME_ABC, A0, *RECORDS, A2]
        self.assertEqual(frames[:len(first)], first)
        second = rx[len(first):]
        self.assertEqual([x["rx"] for x in second], [A6, A3, DISABLE, NAME_ABC, A0, *RECORDS, A2, A6])
        # The motor acknowledged the start of the recording before the first record went out, and the end
        # went out after a 20 ms pause behind each of the three records: however late the motor read each
        # frame (and a loaded machine can hand a pseudo-terminal's bytes over late), it cannot have read
        # the end less than 60 ms after the start. The pauses themselves are counted by the motor tests.
        start, end = second[4], second[8]
        self.assertEqual((start["rx"], end["rx"]), (A0, A2))
        self.assertGreaterEqual(end["mono"] - start["mono"], 3 * 0.02, (start, end))

    def test_busy_twice_erases_the_slot(self):
        self.s.control(cmd="taskset", recordStatus={"attempt": 1, "record": 2, "status": 17})
        self.s.control(cmd="taskset", recordStatus={"attempt": 2, "record": 2, "status": 17})
        mark = self.connect()
        reply = self.h.call("taskset_write", WRITE_ARGS)
        self.assertEqual(reply["err"], {"message": "モーターに書き込みできませんでした", "code": 17})
        frames = self.frames_since(mark)
        self.assertEqual(frames.count(A0), 2)
        self.assertEqual(frames[-2:], [A2, A3], "one more erase after the second attempt")
        self.assertEqual(self.h.events("zt://ack-error"), [], "quiet held the refusals back; the answer says it")

    def test_storage_full_is_not_retried(self):
        self.s.control(cmd="taskset", recordStatus={"attempt": 1, "record": 2, "status": 7})
        mark = self.connect()
        reply = self.h.call("taskset_write", WRITE_ARGS)
        self.assertEqual(reply["err"], {"message": "モーターに書き込みできませんでした", "code": 7})
        frames = self.frames_since(mark)
        self.assertEqual(frames, [A6, DISABLE, NAME_ABC, A0, *RECORDS, A2, A3],
                         "no second attempt; the slot emptied of what the motor kept")


class RefusedWrites(Base):
    """A write the motor refused part of leaves no set in the slot: the page would list it and play it."""

    def test_a_refused_record_or_name_leaves_the_slot_empty(self):
        for what, knob in [("the move's enable", {"cmd": "taskset", "recordStatus": {"attempt": 1, "record": 2, "status": 1}}),
                           ("the move", {"cmd": "taskset", "recordStatus": {"attempt": 1, "record": 3, "status": 1}}),
                           ("the name", {"cmd": "ackStatus", "code": 0xA5, "status": 1})]:
            with self.subTest(refused=what):
                self.tearDown()
                self.setUp()
                mark = self.connect()
                self.s.control(**knob)
                reply = self.h.call("taskset_write", WRITE_ARGS)
                self.assertEqual(reply.get("err"), {"message": "モーターに書き込みできませんでした", "code": 1})
                self.assertEqual(self.frames_since(mark), [A6, DISABLE, NAME_ABC, A0, *RECORDS, A2, A3])
                slot = self.slot(3)
                self.assertEqual((slot["frames"], slot["recording"]), ([], False))
                self.assertEqual(self.h.call("taskset_list")["ok"][3], {"index": 3, "size": 0, "name": "", "readable": True})


class OneAtATime(Base):
    """Nothing else goes into a slot while a set is recorded: the motor stores every frame it hears then.
    The motor answers everything 250 ms late, so that each write lasts over a second of answers and
    whatever comes while it records reaches the motor inside its recording unless it waits its turn."""

    DELAY_MS = 250

    def test_two_writes_at_once_each_store_their_whole_set(self):
        other = {"index": 3, "name": "xyz", "steps": [{"type": "wait", "ms": 5}, {"type": "stop", "kind": "free"}]}
        other_records = ["92 00 01 00 00 00 05 86 58", "6C 00 02 FC 83"]
        mark = self.connect()
        self.s.control(cmd="set", replyDelayMs=self.DELAY_MS)
        first, second = self.h.send("taskset_write", WRITE_ARGS), self.h.send("taskset_write", other)
        replies = [self.h.reply(first, timeout=30), self.h.reply(second, timeout=30)]
        self.assertEqual([r.get("ok") for r in replies], [23, 14], replies)
        frames = self.frames_since(mark)
        starts = [i for i, f in enumerate(frames) if f == A0]
        self.assertEqual(len(starts), 2, frames)
        recordings = sorted([self.recording_of(frames, i) for i in starts])
        self.assertEqual(recordings, sorted([RECORDS, other_records]), frames)
        # The one written last is in the slot, whole and under its own name.
        slot = self.slot(3)
        last = "abc" if self.recording_of(frames, starts[1]) == RECORDS else "xyz"
        self.assertEqual(slot["name"], " ".join(f"{b:02X}" for b in last.encode().ljust(15, b"\0")))
        self.assertEqual(slot["frames"], RECORDS if last == "abc" else other_records)

    def test_a_command_sent_while_a_set_is_recorded_waits_for_the_end(self):
        for what, cmd, args in [("a test run", "taskset_test", {"steps": [{"type": "wait", "ms": 5}]}),
                                ("an erase", "taskset_erase", {"index": 7}),
                                ("the directory", "taskset_list", {}),
                                ("a play", "taskset_play", {"index": 7, "repeat": 1})]:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.s.control(cmd="taskset", slot=7, name="seven", frames=["6D 00 01 BB EB"])
                mark = self.connect()
                self.s.control(cmd="set", replyDelayMs=self.DELAY_MS)
                write = self.h.send("taskset_write", WRITE_ARGS)
                # Sent as soon as the motor heard the start of the recording, which it answers 250 ms later.
                self.s.lines.wait(lambda x: x.get("rx") == A0)
                other = self.h.send(cmd, args)
                replies = [self.h.reply(write, timeout=30), self.h.reply(other, timeout=30)]
                self.assertEqual(replies[0].get("ok"), 23, replies)
                self.assertIn("ok", replies[1], replies)
                frames = self.frames_since(mark)
                self.assertEqual(self.recording_of(frames, frames.index(A0)), RECORDS, frames)


class OtherCommandsDuringAWrite(Base):
    """While a set is recorded the motor stores every frame it hears, so no other command's frame may reach
    it then: a stop or a disconnect ends the recording first and does its own work at once, without waiting
    for the write, which then empties the slot, as after any failed write; every other command waits for
    the write to end and then works. The motor
    answers everything 250 ms late (within the half second a register read waits), so that the recording
    lasts at least half a second and a command sent as it starts reaches the back end well inside it."""

    DELAY_MS = 250

    def start_write(self, interface="08", version="2.82B"):
        """Connects, starts a write of WRITE_ARGS and returns (the mark, the write's id) once the motor has
        heard the start of the recording."""
        mark = self.connect(interface, version)
        self.s.control(cmd="set", replyDelayMs=self.DELAY_MS)
        write = self.h.send("taskset_write", WRITE_ARGS)
        self.s.lines.wait(lambda x: x.get("rx") == A0)
        return mark, write

    def assert_ended(self, mark, write_reply, why, after):
        """The write answered that it was ended and why; the motor recorded none but the set's own frames,
        heard the end of the recording, then at once the first of `after`, then the rest of `after` and the
        erase of the slot (those two in either order: the write and the ender go on side by side), and
        holds nothing in the slot."""
        self.assertEqual(write_reply.get("err"), {
            "message": f"モーターに書き込みできませんでした（{why}ため、書き込みを途中でやめました）", "code": None})
        frames = self.frames_since(mark)
        start = frames.index(A0)
        recorded = self.recording_of(frames, start)
        self.assertEqual(recorded, RECORDS[:len(recorded)], frames)
        self.assert_then(frames[start + 1 + len(recorded):], [A2, *after], A3)
        slot = self.slot(3)
        self.assertEqual((slot["frames"], slot["recording"]), ([], False))

    def assert_then(self, frames, first, erase):
        """`frames` are `first` with the slot's `erase` somewhere after the first two of them."""
        self.assertIn(erase, frames[2:], frames)
        rest = list(frames)
        rest.remove(erase)
        self.assertEqual(rest, first, frames)

    def test_a_disconnect_ends_the_recording_then_writes_the_interface_back(self):
        mark, write = self.start_write(interface="09")  # Bluetooth switched off for the connection
        self.assertEqual(self.h.pending_file(), b"VarnelMotor#54C\t09\n")
        gone = self.h.send("disconnect", {})
        replies = [self.h.reply(write, timeout=30), self.h.reply(gone, timeout=30)]
        self.assertEqual(replies[1].get("ok", "refused"), None, replies)
        self.assert_ended(mark, replies[0], "切断した", [MEASURE_STOP, RESTORE_09])
        self.assertEqual(self.register(0x2E), "09", "the operator's interface is back")
        self.assertEqual(self.h.pending_file(), b"")

    def test_a_stop_ends_the_recording_then_is_carried_out(self):
        for what, action, after in [("the stop button", {"type": "stop"}, [STOP]),
                                    ("the task tab's stop", {"type": "disable"}, [DISABLE])]:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                mark, write = self.start_write()
                stop = self.h.send("motor", {"actions": [action]})
                replies = [self.h.reply(write, timeout=30), self.h.reply(stop, timeout=30)]
                self.assertEqual(replies[1].get("ok", "refused"), None, replies)
                self.assert_ended(mark, replies[0], "停止した", after)

    def test_the_exit_ends_the_recording_then_stops_the_motor_and_writes_the_interface_back(self):
        mark, write = self.start_write(interface="09")
        self.assertEqual(self.h.exit(timeout=30), 0)
        frames = self.frames_since(mark)
        start = frames.index(A0)
        recorded = self.recording_of(frames, start)
        self.assertEqual(recorded, RECORDS[:len(recorded)], frames)
        self.assert_then(frames[start + 1 + len(recorded):], [A2, STOP, STATUS_READ, RESTORE_09], A3)
        self.assertEqual(self.register(0x2E), "09")
        self.assertEqual(self.slot(3)["recording"], False)

    def test_any_other_command_waits_for_the_write_and_then_works(self):
        interface = {"ble": False, "linkage": False, "radio": False, "uart": True, "i2c": True, "digitalIo": False,
                     "uart2": False, "button": False}
        for what, cmd, args, first in [
                ("an interface switch", "set_interface", {"interface": interface}, "2E 00 00 18 D8 BD"),
                # On firmware with a safety mode the enable is checked: the motor must have carried it out.
                ("an enable and a run", "motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": 10}]},
                 "51 00 00 3F D9"),
                ("the page's state read", "read_state", {}, STATUS_READ)]:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                mark, write = self.start_write(version="2.84B")
                other = self.h.send(cmd, args)
                replies = [self.h.reply(write, timeout=30), self.h.reply(other, timeout=30)]
                self.assertEqual(replies[0].get("ok"), 23, replies)
                self.assertIn("ok", replies[1], replies)
                frames = self.frames_since(mark)
                start = frames.index(A0)
                self.assertEqual(frames[start:start + len(RECORDS) + 4], [A0, *RECORDS, A2, A6, first], frames)
                if cmd == "set_interface":
                    self.assertEqual(self.register(0x2E), "18")


class ReadingBack(Base):
    def test_after_a_write(self):
        mark = self.connect()
        self.assertIn("ok", self.h.call("taskset_write", WRITE_ARGS))
        mark = len(self.s.received())
        reply = self.h.call("taskset_read", {"index": 3})
        self.assertEqual(json.dumps(reply["ok"], separators=(",", ":")),
                         '[{"type":"speed","rpm":10.0},{"type":"move","relative":false,"deg":90.0,"wait":true,"led":null}]')
        self.assertEqual(self.frames_since(mark), [A6, A1])

    def test_a_gap_in_every_attempt(self):
        self.s.control(cmd="taskset", slot=3, name="abc", frames=RECORDS)
        self.s.control(cmd="taskset", skipSequence=1)
        mark = self.connect()
        reply = self.h.call("taskset_read", {"index": 3}, timeout=20)
        self.assertEqual(reply["err"], {"message": "本体から読み込みできませんでした（モーターから応答がありません）", "code": None})
        self.assertEqual(self.frames_since(mark), [A6, A1, A1, A1])

    def test_data_not_found(self):
        self.s.control(cmd="taskset", slot=3, name="abc", frames=RECORDS)
        self.s.control(cmd="ackStatus", code=0xA1, status=3)
        mark = self.connect()
        reply = self.h.call("taskset_read", {"index": 3})
        self.assertEqual(reply["err"], {"message": "本体から読み込みできませんでした", "code": 3})
        self.assertEqual(self.frames_since(mark), [A6, A1])


class Checks(Base):
    def test_slot_range_without_a_motor(self):
        self.h = Headless()
        reply = self.h.call("taskset_erase", {"index": 50})
        self.assertEqual(reply["err"], {"message": "保存先の番号は 0〜49 です", "code": None})

    def test_unreadable_slot_on_old_firmware(self):
        mark = self.connect(version="2.79")
        reply = self.h.call("taskset_read", {"index": 25})
        self.assertEqual(reply["err"], {
            "message": "25 番は本体から読み込めません（このファームウェアで読み込めるのは 0〜19 番です。2.80B 以降は全部読み込めます）",
            "code": None})
        self.assertEqual(self.frames_since(mark), [])


class AutomaticStart(Base):
    def test_play_button_start_over_usb(self):
        mark = self.connect(interface="0B")  # the connection keeps the operator's 09; the motor runs 08
        reply = self.h.call("automation_set", {"automation": {"start": "playButton", "index": 3, "repeat": 2}},
                            timeout=20)
        self.assertEqual(reply["ok"], None, reply)
        frames = self.frames_since(mark)
        head = ["40 00 00 47 0C 20", "A8 00 00 00 03 00 00 00 02 FA 72", "BC 00 00 11 A0 F7", "BD 00 00 00 13 EA",
                "40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C", "F0 00 00 34 8C"]
        self.assertEqual(frames[:len(head)], head)
        waits = frames[len(head):-2]
        self.assertTrue(waits and all(f == STATUS_READ for f in waits), frames)
        self.assertEqual(frames[-2:], ["2E 00 00 08 59 AD", "E6 00 00 78 DF"])
        self.assertEqual(self.flash(0xA8), "00 03 00 00 00 02")
        self.assertEqual(self.flash(0xBC), "11")
        self.assertEqual(self.flash(0xBD), "00")
        self.assertEqual(self.flash(0x2E), "09")
        self.assertEqual(self.h.pending_file(), "VarnelMotor#54C\t09\n".encode())

    def test_play_button_on_old_firmware(self):
        mark = self.connect(version="2.76B")
        reply = self.h.call("automation_set", {"automation": {"start": "playButton", "index": 3, "repeat": 2}},
                            timeout=20)
        self.assertEqual(reply["ok"], None, reply)
        frames = self.frames_since(mark)
        self.assertEqual(frames[2:4], ["BC 00 00 00 A8 F6", "BD 00 00 01 9A FB"])


if __name__ == "__main__":
    unittest.main()
