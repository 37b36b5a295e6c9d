"""Numbers that do not fit a finite f32 never reach a motor: through pelmora-headless, with a simulated
motor on a pseudo-terminal, every path that puts a float into a frame (a motor action, a test run and a
write of steps, a block program, a CSV file opened into the page's list) refuses such a number before
anything is sent and names the field; a raw step that is not one whole frame is refused the same way; and a write the
motor stores differently from what was sent is an error that leaves no recording behind."""
import json
import os
import tempfile
import unittest

from harness import Headless, Sim, with_crc

NAME = "VM#54C"

# A number beyond the f32 range as the request line carries it, and the value the refusal shows.
# 1e400 is beyond even a double: the JSON reader holds it as the infinity of its sign. NaN has no JSON
# form: an infinite angle with an infinite speed is what makes a program's time limit not-a-number.
TOO_LARGE = [("1e39", "1e+39"), ("-1e39", "-1e+39"), ("1e400", "inf"), ("-1e400", "-inf")]


def step_cases():
    """(what, steps with the number as the placeholder N, field) for every f32 of every step."""
    return [
        ("speed", [{"type": "speed", "rpm": "N"}], "rpm"),
        ("move to", [{"type": "move", "relative": False, "deg": "N", "wait": True}], "deg"),
        ("move by", [{"type": "move", "relative": True, "deg": "N", "wait": False}], "deg"),
        ("acceleration", [{"type": "acc", "value": "N"}], "value"),
        ("deceleration", [{"type": "dec", "value": "N"}], "value"),
        ("torque limit", [{"type": "maxTorque", "nm": "N"}], "nm"),
        ("origin", [{"type": "presetPosition", "deg": "N"}], "deg"),
        ("after a good step", [{"type": "speed", "rpm": 10}, {"type": "move", "relative": False, "deg": "N",
                                                                "wait": True}], "deg"),
    ]


def program_cases():
    """(what, program with the number as N, field): every number a statement sends to a motor, also
    inside the bodies of the control statements."""
    def move(deg, rpm):
        return {"type": "move", "id": "m", "motor": NAME, "deg": deg, "relative": True, "rpm": rpm, "wait": False}

    return [
        ("move angle", [move("N", 30)], "deg"),
        ("move speed", [move(90, "N")], "rpm"),
        ("run speed", [{"type": "run", "id": "r", "motor": NAME, "rpm": "N"}], "rpm"),
        ("in a repeat", [{"type": "repeat", "id": "p", "times": 2, "body": [move("N", 30)]}], "deg"),
        ("in a together", [{"type": "together", "id": "t", "body": [{"type": "run", "id": "r", "motor": NAME,
                                                                        "rpm": "N"}]}], "rpm"),
        ("in an if", [{"type": "if", "id": "i", "otherwise": [],
                       "branches": [{"cond": {"type": "bool", "value": True}, "body": [move(90, "N")]}]}], "rpm"),
    ]


def action_cases():
    """(action with the number as N, field): every action that sends a number to the motor."""
    return [({"type": "runRpm", "rpm": "N"}, "rpm"), ({"type": "speedRpm", "rpm": "N"}, "rpm"),
            ({"type": "moveTo", "deg": "N"}, "deg"), ({"type": "moveBy", "deg": "N"}, "deg"),
            ({"type": "presetPosition", "deg": "N"}, "deg")]


# The argument that carries the numbers, by command.
NUMBERS_ARGUMENT = {"motor": "actions", "program_run": "program", "taskset_test": "steps", "taskset_write": "steps"}


def with_number(record, text):
    """The request's JSON text with the placeholder "N" replaced by the number exactly as written."""
    return json.dumps(record).replace('"N"', text)


class MotorNumbers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.sim.control(cmd="register", reg=0x46, hex=NAME.encode().hex())
        cls.h = Headless()
        assert "ok" in cls.h.call("connect", {"port": cls.sim.path})
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        cls.sim.close()
        cls.tmp.cleanup()

    def call_line(self, cmd, args_text):
        """Sends a request whose arguments are given as JSON text, so that numbers go as written."""
        id = self.h.next_id
        self.h.next_id += 1
        self.h.write_line('{"id": %d, "cmd": "%s", "args": %s}' % (id, cmd, args_text))
        return self.h.reply(id)

    def assert_refused_with_nothing_sent(self, cmd, args_text, field, shown):
        mark = len(self.sim.received())
        reply = self.call_line(cmd, args_text)
        self.assertEqual(reply.get("err"),
                         f"invalid args `{NUMBERS_ARGUMENT[cmd]}` for command `{cmd}`: "
                         f"invalid value: floating point `{shown}`, expected a finite f32 in field `{field}`",
                         args_text)
        self.assertEqual(self.sim.received()[mark:], [], f"{cmd} {args_text}")

    def test_actions_of_a_motor_command(self):
        for action, field in action_cases():
            for text, shown in TOO_LARGE:
                with self.subTest(action=action["type"], number=text):
                    # After an action that would go out: the whole list is refused first.
                    self.assert_refused_with_nothing_sent(
                        "motor", '{"actions": [{"type": "enable"}, %s]}' % with_number(action, text), field, shown)

    def test_steps_of_a_test_run_and_a_write(self):
        for what, steps, field in step_cases():
            for text, shown in TOO_LARGE:
                with self.subTest(what=what, number=text):
                    steps_text = with_number(steps, text)
                    self.assert_refused_with_nothing_sent("taskset_test", '{"steps": %s}' % steps_text, field, shown)
                    self.assert_refused_with_nothing_sent(
                        "taskset_write", '{"index": 3, "name": "x", "steps": %s}' % steps_text, field, shown)

    def test_statements_of_a_program(self):
        for what, program, field in program_cases():
            for text, shown in TOO_LARGE:
                with self.subTest(what=what, number=text):
                    self.assert_refused_with_nothing_sent(
                        "program_run", '{"program": %s}' % with_number(program, text), field, shown)
        # An infinite angle and speed together (a time limit that is not a number) names the first in
        # key order.
        move = with_number([{"type": "move", "id": "m", "motor": NAME, "deg": "N", "relative": False,
                             "rpm": "N", "wait": True}], "1e39")
        self.assert_refused_with_nothing_sent("program_run", '{"program": %s}' % move, "deg", "1e+39")
        self.assertEqual(self.h.events("zt://program"), [], "no run was started")

    def test_rows_of_a_csv_file(self):
        for name, arg in [("スピード設定", "{}"), ("位置", "0,{}"), ("加速度", "{}"), ("減速度", "{}"),
                          ("最大トルク設定", "{}"), ("原点設定", "{}")]:
            for text in ["inf", "1e39", "nan", "-1e400", "-Infinity"]:
                with self.subTest(task=name, number=text):
                    path = os.path.join(self.tmp.name, "t.csv")
                    row = f"2,0,{name},{arg.format(text)}"
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(f"1,0,スピード設定,10\n{row}\n3,0,指定時間待機,500\n")
                    reply = self.h.call("taskset_import_csv", {"path": path})
                    self.assertEqual(reply.get("ok"), {
                        "steps": [{"type": "speed", "rpm": 10.0}, {"type": "wait", "ms": 500}],
                        "settingsRows": [], "skipped": [[2, row]]}, reply)
                    # What was read can go to the motor as it is.
                    mark = len(self.sim.received())
                    self.assertEqual(self.h.call("taskset_test", {"steps": reply["ok"]["steps"]}).get("ok", "refused"),
                                     None)
                    self.assertEqual(len(self.sim.received()[mark:]), 2)


class RawSteps(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.h = Headless()
        self.assertIn("ok", self.h.call("connect", {"port": self.sim.path}))

    def tearDown(self):
        self.h.close()
        self.sim.close()

    def test_a_raw_step_that_is_not_one_whole_frame_is_refused_with_nothing_sent(self):
        for what, raw in [("three bytes", [96, 0, 7]), ("a wrong CRC", [0x60, 0, 7, 0, 0]), ("no bytes", []),
                          ("the CRC alone", [0, 0])]:
            self.assert_raw_step_refused(what, raw, "最後の 2 バイトが、その前のバイトの CRC と合いません")

    def test_a_raw_step_the_motor_reads_as_more_than_one_frame_is_refused_with_nothing_sent(self):
        # A frame followed by its own CRC has a CRC of zero: every case here ends in a CRC that fits.
        run = [0x60, 0, 7, 0xF2, 0x71]
        enable = [0x51, 0, 0, 0x3F, 0xD9]  # a code no step command has: the motor ends it where a CRC fits
        speed = [0x58, 0, 1, 0x3F, 0x86, 0x0A, 0x92, 0xB2, 0xC9]
        blob = with_crc([0x33] + [(i * 7) & 0xFF for i in range(1, 298)])  # 300 bytes
        runs_on = "モーターは先頭の {} バイトを 1 つのフレームとして読み、残りを次のフレームとして読みます"
        for what, raw, reason in [("two whole frames", run + run, runs_on.format(5)),
                                  ("a frame and the CRC of it", run + [0, 0], runs_on.format(5)),
                                  ("two frames of a code of no step", enable + enable, runs_on.format(5)),
                                  ("a speed frame with a byte after it", with_crc(speed + [1]), runs_on.format(9)),
                                  ("300 bytes", blob, "モーターが 1 つのフレームとして読むのは 20 バイトまでです")]:
            self.assert_raw_step_refused(what, raw, reason)

    def test_a_raw_step_shorter_than_its_commands_frame_is_refused_with_nothing_sent(self):
        # The motor reads a command of a fixed length whole: it would take the next step's frame in.
        cut_short = "モーターはこのコマンドのフレームを {} バイトとして読み、足りない分を次のフレームから読みます"
        for what, raw, length in [("a speed code with five bytes", [0x58, 0, 0, 0x21, 0x45], 9),
                                  ("a move to an angle of eight bytes", with_crc([0x66, 0, 3, 0x3F, 0xC9, 0x0F]), 9),
                                  ("a radio send one byte short",
                                   with_crc([0x99, 0, 4, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0x13, 0x88]), 18)]:
            self.assert_raw_step_refused(what, raw, cut_short.format(length))

    def assert_raw_step_refused(self, what, raw, reason):
        """A test run and a write of a set whose second task is this raw step are refused, naming the
        step and the reason, with nothing sent."""
        for cmd, args in [("taskset_test", {}), ("taskset_write", {"index": 3, "name": "x"})]:
            with self.subTest(what=what, cmd=cmd):
                mark = len(self.sim.received())
                steps = [{"type": "speed", "rpm": 10}, {"type": "memo", "text": "m"}, {"type": "raw", "bytes": raw},
                         {"type": "wait", "ms": 5}]
                reply = self.h.call(cmd, {**args, "steps": steps})
                self.assertEqual(reply.get("err"), {
                    "message": f"タスク 2 の RAW は 1 つのフレームになっていません（{reason}）", "code": None})
                self.assertEqual(self.sim.received()[mark:], [])

    def test_a_whole_raw_frame_goes_out_as_it_is(self):
        for what, raw in [("a run", [0x60, 0, 7, 0xF2, 0x71]),
                          ("a speed", [0x58, 0, 1, 0x3F, 0x86, 0x0A, 0x92, 0xB2, 0xC9]),
                          ("a radio send", with_crc([0x99, 0, 4, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0x13, 0x88, 1])),
                          ("the manual enable", [0x51, 0, 0, 0x3F, 0xD9]),
                          ("a register read", [0x40, 0, 0, 0x2E, 0xCB, 0xDE])]:
            with self.subTest(what):
                mark = len(self.sim.received())
                reply = self.h.call("taskset_test", {"steps": [{"type": "raw", "bytes": raw}]})
                self.assertEqual(reply.get("ok", "refused"), None, reply)
                self.assertEqual(self.sim.received()[mark:], [" ".join(f"{b:02X}" for b in raw)])


A2 = "A2 00 00 6F BA"
ERASE_3 = "A3 00 00 00 03 93 C5"


class LostBytes(unittest.TestCase):
    """A write whose frames the motor did not store as they were sent."""

    def setUp(self):
        self.sim = Sim()
        self.h = Headless()
        self.assertIn("ok", self.h.call("connect", {"port": self.sim.path}))

    def tearDown(self):
        self.h.close()
        self.sim.close()

    def slot(self, index):
        n = len(self.sim.lines.snapshot(lambda x: "frames" in x))
        self.sim.proc.stdin.write(json.dumps({"cmd": "tasksetSlot", "slot": index}) + "\n")
        self.sim.proc.stdin.flush()
        return self.sim.lines.wait(lambda x: "frames" in x, count=n + 1)[n]

    def test_a_write_the_motor_stored_short_is_an_error_and_the_slot_is_emptied(self):
        self.sim.control(cmd="taskset", recordLost=2)  # the enable frame of the move, 5 bytes
        mark = len(self.sim.received())
        reply = self.h.call("taskset_write", {"index": 3, "name": "abc", "steps": [
            {"type": "speed", "rpm": 10}, {"type": "move", "relative": False, "deg": 90, "wait": True}]}, timeout=20)
        self.assertEqual(reply.get("err"), {
            "message": "モーターに書き込みできませんでした（モーターが保存したのは 18 バイトで、送った 23 バイトと合いません）",
            "code": None})
        self.assertEqual(self.sim.received()[mark:][-1], ERASE_3)
        self.assertEqual(self.slot(3)["frames"], [])
        self.assertFalse(self.slot(3)["recording"])

    def test_a_write_that_gives_up_on_a_recording_the_motor_began_does_not_leave_it_recording(self):
        # The motor starts recording but its answer never comes, as when the line dropped it: the write
        # gives up while the motor still records whatever it hears. (A raw step shorter than its
        # command's frame, which once made the motor take the end of the recording into it, is refused
        # before anything is sent: RawSteps.)
        self.sim.control(cmd="taskset", hold={"code": 0xA0, "on": True})
        mark = len(self.sim.received())
        reply = self.h.call("taskset_write", {"index": 3, "name": "abc", "steps": [{"type": "wait", "ms": 5}]},
                            timeout=20)
        self.assertEqual(reply.get("err"), {
            "message": "モーターに書き込みできませんでした（モーターから応答がありません）", "code": None})
        frames = self.sim.received()[mark:]
        # The end of the recording once the line was quiet, then the slot emptied.
        self.assertEqual(frames[-2:], [A2, ERASE_3])
        slot = self.slot(3)
        self.assertFalse(slot["recording"])
        self.assertEqual(slot["frames"], [])
