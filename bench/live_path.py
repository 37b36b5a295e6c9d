#!/usr/bin/env python3
"""What the live path costs, run by `make bench` and never by the tests: each figure beside a reference
measured in the same run, so that a loaded machine shows in both.

  streaming   pelmora-headless with 4 simulated motors reporting every 1 ms: its CPU (share of one
              core), its wake-ups and the samples per second that reached its output; reference: the
              simulators' own CPU, and the reports they put on their lines
  100 Hz      the same 4 motors at the simulated motor's default rate (a connected motor streams: the
              connect starts its reports): CPU and wake-ups against the frames that arrived
  silent      the same 4 motors connected and sending nothing: CPU and wake-ups
  round trip  a register read over the pty simulator, p50; reference: a bare pty ping-pong of the
              same bytes (pelmora-bench-round-trip)
  first paint window start to the first painted frame with content (index.html's static picture),
              and to the first usable frame: the page's own frame mounted, the motor list holding the
              simulated motor, the connect button taking a click (bench/window_probe.js); reference: a
              minimal WebKitGTK window loading a one-line page (pelmora-bench-minimal-window), under the
              same Xvfb, to its first painted frame
  memory      USS and PSS of the window and its web and network processes with 1 and 4 motors
              connected and the charts streaming (median of samples over 20 s); reference: the
              minimal window's, sampled alike
  charting    the window charting 3 simulated motors reporting every 1 ms (the one chosen in the header
              turning, the manual tab's three charts drawing), then 1 motor at 100 Hz: the CPU of the
              window process and its web process, the page's own animation-frame work per frame
              (p50/p95, bench/frame_meter.js), the samples per second reaching the page counted where
              they arrive against what the motors sent, and with 3 motors the time from a key press
              on the display (XTEST, as xdotool makes it) to the page's keydown, p50/p99, quiet and
              with busy loops on half the cores; reference: pelmora-bench-minimal-window showing a bare
              page that draws the same three canvases (size, drawings per second and the line itself,
              as recorded on the charts' own canvases) and nothing else (bench/reference_charts.html),
              measured alike right after. Between the two, the same Pelmora window with its charts
              hidden: what taking the samples in costs without drawing them, beside the same reference.
              `live_path.py charting` runs these figures alone
  input       the window charting 3 simulated motors reporting every 1 ms, with one busy loop a core in
              the window's session (as a build started beside it from one terminal):
              key presses on the display to the page's keydown (p50/p99, BENCH_KEY_PRESSES of them),
              and a key pressed right after 40 wheel steps 2 ms apart over a chart (p50, p90 and max, over
              BENCH_FLICKS flicks, default 20, with the load average at their end); reference: the same
              window with its input order switched off
              (PELMORA_PROBE_INPUT_ORDER=off, which only pelmora-probe reads), the engine's own path.
              `live_path.py input` runs these figures alone
  page        in Chromium (e2e/run bench): the charts' drawing, one chart of 36,000 points, the page's
              CPU with one motor streaming, the task tab with 500 cards; each writes its figures as
              JSON into a folder that this script reads (bench/page_stats.mjs)
  soak        the window with 3 simulated motors reporting every 1 ms and the manual tab's charts
              drawing, for BENCH_SOAK_MINUTES (default 10; 0 leaves it out), measured once: the slope
              (MB per hour) of the RSS of the window process and of its web process, fitted to samples
              every SOAK_EVERY seconds after the first minute, over whole cycles of the garbage
              collector's sawtooth; the samples per second reaching the page, counted where they
              arrive; reference: pelmora-headless under the same load at the same time. Every tenth
              sample is logged as it is taken. `live_path.py soak` runs this figure alone
  build       a clean build of the program in a scratch folder (BENCH_BUILD=0 leaves it out)

The back end's CPU and wake-ups are counted by the kernel for the whole process, threads that end
during the window included: pelmora-headless runs under `perf stat` (task-clock, and sched_switch
events of its threads going to sleep, i.e. voluntary switches, each one wake-up later), whose counters
every thread inherits and hands back when it ends; the counters run only over the window.

Every figure is measured BENCH_RUNS times (default 3) and printed as min / median / max. A figure
that could not be measured in every run is an error: the table is printed, then the missing figures,
and the script exits with status 1.
Environment: PELMORA_BUILD (default ../build), BENCH_RUNS, BENCH_BUILD, BENCH_SOAK_MINUTES, JOBS (build
parallelism), BENCH_FIGURES (a file for every run's figures as JSON), and for the charting figures
BENCH_CHART_WARM_UP, BENCH_CHART_SECONDS and BENCH_KEY_PRESSES (and BENCH_FLICKS for the input figures).
Standard library only, perf (Debian's linux-perf) and xdotool."""
import glob
import json
import os
import queue
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
from display import VirtualDisplay  # noqa: E402
BUILD = os.path.abspath(os.environ.get("PELMORA_BUILD", os.path.join(ROOT, "build")))
RUNS = max(1, int(os.environ.get("BENCH_RUNS", "3")))
WINDOW_SECONDS = 5.0
SOAK_MINUTES = float(os.environ.get("BENCH_SOAK_MINUTES", "10"))


def log(text):
    print(text, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------------
# What a simulator costs, from /proc: CPU time in nanoseconds (every thread's run time; the simulators'
# threads live as long as they do).

def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


# --------------------------------------------------------------------------------------------------
# The simulated motors and the headless back end, as JSON-line processes.

class Sim:
    def __init__(self, *args):
        self.proc = subprocess.Popen([os.path.join(BUILD, "varnel-sim"), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        first = self.proc.stdout.readline()
        self.path = json.loads(first)["path"]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith('{"rx"'):
                continue
            self.replies.put(json.loads(line))

    def control(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.replies.get(timeout=10)

    def measurements_sent(self):
        return self.control(cmd="stats")["stats"]["measurements"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


class Headless:
    """pelmora-headless under `perf stat`, its counters off until counting() turns them on for a window.
    After close(), `counted` holds what the kernel counted over the windows: task_clock_ns and
    sleeps (voluntary switches of every thread, those that ended included). With `perf` false it runs
    alone (its own memory is then that of `proc`), and counts nothing."""

    def __init__(self, ports, perf=True):
        self.tmp = tempfile.TemporaryDirectory()
        self.ctl = os.path.join(self.tmp.name, "perf-ctl")
        self.ack = os.path.join(self.tmp.name, "perf-ack")
        self.perf_out = os.path.join(self.tmp.name, "perf-stat.csv")
        os.mkfifo(self.ctl)
        os.mkfifo(self.ack)
        args = [os.path.join(BUILD, "pelmora-headless"), "--data-dir", os.path.join(self.tmp.name, "data")]
        for p in ports:
            args += ["--extra-port", p]
        stat = ["perf", "stat", "-x", ",", "-o", self.perf_out, "--control", f"fifo:{self.ctl},{self.ack}",
                "--delay", "-1", "-e", "task-clock", "-e", "sched:sched_switch", "--filter", "prev_state & 3", "--"]
        # perf says "Events enabled" on its standard error at every turn.
        self.proc = subprocess.Popen((stat if perf else []) + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1, stderr=subprocess.DEVNULL)
        # Opened after perf has opened its ends (each open waits for the other side).
        self.ctl_file = open(self.ctl, "w") if perf else None
        self.ack_file = open(self.ack) if perf else None
        self.counted = None
        self.samples = 0
        self.replies = {}
        self.cond = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith('{"event":"zt://measure"'):
                n = line.count('"t":')
                with self.cond:
                    self.samples += n
                continue
            item = json.loads(line)
            if "id" in item:
                with self.cond:
                    self.replies[item["id"]] = item
                    self.cond.notify_all()

    def call(self, cmd, args=None, timeout=15):
        rid = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: rid in self.replies, timeout):
                raise RuntimeError(f"no answer to {cmd}")
            return self.replies.pop(rid)

    def samples_so_far(self):
        with self.cond:
            return self.samples

    def _control(self, word):
        self.ctl_file.write(word + "\n")
        self.ctl_file.flush()
        if "ack" not in self.ack_file.readline():  # perf ends each answer with a NUL byte
            raise RuntimeError(f"perf did not take '{word}'")

    def counting(self, on):
        self._control("enable" if on else "disable")

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(15)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        if self.ctl_file is None:
            self.tmp.cleanup()
            return
        self.ctl_file.close()
        self.ack_file.close()
        try:
            with open(self.perf_out) as f:
                self.perf_text = f.read()
        except OSError:
            self.perf_text = ""
        self.counted = read_perf_counts(self.perf_text)
        self.tmp.cleanup()


def read_perf_counts(text):
    """task_clock_ns and sleeps from `perf stat -x ,` output; a counter perf could not read is absent."""
    out = {}
    for line in text.splitlines():
        fields = line.split(",")
        if len(fields) < 4:
            continue
        # A task's counter runs only while one of its threads runs: a process that never ran in the
        # window has "<not counted>" with a run time of 0, which is a count of 0.
        if fields[0] == "<not counted>" and fields[3] == "0":
            fields[0] = "0"
        if not re.match(r"^[0-9.]+$", fields[0]):
            continue
        if fields[2] == "task-clock":
            out["task_clock_ns"] = float(fields[0]) * {"msec": 1e6, "usec": 1e3, "nsec": 1.0}.get(fields[1], 1e6)
        elif fields[2] == "sched:sched_switch":
            out["sleeps"] = int(float(fields[0]))
    return out


def back_end_window(sims, rate_ms, silent=False):
    """One window of WINDOW_SECONDS with the 4 motors connected: the simulators report every `rate_ms`
    (or, with `silent`, send nothing once connected). Returns the back end's CPU (% of one core) and
    wake-ups per second, the samples per second that reached its output, the frames per second the
    simulators sent and their CPU."""
    for s in sims:
        s.control(cmd="set", measureMs=rate_ms, silent=False)
    back = Headless([s.path for s in sims])
    try:
        for s in sims:
            r = back.call("connect", {"port": s.path, "select": False})
            if "ok" not in r:
                raise RuntimeError(f"connect: {r}")
        if silent:
            for s in sims:
                s.control(cmd="set", silent=True)
            time.sleep(1.0)
        else:
            time.sleep(2.0)  # past the start of the streams

        def snapshot():
            return {"t": time.monotonic(), "samples": back.samples_so_far(),
                    "sim_cpu": sum(cpu_ns(s.proc.pid) for s in sims), "sent": sum(s.measurements_sent() for s in sims)}

        a = snapshot()
        back.counting(True)
        time.sleep(WINDOW_SECONDS)
        back.counting(False)
        b = snapshot()
    finally:
        back.close()
        for s in sims:
            s.control(cmd="set", silent=False)
    wall = b["t"] - a["t"]
    counted = back.counted or {}
    if "task_clock_ns" not in counted or "sleeps" not in counted:
        raise RuntimeError(f"perf stat counted nothing: {back.perf_text!r}")
    return {
        "cpu_pct": 100 * counted["task_clock_ns"] / 1e9 / wall,
        "wakeups_per_s": counted["sleeps"] / wall,
        "samples_per_s": (b["samples"] - a["samples"]) / wall,
        "sent_per_s": (b["sent"] - a["sent"]) / wall,
        "sim_cpu_pct": 100 * (b["sim_cpu"] - a["sim_cpu"]) / 1e9 / wall,
    }


def measure_back_end():
    """The streaming (1 ms), 100 Hz and silent figures of one run, each in its own back end."""
    sims = [Sim("--measure-ms", "1") for _ in range(4)]
    try:
        return {"streaming": back_end_window(sims, 1), "hz100": back_end_window(sims, 10),
                "silent": back_end_window(sims, 10, silent=True)}
    finally:
        for s in sims:
            s.close()


def measure_round_trip():
    out = subprocess.run([os.path.join(BUILD, "pelmora-bench-round-trip"), "--rounds", "2000"], capture_output=True,
                         text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


# --------------------------------------------------------------------------------------------------
# Windows under a virtual display.

def window_available():
    return all(os.access(os.path.join(BUILD, p), os.X_OK) for p in ("pelmora-probe", "pelmora-bench-minimal-window")) \
        and shutil.which("Xvfb")


def window_memory_kb(pid):
    """USS (the pages only this process maps: private clean and dirty) and PSS of one process, in kB."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            text = f.read()
    except OSError:
        return None

    def field(name):
        m = re.search(rf"^{name}:\s+(\d+) kB", text, re.M)
        return int(m.group(1)) if m else 0
    return {"uss": field("Private_Clean") + field("Private_Dirty"), "pss": field("Pss")}


# The processes a window is made of: the program itself (pelmora, pelmora-probe or the minimal
# window, whose names begin alike), its web processes and its network process.
WINDOW_PROCESSES = (("window", r"pelmora"), ("web", r"WebKitWebProces"), ("network", r"WebKitNetworkPr"))


def window_memory_sample(session):
    """USS and PSS in MB of every process of the window started in session `session`, summed, and by kind."""
    pids = subprocess.run(["pgrep", "-s", str(session)], capture_output=True, text=True).stdout.split()
    out = {"uss": 0.0, "pss": 0.0, "web_processes": 0}
    for kind, _ in WINDOW_PROCESSES:
        out[kind + "_uss"] = 0.0
    for pid in pids:
        name = process_name(pid)
        kind = next((k for k, pattern in WINDOW_PROCESSES if re.match(pattern, name)), None)
        mem = window_memory_kb(pid) if kind else None
        if not mem:
            continue
        out["uss"] += mem["uss"] / 1024
        out["pss"] += mem["pss"] / 1024
        out[kind + "_uss"] += mem["uss"] / 1024
        out["web_processes"] += kind == "web"
    return out


# How long, and how often, the memory of each window is sampled once it is where it is measured. The
# same for the reference: a web process's memory swings with its garbage collector and its caches'
# timers, so windows are compared over the same stretch of time.
MEMORY_SECONDS = 20.0
MEMORY_EVERY = 2.0


def median_memory(session, _lines, _display=None):
    """The median over MEMORY_SECONDS of samples every MEMORY_EVERY seconds of the USS and PSS of all the
    processes of the window in `session` (MB)."""
    samples = []
    end = time.monotonic() + MEMORY_SECONDS
    while time.monotonic() < end:
        time.sleep(MEMORY_EVERY)
        samples.append(window_memory_sample(session))
    return {key: statistics.median(s[key] for s in samples) for key in samples[0]}


def with_params(name, params):
    """The text of a page or probe file of this folder with its parameters put in (__PARAMS__), and
    bench/frame_meter.js before it (in a page, where /*METER*/ stands)."""
    with open(os.path.join(HERE, name)) as f:
        text = f.read().replace("__PARAMS__", json.dumps(params))
    with open(os.path.join(HERE, "frame_meter.js")) as f:
        meter = f.read()
    return text.replace("/*METER*/", meter) if "/*METER*/" in text else meter + "\n" + text


def run_window(program, probe=None, params=None, ports=(), watch=None, page=None, extra_env=None, same_session=False):
    """Starts `program` under its own Xvfb. Returns, in seconds from its start: `paint`, its first painted
    frame with content (the page's own paint timing), `origin`, when its page began to load, and with a
    probe `usable`, its first usable frame (bench/window_probe.js); and what `watch(session, lines,
    display)` measures once the probe reports the charts streaming (or once painted, without a probe):
    by default median_memory. `lines` is the queue of what the probe reports from then on. With `page`
    (the minimal window only) the window shows that page of this folder, given `params`. `extra_env` adds to
    the window's environment. With `same_session` the window runs in this script's session (in a process
    group of its own), where the kernel shares the processors among it and this script's busy loops as
    among the programs of one terminal; in a session of its own it would keep its share whatever they do."""
    tmp = tempfile.TemporaryDirectory()
    stamp = os.path.join(tmp.name, "exec-at")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp.name, "data"), WEBKIT_DISABLE_DMABUF_RENDERER="1",
               **(extra_env or {}))
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    if probe:
        script = os.path.join(tmp.name, "probe.js")
        with open(script, "w") as out:
            out.write(with_params(probe, params))
        env["PELMORA_PROBE_SCRIPT"] = script
    args = ""
    if page:
        shown = os.path.join(tmp.name, "page.html")
        with open(shown, "w") as out:
            out.write(with_params(page, params))
        args = f' --page "{shown}"'
    if ports:
        env["PELMORA_PROBE_PORTS"] = ":".join(ports)
    wrapper = os.path.join(tmp.name, "run.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\ndate +%s.%N > "{stamp}"\nexec "{program}"{args}\n')
    os.chmod(wrapper, 0o755)
    display = VirtualDisplay(tmp.name)
    proc = subprocess.Popen([wrapper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=display.env(env), start_new_session=not same_session,
                            process_group=0 if same_session else None)
    lines = queue.Queue()

    def read():
        for line in proc.stdout:
            line = line.strip()
            if line.startswith("{"):
                try:
                    lines.put(json.loads(line))
                except ValueError:
                    pass
        lines.put(None)
    threading.Thread(target=read, daemon=True).start()

    def wait_for(name, timeout=90):
        deadline = time.monotonic() + timeout
        while True:
            item = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if item is None:
                raise RuntimeError(f"{program} ended before {name}")
            if item.get("probe") == "error":
                raise RuntimeError(f"{program}: {item}")
            if item.get("probe") == name:
                return item
    try:
        painted = wait_for("painted")
        with open(stamp) as f:
            started = float(f.read())
        out = {"paint": painted["at"] / 1000 - started, "origin": painted["origin"] / 1000 - started}
        if probe:
            usable = wait_for("usable")
            if usable.get("late"):
                raise RuntimeError("the frame was usable before the probe started: its time is unknown")
            out["usable"] = usable["at"] / 1000 - started
            wait_for("streaming")
        out.update((watch or median_memory)(os.getpgid(proc.pid), lines, display))
        return out
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(20)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
        display.close()
        tmp.cleanup()


def measure_windows():
    """The minimal window, then the program with 1 and with 4 simulated motors streaming at 100 Hz. The
    start-up figures are the median of the program's two starts."""
    out = {"minimal": run_window(os.path.join(BUILD, "pelmora-bench-minimal-window"))}
    starts = []
    for motors in (1, 4):
        sims = [Sim("--measure-ms", "10") for _ in range(motors)]
        paths = [s.path for s in sims]
        try:
            out[f"motors_{motors}"] = run_window(os.path.join(BUILD, "pelmora-probe"), "window_probe.js",
                                                 {"simPaths": paths}, ports=paths)
        finally:
            for s in sims:
                s.close()
        starts.append(out[f"motors_{motors}"])
    for key in ("paint", "origin", "usable"):
        out[key] = statistics.median(s[key] for s in starts)
    return out


def window_rows(t):
    """The window's rows of the table: start-up against the minimal window's first paint, memory against
    the minimal window's, sampled alike."""
    w = ["windows"]
    m = w + ["minimal"]
    t.row("window start to first paint, the static picture (s)", w + ["paint"], "{:.2f}", "≤ 1.15×",
          m + ["paint"], "{:.2f}", "minimal window")
    t.row("window start to the first usable frame (s)", w + ["usable"], "{:.2f}", "≤ 1.3×",
          m + ["paint"], "{:.2f}", "minimal window's first paint")
    t.row("  of which before the page loads (s)", w + ["origin"], "{:.2f}", "—",
          m + ["origin"], "{:.2f}", "minimal window")
    for motors in (1, 4):
        k = w + [f"motors_{motors}"]
        name = f"{motors} motor{'s' if motors > 1 else ''}"
        t.row(f"USS, {name}, charts streaming (MB)", k + ["uss"], "{:.0f}", "≤ 1.4×",
              m + ["uss"], "{:.0f}", "minimal window")
        t.row(f"PSS, {name}, charts streaming (MB)", k + ["pss"], "{:.0f}", "≤ 220 MB",
              m + ["pss"], "{:.0f}", "minimal window")
    k = w + ["motors_1"]
    for kind, label in (("web", "web process"), ("window", "window process"), ("network", "network process")):
        t.row(f"  USS of the {label}, 1 motor (MB)", k + [kind + "_uss"], "{:.0f}", "—",
              m + [kind + "_uss"], "{:.0f}", "minimal window")
    t.row("  web processes, 1 motor", k + ["web_processes"], "{:.0f}", "—",
          m + ["web_processes"], "{:.0f}", "minimal window")


# --------------------------------------------------------------------------------------------------
# Charting in the real window: what the window and its web process spend while the manual tab's charts
# draw, beside a minimal window that draws the same canvases and nothing else (bench/reference_charts.html).

CHART_WARM_UP = float(os.environ.get("BENCH_CHART_WARM_UP", "30"))  # seconds before the CPU is read
CHART_CPU_SECONDS = float(os.environ.get("BENCH_CHART_SECONDS", "20"))
CHART_FRAME_SECONDS = 10.0
CHART_CALIBRATE_SECONDS = 4.0
KEY_PRESSES = int(os.environ.get("BENCH_KEY_PRESSES", "200"))
TURN_RPM = 30  # the chosen motor turns while it is charted


def process_cpu_ticks(pid):
    """utime + stime of a process, its ended threads included, in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def window_cpu(session):
    """CPU so far of the window process and of its web processes (summed), in seconds, and the time."""
    out = {"window": 0.0, "web": 0.0, "t": time.monotonic()}
    tick = os.sysconf("SC_CLK_TCK")
    for pid in subprocess.run(["pgrep", "-s", str(session)], capture_output=True, text=True).stdout.split():
        kind = next((k for k, pattern in WINDOW_PROCESSES if re.match(pattern, process_name(pid))), None)
        ticks = process_cpu_ticks(pid) if kind in out else None
        if ticks is not None:
            out[kind] += ticks / tick
    return out


class XKeys:
    """Key presses on a virtual display through the XTEST extension, as xdotool makes them, timed in this
    process at the moment each is sent (xdotool's own start-up would be counted otherwise)."""

    def __init__(self, display):
        import ctypes
        import ctypes.util
        self.ctypes = ctypes
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        saved = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = display.xauthority
        try:
            self.dpy = self.x11.XOpenDisplay(display.display.encode())
        finally:
            if saved is None:
                del os.environ["XAUTHORITY"]
            else:
                os.environ["XAUTHORITY"] = saved
        if not self.dpy:
            raise RuntimeError("cannot open the virtual display for key presses")

    def press(self, keysym):
        """Presses and releases a key; returns the wall-clock time (ms since the epoch) of the press."""
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(keysym.encode()))
        at = time.time() * 1000
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.x11.XFlush(self.dpy)
        time.sleep(0.01)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x11.XFlush(self.dpy)
        return at

    def wheel(self, steps, every_s):
        """`steps` wheel steps (buttons 4 and 5 by turns) `every_s` apart, as a flick of the wheel gives them
        to the window under the pointer."""
        self.xtst.XTestFakeButtonEvent.argtypes = [self.ctypes.c_void_p, self.ctypes.c_uint, self.ctypes.c_int,
                                                   self.ctypes.c_ulong]
        for i in range(steps):
            button = 4 + i % 2
            self.xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
            self.xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
            self.x11.XFlush(self.dpy)
            time.sleep(every_s)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def key_latencies(display, lines, count):
    """`count` presses of Shift (which the page does nothing with) at random gaps; each one's time from
    the press to the page's keydown (ms). A press the page never saw fails the figure."""
    import random
    keys = XKeys(display)
    sent = []
    try:
        for _ in range(count):
            sent.append(keys.press("Shift_L"))
            time.sleep(random.uniform(0.04, 0.1))
    finally:
        keys.close()
    got = []
    deadline = time.monotonic() + 10
    while len(got) < count:
        try:
            item = lines.get(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            raise RuntimeError(f"the page saw {len(got)} of {count} key presses")
        if item is None:
            raise RuntimeError("the window ended during the key presses")
        if item.get("probe") == "key" and item.get("key") == "Shift":
            got.append(item["at"])
    latencies = [g - s for s, g in zip(sent, got)]
    return {"p50": percentile(latencies, 0.5), "p99": percentile(latencies, 0.99), "max": max(latencies),
            "count": count}


class BusyLoops:
    """Busy loops on half the cores (or `per_core` on every core), for as long as the `with` lasts."""

    def __init__(self, per_core=None):
        cores = os.cpu_count() or 2
        self.count = max(1, cores // 2) if per_core is None else per_core * cores

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def charting_watch(sims, keys):
    """The watch of a charting window (Pelmora's or the reference): the calibration of what its charts
    draw, the CPU of its window and web processes between "cpu-start" and "cpu-end" with the samples
    the motors sent and the page received meanwhile, the page's frame work, and with `keys` the key
    latencies, quiet and with busy loops on half the cores."""
    def watch(session, lines, display):
        out = {}
        marks = {}
        delivered = []
        while "frames" not in out:
            item = lines.get(timeout=CHART_WARM_UP + CHART_CPU_SECONDS + CHART_FRAME_SECONDS + 120)
            if item is None:
                raise RuntimeError("the window ended while it was measured")
            what = item.get("probe")
            if what == "error":
                raise RuntimeError(f"the probe: {item}")
            if what == "calibrated":
                out["charts"] = item["charts"]
            elif what in ("cpu-start", "cpu-end"):
                marks[what] = dict(window_cpu(session), sent=sum(s.measurements_sent() for s in sims))
                if what == "cpu-start":
                    delivered = []
            elif what == "delivered" and "cpu-start" in marks and "cpu-end" not in marks:
                delivered.append(item)
            elif what == "frames":
                work = item["work"]
                if not work:
                    raise RuntimeError("the page did no animation-frame work")
                out["frames"] = {"p50": percentile(work, 0.5), "p95": percentile(work, 0.95), "max": max(work),
                                 "per_s": len(work) / item["seconds"]}
        a, b = marks["cpu-start"], marks["cpu-end"]
        wall = b["t"] - a["t"]
        for kind in ("window", "web"):
            out[kind + "_cpu_pct"] = 100 * (b[kind] - a[kind]) / wall
        out["cpu_pct"] = out["window_cpu_pct"] + out["web_cpu_pct"]
        if sims:
            out["sent_per_s"] = (b["sent"] - a["sent"]) / wall
            if len(delivered) >= 2:
                out["page_samples_per_s"] = 1000 * (delivered[-1]["samples"] - delivered[0]["samples"]) / (
                    delivered[-1]["at"] - delivered[0]["at"])
        if keys:
            while lines.get(timeout=30).get("probe") != "keys-ready":
                pass
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Pelmora", "windowfocus", "--sync"],
                           env=display.env(), check=True, capture_output=True, timeout=30)
            out["keys_quiet"] = key_latencies(display, lines, keys)
            with BusyLoops():
                time.sleep(2)
                out["keys_busy"] = key_latencies(display, lines, keys)
        return out
    return watch


def pelmora_charting(motors, period_ms, keys, charts_hidden=False):
    """Pelmora's window with `motors` simulated motors reporting every `period_ms`, the first chosen in
    the header and turning, the manual tab shown, measured by charting_watch; with `charts_hidden` its
    charts are hidden (they draw nothing), and the page only receives the samples and prints the
    current values."""
    sims = [Sim("--measure-ms", str(period_ms)) for _ in range(motors)]
    paths = [s.path for s in sims]
    params = {"simPaths": paths, "charting": True, "turnRpm": TURN_RPM, "calibrate": CHART_CALIBRATE_SECONDS,
              "warmUp": CHART_WARM_UP, "cpuSeconds": CHART_CPU_SECONDS, "frameSeconds": CHART_FRAME_SECONDS,
              "reportEvery": 1000, "chartsHidden": charts_hidden}
    try:
        return run_window(os.path.join(BUILD, "pelmora-probe"), "window_probe.js", params, ports=paths,
                          watch=charting_watch(sims, keys))
    finally:
        for s in sims:
            s.close()


def chart_window(motors, period_ms, keys):
    """Pelmora's window charting `motors` simulated motors reporting every `period_ms`; then the same
    window with its charts hidden, which costs what taking the samples in costs (the motors' links,
    the events into the page and the page's handling of them) and no drawing; then the reference
    window drawing what Pelmora's charts drew. All three measured by charting_watch."""
    out = pelmora_charting(motors, period_ms, keys)
    if len(out["charts"]) != 3 or not all(c["drawingsPerSecond"] > 0 and c["line"] for c in out["charts"]):
        raise RuntimeError(f"the charts did not draw while calibrated: {out['charts']}")
    out["receiving"] = pelmora_charting(motors, period_ms, 0, charts_hidden=True)
    ref = {"charts": out["charts"], "warmUp": CHART_WARM_UP, "cpuSeconds": CHART_CPU_SECONDS,
           "frameSeconds": CHART_FRAME_SECONDS}
    out["reference"] = run_window(os.path.join(BUILD, "pelmora-bench-minimal-window"), params=ref,
                                  page="reference_charts.html", watch=charting_watch([], 0))
    for c in out["charts"]:
        del c["line"]  # drawn; not a figure
    return out


def measure_charting():
    """3 motors at 1 kHz with the key latencies, then 1 motor at 100 Hz; each beside its reference."""
    return {"khz3": chart_window(3, 1, KEY_PRESSES), "hz100": chart_window(1, 10, 0)}


def chart_figure(t, key, name):
    """A calibrated figure of the charts of `key` in every run: the median over the three charts."""
    out = []
    for r in t.runs:
        charts = r.get("charting", {}).get(key, {}).get("charts")
        out.append(statistics.median(ch[name] for ch in charts) if charts else None)
    return out


def charting_rows(t):
    c = ["charting"]
    for key, label, target in (("khz3", "3 motors at 1 kHz", "≤ 1.5×"), ("hz100", "1 motor at 100 Hz", "≤ 15 %")):
        k = c + [key]
        t.row(f"window + web process CPU, {label}, charts drawing (% of a core)", k + ["cpu_pct"], "{:.1f}", target,
              k + ["reference", "cpu_pct"], "{:.1f}", "minimal window drawing the same")
        for kind in ("window", "web"):
            t.row(f"  of which the {kind} process", k + [kind + "_cpu_pct"], "{:.1f}", "—",
                  k + ["reference", kind + "_cpu_pct"], "{:.1f}", "minimal window", ratio=False)
        t.row("  the same window with its charts hidden, taking the samples in", k + ["receiving", "cpu_pct"], "{:.1f}",
              "—", k + ["reference", "cpu_pct"], "{:.1f}", "minimal window drawing the same")
        t.row(f"  page frame work p95, {label} (ms)", k + ["frames", "p95"], "{:.2f}", "≤ 4" if key == "khz3" else "—",
              k + ["reference", "frames", "p95"], "{:.2f}", "minimal window's page", ratio=False)
        t.row(f"  its median (ms)", k + ["frames", "p50"], "{:.2f}", "—",
              k + ["reference", "frames", "p50"], "{:.2f}", "minimal window's page", ratio=False)
        t.row(f"  frames with page work per second", k + ["frames", "per_s"], "{:.0f}", "—",
              k + ["reference", "frames", "per_s"], "{:.0f}", "minimal window's page", ratio=False)
        t.row("  chart drawings per second (median of the 3)", chart_figure(t, key, "drawingsPerSecond"), "{:.1f}", "—",
              load="charting")
        t.row("  points in a chart's line (median of the 3)", chart_figure(t, key, "points"), "{:.0f}", "—",
              load="charting")
        t.row(f"  samples/s reaching the page", k + ["page_samples_per_s"], "{:.0f}", "= sent",
              k + ["sent_per_s"], "{:.0f}", "sent by the motors", "{:.3f}")
    k = c + ["khz3"]
    for cond, label in (("keys_quiet", "quiet"), ("keys_busy", f"busy loops on {max(1, (os.cpu_count() or 2) // 2)} cores")):
        t.row(f"key press to page keydown, 3 motors at 1 kHz, {label}: p99 (ms)", k + [cond, "p99"], "{:.1f}", "≤ 50",
              k + [cond, "p50"], "{:.1f}", "p50", ratio=False)


# --------------------------------------------------------------------------------------------------
# The window's input order against the engine's own path: the same window charting 3 motors at 1 kHz,
# with its order on and with it off (PELMORA_PROBE_INPUT_ORDER=off, pelmora-probe only), each with one
# busy loop a core: key presses to the page's keydown, and a key pressed right after a flick of the wheel.

FLICK_STEPS = 40
FLICK_EVERY_S = 0.002
FLICKS = max(10, int(os.environ.get("BENCH_FLICKS", "20")))  # a p90 needs ten at least


def key_after_flicks(display, lines, window_id, chart, count):
    """`count` times: FLICK_STEPS wheel steps FLICK_EVERY_S apart over the chart, then at once a press of
    Shift; each one's time from the press to the page's keydown (ms)."""
    subprocess.run(["xdotool", "mousemove", "--window", str(window_id), str(chart[0]), str(chart[1])],
                   env=display.env(), check=True, capture_output=True, timeout=30)
    keys = XKeys(display)
    latencies = []
    try:
        for _ in range(count):
            keys.wheel(FLICK_STEPS, FLICK_EVERY_S)
            sent = keys.press("Shift_L")
            deadline = time.monotonic() + 60
            while True:
                item = lines.get(timeout=max(0.1, deadline - time.monotonic()))
                if item is None:
                    raise RuntimeError("the window ended during the flicks")
                if item.get("probe") == "key" and item.get("key") == "Shift":
                    latencies.append(item["at"] - sent)
                    break
            time.sleep(0.3)  # the user's pause before the next flick
    finally:
        keys.close()
    return {"p50": percentile(latencies, 0.5), "p90": percentile(latencies, 0.9), "max": max(latencies),
            "count": count, "load": os.getloadavg()[0]}


def input_watch(session, lines, display):
    """The key figures of a window whose page reports its keys: with one busy loop a core, key presses,
    then keys right after flicks."""
    ready = lines.get(timeout=120)
    while ready is not None and ready.get("probe") != "keys-ready":
        ready = lines.get(timeout=120)
    if ready is None:
        raise RuntimeError("the window ended before its keys were ready")
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Pelmora"],
                           env=display.env(), check=True, capture_output=True, text=True, timeout=30)
    window_id = found.stdout.split()[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=display.env(), check=True, capture_output=True,
                   timeout=30)
    with BusyLoops(per_core=1):
        time.sleep(2)
        out = {"keys": key_latencies(display, lines, KEY_PRESSES)}
        out["flick"] = key_after_flicks(display, lines, window_id, ready["chart"], FLICKS)
    return out


def measure_input():
    """The input figures of the window charting 3 motors at 1 kHz, with its order and without."""
    out = {}
    for name, env in (("ordered", {}), ("unordered", {"PELMORA_PROBE_INPUT_ORDER": "off"})):
        sims = [Sim("--measure-ms", "1") for _ in range(3)]
        paths = [s.path for s in sims]
        try:
            out[name] = run_window(os.path.join(BUILD, "pelmora-probe"), "window_probe.js",
                                   {"simPaths": paths, "keys": True}, ports=paths, watch=input_watch, extra_env=env,
                                   same_session=True)
        finally:
            for s in sims:
                s.close()
    return out


def input_rows(t):
    i = ["input"]
    t.row(f"key right after 40 wheel steps 2 ms apart, 3 motors at 1 kHz, 1 busy loop a core, {FLICKS} flicks: "
          "p50 (ms)", i + ["ordered", "flick", "p50"], "{:.0f}", "≤ 1.5×", i + ["unordered", "flick", "p50"],
          "{:.0f}", "the order off")
    t.row("  its p90 (ms)", i + ["ordered", "flick", "p90"], "{:.0f}", "≤ 1.5×", i + ["unordered", "flick", "p90"],
          "{:.0f}", "the order off")
    t.row("  its max (ms)", i + ["ordered", "flick", "max"], "{:.0f}", "—", i + ["unordered", "flick", "max"],
          "{:.0f}", "the order off")
    t.row("  load average at the end of the flicks (busy loops and all else on the machine)",
          i + ["ordered", "flick", "load"], "{:.1f}", "—", i + ["unordered", "flick", "load"], "{:.1f}",
          "the order off", ratio=False)
    t.row("key press to page keydown, 3 motors at 1 kHz, 1 busy loop a core: p99 (ms)", i + ["ordered", "keys", "p99"],
          "{:.1f}", "—", i + ["unordered", "keys", "p99"], "{:.1f}", "the order off")
    t.row("  its median (ms)", i + ["ordered", "keys", "p50"], "{:.1f}", "—", i + ["unordered", "keys", "p50"],
          "{:.1f}", "the order off")


# --------------------------------------------------------------------------------------------------
# The soak: whether the window's memory stays flat while it charts, beside the back end's.

SOAK_MOTORS = 3
SOAK_EVERY = float(os.environ.get("BENCH_SOAK_EVERY", "1"))  # seconds between samples
SOAK_LOG_EVERY = 10.0  # seconds between the samples logged
SOAK_WARM_UP = 60.0  # seconds of samples left out of the slope: caches and code fill up first
# A fall of the RSS by this much from one sample to the next is a collection (or a release of what one
# freed): the web process's memory is a sawtooth of the page's garbage collections.
SOAK_RELEASE_MB = 1.0


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024
    except (OSError, AttributeError):
        return None


def window_rss(session):
    """RSS in MB of the window process and of its web processes (summed) in `session`."""
    out = {"window": 0.0, "web": 0.0}
    for pid in subprocess.run(["pgrep", "-s", str(session)], capture_output=True, text=True).stdout.split():
        kind = next((k for k, pattern in WINDOW_PROCESSES if re.match(pattern, process_name(pid))), None)
        mb = rss_mb(pid) if kind in out else None
        if mb is not None:
            out[kind] += mb
    return out


def slope_per_hour(points):
    """The least-squares slope of (seconds, MB) points, in MB per hour."""
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return 3600 * sum((t - mt) * (v - mv) for t, v in points) / den if den else None


def whole_cycles(points):
    """The (seconds, MB) points from the first fall of at least SOAK_RELEASE_MB to the last one, and the
    number of whole cycles between them. A slope fitted over part of a cycle of the collector's sawtooth
    is the cycle's own rise, not a trend: fitted over whole cycles, from one low to another, it is the
    trend. Without two falls there is no sawtooth to cut: all the points, and no cycle."""
    falls = [i for i in range(1, len(points)) if points[i][1] <= points[i - 1][1] - SOAK_RELEASE_MB]
    if len(falls) < 2:
        return points, 0
    return points[falls[0]:falls[-1] + 1], len(falls) - 1


def measure_soak():
    """The window with SOAK_MOTORS motors at 1 ms and pelmora-headless with as many of its own, side by side
    for SOAK_MINUTES: their RSS every SOAK_EVERY seconds, and its slope after SOAK_WARM_UP."""
    seconds = SOAK_MINUTES * 60
    if seconds < SOAK_WARM_UP + 4 * SOAK_EVERY:
        raise RuntimeError(f"BENCH_SOAK_MINUTES={SOAK_MINUTES} leaves too few samples after the warm-up")
    window_sims = [Sim("--measure-ms", "1") for _ in range(SOAK_MOTORS)]
    back_sims = [Sim("--measure-ms", "1") for _ in range(SOAK_MOTORS)]
    back = Headless([s.path for s in back_sims], perf=False)
    try:
        for s in back_sims:
            r = back.call("connect", {"port": s.path, "select": False})
            if "ok" not in r:
                raise RuntimeError(f"connect: {r}")

        def watch(session, lines, _display):
            points = []
            start = time.monotonic()
            # The page's counts of the samples that reached it, each at the page's own time of the count
            # (after the warm-up), and what the motors had sent when the first and the last was read.
            delivered = []
            sent = []
            logged = -SOAK_LOG_EVERY
            while True:
                t = time.monotonic() - start
                sample = dict(window_rss(session), back=rss_mb(back.proc.pid), at=t)
                if any(sample[k] is None for k in ("back",)) or not sample["window"] or not sample["web"]:
                    raise RuntimeError(f"a process of the soak has gone: {sample}")
                while not lines.empty():
                    item = lines.get_nowait()
                    if item is None:
                        raise RuntimeError("the window ended during the soak")
                    if item.get("probe") == "delivered" and t >= SOAK_WARM_UP:
                        delivered.append(item)
                        sent[1:] = [(time.monotonic(), sum(s.measurements_sent() for s in window_sims))]
                        if len(delivered) == 1:
                            sent[:1] = sent[1:]
                points.append(sample)
                if t - logged >= SOAK_LOG_EVERY:
                    logged = t
                    log(f"  soak {t:6.0f} s: window {sample['window']:6.1f} MB, web process {sample['web']:6.1f} MB, "
                        f"back end {sample['back']:5.1f} MB; samples that reached the page "
                        f"{delivered[-1]['samples'] if delivered else '—'}")
                if t >= seconds:
                    break
                time.sleep(max(0.0, start + len(points) * SOAK_EVERY - time.monotonic()))
            fitted = [p for p in points if p["at"] >= SOAK_WARM_UP]
            out = {"minutes": points[-1]["at"] / 60}
            if len(delivered) >= 2:
                out["page_samples_per_s"] = 1000 * (delivered[-1]["samples"] - delivered[0]["samples"]) / (
                    delivered[-1]["at"] - delivered[0]["at"])
                out["sent_per_s"] = (sent[-1][1] - sent[0][1]) / (sent[-1][0] - sent[0][0])
            for k in ("window", "web", "back"):
                cycles, out[k + "_cycles"] = whole_cycles([(p["at"], p[k]) for p in fitted])
                out[k + "_slope"] = slope_per_hour(cycles)
                out[k + "_start"] = fitted[0][k]
                out[k + "_end"] = points[-1][k]
            return out
        paths = [s.path for s in window_sims]
        return run_window(os.path.join(BUILD, "pelmora-probe"), "window_probe.js",
                          {"simPaths": paths, "reportEvery": 1000}, ports=paths, watch=watch)
    finally:
        back.close()
        for s in window_sims + back_sims:
            s.close()


def soak_rows(t, soak):
    """The soak's rows: measured once, so each shows one value."""
    if soak is None:
        t.missing.append("soak")
        return
    minutes = f"{soak['minutes']:.0f} min"
    # The web process's memory is a sawtooth of its garbage collections, some 15 MB high: its slope is
    # fitted over whole cycles (whole_cycles); a page that keeps what it was sent grows by 100 MB/h and more.
    for kind, label, target in (("window", "window process", "< 10"), ("web", "web process", "< 25")):
        t.row(f"soak, {SOAK_MOTORS} motors at 1 ms, {minutes}: RSS slope of the {label} (MB/h)", [soak[kind + "_slope"]],
              "{:+.1f}", target, [soak["back_slope"]], "{:+.1f}", "pelmora-headless", ratio=False, load="soak")
        t.row("  over whole collection cycles: cycles", [soak[kind + "_cycles"]], "{:.0f}", "—", load="soak")
        t.row(f"  its RSS after the first minute and at the end (MB)", [soak[kind + "_start"]], "{:.0f}", "—",
              [soak[kind + "_end"]], "{:.0f}", "at the end", ratio=False, load="soak")
    t.row("  pelmora-headless's RSS after the first minute and at the end (MB)", [soak["back_start"]], "{:.0f}", "—",
          [soak["back_end"]], "{:.0f}", "at the end", ratio=False, load="soak")
    t.row("  samples/s reaching the window's page, counted where they arrive", [soak.get("page_samples_per_s")], "{:.0f}",
          f"{SOAK_MOTORS * 1000:,}", [soak.get("sent_per_s")], "{:.0f}", "sent by the motors", "{:.3f}", load="soak")


# --------------------------------------------------------------------------------------------------
# The page in Chromium, and the build.

# The figures the page benchmarks write (bench/page_stats.mjs `report`), each a JSON file of that name.
PAGE_FIGURES = ("charts_4_motors", "chart_36000", "page_cpu", "task_tab")


def measure_page():
    results = tempfile.mkdtemp(prefix="pelmora-page-bench-")
    try:
        env = dict(os.environ, PELMORA_BUILD=BUILD, PELMORA_BENCH_RESULTS=results)
        out = subprocess.run([os.path.join(ROOT, "e2e", "run"), "bench"], capture_output=True, text=True, env=env,
                             timeout=1800)
        figures = {}
        for name in PAGE_FIGURES:
            try:
                with open(os.path.join(results, name + ".json")) as f:
                    figures[name] = json.load(f)
                log("  " + figures[name].get("text", name))
            except (OSError, ValueError):
                pass
        if out.returncode != 0:
            log(f"the page benchmarks failed (exit status {out.returncode}):\n" + out.stdout[-3000:] + out.stderr[-3000:])
        return figures
    finally:
        shutil.rmtree(results, ignore_errors=True)


def measure_build():
    scratch = os.path.join(BUILD, "bench-clean-build")
    shutil.rmtree(scratch, ignore_errors=True)
    jobs = os.environ.get("JOBS", str(os.cpu_count() or 1))
    # A compiler cache in front of the compilers would time the cache, not the build.
    env = dict(os.environ, CCACHE_DISABLE="1")
    start = time.monotonic()
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["cmake", "-S", ROOT, "-B", scratch, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run(["cmake", "--build", scratch, "-j", jobs], check=True, stdout=subprocess.DEVNULL, env=env)
    seconds = time.monotonic() - start
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime + cpu_after.ru_stime) - (cpu_before.ru_utime + cpu_before.ru_stime)
    shutil.rmtree(scratch, ignore_errors=True)
    return {"seconds": seconds, "cpu": cpu, "jobs": jobs, "load": os.getloadavg()[0]}


# --------------------------------------------------------------------------------------------------

def phase(run, name, measure):
    """Runs one measuring phase into run[name], with the load average when it ended; a phase that fails
    leaves its figures out, which the table then reports as missing."""
    try:
        run[name] = measure()
        run[name]["load"] = os.getloadavg()[0]
    except Exception as e:  # noqa: BLE001 — every failure becomes a missing figure, reported at the end
        log(f"{name}: {type(e).__name__}: {e}")


class Table:
    """The printed table. Every figure and reference must have a value from every run; those that do
    not are listed in `missing`."""

    def __init__(self, runs):
        self.runs = runs
        self.rows = []
        self.missing = []

    def col(self, path):
        out = []
        for r in self.runs:
            v = r
            for k in path:
                v = v.get(k) if isinstance(v, dict) else None
            out.append(v if isinstance(v, (int, float)) else None)
        return out

    @staticmethod
    def is_path(x):
        return all(isinstance(k, str) for k in x)

    def values(self, x):
        """A path into every run, or the values of every run already taken."""
        return self.col(x) if self.is_path(x) else list(x)

    def spread(self, what, values, fmt):
        if any(v is None for v in values) or not values:
            self.missing.append(what)
        values = [v for v in values if v is not None]
        if not values:
            return "—"
        if len(values) == 1:  # a figure measured once (the soak)
            return fmt.format(values[0])
        return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))

    def row(self, what, figure, fmt, target, reference=None, ref_fmt=None, ref_label="", ratio_fmt="{:.2f}×",
            load=None, ratio=True):
        """`figure` and `reference` are paths into a run (lists of keys) or a value per run; the ratio is taken
        run by run, unless `ratio` is false (a reference near zero, or of another kind)."""
        values = self.values(figure)
        shown = self.spread(what, values, fmt)
        ref_text, ratio_text = "—", "—"
        if reference is not None:
            refs = self.values(reference)
            ref_text = (ref_label + " " + self.spread(what + " (reference)", refs, ref_fmt or fmt)).strip()
            ratios = [x / y if x is not None and y else None for x, y in zip(values, refs)]
            ratio_text = self.spread(what + " (ratio)", ratios, ratio_fmt) \
                if ratio and all(r is not None for r in ratios) else "—"
        group = load or (figure[0] if self.is_path(figure) else None)
        loads = "—"
        if group:
            got = [v for v in self.col([group, "load"]) if v is not None]
            if got:
                loads = f"{min(got):.1f}–{max(got):.1f}"
        self.rows.append((what, shown, ref_text, ratio_text, target, loads))

    def print(self, build):
        rows = list(self.rows)
        if build:
            rows.append((f"clean build, -j{build['jobs']} (s)", f"{build['seconds']:.0f}", f"CPU {build['cpu']:.0f} s",
                         "—", "< 120", f"{build['load']:.1f}"))
        header = ("what", "min / median / max", "reference (same run)", "ratio", "target", "load")
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
        print()
        print(f"Live path, {len(self.runs)} run(s), load average now {os.getloadavg()[0]:.1f} "
              "(load: the 1-minute load average at the end of each run's phase, lowest–highest)")
        for r in [header, tuple("-" * w for w in widths)] + rows:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


def keep_figures(runs):
    """BENCH_FIGURES names a file that gets every run's figures as JSON, for reading beyond the table."""
    if os.environ.get("BENCH_FIGURES"):
        with open(os.environ["BENCH_FIGURES"], "w") as f:
            json.dump(runs, f, indent=1)


def main():
    if sys.argv[1:] == ["soak"]:
        run = {}
        phase(run, "soak", measure_soak)
        t = Table([run])
        soak_rows(t, run.get("soak"))
        t.print(None)
        sys.exit(1 if t.missing else 0)
    if sys.argv[1:] == ["input"]:
        runs = []
        for i in range(RUNS):
            log(f"== run {i + 1} of {RUNS} ==")
            run = {}
            phase(run, "input", measure_input)
            runs.append(run)
        t = Table(runs)
        input_rows(t)
        t.print(None)
        keep_figures(runs)
        sys.exit(1 if t.missing else 0)
    if sys.argv[1:] == ["charting"]:
        runs = []
        for i in range(RUNS):
            log(f"== run {i + 1} of {RUNS} ==")
            run = {}
            phase(run, "charting", measure_charting)
            runs.append(run)
        t = Table(runs)
        charting_rows(t)
        t.print(None)
        keep_figures(runs)
        sys.exit(1 if t.missing else 0)
    runs = []
    for i in range(RUNS):
        log(f"== run {i + 1} of {RUNS} ==")
        run = {}
        log("back end: 4 motors streaming at 1 ms, at 100 Hz, then silent")
        phase(run, "back_end", measure_back_end)
        log("round trip")
        phase(run, "round_trip", measure_round_trip)
        log("windows under Xvfb")
        if not window_available():
            log("windows: pelmora-probe, pelmora-bench-minimal-window or Xvfb is missing")
        else:
            phase(run, "windows", measure_windows)
            log("charting in the window: 3 motors at 1 kHz and 1 motor at 100 Hz, each beside the minimal window")
            phase(run, "charting", measure_charting)
            log("input in the window: keys and keys after flicks, with the order and without")
            phase(run, "input", measure_input)
        log("the page in Chromium")
        phase(run, "page", measure_page)
        runs.append(run)
    if SOAK_MINUTES > 0:
        log(f"soak: the window and the back end with {SOAK_MOTORS} motors at 1 ms for {SOAK_MINUTES:g} minutes")
        if not window_available():
            log("soak: pelmora-probe or Xvfb is missing")
        else:
            phase(runs[0], "soak", measure_soak)
    build = None
    if os.environ.get("BENCH_BUILD", "1") != "0":
        log("clean build")
        try:
            build = measure_build()
        except Exception as e:  # noqa: BLE001
            log(f"clean build: {e}")

    t = Table(runs)
    be = ["back_end"]
    t.row("back end CPU, 4 motors at 1 ms (% of a core)", be + ["streaming", "cpu_pct"], "{:.1f}", "< 5 %",
          be + ["streaming", "sim_cpu_pct"], "{:.1f}", "simulators' CPU")
    t.row("samples/s reaching the output", be + ["streaming", "samples_per_s"], "{:.0f}", "4,000",
          be + ["streaming", "sent_per_s"], "{:.0f}", "sent by the simulators", "{:.3f}")
    t.row("back end CPU per sample (µs)",
          [c * 1e4 / n if c is not None and n else None
           for c, n in zip(t.col(be + ["streaming", "cpu_pct"]), t.col(be + ["streaming", "samples_per_s"]))],
          "{:.1f}", "< 12.5", load="back_end")
    t.row("wake-ups/s, 4 motors at 1 ms", be + ["streaming", "wakeups_per_s"], "{:.0f}", "≤ 1 per frame",
          be + ["streaming", "sent_per_s"], "{:.0f}", "frames/s arriving", "{:.2f} per frame")
    t.row("back end CPU, 4 motors at 100 Hz (% of a core)", be + ["hz100", "cpu_pct"], "{:.2f}", "< 1 %",
          be + ["hz100", "sim_cpu_pct"], "{:.2f}", "simulators' CPU")
    t.row("wake-ups/s, 4 motors at 100 Hz", be + ["hz100", "wakeups_per_s"], "{:.0f}", "≤ 1 per frame",
          be + ["hz100", "sent_per_s"], "{:.0f}", "frames/s arriving", "{:.2f} per frame")
    t.row("silent, 4 motors: CPU (% of a core)", be + ["silent", "cpu_pct"], "{:.2f}", "< 0.5 %")
    t.row("silent, 4 motors: wake-ups/s", be + ["silent", "wakeups_per_s"], "{:.1f}", "< 5")
    t.row("register read round trip p50 (µs)", ["round_trip", "register_read_p50_us"], "{:.0f}", "≤ 1.5×",
          ["round_trip", "ping_pong_p50_us"], "{:.0f}", "pty ping-pong")
    window_rows(t)
    charting_rows(t)
    input_rows(t)
    if SOAK_MINUTES > 0:
        soak_rows(t, runs[0].get("soak"))
    pg = ["page"]
    t.row("one chart of 36,000 points: redraw p95 (ms)", pg + ["chart_36000", "p95"], "{:.2f}", "< 2",
          pg + ["chart_36000", "reference", "p95"], "{:.2f}", "1,600 points")
    t.row("  its median (ms)", pg + ["chart_36000", "p50"], "{:.2f}", "—",
          pg + ["chart_36000", "reference", "p50"], "{:.2f}", "1,600 points")
    t.row("12 charts, 4 motors at 100 Hz: drawing per frame p95 (ms)", pg + ["charts_4_motors", "drawing", "p95"],
          "{:.2f}", "—", pg + ["charts_4_motors", "frameInterval", "mean"], "{:.2f}", "frame interval",
          "{:.2f} of a frame")
    t.row("page CPU, 1 motor at 100 Hz, manual tab (% of a core)", pg + ["page_cpu", "cpuPercent"], "{:.1f}", "—",
          pg + ["page_cpu", "samplesPerSecond"], "{:.0f}", "samples/s reaching the page", "{:.3f} % per sample/s")
    for key, label in (("fieldEdit", "field edit"), ("addedCard", "added card")):
        t.row(f"task tab, 500 cards: {label} to painted frame, median (ms)", pg + ["task_tab", key, "p50"], "{:.1f}",
              "< 16", pg + ["task_tab", "noChange", "p50"], "{:.1f}", "no change")
        t.row(f"  {label}, p95 (ms)", pg + ["task_tab", key, "p95"], "{:.1f}", "—",
              pg + ["task_tab", "noChange", "p95"], "{:.1f}", "no change")
    if os.environ.get("BENCH_BUILD", "1") != "0" and not build:
        t.missing.append("clean build")
    t.print(build)
    keep_figures(runs)
    if t.missing:
        print("\nmissing figures (not measured in every run): " + "; ".join(t.missing), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
