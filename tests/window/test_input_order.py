"""The real window keeps the order of what the user does: a click never reaches the page before the keys
typed just before it, nor keys typed after a click before the click, however busy the machine. Real X
input (xdotool) into the real window under a virtual display, with busy loops on every core as a build
running beside Pelmora makes them, while the page charts a motor: a number typed into 角度 and 原点から
clicked right after must move the motor to that number, every time."""
import ctypes
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import wait_until  # noqa: E402
from test_window import TAKE_OVER_FROM_HEADER, WindowFixture  # noqa: E402

MOVE_TO = "66 00 00"  # the frame of a move from the origin: its f32 target in radians follows
SPEED = "58 00 00"  # the frame of the speed of moves: its f32 in radians a second follows
# Busy loops on each core: a load of twice the cores, as a parallel build beside Pelmora makes it. With
# one a core, whether the unchanged window failed depended on what else the machine was doing.
LOOPS_PER_CORE = 2

# The motor taken over through the header; the manual tab then charts it. The probe says where the
# angle field and the button are in the window.
PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    const page = await until(() => { const p = document.getElementById("page-manual"); return p && !p.hidden && p; },
                             "the manual tab");
    await until(() => page.querySelectorAll(".chart canvas").length === 3, "the charts");
    const fields = (label) => [...page.querySelectorAll("label.field")].filter((l) => l.textContent.startsWith(label))
      .map((l) => l.querySelector("input"));
    const angle = fields("角度")[0];
    const speed = fields("速度")[1];  // of the moves; the first is that of turning
    const move = await until(() => { const b = button("原点から"); return b && !b.disabled && b; }, "原点から");
    const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
    post({probe: "ready", angle: centre(angle), speed: centre(speed), move: centre(move),
          windowsChannel: typeof window.webkit.messageHandlers.pelmoraInput});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


def busy_loops():
    """LOOPS_PER_CORE busy loops a core in this test's session, each ended by the kernel if this test's
    process goes first. The window runs in the same session, as a build and Pelmora started from one
    terminal do: the kernel shares the processors among sessions first, so loops in sessions of their own
    would leave the window its share and test nothing."""
    libc = ctypes.CDLL(None, use_errno=True)

    def die_with_parent():
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=die_with_parent,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(LOOPS_PER_CORE * (os.cpu_count() or 1))]


def frame_value(frame):
    """The f32 a frame carries after its code and id."""
    return struct.unpack(">f", bytes.fromhex(frame.replace(" ", ""))[3:7])[0]


def move_target(frame):
    """The target of a move-from-the-origin frame in degrees."""
    return frame_value(frame) * 180 / math.pi


def move_speed(frame):
    """The speed of a speed frame in rpm."""
    return frame_value(frame) * 60 / (2 * math.pi)


class KeysBeforeClicks(WindowFixture):
    def run_trials(self, trial):
        """Shows the window with the motor taken over, puts a busy loop on every core and runs `trial`
        (given an xdotool runner, the positions the probe reported and the window) 30 times; each trial
        gives what it typed, and the values of the frame codes it expects a move to carry. Gives what
        was typed and what the motor received, trial by trial."""
        self.assertTrue(shutil.which("xdotool"), "xdotool is missing: real input cannot be given without it")
        proc, lines, display_file = self.start_window(PROBE, {"simPath": self.sim.path}, own_session=False)
        loops = []
        try:
            display, xauthority, window = self.wait_for_window(proc, display_file)
            ready = lines.wait(lambda x: x.get("probe") in ("ready", "error"), timeout=120)[0]
            self.assertEqual(ready["probe"], "ready", ready)
            # The window's key count lives in a script world of its own: the page cannot see it.
            self.assertEqual(ready["windowsChannel"], "undefined")
            env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)

            def xdotool(*args):
                subprocess.run(["xdotool", *map(str, args)], env=env, check=True, timeout=60)
            loops = busy_loops()
            rng = random.Random(42)
            typed, received = [], []
            for _ in range(30):
                before = len(self.sim.frames())
                typed.append(trial(xdotool, ready, window, rng))
                wait_until(lambda: any(f.startswith(MOVE_TO) for f in self.sim.frames()[before:]), 60,
                           f"the move of {typed[-1]}")
                received.append([f for f in self.sim.frames()[before:] if f.startswith((MOVE_TO, SPEED))])
            return typed, received
        finally:
            for loop in loops:
                loop.kill()
            for loop in loops:
                loop.wait()
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)

    def test_a_click_right_after_typing_moves_to_the_typed_number(self):
        def trial(xdotool, at, window, rng):
            number = str(rng.randrange(100, 360))
            # Into the field, everything in it chosen, the number typed over it at 30 ms a key and the
            # button clicked at once, as one quick hand does it. (`type` would take the rest of the line
            # as its text; `key` ends at the next command.)
            xdotool("mousemove", "--window", window, *at["angle"], "click", "1")
            xdotool("key", "ctrl+a")
            xdotool("key", "--delay", "30", *number, "mousemove", "--window", window, *at["move"], "click", "1")
            return int(number)
        typed, received = self.run_trials(trial)
        moved = [[round(move_target(f), 2) for f in frames if f.startswith(MOVE_TO)] for frames in received]
        wrong = [(t, m) for t, m in zip(typed, moved) if m != [t]]
        print(f"\n{len(wrong)} of {len(typed)} moves went elsewhere than typed: {wrong}", file=sys.stderr)
        self.assertEqual(wrong, [])

    def test_keys_typed_right_after_a_click_land_where_it_went(self):
        # The speed field emptied first; then from the angle straight into the speed field and on to the
        # button, without a pause: the click into the speed field must not overtake the angle's last
        # keys, and the speed's first key must not overtake that click (it would end the angle's number).
        def trial(xdotool, at, window, rng):
            angle, speed = str(rng.randrange(100, 360)), str(rng.randrange(10, 60))
            xdotool("mousemove", "--window", window, *at["speed"], "click", "1")
            xdotool("key", "ctrl+a", "BackSpace")
            xdotool("mousemove", "--window", window, *at["angle"], "click", "1")
            xdotool("key", "ctrl+a", "key", "--delay", "30", *angle,
                    "mousemove", "--window", window, *at["speed"], "click", "1",
                    "key", "--delay", "30", *speed,
                    "mousemove", "--window", window, *at["move"], "click", "1")
            return [int(angle), int(speed)]
        typed, received = self.run_trials(trial)
        got = [[round(move_target(f), 2) for f in frames if f.startswith(MOVE_TO)] +
               [round(move_speed(f), 2) for f in frames if f.startswith(SPEED)] for frames in received]
        wrong = [(t, g) for t, g in zip(typed, got) if g != t]
        print(f"\n{len(wrong)} of {len(typed)} moves went elsewhere than typed: {wrong}", file=sys.stderr)
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
