"""A virtual display of a test's own.

The server picks a free display number itself and names it only once it takes clients, so two displays
started at once never share a number and nobody has to poll for the first client (choosing a number
from outside, as xvfb-run -a does, races under load). Clients prove themselves with this display's own
cookie. The server does not reset when its last client leaves: a window connecting while a probe such as
xwininfo disconnects would otherwise meet a server in the middle of its reset and fail to open the display."""

import os
import select
import signal
import struct
import subprocess
import time

COOKIE = b"MIT-MAGIC-COOKIE-1"


class VirtualDisplay:
    def __init__(self, folder, screen="1280x900x24", timeout=60, user=None):
        """`user` (fixture.OrdinaryUser) runs the server as that user, who owns `folder`."""
        self.xauthority = os.path.join(folder, "Xauthority")
        # One entry of any family with no address and no display number matches whichever number the
        # server takes.
        with open(self.xauthority, "wb") as f:
            f.write(struct.pack(">HHH", 0xFFFF, 0, 0) + struct.pack(">H", len(COOKIE)) + COOKIE
                    + struct.pack(">H", 16) + os.urandom(16))
        if user:
            user.owns(self.xauthority)
        self.log = os.path.join(folder, "xvfb")
        told, tell = os.pipe()
        try:
            with open(self.log, "w") as log:
                self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(tell), "-auth", self.xauthority, "-nolisten", "tcp",
                                              "-noreset", "-screen", "0", screen], pass_fds=(tell,), stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=log, start_new_session=True,
                                             **(user.runs(folder) if user else {}))
        finally:
            os.close(tell)
        try:
            number = self._read_number(told, timeout)
        except BaseException:
            self.close()
            raise
        finally:
            os.close(told)
        self.display = f":{number}"

    def _read_number(self, told, timeout):
        deadline = time.monotonic() + timeout
        said = b""
        while not said.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([told], [], [], left)[0]:
                raise RuntimeError(f"the virtual display took no clients within {timeout} s: {self._log_tail()}")
            chunk = os.read(told, 16)
            if not chunk:
                raise RuntimeError(f"the virtual display ended before it took clients: {self._log_tail()}")
            said += chunk
        return int(said)

    def _log_tail(self):
        with open(self.log, errors="replace") as f:
            return f.read()[-2000:]

    def env(self, base=None):
        """`base` (or this process's environment) with the display and its cookie."""
        return dict(os.environ if base is None else base, DISPLAY=self.display, XAUTHORITY=self.xauthority)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
