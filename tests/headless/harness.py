"""Drives build/pelmora-headless and build/varnel-sim as a user of the back end would: JSON lines in,
JSON lines out. Standard library only."""
import json
import os
import queue
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("PELMORA_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))

# Every wait here ends as soon as its condition holds; its limit only says when to give up, never how
# fast something must be. Beside the rest of `make test` on a loaded machine a program built with the
# sanitizers takes seconds just to start, so no limit is shorter than this.
SHORTEST_LIMIT = 30.0


def limit(timeout):
    return max(timeout, SHORTEST_LIMIT)


def wait_until(done, timeout, what):
    """Checks `done` until it holds, for states nobody announces (what a process holds open, what a
    fake was asked); fails the test with `what` once the time is up."""
    deadline = time.monotonic() + limit(timeout)
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def longest_gap(before, after):
    """The longest the sender can have waited between two frames the simulated motor received: it stamps
    a frame when it reads it, and on a loaded machine it may read one late (by at most the time it waited
    for a processor, its "late"), which makes the pause after that frame look shorter than it was."""
    return after["mono"] - (before["mono"] - before["late"])


def crc16_kermit(data):
    """The motor's frame check (CRC-16/KERMIT), for frames a test builds itself."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    """The bytes followed by their CRC, low byte first."""
    crc = crc16_kermit(frame)
    return list(frame) + [crc & 0xFF, crc >> 8]


class Lines:
    """Reads a process's stdout on a thread; every line is kept and can be waited for. `arrived[i]` is
    the monotonic time at which line i was read (the clock the simulated motor's "mono" uses)."""

    def __init__(self, stream):
        self.items = []
        self.arrived = []
        self.sizes = []  # the length of each line as the process wrote it
        self.cond = threading.Condition()
        self.closed = False
        self.reading = threading.Event()
        self.reading.set()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.reading.wait()
            size = len(line.encode())
            line = line.strip()
            if not line:
                continue
            item = json.loads(line)
            with self.cond:
                self.items.append(item)
                self.arrived.append(time.monotonic())
                self.sizes.append(size)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def pause(self):
        """Stops reading, as a reader that is busy elsewhere does: what the process writes fills the
        pipe and then waits in the process. Gives the number of lines read by now."""
        self.reading.clear()
        with self.cond:
            return len(self.items)

    def resume(self):
        self.reading.set()

    def wait(self, pred, timeout=5.0, count=1):
        """All items matching pred once at least `count` of them arrived."""
        deadline = time.monotonic() + limit(timeout)
        with self.cond:
            while True:
                found = [x for x in self.items if pred(x)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError(f"timed out waiting; have {self.items[-5:]}")
                self.cond.wait(left)

    def snapshot(self, pred=lambda x: True):
        with self.cond:
            return [x for x in self.items if pred(x)]

    def arrival(self, item):
        """When this very item (as returned by wait or snapshot) was read."""
        with self.cond:
            return next(t for x, t in zip(self.items, self.arrived) if x is item)


class Sim:
    """One simulated motor on a pseudo-terminal."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([os.path.join(BUILD, "varnel-sim"), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = Lines(self.proc.stdout)
        self.path = self.lines.wait(lambda x: "path" in x)[0]["path"]

    def control(self, timeout=5.0, **cmd):
        n = len(self.lines.snapshot(lambda x: "ok" in x or "error" in x))
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        reply = self.lines.wait(lambda x: "ok" in x or "error" in x, timeout=timeout, count=n + 1)[n]
        assert "ok" in reply, reply
        return reply

    def frames(self):
        return [x["rx"] for x in self.lines.snapshot(lambda x: "rx" in x)]

    def register(self, reg, flash=False):
        """The register as hex, as the motor holds it now (its saved copy with `flash`)."""
        n = len(self.lines.snapshot(lambda x: "reg" in x))
        self.proc.stdin.write(json.dumps({"cmd": "get", "reg": reg, "flash": flash}) + "\n")
        self.proc.stdin.flush()
        return self.lines.wait(lambda x: "reg" in x, count=n + 1)[n]["hex"]

    def frames_since(self, start):
        return self.frames()[start:]

    def received(self):
        """Every frame the motor received, up to the last byte written to its port by now. The back end
        answers a command after its frames are written, so after the answer they are all here."""
        self.control(cmd="drain", timeout=10.0)
        return self.frames()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.stdout.close()


class Headless:
    def __init__(self, *extra_ports, data_dir=None, system_bus=None):
        self.tmp = None
        if data_dir is None:
            self.tmp = tempfile.TemporaryDirectory()
            data_dir = self.tmp.name
        self.data_dir = data_dir
        args = [os.path.join(BUILD, "pelmora-headless"), "--data-dir", data_dir]
        for p in extra_ports:
            args += ["--extra-port", p]
        env = dict(os.environ)
        if system_bus:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     env=env)
        self.lines = Lines(self.proc.stdout)
        self.next_id = 1

    def write_line(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def send(self, cmd, args=None, id=None):
        if id is None:
            id = self.next_id
            self.next_id += 1
        req = {"id": id, "cmd": cmd}
        if args is not None:
            req["args"] = args
        self.write_line(json.dumps(req))
        return id

    def reply(self, id, timeout=10.0):
        return self.lines.wait(lambda x: x.get("id") == id and ("ok" in x or "err" in x), timeout)[0]

    def call(self, cmd, args=None, timeout=10.0):
        return self.reply(self.send(cmd, args), timeout)

    def events(self, name):
        return [x["payload"] for x in self.lines.snapshot(lambda x: x.get("event") == name)]

    def wait_event(self, name, count=1, timeout=5.0):
        return [x["payload"] for x in self.lines.wait(lambda x: x.get("event") == name, timeout, count)]

    def pending_file(self):
        try:
            with open(os.path.join(self.data_dir, "pending-interface.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def exit(self, by_eof=True, timeout=10.0):
        if by_eof:
            self.proc.stdin.close()
        else:
            self.write_line('{"ctl":"exit"}')
        self.lines.wait(lambda x: x.get("ctl") == "exited", timeout)
        return self.proc.wait(limit(timeout))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.stdout.close()
        if self.tmp:
            self.tmp.cleanup()


class FakeBluez:
    """The fake org.bluez on a private bus of its own; the back end finds it as the system bus."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([os.path.join(BUILD, "fake-bluez"), "--log-calls", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = Lines(self.proc.stdout)
        self.bus = self.lines.wait(lambda x: "bus" in x, timeout=15)[0]["bus"]

    def control(self, **cmd):
        def is_reply(x):
            return "ok" in x or "error" in x or "connected" in x or "calls" in x or "dfu" in x
        n = len(self.lines.snapshot(is_reply))
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        reply = self.lines.wait(is_reply, count=n + 1)[n]
        assert "error" not in reply, reply
        return reply

    def calls(self, method=None):
        """The BlueZ calls made by now, in the shape of the printed lines; the round trip orders them as
        `received` does."""
        self.control(cmd="calls")
        return [x for x in self.lines.snapshot(lambda x: "call" in x) if method is None or x["call"].endswith(method)]

    def frames(self, address):
        return [x["rx"] for x in self.lines.snapshot(lambda x: "rx" in x and x.get("address") == address)]

    def received(self, address):
        """Every frame the motor at `address` received by now. The fake prints a frame before it answers
        it, and answers a control line after everything it printed before, so once that answer is read
        every earlier frame line has been read too."""
        self.connected(address)
        return self.frames(address)

    def listings(self):
        """How many times the object list was asked for: a scan asks once per sweep."""
        return sum(1 for c in self.control(cmd="calls")["calls"] if c["method"] == "GetManagedObjects")

    def wait_listings(self, count, timeout=10.0):
        """Waits until the object list was asked for `count` times in all."""
        wait_until(lambda: self.listings() >= count, timeout, f"{count} listings")

    def connected(self, address):
        return self.control(cmd="connected", address=address)["connected"]

    def bootloader(self, address):
        """What the bootloader of a motor in update mode went through: inApplication, installed, connects, packets."""
        return self.control(cmd="dfu", address=address)["dfu"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.stdout.close()
