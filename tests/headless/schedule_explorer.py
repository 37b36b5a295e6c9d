#!/usr/bin/env python3
"""Seeded random interleavings of what a busy user and the exit can do to one motor link at once, run
through build/pelmora-headless against the simulated motor on a pseudo-terminal (--transport usb) or the
fake BlueZ on a private bus (--transport ble, with a radio link's write latency and writes BlueZ holds,
refusing others meanwhile with InProgress), each followed by a check of what the motor received.

What a seed draws (schedule()): the motor's reply delay (0, 30 or 300 ms) and over Bluetooth a write latency
(10-60 ms); then 4 to 12 actions, each after a random small delay (none, up to 50 ms, up to 400 ms):
  stop         motor {stop}
  stop_all     program_stop {"all": true}
  disconnect   disconnect, and a connect again a little later
  write        taskset_write of 1-18 steps (speeds, moves, waits) into a slot of its own
  play         taskset_play of a stored set (endless) in slot 40
  interface    set_interface (Bluetooth and I2C switched at random, the link's own interface kept on)
  move         motor {enable, moveTo} or motor {enable, runRpm}
  program      program_run of a block program (a move, a wait, a run, a wait, a move)
  hold         the peer holds writes for up to 0.6 s (USB: output stopped, as by a motor holding CTS off)
               or the next write for up to 1.5 s (Bluetooth: BlueZ holds the write request)
and last the exit: end of input, {"ctl":"exit"} or SIGTERM, after the connection commands are answered and
a `connections` line has shown whether a link is open (so that the check knows whether the exit stops it).
Every motion carries an argument of its own (an angle, a speed, a repeat count: see Action.values), so that
each motion frame the motor receives names the command that sent it.

What is checked after each schedule:
  answered     every command is answered within its bound (link_bounds.py, one table; a stop's bound is the
               transport's write limit plus its status read), also the commands still under way at the exit
  exit         the process has printed "exited" and is gone within the exit bound, with status 0
  motion       no motion frame goes out after a stop from a command given before that stop (rule below)
  rest         when a link was open at the exit, the motor is at rest after it (the exit's stop is the last
               stop, and nothing moves it after that): not turning and no played set going on
  recording    every frame the motor took into a recording belongs to the set being written there, in its
               order (the simulated motor marks what it recorded); a slot holds its write's whole set, or
               nothing when the write failed
  interface    pending-interface.txt holds no line for the motor after the exit, and the motor's interface
               is one the operator chose (as before, or as a set_interface asked)
  sanitizer    (--tsan) no report of the thread sanitizer in any of the processes

The rule for "motion after a stop": the stop frames (0x6D) all look alike, so they are counted rather than
told apart. For a motion frame M of command c, let n(M) be the stop frames the motor received before M, and
U(c) the most stop frames that could have come from anything other than a stop given after c that keeps
c's motions back: each stop given before c sends at most one (motor {stop}, program_stop {"all": true} with
its one motor), each block program's runner at most two (its own stops when it ends or fails), and for a
program's motions every motor {stop} too (the page's stop does not end a program). Connects, disconnects and
task-set writes send none (the recordings here hold no stop steps). If n(M) > U(c), at least one stop frame
before M came from a stop given after c (the exit's stop counts as given after every command): a motion of
c went out after a stop given after it, which is the fault. The rule never blames a correct run, since the
other sources together cannot account for more than U(c) frames; it misses a fault only when some of those
other sources did not send their frame.

Replay: `python3 tests/headless/schedule_explorer.py --transport ble --seed 123` runs one seed and prints
its trace: what was sent and answered, with times, and every frame the motor received with the command it
belongs to. A failing run prints its seed, what failed and this command. `--seeds 1-200 --jobs 4` runs a
range in parallel processes (CTest runs a fixed range per transport). Standard library only."""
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
from harness import BUILD, FakeBluez, Lines, Sim, crc16_kermit, wait_until  # noqa: E402

SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
BLE_ADDRESS = "C1:00:00:00:00:51"
MOTOR_NAME = "VarnelMotor#54C"  # what the simulated motor reports; a block program names it
PLAY_SLOT = 40
OPERATOR_INTERFACE = 0x09  # Bluetooth and USB serial on, as the simulated motor starts

STOP = 0x6D
RECORD_START, RECORD_END = 0xA0, 0xA2
MOTION_CODES = {0x60, 0x61, 0x62, 0x66, 0x68, 0x76, 0x78, 0x81, 0x82, 0x85}
KRAD_PER_DEG = struct.unpack(">f", bytes.fromhex("3C8EFA35"))[0]
KRAD_S_PER_RPM = struct.unpack(">f", bytes.fromhex("3DD67750"))[0]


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


# --- what a seed draws --------------------------------------------------------------------------------------

class Action:
    """One thing the schedule does: `kind`, the delay before it, and its arguments. `tag` (its place, from 1)
    makes the values of its motions its own."""

    def __init__(self, kind, tag, delay, **args):
        self.kind, self.tag, self.delay, self.args = kind, tag, delay, args
        self.id = None          # the request id once sent
        self.sent = None        # monotonic time it was sent
        self.answer = None
        self.answered = None
        self.bound = None
        self.index = None       # its place in the order of the commands given (dispatch order)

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
    peer = {"reply_delay": rng.choice([0.0, 0.0, 0.03, 0.3]),
            "write_latency": rng.randint(10, 60) / 1000 if transport == "ble" else 0.0}
    kinds = ["stop"] * 3 + ["stop_all"] * 3 + ["disconnect"] + ["write"] * 3 + ["play"] * 2 + ["interface"] + \
            ["move"] * 3 + ["program"] + ["hold"] * 2
    actions = []

    def delay():
        r = rng.random()
        return 0.0 if r < 0.3 else rng.uniform(0, 0.05) if r < 0.6 else rng.uniform(0.05, 0.4)

    reconnect_after = None
    for _ in range(rng.randint(4, 12)):
        kind = rng.choice(kinds)
        if kind == "disconnect" and reconnect_after is not None:
            kind = "stop"
        t = len(actions) + 1
        if kind == "write":
            n = rng.randint(1, 18)
            steps = write_steps(rng, t, n)
            actions.append(Action(kind, t, delay(), index=write_slot(t), name=f"w{t}", steps=steps))
        elif kind == "move":
            actions.append(Action(kind, t, delay(), how=rng.choice(["moveTo", "runRpm"])))
        elif kind == "interface":
            on = {"ble": rng.random() < 0.5, "i2c": rng.random() < 0.5}
            if transport == "ble":
                on["ble"] = True
            actions.append(Action(kind, t, delay(), ble=on["ble"], i2c=on["i2c"]))
        elif kind == "hold":
            longest = 0.6 if transport == "usb" else 1.5
            actions.append(Action(kind, t, delay(), seconds=round(rng.uniform(0.05, longest), 3)))
        else:
            actions.append(Action(kind, t, delay()))
        if kind == "disconnect":
            reconnect_after = len(actions) + rng.randint(0, 2)
        if reconnect_after is not None and len(actions) >= reconnect_after:
            actions.append(Action("connect", len(actions) + 1, delay()))
            reconnect_after = None
    if reconnect_after is not None:
        actions.append(Action("connect", len(actions) + 1, delay()))
    exit_how = rng.choice(["eof", "ctl", "sigterm"])
    return peer, actions, exit_how, rng.uniform(0, 0.6)


# --- the processes ------------------------------------------------------------------------------------------

class Peer:
    """The simulated motor behind the transport: the pty simulator or a motor of the fake BlueZ."""

    def __init__(self, transport, peer):
        self.transport = transport
        if transport == "usb":
            self.sim = Sim()
            self.fake = None
            self.lines = self.sim.lines
            self.control(cmd="set", replyDelayMs=int(peer["reply_delay"] * 1000))
            self.control(cmd="taskset", slot=PLAY_SLOT, name="played", frames=PLAYED_SET)
        else:
            self.fake = FakeBluez()
            self.sim = None
            self.lines = self.fake.lines
            self.fake.control(cmd="device", address=BLE_ADDRESS, name="ZT-Motor#54C", uuids=[SERVICE], known=True,
                              writeLatencyMs=int(peer["write_latency"] * 1000))
            self.control(cmd="set", replyDelayMs=int(peer["reply_delay"] * 1000))
            self.control(cmd="taskset", slot=PLAY_SLOT, name="played", frames=PLAYED_SET)
        self.holds = []

    def control(self, **cmd):
        if self.sim:
            return self.sim.control(**cmd)
        return self.fake.control(address=BLE_ADDRESS, **cmd)

    def connect_request(self):
        if self.sim:
            return "connect", {"port": self.sim.path}
        return "connect_ble", {"id": BLE_ADDRESS}

    def rx(self):
        """Every frame the motor received by now, as the simulator printed it."""
        if self.sim:
            self.sim.control(cmd="drain", timeout=10.0)
        else:
            self.fake.connected(BLE_ADDRESS)
        return self.lines.snapshot(lambda x: "rx" in x)

    def hold(self, seconds):
        """Holds writes for `seconds`: over USB the port's output is stopped (as by a motor holding CTS off),
        over Bluetooth BlueZ holds the next write request."""
        if self.sim:
            self.sim.control(cmd="set", holdWrites=True)
        else:
            self.fake.control(cmd="update", address=BLE_ADDRESS, stallWrites=1)
        timer = threading.Timer(seconds, self.release)
        timer.daemon = True
        timer.start()
        self.holds.append(timer)

    def release(self):
        try:
            if self.sim:
                self.sim.control(cmd="set", holdWrites=False)
            else:
                self.fake.control(cmd="update", address=BLE_ADDRESS, stallWrites=0)
                self.fake.control(cmd="releaseWrites", address=BLE_ADDRESS)
        except (AssertionError, BrokenPipeError, ValueError, OSError):
            pass

    def settle(self):
        for t in self.holds:
            t.join()

    def position(self):
        return self.control(cmd="position")

    def slot(self, index):
        n = len(self.lines.snapshot(lambda x: "frames" in x))
        proc = self.sim.proc if self.sim else self.fake.proc
        cmd = {"cmd": "tasksetSlot", "slot": index}
        if self.fake:
            cmd["address"] = BLE_ADDRESS
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()
        return self.lines.wait(lambda x: "frames" in x, count=n + 1)[n]

    def interface(self):
        n = len(self.lines.snapshot(lambda x: "reg" in x))
        proc = self.sim.proc if self.sim else self.fake.proc
        cmd = {"cmd": "get", "reg": 0x2E}
        if self.fake:
            cmd["address"] = BLE_ADDRESS
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()
        return int(self.lines.wait(lambda x: "reg" in x, count=n + 1)[n]["hex"], 16)

    def close(self):
        for t in self.holds:
            t.cancel()
        (self.sim or self.fake).close()


class Backend:
    """pelmora-headless, its standard error kept in a file (the sanitizer reports there)."""

    def __init__(self, peer, data_dir, err_path):
        args = [os.path.join(BUILD, "pelmora-headless"), "--data-dir", data_dir]
        env = dict(os.environ)
        if peer.sim:
            args += ["--extra-port", peer.sim.path]
        else:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = peer.fake.bus
        self.err = open(err_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     bufsize=1, env=env)
        self.lines = Lines(self.proc.stdout)
        self.next_id = 1
        self.lock = threading.Lock()

    def send(self, cmd, args=None):
        with self.lock:
            id = self.next_id
            self.next_id += 1
            req = {"id": id, "cmd": cmd}
            if args is not None:
                req["args"] = args
            self.proc.stdin.write(json.dumps(req, ensure_ascii=False) + "\n")
            self.proc.stdin.flush()
            return id, time.monotonic()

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


def request(action, peer):
    """The command line an action sends: (name, args)."""
    t = action.tag
    k = action.kind
    if k == "stop":
        return "motor", {"actions": [{"type": "stop"}]}
    if k == "stop_all":
        return "program_stop", {"all": True}
    if k == "disconnect":
        return "disconnect", {}
    if k == "connect":
        return peer.connect_request()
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
        def move(id, deg):
            return {"type": "move", "id": id, "motor": MOTOR_NAME, "deg": deg, "relative": False, "rpm": 30.0,
                    "wait": False}
        return "program_run", {"program": [
            move("m1", program_deg(t, 1)), {"type": "wait", "id": "w1", "secs": 0.2},
            {"type": "run", "id": "r1", "motor": MOTOR_NAME, "rpm": float(program_rpm(t))},
            {"type": "wait", "id": "w2", "secs": 0.3}, move("m2", program_deg(t, 2))]}
    raise ValueError(k)


def requested_interface(action):
    a = action.args
    return (0x01 if a["ble"] else 0) | 0x08 | (0x10 if a["i2c"] else 0)


# --- one run ------------------------------------------------------------------------------------------------

class Run:
    def __init__(self, seed, transport, verbose=False, tsan=False):
        self.seed, self.transport, self.verbose, self.tsan = seed, transport, verbose, tsan
        self.peer_timing, self.actions, self.exit_how, self.exit_delay = schedule(seed, transport)
        self.failures = []  # (kind, text)
        self.trace = []
        self.t0 = None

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
        peer = backend = None
        if self.tsan:
            # Every process of the run (the back end and the simulators) writes its reports beside the run.
            options = os.environ.get("TSAN_OPTIONS", "")
            os.environ["TSAN_OPTIONS"] = f"{options}:log_path={os.path.join(tmp.name, 'tsan')}".lstrip(":")
        try:
            held = sum(a.args["seconds"] for a in self.actions if a.kind == "hold")
            bounds_peer = link_bounds.Peer(self.transport, self.peer_timing["reply_delay"],
                                           self.peer_timing["write_latency"], held)
            peer = Peer(self.transport, self.peer_timing)
            backend = Backend(peer, tmp.name, os.path.join(tmp.name, "stderr.txt"))
            self.t0 = time.monotonic()
            self.note(f"seed {self.seed} over {self.transport}: reply delay {self.peer_timing['reply_delay']} s"
                      + (f", write latency {self.peer_timing['write_latency']} s" if self.transport == "ble" else ""))
            cmd, args = peer.connect_request()
            first, _ = backend.send(cmd, args)
            reply = backend.lines.wait(lambda x: x.get("id") == first and ("ok" in x or "err" in x), timeout=30)[0]
            if "ok" not in reply:
                self.fail("setup", f"the first connect failed: {reply}")
                return
            if self.transport == "usb":
                # A block program's move reads the motor's position: the measurements must be flowing.
                backend.lines.wait(lambda x: x.get("event") == "zt://measure", timeout=10)
            mark = len(peer.rx())
            self.note(f"connected ({len(peer.rx())} frames so far)")
            self.play(peer, backend, bounds_peer)
            self.check(peer, backend, tmp.name, mark)
        except Exception:
            self.fail("explorer", traceback.format_exc())
        finally:
            if backend:
                backend.close()
            if peer:
                peer.close()
            tmp.cleanup()

    def under_way(self, now, answers, bounds_peer):
        out = []
        for a in self.actions:
            if a.id is None or a.kind == "hold":
                continue
            if a.id in answers and answers[a.id][1] <= now:
                continue
            out.append(link_bounds.own_time(a.kind, bounds_peer, len(write_records(a.args.get("steps", [])))))
        return out

    def play(self, peer, backend, bounds_peer):
        index = 1  # the first connect was command 1
        for a in self.actions:
            time.sleep(a.delay)
            if a.kind == "hold":
                peer.hold(a.args["seconds"])
                a.sent = time.monotonic()
                self.note(f"{a.describe()}")
                continue
            cmd, args = request(a, peer)
            answers = backend.answers()
            under_way = self.under_way(time.monotonic(), answers, bounds_peer)
            a.bound = link_bounds.command_bound(a.kind, bounds_peer, under_way, len(write_records(a.args.get("steps", []))))
            a.id, a.sent = backend.send(cmd, args)
            index += 1
            a.index = index
            self.note(f"sent {a.describe()} as id {a.id} (bound {a.bound:.1f} s)")
        # The connection commands answered first, so that a `connections` line tells whether the exit has
        # a link to stop; it is answered at once, and after it every earlier line has been read.
        for a in self.actions:
            if a.kind in ("disconnect", "connect"):
                self.await_answer(backend, a)
        time.sleep(self.exit_delay)
        ids, _ = backend.send("connections")
        reply = backend.lines.wait(lambda x: x.get("id") == ids and ("ok" in x or "err" in x), timeout=30)[0]
        self.linked = bool(reply.get("ok"))
        self.note(f"connections: {reply.get('ok')}")
        self.exit_sent = time.monotonic()
        self.exit_bound = link_bounds.exit_bound(self.transport)
        if self.exit_how == "eof":
            backend.proc.stdin.close()
        elif self.exit_how == "ctl":
            backend.proc.stdin.write('{"ctl":"exit"}\n')
            backend.proc.stdin.flush()
        else:
            backend.proc.send_signal(signal.SIGTERM)
        self.note(f"exit by {self.exit_how} (bound {self.exit_bound:.1f} s)")
        self.await_end(backend)
        peer.settle()

    def await_answer(self, backend, a):
        deadline = a.sent + a.bound
        with backend.lines.cond:
            while True:
                if any(x.get("id") == a.id and ("ok" in x or "err" in x) for x in backend.lines.items):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or backend.lines.closed:
                    return False
                backend.lines.cond.wait(left)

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

    def check(self, peer, backend, data_dir, mark):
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
        rx = peer.rx()[mark:]
        self.trace_frames(rx)
        self.check_motion(rx)
        if self.exit_code is not None:
            self.check_rest(peer)
            self.check_interface(peer, data_dir)
        self.check_recordings(peer, rx)
        if self.tsan:
            peer.close()  # its reports are written as it ends
            self.check_sanitizer(data_dir)

    def owner(self, hex_frame):
        """The action whose motion (or recorded step) this frame is, if any."""
        code = int(hex_frame[:2], 16)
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

    def trace_frames(self, rx):
        stops = 0
        for r in rx:
            f = r["rx"]
            code = int(f[:2], 16)
            what = ""
            a = self.owner(f)
            if a:
                what = f"  <- #{a.tag} {a.kind}"
            if code == STOP and r.get("crc", True):
                stops += 1
                what = f"  stop frame {stops}"
            mono = r.get("mono")
            when = self.at(mono) if mono else "   -  "
            self.note(f"rx {when:>8} {f}{'  (recorded)' if r.get('recorded') else ''}{what}")

    def check_motion(self, rx):
        stop_like = {"stop", "stop_all"}
        programs = sum(1 for a in self.actions if a.kind == "program" and a.id is not None)
        page_stops = sum(1 for a in self.actions if a.kind == "stop" and a.id is not None)
        seen = 0
        for r in rx:
            f = r["rx"]
            code = int(f[:2], 16)
            if not r.get("crc", True):
                continue
            if code == STOP:
                seen += 1
                continue
            if code not in MOTION_CODES or r.get("recorded"):
                continue
            a = self.owner(f)
            if a is None:
                self.fail("motion", f"a motion frame no command of the schedule sent: {f}")
                continue
            if a.kind == "write":
                self.fail("motion", f"a step of #{a.tag}'s set went out outside its recording: {f}")
                continue
            before = sum(1 for s in self.actions if s.kind in stop_like and s.id is not None and s.index < a.index)
            allowed = before + 2 * programs
            if a.kind == "program":
                allowed += page_stops
            if seen > allowed:
                self.fail("motion after stop",
                          f"{f} of #{a.tag} {a.kind} went out after {seen} stop frames; the stops given before it "
                          f"and the other senders account for at most {allowed}: a stop given after it went first")

    def check_rest(self, peer):
        if not self.linked:
            self.note("no link at the exit: the motor's rest is not the back end's to bring about")
            return
        # The simulator has taken every frame in (rx above); the motor now moves only by itself.
        p1 = peer.position()
        time.sleep(0.2)  # the span over which a motor at rest does not move: a measure, not a wait
        p2 = peer.position()
        self.note(f"motor after the exit: {p2['deg']:.1f} deg, {p2['rpm']:.1f} rpm, set playing: {p2['plays']}")
        if abs(p2["rpm"]) > 1e-6 or p2["plays"] or abs(p2["deg"] - p1["deg"]) > 1e-3:
            self.fail("not at rest", f"after the exit the motor turns at {p2['rpm']:.1f} rpm"
                                     + (" and a set plays on" if p2["plays"] else ""))

    def check_interface(self, peer, data_dir):
        try:
            with open(os.path.join(data_dir, "pending-interface.txt"), "rb") as f:
                pending = f.read()
        except FileNotFoundError:
            pending = None
        if pending:
            self.fail("pending interface", f"pending-interface.txt after the exit: {pending!r}")
        if not self.linked:
            return
        chosen = {OPERATOR_INTERFACE} | {requested_interface(a) for a in self.actions if a.kind == "interface"}
        now = peer.interface()
        if now not in chosen:
            self.fail("interface", f"the motor is left with interface {now:02X}, none the operator chose "
                                   f"({', '.join(f'{c:02X}' for c in sorted(chosen))})")

    def check_recordings(self, peer, rx):
        writes = [a for a in self.actions if a.kind == "write" and a.id is not None]
        expected = {a.tag: write_records(a.args["steps"]) for a in writes}
        groups = []
        for r in rx:
            code = int(r["rx"][:2], 16)
            if code == RECORD_START:
                groups.append([])
            elif r.get("recorded"):
                if not groups:
                    groups.append([])
                groups[-1].append(r["rx"])
        for g in groups:
            if not g:
                continue
            if not any(g == exp[:len(g)] for exp in expected.values()):
                foreign = [f for f in g if not any(f in exp for exp in expected.values())]
                self.fail("foreign frame in a recording",
                          f"a recording held {foreign or g} beside the steps of a set" if foreign else
                          f"a recording held frames of more than one set, or out of order: {g}")
        for a in writes:
            slot = peer.slot(a.args["index"])
            stored = slot["frames"]
            ok = a.answer is not None and "ok" in a.answer
            if stored and stored != expected[a.tag]:
                self.fail("stored set", f"slot {a.args['index']} of #{a.tag} holds {stored}")
            elif ok and not stored:
                self.fail("stored set", f"#{a.tag} answered {a.answer['ok']} but its slot is empty")
            elif a.answer is not None and "err" in a.answer and stored and self.exit_code is not None:
                self.fail("stored set", f"#{a.tag} failed ({a.answer['err']}) but left its set in slot {a.args['index']}")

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
