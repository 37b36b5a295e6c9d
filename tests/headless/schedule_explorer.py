#!/usr/bin/env python3
"""Seeded random interleavings of what a busy user and the exit can do to two motors at once, run through
build/pelmora-headless against simulated motors on pseudo-terminals (--transport usb) or the fake BlueZ on a
private bus (--transport ble, with a radio link's write latency and writes BlueZ holds, refusing others
meanwhile with InProgress), each followed by a check of what every motor received and how it was left.

The motors: two of them, A and B, each in a slot of its own that keeps its connection id: over USB a path
(a link in the run's folder to the pseudo-terminal of the motor plugged in there, as /dev/ttyACM0 or a
/dev/serial/by-id name points at whichever motor is plugged in), over Bluetooth a device address. Both are
connected first, A selected. A program names A or B by its device name.

What a seed draws (schedule()): the motors' reply delay (none, 30 ms, 300 ms, or past the register wait:
600-800 ms, or after the read was given up too: 2-3 s; set once both are connected) and over Bluetooth a write
latency (10-60 ms) and whether a reply may come before BlueZ answers the write that asked for it; then 4 to 12 actions, each after a random small delay (none, up to 50 ms, up to 400 ms):
  stop         motor {stop}
  stop_all     program_stop {"all": true}
  disconnect   disconnect {motor} of A or B, and a connect of it again a little later
  connect      a connect of A or B while it is connected (a reconnect), selecting it or not
  write        taskset_write of 1-18 steps (speeds, moves, waits) into a slot of its own
  play         taskset_play of a stored set (endless) in slot 40
  interface    set_interface (Bluetooth and I2C switched at random, the link's own interface kept on)
  save         save_settings, settings_save, safety_set or position_offset_save (a save frame, then 3 s)
  reboot       motor_reboot (over USB the connection resumes; over Bluetooth the link ends)
  colour       own_color_set to the colour both names end in (a save, a reboot, the name read again)
               After a save, a reboot or a colour change now and then a set_interface follows (0.05-1.5 s
               later, while it is at work), or the motor's connection is taken out by a disconnect or a
               reconnect while the command holds its link, half of those times with the exit right after.
  move         motor {enable, moveTo} or motor {enable, runRpm}
  read         read_state
  program      program_run of a block program on A or B (a move, a wait, a run, a wait, a move)
  hold         the peer of A or B holds writes for up to 0.6 s (USB: output stopped, as by a motor holding
               CTS off) or the next write for up to 1.5 s, or 2-2.8 s, past the time a read's reply is due
               (Bluetooth: BlueZ holds the write request)
  replug       the motor of A or B goes away and comes back on the same path or address, and is connected
               again: over USB its pseudo-terminal hangs up and a new simulated motor (the same name, its
               flash's interface) is plugged in at the slot's path; over Bluetooth the motor drops the link.
               Half of them begin with that motor selected and a motor_reboot, and the motor goes once the
               reboot's frame has reached it: the reboot is still at work on the old connection when the new
               one is made.
A stop, a move, a write, a play or an interface is written beside a switch to the other motor (select_motor
or use_motor, nothing between the two lines) now and then, the switch before or after it. Half of the
schedules end with a connect (a reconnect, the connect of a replug or of a disconnected motor) 0-0.8 s before
the exit; the others wait 0-0.6 s. Last the exit: end of input, {"ctl":"exit"} or SIGTERM, after a
`connections` line is answered (it is answered at once, so every line before it has been read); a quarter of
the schedules write a set_interface together with it (in the same write as the exit line, or right before the
input is closed or the signal sent).
Every motion carries an argument of its own (an angle, a speed, a repeat count: see Action.values), so that
each motion frame a motor receives names the command that sent it.

Which motor a command was given for: the one selected when its line was written, as the registry (ids,
selection) stood then. The explorer works that out afterwards (Registry): a switch selects at once; a connect
takes its id's connection out and registers a new one (selecting it unless told not to), a disconnect takes
its connection out, each at some moment between its line and its answer. Where those moments leave more than
one motor possible, a command may have acted on any of them.

What is checked after each schedule:
  answered     every command is answered within its bound (link_bounds.py, one table; a stop's bound is the
               transport's write limit plus its wait for its status), also the commands still under way at the exit
  exit         the process has printed "exited" and is gone within the exit bound, with status 0
  motion       every motion frame is one a command of the schedule sent, outside a recording only if it is
               no task-set step
  wrong motor  a motion frame reached the motor its command was given for, never another one (nor the new
               motor plugged in at a path whose old motor the command was given for)
  stop target  every stop frame a motor received can have come from a stop given for that motor (see below),
               and a motor {stop} answered ok for one motor reached that motor
  motion after stop  no motion frame goes out after a stop given after its command (the rule below)
  rest         a motor that had a connection since it was last disconnected or plugged in is at rest after
               the exit (the exit's stop, or a reconnect's, is the last stop, and nothing moves it after
               that): not turning and no played set going on
  recording    every frame a motor took into a recording belongs to the set being written there, in its
               order (the simulated motor marks what it recorded); a slot holds its write's whole set, or
               nothing when the write failed, or the beginning of its set when a lost link cut the recording
               and the back end told the user that the slot may be half written
  interface    every motor the back end reached is left with the operator's last choice answered ok (as
               before, or as the last set_interface given for it and answered ok asked; see left_with: where
               the answers overlap, any of them; after a restart no connection resumed, its flash's byte)
  after exit   no frame reaches a motor after "exited" (the exit closes every link, also one a disconnect or a
               reconnect took out of the registry while a command held it)
  pending interface  pending-interface.txt holds no line after the exit; only a motor plugged in anew
               that never got a connection may leave the line its gone predecessor kept, with a byte the
               operator chose
  ble link     (Bluetooth) no motor is connected to BlueZ once the exit bound has passed
  sanitizer    (--tsan) no report of the thread sanitizer in any of the processes

The rule for stop frames: the stop frames (0x6D) all look alike, so the explorer looks for a way to tell
each one's sender and fails when there is none. The senders: a motor {stop} (one frame, to the motor it was
given for), a program_stop {"all": true} (one to each motor registered when it was given), a block
program's runner (one to each motor it names, unless the program completed: its last move went out), a
reconnect (one to the motor whose connection it replaces) and the exit (to any motor, after the exit
began). A frame can only be a sender's that was given before the motor received it. A motion of command c
that a motor received after a stop frame bounds that frame's sender: it must be a stop given no later than
c, since a stop keeps back every motion given before it, a block program's included (its runner sends for
its program_run). If no assignment of senders to frames meets all of that (a bipartite matching, each sender
at most its frames), a stop went to another motor than the one it was given for, or a motion went out after
a stop given after it: the check tells which by trying again without the motions' bounds. A motor {stop}
answered ok for exactly one possible motor must be assigned a frame of that motor. The rule never blames a
correct run, since every bound it uses holds in one; it misses a fault only when senders that could have
sent a frame did not.

Replay: `python3 tests/headless/schedule_explorer.py --transport ble --seed 123` runs one seed and prints
its trace: what was sent and answered, with times, and every frame each motor received with the command it
belongs to. A failing run prints its seed, what failed and this command. `--seeds 1-200 --jobs 4` runs a
range in parallel processes: CTest runs seeds 1-200 per transport; `--seeds 201-800` is the longer series
beyond them (about 12 minutes over USB and 18 over Bluetooth with three jobs). Standard library only."""
import argparse
import concurrent.futures
import json
import math
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_bounds  # noqa: E402
from harness import BUILD, FakeBluez, Lines, Sim, crc16_kermit  # noqa: E402

SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
MOTOR_NAME = "VarnelMotor#54C"  # what the simulated motor reports unless told otherwise
# The two share their colour (a name ends in it), so that a colour change to it leaves either name as it is.
NAMES = {"A": MOTOR_NAME, "B": "VarnelMotorB#54C"}
OWN_COLOUR = [0x55, 0x44, 0xCC]  # "#54C"
ADDRESSES = {"A": "C1:00:00:00:00:51", "B": "C1:00:00:00:00:52"}
PLAY_SLOT = 40
OPERATOR_INTERFACE = 0x09  # Bluetooth and USB serial on, as the simulated motor starts
INTERFACE_REGISTER = 0x2E
NAME_REGISTER = 0x46

STOP = 0x6D
REBOOT = 0xF0
RECORD_START, RECORD_END = 0xA0, 0xA2
MOTION_CODES = {0x60, 0x61, 0x62, 0x66, 0x68, 0x76, 0x78, 0x81, 0x82, 0x85}
KRAD_PER_DEG = struct.unpack(">f", bytes.fromhex("3C8EFA35"))[0]
KRAD_S_PER_RPM = struct.unpack(">f", bytes.fromhex("3DD67750"))[0]
NEVER = float("inf")
# What the exit answers a command still running when it ends (app/app.hpp).
EXITED_TEXT = "終了するため、結果を待たずに終わりました"
# A simulator stamps a frame when it has read it: a frame stamped later than this after "exited" was read
# was written after it (a loaded machine reads late).
STAMP_SLACK = 0.5 * link_bounds.TIME_SCALE
# Commands that act on the motor selected when they are given.
ON_SELECTED = {"stop", "move", "write", "play", "interface", "read", "reboot", "save", "colour"}
# The commands that save the motor's settings to flash (with a pause of 3 s after the save frame).
SAVES = {"save_settings": {}, "settings_save": {}, "safety_set": {"safety": {"resetOnBleDisconnect": False}},
         "position_offset_save": {}}
# What restarts the motor: its flash's interface byte comes back, and over Bluetooth the link ends.
RESTARTS = {"reboot", "colour"}
# What a switch may be written beside.
SWITCHED_BESIDE = {"stop", "move", "write", "play", "interface"}


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def f32_bytes(x):
    return struct.pack(">f", f32(x))


def frame(code, id, payload=b""):
    body = bytes([code, id >> 8, id & 0xFF]) + payload
    crc = crc16_kermit(body)
    return " ".join(f"{b:02X}" for b in body + bytes([crc & 0xFF, crc >> 8]))


def deg_frame_value(hex_frame):
    return round(struct.unpack(">f", bytes.fromhex(hex_frame.replace(" ", ""))[3:7])[0] * 180 / math.pi)


def rpm_frame_value(hex_frame):
    return round(struct.unpack(">f", bytes.fromhex(hex_frame.replace(" ", ""))[3:7])[0] * 30 / math.pi)


def code_of(hex_frame):
    return int(hex_frame[:2], 16)


# --- what a seed draws --------------------------------------------------------------------------------------

class Action:
    """One thing the schedule does: `kind`, the delay before it, and its arguments (`slot`: the motor it names,
    for those that name one). `tag` (its place, from 1) makes the values of its motions its own."""

    def __init__(self, kind, tag, delay, **args):
        self.kind, self.tag, self.delay, self.args = kind, tag, delay, args
        self.id = None          # the request id once sent
        self.sent = None        # monotonic time just before its line was written
        self.answer = None
        self.answered = None    # monotonic time its answer was read
        self.bound = None
        self.index = None       # its place in the order of the commands given (dispatch order)
        self.peer = None        # connect: the motor plugged in at its slot when it was given
        self.possible = None    # the registry states it may have met (Registry)

    @property
    def slot(self):
        return self.args.get("slot")

    @property
    def ok(self):
        return self.answer is not None and "ok" in self.answer

    # Motion values: (frame code, value) pairs that only this action sends.
    def values(self):
        t = self.tag
        if self.kind == "move":
            return {(0x66, move_deg(t))} if self.args["how"] == "moveTo" else {(0x62, move_rpm(t))}
        if self.kind == "program":
            return {(0x66, program_deg(t, 1)), (0x66, program_deg(t, 2)), (0x62, program_rpm(t))}
        if self.kind == "play":
            return {(0x81, play_repeat(t))}
        if self.kind == "write":
            return {(code, v) for code, v in write_values(t, self.args["steps"])}
        return set()

    def describe(self):
        a = dict(self.args)
        if "steps" in a:
            a["steps"] = f"{len(a['steps'])} steps"
        return f"#{self.tag} {self.kind} {json.dumps(a, ensure_ascii=False) if a else ''}".rstrip()


def move_deg(t):
    return 1000 + 10 * t


def move_rpm(t):
    return 2 * t + 1


def program_deg(t, k):
    return 1000 + 10 * t + k


def program_rpm(t):
    return 2 * t + 2


def play_repeat(t):
    return 100 + t


def write_slot(t):
    return 10 + t


def write_steps(rng, t, n):
    steps = []
    for j in range(n):
        kind = rng.choice(["speed", "move", "move", "wait"])
        if kind == "speed":
            steps.append({"type": "speed", "rpm": 100 + t})
        elif kind == "move":
            steps.append({"type": "move", "relative": False, "deg": 5000 + 100 * t + j, "wait": rng.random() < 0.5})
        else:
            steps.append({"type": "wait", "ms": 5})
    return steps


def write_records(steps):
    """The frames the motor records for the steps, as the link builds them (step ids from 1)."""
    out = []
    for i, s in enumerate(steps, start=1):
        if s["type"] == "speed":
            out.append(frame(0x58, i, f32_bytes(f32(s["rpm"]) * KRAD_S_PER_RPM)))
        elif s["type"] == "move":
            out.append(frame(0x6B, i))
            out.append(frame(0x76 if s["wait"] else 0x66, i, f32_bytes(f32(s["deg"]) * KRAD_PER_DEG)))
        else:
            out.append(frame(0x92, i, struct.pack(">I", s["ms"])))
    return out


def write_values(t, steps):
    for j, s in enumerate(steps):
        if s["type"] == "move":
            yield (0x76 if s["wait"] else 0x66), s["deg"]


# A set the motor plays: turns, waits and turns back, long enough to be playing whenever it is stopped.
PLAYED_SET = [frame(0x58, 1, f32_bytes(f32(20) * KRAD_S_PER_RPM)), frame(0x6B, 2),
              frame(0x76, 2, f32_bytes(f32(720) * KRAD_PER_DEG)), frame(0x92, 3, struct.pack(">I", 200)),
              frame(0x6B, 4), frame(0x76, 4, f32_bytes(f32(0) * KRAD_PER_DEG))]


def schedule(seed, transport):
    """Everything the seed decides, drawn before anything runs."""
    rng = random.Random(f"{transport}:{seed}")
    r = rng.random()
    # A reply later than the register wait (500 ms) makes every read fail, and its reply then comes while a
    # later read of the same register waits; one 2-3 s late comes after that read was given up too, while
    # reads asked since wait.
    if r < 0.15:
        reply_delay = round(rng.uniform(0.6, 0.8), 3)
    elif r < 0.25:
        reply_delay = round(rng.uniform(2.0, 3.0), 3)
    else:
        reply_delay = rng.choice([0.0, 0.0, 0.03, 0.3])
    # Over Bluetooth the motor's reply may come before BlueZ answers the write that asked for it.
    peer = {"reply_delay": reply_delay,
            "write_latency": rng.randint(10, 60) / 1000 if transport == "ble" else 0.0,
            "replies_first": transport == "ble" and rng.random() < 0.5}
    kinds = ["stop"] * 3 + ["stop_all"] * 3 + ["disconnect"] + ["connect"] + ["write"] * 3 + ["play"] * 2 + \
            ["interface"] + ["move"] * 3 + ["read"] * 2 + ["program"] + ["hold"] * 2 + ["replug"] + \
            ["save"] * 2 + ["reboot"] + ["colour"]
    actions = []

    def delay():
        r = rng.random()
        return 0.0 if r < 0.3 else rng.uniform(0, 0.05) if r < 0.6 else rng.uniform(0.05, 0.4)

    def add(kind, d, **args):
        actions.append(Action(kind, len(actions) + 1, d, **args))
        return actions[-1]

    def add_interface(d, **args):
        on = {"ble": rng.random() < 0.5, "i2c": rng.random() < 0.5}
        if transport == "ble":
            on["ble"] = True
        return add("interface", d, ble=on["ble"], i2c=on["i2c"], **args)

    # Which motor the schedule means to have selected: what a switch switches away from.
    meant = "A"

    def switch(d):
        nonlocal meant
        meant = "B" if meant == "A" else "A"
        add(rng.choice(["select", "use"]), d, slot=meant)

    reconnect = None  # (slot, after how many actions) of a disconnect's connect still to come
    replugged = False
    for _ in range(rng.randint(4, 12)):
        kind = rng.choice(kinds)
        if kind == "disconnect" and reconnect is not None:
            kind = "stop"
        if kind == "replug" and (replugged or reconnect is not None):
            kind = "move"
        beside = kind in SWITCHED_BESIDE and rng.random() < 0.35
        before = beside and rng.random() < 0.5
        if before:
            switch(delay())
        d = 0.0 if before else delay()
        t = len(actions) + 1
        if kind == "write":
            n = rng.randint(1, 18)
            add(kind, d, index=write_slot(t), name=f"w{t}", steps=write_steps(rng, t, n))
        elif kind == "move":
            add(kind, d, how=rng.choice(["moveTo", "runRpm"]))
        elif kind == "interface":
            add_interface(d)
        elif kind in ("save", "reboot", "colour"):
            if kind == "save":
                add(kind, d, how=rng.choice(sorted(SAVES)))
            else:
                add(kind, d)
            # The operator switches while it is at work: during a save's pause, while the motor restarts.
            if rng.random() < 0.6:
                add_interface(rng.uniform(0.05, 1.5))
            # Or the motor's connection is taken out (a disconnect, a reconnect) while it holds the link, and
            # half of those times the exit follows while it still does.
            if reconnect is None and rng.random() < 0.3:
                if rng.random() < 0.5:
                    add("disconnect", rng.uniform(0.1, 0.6), slot=meant)
                    reconnect = (meant, len(actions) + rng.randint(0, 2))
                else:
                    add("connect", rng.uniform(0.1, 0.6), slot=meant, select=rng.choice([None, None, False]))
                if rng.random() < 0.5:
                    break
        elif kind == "hold":
            if transport == "usb":
                seconds = rng.uniform(0.05, 0.6)
            else:  # BlueZ may hold a write past the 2 s in which a read's reply is due
                seconds = rng.uniform(0.05, 1.5) if rng.random() < 0.7 else rng.uniform(2.0, 2.8)
            add(kind, d, slot=rng.choice("AB"), seconds=round(seconds, 3))
        elif kind in ("disconnect", "connect"):
            slot = rng.choice("AB")
            if kind == "connect":
                add(kind, d, slot=slot, select=rng.choice([None, None, False]))
            else:
                add(kind, d, slot=slot)
                reconnect = (slot, len(actions) + rng.randint(0, 2))
        elif kind == "program":
            add(kind, d, slot=rng.choice("AB"))
        elif kind == "replug":
            slot = rng.choice("AB")
            replugged = True
            rebooting = rng.random() < 0.5
            if rebooting:
                # The reboot goes to the selected motor: that one is selected first.
                add("select", d, slot=slot)
                meant = slot
                add("reboot", 0.0)
            add("unplug", 0.0 if rebooting else d, slot=slot, after_reboot=rebooting)
            add("connect", rng.uniform(0, 0.3), slot=slot, select=None)
        else:
            add(kind, d)
        if beside and not before:
            switch(0.0)
        if reconnect is not None and len(actions) >= reconnect[1]:
            add("connect", delay(), slot=reconnect[0], select=None)
            reconnect = None
    final_connect = rng.random() < 0.5
    if reconnect is not None:
        add("connect", delay(), slot=reconnect[0], select=None)
    elif final_connect and not (actions and actions[-1].kind == "connect"):
        add("connect", delay(), slot=rng.choice("AB"), select=rng.choice([None, None, False]))
    exit_how = rng.choice(["eof", "ctl", "sigterm"])
    # A connect at work up to the moment of the exit: 0-0.8 s before it.
    exit_delay = rng.uniform(0, 0.8) if final_connect else rng.uniform(0, 0.6)
    # A switch written together with the end of input (its line, then the exit at once).
    if rng.random() < 0.25:
        add_interface(0.0, at_exit=True)
    return peer, actions, exit_how, exit_delay


# --- the processes ------------------------------------------------------------------------------------------

class Controlled:
    """A simulator process's control lines, one exchange at a time (the holds' timers use them too)."""

    def __init__(self, proc, lines, control):
        self.proc, self.lines, self._control = proc, lines, control
        self.lock = threading.Lock()

    def control(self, **cmd):
        with self.lock:
            return self._control(**cmd)

    def query(self, cmd, key):
        """Sends a control line whose answer is a line with `key` (not an "ok"), and returns that line."""
        with self.lock:
            n = len(self.lines.snapshot(lambda x: key in x))
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
            return self.lines.wait(lambda x: key in x, count=n + 1)[n]


class Motor:
    """One simulated motor: over USB a pty simulator of its own, over Bluetooth a device of the fake BlueZ.
    `label` names it in the trace (A1, A2 for the motor plugged in at A's path after the first, B1)."""

    def __init__(self, transport, slot, generation, timing, fake=None):
        self.transport, self.slot = transport, slot
        self.label = f"{slot}{generation}"
        self.name = NAMES[slot]
        self.alive = True
        self.holds = []
        if transport == "usb":
            self.sim = Sim()
            self.ctl = Controlled(self.sim.proc, self.sim.lines, self.sim.control)
            self.address = None
        else:
            self.sim = None
            self.fake = fake
            self.address = ADDRESSES[slot]
            fake.ctl.control(cmd="device", address=self.address, name="ZT-Motor#" + self.name.split("#")[1],
                             uuids=[SERVICE], known=True, writeLatencyMs=int(timing["write_latency"] * 1000),
                             repliesBeforeAnswer=timing["replies_first"])
            self.ctl = fake.ctl
        if self.name != MOTOR_NAME:
            self.control(cmd="register", reg=NAME_REGISTER, hex=self.name.encode().hex())
        self.control(cmd="taskset", slot=PLAY_SLOT, name="played", frames=PLAYED_SET)

    def control(self, **cmd):
        if self.address:
            cmd["address"] = self.address
        return self.ctl.control(**cmd)

    def query(self, key, **cmd):
        if self.address:
            cmd["address"] = self.address
        return self.ctl.query(cmd, key)

    @property
    def lines(self):
        return self.ctl.lines

    def rx(self):
        """Every frame the motor received by now, as the simulator printed it."""
        if self.sim:
            if self.alive:
                self.control(cmd="drain", timeout=10.0)
            return self.lines.snapshot(lambda x: "rx" in x)
        self.connected()  # a round trip: every line printed before it has been read
        return self.lines.snapshot(lambda x: "rx" in x and x.get("address") == self.address)

    def connected(self):
        return self.ctl.control(cmd="connected", address=self.address)["connected"]

    def hold(self, seconds):
        """Holds writes for `seconds`: over USB the port's output is stopped (as by a motor holding CTS off),
        over Bluetooth BlueZ holds the next write request."""
        if not self.alive:
            return
        if self.sim:
            self.control(cmd="set", holdWrites=True)
        else:
            self.ctl.control(cmd="update", address=self.address, stallWrites=1)
        timer = threading.Timer(seconds, self.release)
        timer.daemon = True
        timer.start()
        self.holds.append(timer)

    def release(self):
        try:
            if self.sim:
                if self.alive:
                    self.control(cmd="set", holdWrites=False)
            else:
                self.ctl.control(cmd="update", address=self.address, stallWrites=0)
                self.ctl.control(cmd="releaseWrites", address=self.address)
        except (AssertionError, BrokenPipeError, ValueError, OSError):
            pass

    def unplug(self):
        """Over USB the pseudo-terminal hangs up and this motor is gone for good; over Bluetooth the motor
        drops the link (a reboot has dropped it already) and stays, to be connected again."""
        if self.sim:
            self.control(cmd="hangup")
            self.alive = False
        elif self.connected():
            self.ctl.control(cmd="drop", address=self.address)

    def settle(self):
        for t in self.holds:
            t.join()

    def position(self):
        return self.control(cmd="position")

    def slot_frames(self, index):
        return self.query("frames", cmd="tasksetSlot", slot=index)["frames"]

    def interface(self):
        return int(self.query("reg", cmd="get", reg=INTERFACE_REGISTER)["hex"], 16)

    def close(self):
        for t in self.holds:
            t.cancel()
        if self.sim:
            self.sim.close()


class Slot:
    """Where a motor is found: its connection id, the path (USB) or address (Bluetooth) a connect names, and
    the motors that were plugged in there, the last one there now."""

    def __init__(self, key, transport, folder):
        self.key, self.transport = key, transport
        self.name = NAMES[key]
        self.motors = []
        if transport == "usb":
            self.path = os.path.join(folder, f"ttyACM{'AB'.index(key)}")
            self.id = self.path
        else:
            self.path = None
            self.id = "ble:" + ADDRESSES[key]

    @property
    def motor(self):
        return self.motors[-1]

    def plug(self, motor):
        """The motor is there now: over USB the slot's path leads to its pseudo-terminal from this moment."""
        if self.path:
            link = self.path + ".new"
            os.symlink(motor.sim.path, link)
            os.replace(link, self.path)
        self.motors.append(motor)

    def connect_request(self, select=None):
        args = {"port": self.path} if self.transport == "usb" else {"id": ADDRESSES[self.key]}
        if select is not None:
            args["select"] = select
        return ("connect" if self.transport == "usb" else "connect_ble"), args


class Peers:
    """The two slots and every simulated motor of a run, and the fake BlueZ they share over Bluetooth."""

    def __init__(self, transport, timing, folder):
        self.transport, self.timing = transport, timing
        self.fake = None
        if transport == "ble":
            self.fake = FakeBluez()
            self.fake.ctl = Controlled(self.fake.proc, self.fake.lines, self.fake.control)
        self.slots = {k: Slot(k, transport, folder) for k in "AB"}
        self.all = []
        for k in "AB":
            self.plug_new(k)

    def plug_new(self, key):
        slot = self.slots[key]
        if self.transport == "ble" and slot.motors:
            return slot.motor  # the same device comes back
        m = Motor(self.transport, key, len(slot.motors) + 1, self.timing, self.fake)
        slot.plug(m)
        self.all.append(m)
        return m

    def set_reply_delay(self, seconds):
        for m in self.all:
            m.control(cmd="set", replyDelayMs=int(seconds * 1000))

    def settle(self):
        for m in self.all:
            m.settle()

    def close(self):
        for m in self.all:
            m.close()
        if self.fake:
            self.fake.close()


class Backend:
    """pelmora-headless, its standard error kept in a file (the sanitizer reports there)."""

    def __init__(self, peers, data_dir, err_path):
        args = [os.path.join(BUILD, "pelmora-headless"), "--data-dir", data_dir]
        env = dict(os.environ)
        if peers.transport == "usb":
            for s in peers.slots.values():
                args += ["--extra-port", s.path]
        else:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = peers.fake.bus
        self.err = open(err_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     bufsize=1, env=env)
        self.lines = Lines(self.proc.stdout)
        self.next_id = 1
        self.lock = threading.Lock()

    def send(self, cmd, args=None, then=""):
        """Writes the line (and `then` in the same write); the id and the monotonic time just before it was
        written (nothing the back end does for it can happen before that time)."""
        with self.lock:
            id = self.next_id
            self.next_id += 1
            req = {"id": id, "cmd": cmd}
            if args is not None:
                req["args"] = args
            at = time.monotonic()
            self.proc.stdin.write(json.dumps(req, ensure_ascii=False) + "\n" + then)
            self.proc.stdin.flush()
            return id, at

    def answers(self):
        """id -> (answer, the monotonic time it was read)."""
        with self.lines.cond:
            return {x["id"]: (x, t) for x, t in zip(self.lines.items, self.lines.arrived)
                    if "id" in x and ("ok" in x or "err" in x)}

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def request(action, peers):
    """The command line an action sends: (name, args)."""
    t = action.tag
    k = action.kind
    if k == "stop":
        return "motor", {"actions": [{"type": "stop"}]}
    if k == "stop_all":
        return "program_stop", {"all": True}
    if k == "disconnect":
        return "disconnect", {"motor": peers.slots[action.slot].id}
    if k == "connect":
        return peers.slots[action.slot].connect_request(action.args.get("select"))
    if k in ("select", "use"):
        return ("select_motor" if k == "select" else "use_motor"), {"id": peers.slots[action.slot].id}
    if k == "read":
        return "read_state", {}
    if k == "reboot":
        return "motor_reboot", {}
    if k == "save":
        return action.args["how"], SAVES[action.args["how"]]
    if k == "colour":
        return "own_color_set", {"rgb": OWN_COLOUR}
    if k == "write":
        return "taskset_write", {"index": action.args["index"], "name": action.args["name"], "steps": action.args["steps"]}
    if k == "play":
        return "taskset_play", {"index": PLAY_SLOT, "repeat": play_repeat(t)}
    if k == "interface":
        interface = {"ble": action.args["ble"], "linkage": False, "radio": False, "uart": True,
                     "i2c": action.args["i2c"], "digitalIo": False, "uart2": False, "button": False}
        return "set_interface", {"interface": interface}
    if k == "move":
        if action.args["how"] == "moveTo":
            return "motor", {"actions": [{"type": "enable"}, {"type": "moveTo", "deg": move_deg(t)}]}
        return "motor", {"actions": [{"type": "enable"}, {"type": "runRpm", "rpm": move_rpm(t)}]}
    if k == "program":
        name = NAMES[action.slot]

        def move(id, deg):
            return {"type": "move", "id": id, "motor": name, "deg": deg, "relative": False, "rpm": 30.0,
                    "wait": False}
        return "program_run", {"program": [
            move("m1", program_deg(t, 1)), {"type": "wait", "id": "w1", "secs": 0.2},
            {"type": "run", "id": "r1", "motor": name, "rpm": float(program_rpm(t))},
            {"type": "wait", "id": "w2", "secs": 0.3}, move("m2", program_deg(t, 2))]}
    raise ValueError(k)


def requested_interface(action):
    a = action.args
    return (0x01 if a["ble"] else 0) | 0x08 | (0x10 if a["i2c"] else 0)


# --- which motor each command was given for ----------------------------------------------------------------

class Registry:
    """The registry (the selected id, the id of each connection and the motor behind it) as it can have stood
    when each command was given. A switch selects at once (refused for an id not registered); a connect takes
    its id's connection out and then registers its own, selecting it unless told not to; a disconnect takes
    its id's connection out. Each of those steps happens at some moment between the command's line and its
    answer, so where such a command is still unanswered when a later one is given, the later one may meet
    the registry before, between or after its steps: every such state is kept."""

    def __init__(self, selected, registered):
        # A state: (selected id or None, frozenset of (id, motor), frozenset of (operation, steps done)).
        self.states = {(selected, frozenset(registered.items()), frozenset())}
        self.pending = {}  # operation (the action) -> its steps

    @staticmethod
    def step(state, op, step):
        sel, reg, done = state
        reg = dict(reg)
        if step[0] == "remove":
            reg.pop(step[1], None)
            if sel == step[1]:
                sel = None
        else:
            _, id, motor, select = step
            reg[id] = motor
            if select:
                sel = id
        progress = dict(done)
        progress[op] = progress.get(op, 0) + 1
        return sel, frozenset(reg.items()), frozenset(progress.items())

    def closure(self):
        out = set(self.states)
        frontier = list(out)
        while frontier:
            st = frontier.pop()
            progress = dict(st[2])
            for op, steps in self.pending.items():
                k = progress.get(op, 0)
                if k < len(steps):
                    nxt = self.step(st, op, steps[k])
                    if nxt not in out:
                        out.add(nxt)
                        frontier.append(nxt)
        return out

    def answered(self, op, done):
        """The operation has answered: by then exactly `done` of its steps (a set of counts) had happened."""
        states = set()
        for sel, reg, progress in self.closure():
            p = dict(progress)
            if p.get(op, 0) in done:
                p.pop(op, None)
                states.add((sel, reg, frozenset(p.items())))
        # An answer no ordering of the steps explains (one the model does not know) keeps every state.
        self.states = states or {(sel, reg, frozenset((o, k) for o, k in progress if o is not op))
                                 for sel, reg, progress in self.closure()}
        del self.pending[op]

    def given(self, a, slots):
        """`a` is given now: the states it may meet, then its own effect."""
        states = self.closure()
        a.possible = [(sel, dict(reg)) for sel, reg, _ in states]
        if a.kind in ("select", "use"):
            id = slots[a.slot].id
            states = {(id if any(i == id for i, _ in reg) else sel, reg, done) for sel, reg, done in states}
        elif a.kind == "connect":
            id = slots[a.slot].id
            self.pending[a] = [("remove", id), ("register", id, a.peer, a.args.get("select") is not False)]
        elif a.kind == "disconnect":
            self.pending[a] = [("remove", slots[a.slot].id)]
        self.states = states


def work_out_targets(actions, slots, initial_selected, initial_registered):
    """Gives every command given the registry states it may have met (Action.possible)."""
    reg = Registry(initial_selected, initial_registered)
    events = []
    for a in actions:
        if a.id is None:
            continue
        events.append((a.sent, 1, a))
        if a.kind in ("connect", "disconnect") and a.answered is not None:
            events.append((a.answered, 0, a))
    events.sort(key=lambda e: (e[0], e[1], e[2].index))
    for _, what, a in events:
        if what == 1:
            reg.given(a, slots)
        elif a in reg.pending:
            if a.kind == "disconnect":
                done = {1}
            elif a.ok:
                done = {2}
            else:
                done = {0, 1}  # refused before or after it took the old connection out
            reg.answered(a, done)


def targets(a, slots):
    """The motors the command may have acted on, and whether it may have found none."""
    out, none = set(), False
    for sel, reg in a.possible or []:
        if a.kind in ON_SELECTED:
            if sel in reg:
                out.add(reg[sel])
            else:
                none = True
        elif a.kind == "program":
            id = slots[a.slot].id
            if id in reg:
                out.add(reg[id])
            else:
                none = True
        elif a.kind == "stop_all":
            out.update(reg.values())
        elif a.kind == "connect":
            id = slots[a.slot].id
            if id in reg:
                out.add(reg[id])
    return out, none


# --- the stop frames' senders ------------------------------------------------------------------------------

class Sender:
    """One stop frame a command (or the exit) may have sent: to one of `motors`, after `after` (the moment
    just before its line was written, or the exit began), for the command at `order`. `must`: it surely sent
    it, to its one motor. (When the frame went out before its sender's answer cannot be used: a simulator
    stamps a frame when it reads it, which may be any time after it came in.)"""

    def __init__(self, what, motors, after, order, must=False):
        self.what, self.motors, self.after, self.order, self.must = what, motors, after, order, must


def match(frames, senders, allowed):
    """A largest assignment of senders to frames, each at most once (augmenting paths): the frames (indices)
    left without a sender, and sender -> frame."""
    owner = {}

    def place(f, seen):
        for s in allowed[f]:
            if s in seen:
                continue
            seen.add(s)
            if s not in owner or place(owner[s], seen):
                owner[s] = f
                return True
        return False

    left = [f for f in range(len(frames)) if not place(f, set())]
    return left, owner


def cover(senders, frames, allowed):
    """The senders that must send (Sender.must) left without a frame of their own in a largest assignment."""
    by_sender = {s: [f for f in range(len(frames)) if s in allowed[f]] for s in range(len(senders))}
    taken = {}

    def place(s, seen):
        for f in by_sender[s]:
            if f in seen:
                continue
            seen.add(f)
            if f not in taken or place(taken[f], seen):
                taken[f] = s
                return True
        return False

    return [s for s in range(len(senders)) if senders[s].must and not place(s, set())]


# --- one run ------------------------------------------------------------------------------------------------

class Run:
    def __init__(self, seed, transport, verbose=False, tsan=False):
        self.seed, self.transport, self.verbose, self.tsan = seed, transport, verbose, tsan
        self.peer_timing, self.actions, self.exit_how, self.exit_delay = schedule(seed, transport)
        self.failures = []  # (kind, text)
        self.trace = []
        self.t0 = None
        self.exit_sent = None
        self.ended = None
        self.exit_code = None

    def note(self, text):
        at = time.monotonic() - self.t0 if self.t0 else 0.0
        self.trace.append(f"{at:8.3f}  {text}")

    def fail(self, kind, text):
        self.failures.append((kind, text))
        self.note(f"FAIL {kind}: {text}")

    def at(self, mono):
        return f"{mono - self.t0:.3f}" if mono is not None else "-"

    def execute(self):
        tmp = tempfile.TemporaryDirectory(prefix="pelmora-explorer-")
        peers = backend = None
        if self.tsan:
            # Every process of the run (the back end and the simulators) writes its reports beside the run.
            options = os.environ.get("TSAN_OPTIONS", "")
            os.environ["TSAN_OPTIONS"] = f"{options}:log_path={os.path.join(tmp.name, 'tsan')}".lstrip(":")
        try:
            held = sum(a.args["seconds"] for a in self.actions if a.kind == "hold")
            bounds_peer = link_bounds.Peer(self.transport, self.peer_timing["reply_delay"],
                                           self.peer_timing["write_latency"], held)
            peers = Peers(self.transport, self.peer_timing, tmp.name)
            backend = Backend(peers, tmp.name, os.path.join(tmp.name, "stderr.txt"))
            self.t0 = time.monotonic()
            self.note(f"seed {self.seed} over {self.transport}: reply delay {self.peer_timing['reply_delay']} s"
                      + (f", write latency {self.peer_timing['write_latency']} s" if self.transport == "ble" else ""))
            # Both connected, A selected; side by side, as their connects do not depend on each other.
            firsts = [backend.send(*peers.slots[k].connect_request(None if k == "A" else False))[0] for k in "AB"]
            for k, first in zip("AB", firsts):
                reply = backend.lines.wait(lambda x: x.get("id") == first and ("ok" in x or "err" in x), timeout=30)[0]
                if "ok" not in reply:
                    self.fail("setup", f"the first connect of {k} failed: {reply}")
                    return
            if self.transport == "usb":
                # A block program's move reads the motor's position: the measurements must be flowing.
                for k in "AB":
                    backend.lines.wait(lambda x: x.get("event") == "zt://measure" and
                                       x["payload"].get("motor") == peers.slots[k].id, timeout=10)
            peers.set_reply_delay(self.peer_timing["reply_delay"])
            marks = {m: len(m.rx()) for m in peers.all}
            self.note("connected A and B, A selected")
            self.play(peers, backend, bounds_peer)
            self.check(peers, backend, tmp.name, marks)
        except Exception:
            self.fail("explorer", traceback.format_exc())
        finally:
            if backend:
                backend.close()
            if peers:
                peers.close()
            tmp.cleanup()

    def under_way(self, now, answers, bounds_peer):
        out = []
        for a in self.actions:
            if a.id is None:
                continue
            if a.id in answers and answers[a.id][1] <= now:
                continue
            out.append(link_bounds.own_time(a.kind, bounds_peer, len(write_records(a.args.get("steps", [])))))
        return out

    def given(self, a, peers, backend, bounds_peer, then=""):
        """Sends the action's command line (and `then` in the same write), with its bound."""
        cmd, args = request(a, peers)
        answers = backend.answers()
        under_way = self.under_way(time.monotonic(), answers, bounds_peer)
        a.bound = link_bounds.command_bound(a.kind, bounds_peer, under_way,
                                            len(write_records(a.args.get("steps", []))))
        if a.kind == "connect":
            a.peer = peers.slots[a.slot].motor
        a.id, a.sent = backend.send(cmd, args, then)
        self.index += 1
        a.index = self.index
        self.note(f"sent {a.describe()} as id {a.id} (bound {a.bound:.1f} s)")

    def play(self, peers, backend, bounds_peer):
        self.index = 2  # the first connects were commands 1 and 2
        at_exit = None
        for a in self.actions:
            if a.args.get("at_exit"):
                at_exit = a
                continue
            time.sleep(a.delay)
            if a.kind == "hold":
                peers.slots[a.slot].motor.hold(a.args["seconds"])
                a.sent = time.monotonic()
                self.note(f"{a.describe()} ({peers.slots[a.slot].motor.label})")
                continue
            if a.kind == "unplug":
                self.unplug(peers, a)
                continue
            self.given(a, peers, backend, bounds_peer)
        time.sleep(self.exit_delay)
        ids, _ = backend.send("connections")
        reply = backend.lines.wait(lambda x: x.get("id") == ids and ("ok" in x or "err" in x), timeout=30)[0]
        self.note(f"connections: {reply.get('ok')}")
        answers = backend.answers()
        connecting = any(a.kind == "connect" and a.id is not None and a.id not in answers for a in self.actions)
        if at_exit:
            # Written together with the end of input: in the same write as the exit line, right before the
            # input is closed or the signal sent.
            self.given(at_exit, peers, backend, bounds_peer, '{"ctl":"exit"}\n' if self.exit_how == "ctl" else "")
        # The exit line written with the switch was given when that write began: the back end may act on it
        # (the exit's stops) before the write call returns.
        self.exit_sent = at_exit.sent if at_exit and self.exit_how == "ctl" else time.monotonic()
        self.exit_bound = link_bounds.exit_bound(self.transport, connecting)
        if self.exit_how == "eof":
            backend.proc.stdin.close()
        elif self.exit_how == "ctl":
            if not at_exit:
                backend.proc.stdin.write('{"ctl":"exit"}\n')
                backend.proc.stdin.flush()
        else:
            backend.proc.send_signal(signal.SIGTERM)
        self.note(f"exit by {self.exit_how} (bound {self.exit_bound:.1f} s)")
        self.await_end(backend)
        peers.settle()

    def unplug(self, peers, a):
        """The slot's motor goes: once the reboot given just before has reached it, when there was one (the
        reboot may have gone to no motor, or the motor answers too late for it to be sent)."""
        slot = peers.slots[a.slot]
        old = slot.motor
        if a.args.get("after_reboot"):
            reboot = self.actions[a.tag - 2]
            deadline = reboot.sent + reboot.bound
            with old.lines.cond:
                while not any(x.get("rx", "").startswith("F0") and (x.get("address") in (None, old.address))
                              and x.get("mono", 0) >= reboot.sent for x in old.lines.items):
                    left = min(deadline, time.monotonic() + 2.0) - time.monotonic()
                    if left <= 0 or old.lines.closed:
                        break
                    old.lines.cond.wait(left)
        old.unplug()
        a.sent = time.monotonic()
        new = peers.plug_new(a.slot)
        self.note(f"{a.describe()}: {old.label} gone, {new.label} plugged in at {slot.path}" if new is not old else
                  f"{a.describe()}: {old.label} dropped its link")
        if new is not old:
            new.control(cmd="set", replyDelayMs=int(self.peer_timing["reply_delay"] * 1000))

    def await_end(self, backend):
        """Waits for every answer, "exited" and the process's end, each until its own deadline; whatever is
        still missing then is a failure, and the process is killed."""
        deadlines = [a.sent + a.bound for a in self.actions if a.id is not None] + [self.exit_sent + self.exit_bound]
        end = max(deadlines)
        try:
            backend.proc.wait(max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        with backend.lines.cond:
            while not backend.lines.closed and time.monotonic() < end:
                backend.lines.cond.wait(end - time.monotonic())
        self.exit_code = backend.proc.poll()
        self.ended = time.monotonic() if self.exit_code is not None else None
        if self.exit_code is None:
            backend.proc.kill()
            backend.proc.wait()

    # --- checks -------------------------------------------------------------------------------------------

    def check(self, peers, backend, data_dir, marks):
        answers = backend.answers()
        for a in self.actions:
            if a.id is None:
                continue
            got = answers.get(a.id)
            if got:
                a.answer, a.answered = got
                body = a.answer.get("ok", a.answer.get("err"))
                self.note(f"answer #{a.tag} {a.kind} at {self.at(a.answered)} "
                          f"({a.answered - a.sent:.2f} s): {'ok' if 'ok' in a.answer else 'err'} "
                          f"{json.dumps(body, ensure_ascii=False)[:120]}")
                if a.answered - a.sent > a.bound:
                    self.fail("late answer", f"#{a.tag} {a.kind} answered after {a.answered - a.sent:.1f} s, "
                                             f"bound {a.bound:.1f} s")
            elif a.args.get("at_exit") and self.exit_how == "sigterm" and self.exit_code is not None:
                # The signal ends the input there and then: a line not read by then is not served.
                self.note(f"#{a.tag} {a.kind} was not read before the signal")
            elif self.exit_code is None or self.ended - a.sent > a.bound:
                self.fail("hang", f"#{a.tag} {a.kind} not answered within {a.bound:.1f} s (nor by the end)")
            else:
                self.fail("no answer", f"#{a.tag} {a.kind} under way at the exit was never answered: the process "
                                       f"ended without it")
        exited = backend.lines.snapshot(lambda x: x.get("ctl") == "exited")
        if self.exit_code is None:
            self.fail("exit hang", f"the process still ran {self.exit_bound:.1f} s after the exit"
                                   + ("" if exited else " and never printed \"exited\""))
        else:
            took = self.ended - self.exit_sent
            self.note(f"process ended {took:.2f} s after the exit, status {self.exit_code}")
            if not exited:
                self.fail("exit", "the process ended without printing \"exited\"")
            if self.exit_code != 0:
                self.fail("exit", f"status {self.exit_code}")
        slots = peers.slots
        work_out_targets(self.actions, slots, slots["A"].id, {s.id: s.motors[0] for s in slots.values()})
        for a in self.actions:
            if a.possible is not None and (a.kind in ON_SELECTED or a.kind in ("program", "stop_all")):
                motors, none = targets(a, slots)
                self.note(f"#{a.tag} {a.kind} was given for {', '.join(sorted(m.label for m in motors)) or 'no motor'}"
                          + (" or none" if none and motors else ""))
        rx = {m: m.rx()[marks.get(m, 0):] for m in peers.all}
        for m in peers.all:
            self.trace_frames(m, rx[m])
        self.check_motion(peers, rx)
        self.check_stops(peers, rx)
        self.check_after_exit(peers, backend, rx)
        if self.exit_code is not None:
            self.check_rest(peers)
            self.check_interface(peers, data_dir)
            if self.transport == "ble":
                self.check_ble_links(peers)
        self.check_recordings(peers, backend, rx)
        if self.tsan:
            peers.close()  # their reports are written as they end
            self.check_sanitizer(data_dir)

    def owner(self, hex_frame):
        """The action whose motion (or recorded step) this frame is, if any."""
        code = code_of(hex_frame)
        if code in (0x66, 0x68, 0x76, 0x78):
            key = (code, deg_frame_value(hex_frame))
        elif code == 0x62:
            key = (code, rpm_frame_value(hex_frame))
        elif code == 0x81:
            b = bytes.fromhex(hex_frame.replace(" ", ""))
            key = (code, struct.unpack(">I", b[5:9])[0])
        else:
            return None
        for a in self.actions:
            if key in a.values():
                return a
        return None

    def trace_frames(self, motor, rx):
        stops = 0
        for r in rx:
            f = r["rx"]
            what = ""
            a = self.owner(f)
            if a:
                what = f"  <- #{a.tag} {a.kind}"
            if code_of(f) == STOP and r.get("crc", True):
                stops += 1
                what = f"  stop frame {stops}"
            mono = r.get("mono")
            when = self.at(mono) if mono else "   -  "
            self.note(f"rx {motor.label} {when:>8} {f}{'  (recorded)' if r.get('recorded') else ''}{what}")

    @staticmethod
    def carried_out(r):
        """A frame the motor acted on: whole, and not taken into a recording."""
        return r.get("crc", True) and not r.get("recorded")

    def check_motion(self, peers, rx):
        for m in peers.all:
            for r in rx[m]:
                f = r["rx"]
                if not self.carried_out(r) or code_of(f) not in MOTION_CODES:
                    continue
                a = self.owner(f)
                if a is None:
                    self.fail("motion", f"a motion frame no command of the schedule sent reached {m.label}: {f}")
                elif a.kind == "write":
                    self.fail("motion", f"a step of #{a.tag}'s set went out outside its recording: {f}")
                else:
                    motors, _ = targets(a, peers.slots)
                    if m not in motors:
                        self.fail("wrong motor", f"{f} of #{a.tag} {a.kind} reached {m.label}; it was given for "
                                                 f"{', '.join(sorted(x.label for x in motors)) or 'no motor'}")

    def senders(self, peers, rx):
        """Every stop frame the commands and the exit may have sent (see the module's rule)."""
        slots = peers.slots
        completed = set()
        for m in peers.all:
            for r in rx[m]:
                a = self.owner(r["rx"]) if self.carried_out(r) else None
                if a is not None and a.kind == "program" and \
                        (code_of(r["rx"]), deg_frame_value(r["rx"])) == (0x66, program_deg(a.tag, 2)):
                    completed.add(a)
        out = []
        for a in self.actions:
            if a.id is None:
                continue
            motors, none = targets(a, slots)
            if a.kind == "stop":
                must = a.ok and len(motors) == 1 and not none and next(iter(motors)).alive
                out.append(Sender(a, motors, a.sent, a.index, must))
            elif a.kind == "stop_all" or (a.kind == "program" and a.ok and a not in completed) or a.kind == "connect":
                for m in motors:
                    out.append(Sender(a, {m}, a.sent, a.index))
        if self.exit_sent is not None:
            for m in peers.all:
                for _ in range(2):  # a connection taken at the exit, and one a connect at work registered
                    out.append(Sender("exit", {m}, self.exit_sent, NEVER))
        return out

    def check_stops(self, peers, rx):
        frames = []  # (motor, rx line, the latest order its sender may have)
        for m in peers.all:
            lines = [r for r in rx[m] if self.carried_out(r)]
            for i, r in enumerate(lines):
                if code_of(r["rx"]) != STOP:
                    continue
                later = [self.owner(x["rx"]) for x in lines[i + 1:] if code_of(x["rx"]) in MOTION_CODES]
                bound = min((o.index for o in later if o is not None and o.kind != "write" and o.index is not None),
                            default=NEVER)
                frames.append((m, r, bound))
        senders = self.senders(peers, rx)

        def allowed(with_motions):
            out = []
            for m, r, bound in frames:
                t = r.get("mono", NEVER)
                out.append([s for s, x in enumerate(senders) if m in x.motors and x.after < t
                            and (not with_motions or x.order <= bound)])
            return out

        strict = allowed(True)
        left, _ = match(frames, senders, strict)
        if left:
            loose_left, _ = match(frames, senders, allowed(False))
            if loose_left:
                for f in loose_left:
                    m, r, _ = frames[f]
                    self.fail("stop target", f"the stop frame {m.label} received at {self.at(r.get('mono'))} is no "
                                             f"stop's given for {m.label} (nor the exit's) that was left to send one")
            else:
                for f in left:
                    m, r, bound = frames[f]
                    moved = [self.owner(x["rx"]) for x in rx[m] if self.carried_out(x) and x.get("mono", 0) > r["mono"]
                             and code_of(x["rx"]) in MOTION_CODES]
                    culprit = next((o for o in moved if o is not None and o.index == bound), None)
                    self.fail("motion after stop",
                              f"{m.label} received a stop frame at {self.at(r.get('mono'))} that only a stop given after "
                              f"#{culprit.tag if culprit else '?'} {culprit.kind if culprit else ''} can have sent, and a "
                              f"motion of that command after it")
        for s in cover(senders, frames, strict):
            x = senders[s]
            self.fail("stop target", f"#{x.what.tag} stop was answered ok for {next(iter(x.motors)).label}, but "
                                     f"no stop frame of its own reached it")

    def linked_since_plugged(self, slot):
        """Whether the back end had a connection to the slot's motor since it was last disconnected or plugged
        in: the first connect (before any action), or one answered ok since."""
        motor = slot.motor
        linked = slot.motors[0] is motor
        for a in self.actions:
            if a.slot != slot.key:
                continue
            if a.kind == "disconnect" and a.id is not None:
                linked = False
            elif a.kind == "unplug":
                linked = False
            elif a.kind == "connect" and a.ok and a.peer is motor:
                linked = True
        return linked

    def check_rest(self, peers):
        for slot in peers.slots.values():
            m = slot.motor
            if not m.alive:
                continue
            if not self.linked_since_plugged(slot):
                self.note(f"{m.label} had no connection since it was last disconnected or plugged in: its rest is "
                          f"not the back end's to bring about")
                continue
            p1 = m.position()
            time.sleep(0.2)  # the span over which a motor at rest does not move: a measure, not a wait
            p2 = m.position()
            self.note(f"{m.label} after the exit: {p2['deg']:.1f} deg, {p2['rpm']:.1f} rpm, set playing: {p2['plays']}")
            if abs(p2["rpm"]) > 1e-6 or p2["plays"] or abs(p2["deg"] - p1["deg"]) > 1e-3:
                self.fail("not at rest", f"after the exit {m.label} turns at {p2['rpm']:.1f} rpm"
                                         + (" and a set plays on" if p2["plays"] else ""))

    def chosen(self, peers, slot):
        """Every interface byte the operator chose for the slot's motors: as before, or as a set_interface
        given for one of them asked."""
        out = {OPERATOR_INTERFACE}
        for a in self.actions:
            if a.kind == "interface" and a.possible is not None:
                motors, _ = targets(a, peers.slots)
                if any(m.slot == slot.key for m in motors):
                    out.add(requested_interface(a))
        return out

    def left_with(self, peers, slot):
        """The interface bytes the slot's motor may be left with: the operator's last choice answered ok.
        Each switch that may have gone to it (answered ok, or answered by the exit, which does not know
        whether it got through) is a candidate unless a switch surely given for it alone and answered ok was
        given after its answer; as before, unless there was such a switch at all. A restart leaves the motor
        with its flash's byte, the operator's as of the last save (any byte the operator chose) where the
        connection does not resume it (over Bluetooth, where it ends the link, or a reboot that failed), and
        where a switch made before it was not saved (a switch lasts until the motor restarts; one made while
        it restarts is the resume's to make the motor's). A motor plugged in anew may take the byte its
        predecessor left in the pending-interface file: any too."""
        m = slot.motor
        anything = self.chosen(peers, slot)
        if len(slot.motors) > 1:
            return anything
        events = []  # (action, the bytes it may leave, whether it surely happened to this motor alone)
        for a in self.actions:
            if a.possible is None or a.kind not in {"interface"} | RESTARTS:
                continue
            motors, none = targets(a, peers.slots)
            if m not in motors:
                continue
            if a.kind == "interface":
                if a.ok:
                    events.append((a, {requested_interface(a)}, motors == {m} and not none))
                elif a.answer is None or a.answer.get("err") == EXITED_TEXT:
                    events.append((a, {requested_interface(a)}, False))
            elif self.transport == "ble" or not a.ok or any(e.kind == "interface" for e, _, _ in events):
                events.append((a, anything, False))
        sure = [a for a, _, surely in events if surely]
        out = set() if sure else {OPERATOR_INTERFACE}
        for a, values, _ in events:
            end = a.answered if a.answered is not None else NEVER
            if not any(b.sent > end for b in sure):
                out |= values
        return out

    def check_after_exit(self, peers, backend, rx):
        """No frame reaches a motor once the exit has answered: every link is closed by then, also one that a
        disconnect or a reconnect took out of the registry while a command still held it."""
        exited = backend.lines.snapshot(lambda x: x.get("ctl") == "exited")
        if not exited:
            return
        at = backend.lines.arrival(exited[0])
        for m in peers.all:
            late = [r["rx"] for r in rx[m] if r.get("mono", 0) - r.get("late", 0) > at + STAMP_SLACK]
            if late:
                self.fail("after exit", f"{m.label} received {late} after \"exited\" ({self.at(at)})")

    def check_interface(self, peers, data_dir):
        try:
            with open(os.path.join(data_dir, "pending-interface.txt"), "rb") as f:
                pending = f.read()
        except FileNotFoundError:
            pending = b""
        lines = {}
        for line in pending.decode("utf-8", "replace").splitlines():
            name, _, byte = line.partition("\t")
            lines[name] = byte
        for slot in peers.slots.values():
            m = slot.motor
            chosen = self.chosen(peers, slot)
            shown = ", ".join(f"{c:02X}" for c in sorted(chosen))
            line = lines.pop(slot.name, None)
            # A release whose write-back waited behind other frames on its link (a task-set write whose
            # replies come seconds late) until the exit closed the link leaves the operator's last choice in
            # the pending-interface file, for the motor's next connect, and the motor with the connection's
            # own byte for it.
            kept = False
            if m.alive:
                now = m.interface()
                last = self.left_with(peers, slot)
                last_shown = ", ".join(f"{c:02X}" for c in sorted(last))
                kept = line is not None and int(line, 16) in last and now == self.connection_byte(int(line, 16))
                self.note(f"{m.label}'s interface after the exit: {now:02X} (the operator's last: {last_shown})"
                          + (f", the pending-interface file keeps {line} for its next connect" if kept else ""))
                if now not in last and not kept:
                    self.fail("interface", f"{m.label} is left with interface {now:02X}, not the operator's last "
                                           f"choice ({last_shown}; every choice: {shown})")
            if line is None or kept:
                continue
            # Only a motor plugged in anew that never got a connection of its own may leave the line its gone
            # predecessor kept: the operator's byte, to be put back at its next connect.
            registered = any(a.kind == "connect" and a.ok and a.peer is m for a in self.actions)
            gone_before = len(slot.motors) > 1 and not slot.motors[-2].alive
            if registered or not gone_before or not m.alive:
                self.fail("pending interface", f"pending-interface.txt after the exit: {pending!r}")
            elif line not in {f"{c:02X}" for c in chosen}:
                self.fail("pending interface", f"pending-interface.txt holds {line} for {slot.name}, none the "
                                               f"operator chose ({shown})")
        if lines:
            self.fail("pending interface", f"pending-interface.txt holds lines of no motor: {pending!r}")

    def connection_byte(self, operator_byte):
        """The byte a connection runs the motor with for the operator's: Bluetooth on over Bluetooth, off over
        USB while USB serial is on."""
        if self.transport == "ble":
            return operator_byte | 0x01
        return operator_byte & ~0x01 if operator_byte & 0x08 else operator_byte

    def check_ble_links(self, peers):
        deadline = self.exit_sent + self.exit_bound
        for slot in peers.slots.values():
            m = slot.motor
            while m.connected() and time.monotonic() < deadline:
                time.sleep(0.05)  # BlueZ announces nothing a test could wait on here: the fake is asked
            if m.connected():
                self.fail("ble link", f"{m.label} is still connected to BlueZ {self.exit_bound:.1f} s after the exit")

    def check_recordings(self, peers, backend, rx):
        writes = [a for a in self.actions if a.kind == "write" and a.id is not None]
        expected = {a.tag: write_records(a.args["steps"]) for a in writes}
        for m in peers.all:
            groups = []
            for r in rx[m]:
                code = code_of(r["rx"])
                if code == RECORD_START:
                    groups.append([])
                elif r.get("recorded"):
                    if not groups:
                        groups.append([])
                    groups[-1].append(r["rx"])
            mine = {a.tag: expected[a.tag] for a in writes if m in targets(a, peers.slots)[0]}
            for g in groups:
                if not g:
                    continue
                if not any(g == exp[:len(g)] for exp in mine.values()):
                    other = next((a for a in writes if g == expected[a.tag][:len(g)]), None)
                    if other is not None:
                        motors, _ = targets(other, peers.slots)
                        self.fail("wrong motor", f"{m.label} recorded the set of #{other.tag} write, given for "
                                                 f"{', '.join(sorted(x.label for x in motors)) or 'no motor'}")
                        continue
                    foreign = [f for f in g if not any(f in exp for exp in mine.values())]
                    self.fail("foreign frame in a recording",
                              f"a recording of {m.label} held {foreign or g} beside the steps of a set given for it"
                              if foreign else f"a recording of {m.label} held frames of more than one set, or out of "
                                              f"order: {g}")
        # A recording that a lost link cut is ended by the next connection to the motor, which tells the user
        # that the slot may be half written (a warning naming it): that slot may keep the beginning of its set.
        warnings = {}
        for x in backend.lines.snapshot(lambda x: x.get("event") == "zt://log"):
            p = x.get("payload") or {}
            if p.get("level") == "warn":
                warnings.setdefault(p.get("motor"), []).append(p.get("text", ""))

        def told_half_written(m, a, frames):
            told = any(f" {a.args['index']} " in text for text in warnings.get(peers.slots[m.slot].id, []))
            return told and frames == expected[a.tag][:len(frames)]

        for a in writes:
            motors, _ = targets(a, peers.slots)
            stored = {m: m.slot_frames(a.args["index"]) for m in peers.all}
            held = [m for m, frames in stored.items() if frames]
            failed = a.answer is not None and "err" in a.answer
            for m in held:
                if m not in motors:
                    self.fail("stored set", f"slot {a.args['index']} of #{a.tag} was written on {m.label}, a motor it "
                                            f"was not given for")
                elif stored[m] != expected[a.tag] and not (failed and told_half_written(m, a, stored[m])):
                    self.fail("stored set", f"slot {a.args['index']} of #{a.tag} on {m.label} holds {stored[m]}")
            if a.ok and not held:
                self.fail("stored set", f"#{a.tag} answered {a.answer['ok']} but its slot is empty")
            elif failed and self.exit_code is not None and \
                    any(m in motors and not told_half_written(m, a, stored[m]) for m in held):
                self.fail("stored set", f"#{a.tag} failed ({a.answer['err']}) but left its set in slot "
                                        f"{a.args['index']} of {', '.join(m.label for m in held)}")

    def check_sanitizer(self, data_dir):
        for name in sorted(os.listdir(data_dir)):
            if not (name.startswith("tsan.") or name == "stderr.txt"):
                continue
            with open(os.path.join(data_dir, name), errors="replace") as f:
                text = f.read()
            if "ThreadSanitizer" in text:
                self.fail("sanitizer", f"{name}:\n{text}")

    def result(self):
        return {"seed": self.seed, "transport": self.transport, "failures": self.failures, "trace": self.trace}


def run_one(seed, transport, verbose, tsan):
    r = Run(seed, transport, verbose, tsan)
    r.execute()
    return r.result()


def replay_command(seed, transport):
    return f"python3 tests/headless/schedule_explorer.py --transport {transport} --seed {seed}"


def seeds_of(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        elif part:
            out.append(int(part))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--transport", choices=["usb", "ble"], required=True)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--seed", type=int, help="one seed, with its trace")
    g.add_argument("--seeds", help="a range or list: 1-200 or 3,17,40-45")
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    p.add_argument("--tsan", action="store_true", help="also fail on a report of the thread sanitizer")
    p.add_argument("--verbose", action="store_true", help="print every trace, not only those of failing seeds")
    opts = p.parse_args()
    if opts.seed is not None:
        res = run_one(opts.seed, opts.transport, True, opts.tsan)
        print("\n".join(res["trace"]))
        if res["failures"]:
            print(f"\nseed {opts.seed} FAILED ({', '.join(sorted({k for k, _ in res['failures']}))})")
            return 1
        print(f"\nseed {opts.seed} passed")
        return 0
    seeds = seeds_of(opts.seeds)
    failed = []
    kinds = {}
    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(max_workers=opts.jobs) as pool:
        futures = {pool.submit(run_one, s, opts.transport, opts.verbose, opts.tsan): s for s in seeds}
        for fut in concurrent.futures.as_completed(futures):
            res = fut.result()
            if res["failures"] or opts.verbose:
                print("\n".join(res["trace"]), flush=True)
            if res["failures"]:
                failed.append(res["seed"])
                for k in {k for k, _ in res["failures"]}:
                    kinds.setdefault(k, []).append(res["seed"])
                print(f"seed {res['seed']} FAILED: {'; '.join(f'{k}: {t.splitlines()[0]}' for k, t in res['failures'])}\n"
                      f"  replay: {replay_command(res['seed'], opts.transport)}\n", flush=True)
    took = time.monotonic() - started
    print(f"{len(seeds)} schedules over {opts.transport} in {took:.0f} s: {len(failed)} failed")
    for k, ss in sorted(kinds.items()):
        ss.sort()
        print(f"  {k}: {len(ss)} ({', '.join(map(str, ss[:12]))}{', ...' if len(ss) > 12 else ''})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
