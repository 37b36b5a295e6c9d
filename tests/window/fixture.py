"""How a window test starts the real window and ends it: every test of tests/window starts the window
through WindowFixture.window() and leaves it in a `with` block, which ends the window's whole process
group (the window, its web processes and whatever a script started with it) however the test went, and
shows what the probe reported as an error and the window's diagnostics when it failed. Also the probe
snippets the probes of several files share.

The probe script (PELMORA_PROBE_SCRIPT) runs only in the tests' build of the window, pelmora-probe: it
runs in the page once loaded and reports through window.webkit.messageHandlers.pelmoraProbe, which the
window prints as JSON lines (a screenshot request is answered once the picture is saved; a resize request
resizes the window). The shipped pelmora has no such hook."""
import ctypes
import ctypes.util
import http.server
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import BUILD, Lines, Sim  # noqa: E402
from display import VirtualDisplay  # noqa: E402

ARTIFACTS = os.environ.get("PELMORA_ARTIFACTS", os.path.join(BUILD, "test-artifacts"))
SHIPPED = os.path.join(BUILD, "pelmora")
PROBED = os.path.join(BUILD, "pelmora-probe")  # the same window with the probe hook, for these tests
TITLE = "Pelmora 2.0.0"
# The ordinary user the window tests make on a machine where they run as root, for what refuses to run as
# root (mozc's converter).
TEST_USER = "pelmora-test"

# The helpers of the user-path probes: reporting, asking the back end, waiting for the page.
PROBE_HELPERS = r"""
  const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
  const ask = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({cmd, args}));
  const P = __PARAMS__;
  const until = async (find, what) => {
    const end = Date.now() + 30000;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
"""

# The simulated motor, already open, chosen in the header and taken over with 接続.
CHOOSE_OPEN_MOTOR = r"""    const entry = "conn:" + P.simPath;
    const select = await until(() => {
      const s = document.querySelector(".bar select");
      return s && [...s.options].some((o) => o.value === entry) && s;
    }, "the open motor in the list");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, entry);
    select.dispatchEvent(new Event("change", {bubbles: true}));
    (await until(() => button("接続"), "the connect button")).click();
    await until(() => document.querySelector(".device .badge"), "the motor in the header");
"""

# What the user-path probes do first: the helpers, then the simulated motor taken over through the
# header. The window lists only real serial ports, so the simulated one is opened past the page first,
# as a program would open it; the header then offers it among the open connections.
TAKE_OVER_FROM_HEADER = PROBE_HELPERS + r"""  try {
    const opened = await ask("connect", {port: P.simPath});
    if (!opened.ok) throw new Error("connect: " + JSON.stringify(opened));
""" + CHOOSE_OPEN_MOTOR


class CountingHandler(http.server.BaseHTTPRequestHandler):
    """The server outside the program: it counts what the page asks of it (it may ask nothing)."""
    hits = []

    def do_GET(self):  # noqa: N802
        CountingHandler.hits.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"x")

    def log_message(self, *args):
        pass


def window_titles(display, xauthority):
    out = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True, text=True,
                         env=dict(os.environ, XAUTHORITY=xauthority)).stdout
    return re.findall(r'"([^"]*)"', out)


def window_id(display, xauthority, title):
    """The id of the top-level window with that title, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True, text=True,
                         env=dict(os.environ, XAUTHORITY=xauthority)).stdout
    found = re.search(r'(0x[0-9a-f]+) "' + re.escape(title) + '"', out)
    return int(found.group(1), 16) if found else None


def ask_to_close(display, xauthority, window):
    """Asks the window to close as a window manager does when the user clicks its close button: the
    WM_DELETE_WINDOW message, which GTK turns into the window's delete-event."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    saved = os.environ.get("XAUTHORITY")
    os.environ["XAUTHORITY"] = xauthority
    try:
        dpy = x11.XOpenDisplay(display.encode())
    finally:
        if saved is None:
            del os.environ["XAUTHORITY"]
        else:
            os.environ["XAUTHORITY"] = saved
    if not dpy:
        raise AssertionError(f"cannot open the display {display}")
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", False)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", False)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, window, False, 0, ctypes.byref(event)):
            raise AssertionError("the close request could not be sent")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class OrdinaryUser:
    """The user a test runs the display, the input method and the window as: when the tests run as root, an
    ordinary user of the machine made once for them (TEST_USER, no home, no login); otherwise the tests' own
    user. It reaches only what is given to it: the folders it owns, copies of what it runs, and the
    pseudo-terminals of the motors lent to it; never the checkout."""

    def __init__(self):
        self.switch = os.geteuid() == 0
        if not self.switch:
            self.uid, self.gid = os.getuid(), os.getgid()
            return
        try:
            entry = pwd.getpwnam(TEST_USER)
        except KeyError:
            # Two tests may make it at once: whoever loses finds it made.
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", TEST_USER], capture_output=True)
            entry = pwd.getpwnam(TEST_USER)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def runs(self, folder):
        """What subprocess needs to run a program as this user, in `folder` (one the user reaches: the
        tests' own working folder may be inside the checkout)."""
        return {"user": self.uid, "group": self.gid, "extra_groups": [], "cwd": folder} if self.switch else {}

    def owns(self, path):
        if self.switch:
            os.chown(path, self.uid, self.gid)

    def folder(self, path):
        """A folder of this user's own, made anew."""
        os.makedirs(path, mode=0o700)
        self.owns(path)
        return path


class RunningWindow:
    """A window a test started, with what it printed (`lines`: the probe's reports). Ended when the `with`
    block around it is left: its whole process group is killed unless it has ended by itself."""

    def __init__(self, test, proc, display_file):
        self.test, self.proc, self.display_file = test, proc, display_file
        self.lines = Lines(proc.stdout)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        self.end()
        errors = self.lines.snapshot(lambda x: isinstance(x, dict) and x.get("probe") == "error")
        if errors:
            print(f"\nthe probe reported: {errors}", file=sys.stderr)
        if kind is not None:
            print(f"\nthe window's diagnostics: {self.test.diagnostics()}", file=sys.stderr)
        return False

    @property
    def pid(self):
        return self.proc.pid

    def shown(self, timeout=60):
        """The display, its authority file and the window's id, once the window shows its title."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if os.path.exists(self.display_file):
                with open(self.display_file) as f:
                    parts = f.read().split()
                if len(parts) == 3:
                    window = window_id(parts[0], parts[1], TITLE)
                    if window is not None:
                        return parts[0], parts[1], window
            time.sleep(0.05)
        if self.proc.poll() is not None:
            self.test.fail(f"the window ended ({self.proc.returncode}) before it showed: {self.test.diagnostics()}")
        self.test.fail(f"the window did not show within {timeout} s: {self.test.diagnostics()}")

    def started_at(self):
        """The display, its authority file and when the program started (time.time()), as its wrapper
        wrote them."""
        with open(self.display_file) as f:
            display, xauthority, at = f.read().split()
        return display, xauthority, float(at)

    def report(self, *names, timeout=120):
        """The first report of the probe named one of `names`; fails with the probe's error instead."""
        found = self.lines.wait(lambda x: x.get("probe") in (*names, "error"), timeout=timeout)[0]
        self.test.assertIn(found["probe"], names, found)
        return found

    def exited(self, timeout=30):
        """The window's exit status, once it has ended by itself."""
        return self.proc.wait(timeout)

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)


class WindowFixture(unittest.TestCase):
    """What every test of the real window needs: a virtual display, a simulated motor, a server that counts
    what the page asks of the outside, and the window started under the display. No tests of its own. A
    class whose `as_user` is true runs the display and the window (and its input method) as an ordinary
    user (self.user), in a folder of that user's own (self.home)."""
    as_user = False

    def setUp(self):
        # A test that cannot run fails: a skip would count as a pass.
        for tool in ("Xvfb", "xwininfo"):
            self.assertTrue(shutil.which(tool), f"{tool} is missing: the window cannot be tested without it")
        for program in (SHIPPED, PROBED):
            self.assertTrue(os.access(program, os.X_OK), f"{program} is not built (configure with PELMORA_WINDOW=ON)")
        self.tmp = tempfile.TemporaryDirectory()
        self.user = OrdinaryUser() if self.as_user else None
        if self.user:
            os.chmod(self.tmp.name, 0o711)  # the user finds what it is given by name, and lists nothing
            self.home = self.user.folder(os.path.join(self.tmp.name, "home"))
        else:
            self.home = self.tmp.name
        self.display = VirtualDisplay(self.home, user=self.user)
        self.sim = self.lend(Sim())
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CountingHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        CountingHandler.hits = []

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.sim.close()
        self.display.close()
        self.tmp.cleanup()

    def lend(self, sim):
        """`sim`, its pseudo-terminal opened to the user the window runs as."""
        if self.user:
            self.user.owns(sim.path)
        return sim

    def window(self, probe_source=None, params=None, program=PROBED, ports=(), own_session=True, system_bus=None,
               env=None, command=None):
        """Starts a window under the virtual display, with the probe script when one is given (its
        __PARAMS__ replaced by `params`), and `ports` listed in its header like motors on USB (the window
        lists only real serial ports otherwise); to be used in a `with` block, which ends it. The window
        leads a process group of its own either way; `own_session` False keeps it in the test's session,
        where the kernel shares the processors among the session's processes as among those of one
        terminal. `system_bus` is the bus the back end takes as the system's (the fake BlueZ's); `env` adds
        to the window's environment (an input method's, say). `command` runs instead of `program`, with
        the same environment, for a script that starts the window itself (scripts/try-simulated)."""
        display_file = os.path.join(self.home, "display")
        if os.path.exists(display_file):
            os.unlink(display_file)
        env = self.display.env(dict(os.environ, XDG_DATA_HOME=os.path.join(self.home, "data"),
                                    WEBKIT_DISABLE_DMABUF_RENDERER="1", **(env or {})))
        if self.user:
            env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                       XDG_CACHE_HOME=os.path.join(self.home, "cache"), XDG_RUNTIME_DIR=self.home)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            program = self._copy_for_user(program)
        if system_bus:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus
        if ports:
            env["PELMORA_PROBE_PORTS"] = ":".join(ports)
        if probe_source is not None:
            probe = os.path.join(self.tmp.name, "probe.js")
            with open(probe, "w") as f:
                f.write(probe_source.replace("__PARAMS__", json.dumps(params)))
            env["PELMORA_PROBE_SCRIPT"] = probe
        if os.geteuid() == 0 or self.user:
            # The web process's sandbox needs user namespaces, which neither root nor a container gives.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        # A wrapper tells the test the display for xwininfo and when the program started.
        wrapper = self._write_wrapper(program, display_file)
        # Its diagnostics go to a file: a pipe nobody reads could fill and stall the window.
        with open(os.path.join(self.tmp.name, "stderr"), "w") as err:
            proc = subprocess.Popen(command or [wrapper], stdout=subprocess.PIPE, stderr=err, text=True, env=env,
                                    start_new_session=own_session, process_group=None if own_session else 0,
                                    **(self.user.runs(self.home) if self.user else {}))
        return RunningWindow(self, proc, display_file)

    def _copy_for_user(self, program):
        """A copy of `program` that the user may run, in the test's folder."""
        copy = os.path.join(self.tmp.name, "bin", os.path.basename(program))
        if not os.path.exists(copy):
            os.makedirs(os.path.dirname(copy), mode=0o711, exist_ok=True)
            shutil.copy(program, copy)
            os.chmod(copy, 0o755)
        return copy

    def _write_wrapper(self, program, display_file):
        """A script that writes the display's name, its authority file and the time to `display_file`,
        and becomes the program."""
        wrapper = os.path.join(self.tmp.name, "run.sh")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\necho "$DISPLAY $XAUTHORITY $(date +%s.%N)" > {display_file}\nexec "{program}"\n')
        os.chmod(wrapper, 0o755)
        return wrapper

    def diagnostics(self):
        """The last of what the window and the display wrote to their error output."""
        err = ""
        for name in ("stderr", "xvfb"):
            if os.path.exists(os.path.join(self.tmp.name, name)):
                with open(os.path.join(self.tmp.name, name), errors="replace") as f:
                    err += f"[{name}] " + f.read()[-2000:]
        return err
