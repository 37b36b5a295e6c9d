#!/usr/bin/env python3
"""What the live path costs, run by `make bench` and never by the tests: each figure beside a reference
measured in the same run, so that a loaded machine shows in both.

  streaming   pelmora-headless with 4 simulated motors reporting every 1 ms: its CPU (share of one
              core) and the samples per second that reached its output; reference: the simulators' own
              CPU, and the reports they put on their lines
  idle        the same 4 motors connected with no traffic: CPU and wake-ups per second (voluntary
              context switches of all its threads)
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
  charts      one chart of 36,000 points redrawn per display frame, in Chromium (bench/page_charts_bench.mjs)
  build       a clean build of the program in a scratch folder (BENCH_BUILD=0 leaves it out)

Every figure is measured BENCH_RUNS times (default 3) and printed as min / median / max.
Environment: PELMORA_BUILD (default ../build), BENCH_RUNS, BENCH_BUILD, JOBS (build parallelism).
Standard library only."""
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
BUILD = os.path.abspath(os.environ.get("PELMORA_BUILD", os.path.join(ROOT, "build")))
RUNS = max(1, int(os.environ.get("BENCH_RUNS", "3")))
WINDOW_SECONDS = 5.0


def log(text):
    print(text, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------------
# What a process costs, from /proc: CPU time in nanoseconds (every thread's run time) and voluntary
# context switches (each one a thread going to sleep, so one wake-up later).

def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def wakeups(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(path) as f:
                m = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M)
            total += int(m.group(1)) if m else 0
        except OSError:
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
    def __init__(self, ports):
        self.tmp = tempfile.TemporaryDirectory()
        args = [os.path.join(BUILD, "pelmora-headless"), "--data-dir", self.tmp.name]
        for p in ports:
            args += ["--extra-port", p]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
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

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(15)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
        self.tmp.cleanup()


def measure_back_end():
    """Streaming and idle figures of one run."""
    sims = [Sim("--measure-ms", "1") for _ in range(4)]
    back = Headless([s.path for s in sims])
    try:
        for s in sims:
            r = back.call("connect", {"port": s.path, "select": False})
            if "ok" not in r:
                raise RuntimeError(f"connect: {r}")
        time.sleep(2.0)  # past the start of the streams

        def snapshot():
            return {"t": time.monotonic(), "cpu": cpu_ns(back.proc.pid), "wake": wakeups(back.proc.pid),
                    "samples": back.samples_so_far(), "sim_cpu": sum(cpu_ns(s.proc.pid) for s in sims),
                    "sent": sum(s.measurements_sent() for s in sims)}

        a = snapshot()
        time.sleep(WINDOW_SECONDS)
        b = snapshot()
        wall = b["t"] - a["t"]
        streaming = {
            "cpu_pct": 100 * (b["cpu"] - a["cpu"]) / 1e9 / wall,
            "sim_cpu_pct": 100 * (b["sim_cpu"] - a["sim_cpu"]) / 1e9 / wall,
            "samples_per_s": (b["samples"] - a["samples"]) / wall,
            "sent_per_s": (b["sent"] - a["sent"]) / wall,
            "wakeups_per_s": (b["wake"] - a["wake"]) / wall,
        }
        for s in sims:
            s.control(cmd="set", silent=True)
        time.sleep(1.0)
        a = snapshot()
        time.sleep(WINDOW_SECONDS)
        b = snapshot()
        wall = b["t"] - a["t"]
        idle = {"cpu_pct": 100 * (b["cpu"] - a["cpu"]) / 1e9 / wall,
                "wakeups_per_s": (b["wake"] - a["wake"]) / wall}
        return streaming, idle
    finally:
        back.close()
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
        and shutil.which("xvfb-run")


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


def run_window(program, probe=None, params=None, ports=()):
    """Starts `program` under its own Xvfb. Returns, in seconds from its start: `paint`, its first painted
    frame with content (the page's own paint timing), `origin`, when its page began to load, and with a
    probe `usable`, its first usable frame (bench/window_probe.js); and its memory: the median over
    MEMORY_SECONDS of samples every MEMORY_EVERY seconds, taken once the probe reports the charts
    streaming (or once painted, without a probe), of the USS and PSS of all its processes (MB)."""
    tmp = tempfile.TemporaryDirectory()
    stamp = os.path.join(tmp.name, "exec-at")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp.name, "data"), WEBKIT_DISABLE_DMABUF_RENDERER="1")
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    if probe:
        script = os.path.join(tmp.name, "probe.js")
        with open(os.path.join(HERE, probe)) as f, open(script, "w") as out:
            out.write(f.read().replace("__PARAMS__", json.dumps(params)))
        env["PELMORA_PROBE_SCRIPT"] = script
    if ports:
        env["PELMORA_PROBE_PORTS"] = ":".join(ports)
    wrapper = os.path.join(tmp.name, "run.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\ndate +%s.%N > "{stamp}"\nexec "{program}"\n')
    os.chmod(wrapper, 0o755)
    proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", wrapper], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                            start_new_session=True)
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
        samples = []
        end = time.monotonic() + MEMORY_SECONDS
        while time.monotonic() < end:
            time.sleep(MEMORY_EVERY)
            samples.append(window_memory_sample(os.getpgid(proc.pid)))
        for key in samples[0]:
            out[key] = statistics.median(s[key] for s in samples)
        return out
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(20)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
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


def window_rows(col, ratio, spread):
    """The window's rows of the table: start-up against the minimal window's first paint, memory against
    the minimal window's, sampled alike."""
    w = ["windows"]
    m = w + ["minimal"]
    rows = [
        ("window start to first paint, the static picture (s)", spread(col(w + ["paint"]), "{:.2f}"),
         "minimal window " + spread(col(m + ["paint"]), "{:.2f}"),
         spread(ratio(w + ["paint"], m + ["paint"]), "{:.2f}×"), "≤ 1.15×"),
        ("window start to the first usable frame (s)", spread(col(w + ["usable"]), "{:.2f}"),
         "minimal window's first paint " + spread(col(m + ["paint"]), "{:.2f}"),
         spread(ratio(w + ["usable"], m + ["paint"]), "{:.2f}×"), "≤ 1.3×"),
        ("  of which before the page loads (s)", spread(col(w + ["origin"]), "{:.2f}"),
         "minimal window " + spread(col(m + ["origin"]), "{:.2f}"),
         spread(ratio(w + ["origin"], m + ["origin"]), "{:.2f}×"), "—"),
    ]
    for motors in (1, 4):
        k = w + [f"motors_{motors}"]
        rows += [
            (f"USS, {motors} motor{'s' if motors > 1 else ''}, charts streaming (MB)", spread(col(k + ["uss"]), "{:.0f}"),
             "minimal window " + spread(col(m + ["uss"]), "{:.0f}"),
             spread(ratio(k + ["uss"], m + ["uss"]), "{:.2f}×"), "≤ 1.4×"),
            (f"PSS, {motors} motor{'s' if motors > 1 else ''}, charts streaming (MB)", spread(col(k + ["pss"]), "{:.0f}"),
             "minimal window " + spread(col(m + ["pss"]), "{:.0f}"),
             spread(ratio(k + ["pss"], m + ["pss"]), "{:.2f}×"), "≤ 220 MB"),
        ]
    k = w + ["motors_1"]
    for kind, label in (("web", "web process"), ("window", "window process"), ("network", "network process")):
        rows.append((f"  USS of the {label}, 1 motor (MB)", spread(col(k + [kind + "_uss"]), "{:.0f}"),
                     "minimal window " + spread(col(m + [kind + "_uss"]), "{:.0f}"),
                     spread(ratio(k + [kind + "_uss"], m + [kind + "_uss"]), "{:.2f}×"), "—"))
    rows.append(("  web processes, 1 motor", spread(col(k + ["web_processes"]), "{:.0f}"),
                 "minimal window " + spread(col(m + ["web_processes"]), "{:.0f}"), "—", "—"))
    return rows


# --------------------------------------------------------------------------------------------------
# The charts in Chromium, and the build.

def measure_charts():
    results = os.path.join(tempfile.mkdtemp(), "charts.json")
    env = dict(os.environ, PELMORA_BUILD=BUILD, PELMORA_BENCH_RESULTS=results)
    out = subprocess.run([os.path.join(ROOT, "e2e", "run"), "bench"], capture_output=True, text=True, env=env,
                         timeout=900)
    if out.returncode != 0 or not os.path.exists(results):
        raise RuntimeError(out.stdout[-3000:] + out.stderr[-3000:])
    for line in out.stdout.splitlines():
        if line.lstrip().startswith("# ") and ("chart" in line or "CPU" in line):
            log(line.strip())
    with open(results) as f:
        return json.load(f)


def measure_build():
    scratch = os.path.join(BUILD, "bench-clean-build")
    shutil.rmtree(scratch, ignore_errors=True)
    jobs = os.environ.get("JOBS", str(os.cpu_count() or 1))
    start = time.monotonic()
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["cmake", "-S", ROOT, "-B", scratch, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", scratch, "-j", jobs], check=True, stdout=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime + cpu_after.ru_stime) - (cpu_before.ru_utime + cpu_before.ru_stime)
    shutil.rmtree(scratch, ignore_errors=True)
    return {"seconds": seconds, "cpu": cpu, "jobs": jobs, "load": os.getloadavg()[0]}


# --------------------------------------------------------------------------------------------------

def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "—"
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def main():
    runs = []
    for i in range(RUNS):
        log(f"== run {i + 1} of {RUNS} ==")
        run = {}
        log("back end: 4 motors streaming at 1 ms, then idle")
        run["streaming"], run["idle"] = measure_back_end()
        log("round trip")
        run["round_trip"] = measure_round_trip()
        if window_available():
            log("windows under Xvfb")
            run["windows"] = measure_windows()
        if os.path.isdir(os.path.join(ROOT, "e2e", "node_modules")) or shutil.which("npm"):
            log("charts in Chromium")
            try:
                run["charts"] = measure_charts()
            except Exception as e:  # noqa: BLE001 — a figure that cannot be had is reported, not fatal
                log(f"charts: {e}")
        runs.append(run)
    build = None
    if os.environ.get("BENCH_BUILD", "1") != "0":
        log("clean build")
        build = measure_build()

    def col(path):
        out = []
        for r in runs:
            v = r
            for k in path:
                v = v.get(k) if isinstance(v, dict) else None
            out.append(v)
        return out

    def ratio(a, b):
        return [x / y if x is not None and y else None for x, y in zip(col(a), col(b))]

    rows = [
        ("back end CPU, 4 motors at 1 ms (% of a core)", spread(col(["streaming", "cpu_pct"]), "{:.1f}"),
         "simulators' CPU " + spread(col(["streaming", "sim_cpu_pct"]), "{:.1f}"),
         spread(ratio(["streaming", "cpu_pct"], ["streaming", "sim_cpu_pct"]), "{:.2f}×"), "< 5 %"),
        ("samples/s reaching the output", spread(col(["streaming", "samples_per_s"]), "{:.0f}"),
         "sent by the simulators " + spread(col(["streaming", "sent_per_s"]), "{:.0f}"),
         spread(ratio(["streaming", "samples_per_s"], ["streaming", "sent_per_s"]), "{:.3f}"), "4,000"),
        ("back end CPU per sample (µs)",
         spread([c * 1e4 / s if s else None for c, s in zip(col(["streaming", "cpu_pct"]),
                                                            col(["streaming", "samples_per_s"]))], "{:.1f}"),
         "—", "—", "< 12.5"),
        ("wake-ups/s while streaming", spread(col(["streaming", "wakeups_per_s"]), "{:.0f}"), "—", "—", "—"),
        ("idle, 4 motors: CPU (% of a core)", spread(col(["idle", "cpu_pct"]), "{:.2f}"), "—", "—", "< 0.5 %"),
        ("idle, 4 motors: wake-ups/s", spread(col(["idle", "wakeups_per_s"]), "{:.1f}"), "—", "—", "< 5"),
        ("register read round trip p50 (µs)", spread(col(["round_trip", "register_read_p50_us"]), "{:.0f}"),
         "pty ping-pong " + spread(col(["round_trip", "ping_pong_p50_us"]), "{:.0f}"),
         spread(ratio(["round_trip", "register_read_p50_us"], ["round_trip", "ping_pong_p50_us"]), "{:.2f}×"),
         "≤ 1.5×"),
        ("one chart of 36,000 points: redraw p95 (ms)", spread(col(["charts", "p95"]), "{:.2f}"),
         "1,600 points " + spread(col(["charts", "reference", "p95"]), "{:.2f}"),
         spread(ratio(["charts", "p95"], ["charts", "reference", "p95"]), "{:.2f}×"), "< 2"),
        ("  its median | max (ms)",
         spread(col(["charts", "p50"]), "{:.2f}") + " | " + spread(col(["charts", "max"]), "{:.1f}"),
         "1,600 points " + spread(col(["charts", "reference", "p50"]), "{:.2f}") + " | "
         + spread(col(["charts", "reference", "max"]), "{:.1f}"), "—", "—"),
    ]
    rows += window_rows(col, ratio, spread)
    if build:
        rows.append((f"clean build, -j{build['jobs']} (s)", f"{build['seconds']:.0f}",
                     f"CPU {build['cpu']:.0f} s, load average {build['load']:.1f}", "—", "< 120"))
    widths = [max(len(r[i]) for r in rows + [("what", "min / median / max", "reference (same run)", "ratio", "target")])
              for i in range(5)]
    print()
    print(f"Live path, {RUNS} run(s), load average now {os.getloadavg()[0]:.1f}")
    header = ("what", "min / median / max", "reference (same run)", "ratio", "target")
    for r in [header, tuple("-" * w for w in widths)] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


if __name__ == "__main__":
    main()
