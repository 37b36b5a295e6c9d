"""An IBus daemon of a test's own, on a private address, with the plain English engine: what a window
started with its environment() types through, as a Japanese desktop types through IBus. Nothing of the
user's IBus is touched: the daemon keeps its configuration in memory and its files in the test's folder.
It runs in the test's session, as the window does: the busy loops of a case slow it as they slow the
window, as a build started from the desktop's terminal slows the desktop's own input method. stop() and
resume() hold it still for a while, as a starved machine does: what it answers then, it answers late."""
import os
import shutil
import signal
import subprocess
import time

ENGLISH = "xkb:us::eng"
MOZC = "mozc-jp"  # Japanese, through mozc (Debian's ibus-mozc)


class InputMethod:
    def __init__(self, folder, display_env, engine=ENGLISH, timeout=60, user=None):
        """`user` (fixture.OrdinaryUser) runs the daemon, its engines and its tools as that user, who owns
        `folder`: mozc's converter refuses to run as root."""
        for tool in ("ibus-daemon", "ibus"):
            if not shutil.which(tool):
                raise AssertionError(f"{tool} is missing (Debian's ibus and ibus-gtk3): the input method cannot be tested")
        self.runs = user.runs(folder) if user else {}
        home = os.path.join(folder, "ibus-home")
        # mozc keeps its configuration in $XDG_CONFIG_HOME/mozc, and its converter ends when that folder's
        # parent is not there.
        for made in (home, os.path.join(home, "config"), os.path.join(home, "cache")):
            os.makedirs(made, exist_ok=True)
            if user:
                user.owns(made)
        self.address = f"unix:path={os.path.join(folder, 'ibus-socket')}"
        self.base = dict(display_env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                         XDG_CACHE_HOME=os.path.join(home, "cache"), IBUS_ADDRESS=self.address)
        self.base.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.log = os.path.join(folder, "ibus-daemon.log")
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(["ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                                          "--config=/usr/libexec/ibus-memconf", f"--address={self.address}"],
                                         env=self.base, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         process_group=0, **self.runs)
        try:
            self._use(engine, timeout)
        except BaseException:
            self.close()
            raise

    def _use(self, engine, timeout):
        """Chooses the engine once the daemon answers (it names no moment at which it starts to)."""
        deadline = time.monotonic() + timeout
        while True:
            # Setting an engine whose process starts slowly (mozc) can fail while it still takes effect.
            done = subprocess.run(["ibus", "engine", engine], env=self.base, capture_output=True, text=True, timeout=30,
                                  **self.runs)
            chosen = subprocess.run(["ibus", "engine"], env=self.base, capture_output=True, text=True, timeout=30,
                                    **self.runs)
            if chosen.stdout.strip() == engine:
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                with open(self.log, errors="replace") as f:
                    raise AssertionError(f"the input method did not take the engine {engine}: {done.stderr} {f.read()[-2000:]}")
            time.sleep(0.1)

    def stop(self):
        """Stops the daemon and its engine where they stand, as a starved machine stops them: the keys they
        hold wait with them."""
        os.killpg(self.proc.pid, signal.SIGSTOP)

    def resume(self):
        os.killpg(self.proc.pid, signal.SIGCONT)

    def environment(self, env):
        """`env` with what a GTK window needs to type through this daemon."""
        return dict(env, GTK_IM_MODULE="ibus", IBUS_ADDRESS=self.address)

    def close(self):
        if self.proc.poll() is None:
            self.resume()
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
