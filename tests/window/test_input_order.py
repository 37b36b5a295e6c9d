"""The real window hands the page the user's keys, clicks, scrolls and resizes in the order they were given,
however busy the machine, and never stops handing it input: a click never reaches the page before the keys
typed just before it (also when IBus holds them, however long), nor keys typed after a click before the
click, a held key stops changing a field once it is let go, a click given before a resize reaches what the
user aimed at, and after a scroll the page makes nothing of, a key and a click still reach the page. A key
an input method takes holds nothing behind it; Japanese typed through mozc reaches the page whole and in
order, and digits typed into a number field in hiragana mode reach the field and the motor as typed. Real
X input (xdotool) into the real window under a virtual display, while the page charts a motor streaming at
1 kHz (three in the cases of a page that must not freeze and of IBus), with busy loops on every core as a
build running beside Pelmora makes them (one loop a core, then two).

Each case runs PELMORA_INPUT_TRIALS times (default 5) under each load of PELMORA_INPUT_LOADS (busy loops a
core, default "1,2"); the two cases this window was first tested with (a click right after typing, keys
right after a click) at least 30 times under two loops a core, as they always have; the cases of a page
that must not freeze under two loops a core only, the flicks and the composition half as often; IBus
stopped for 5 s under one loop a core; the cases timed against AFTER_A_TAKEN_KEY_MS with no loops.
tests/window/input_order_series.sh runs the full series (20 of each under both loads) and prints the counts
and the longest an event waited in the window. A wrong trial is one in which the motor got a command or a
number the user did not give, a held key changed the field after it was let go, a click acted other than
once or not on what the user aimed at, or the page took a key or a click more than FROZEN_AFTER_MS after
it was given (or never: the window froze)."""
import ctypes
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import Sim, wait_until  # noqa: E402
from input_method import ENGLISH, MOZC, InputMethod  # noqa: E402
from fixture import TAKE_OVER_FROM_HEADER, WindowFixture  # noqa: E402

MOVE_TO = "66 00 00"  # the frame of a move from the origin: its f32 target in radians follows
SPEED = "58 00 00"  # the frame of the speed of moves: its f32 in radians a second follows
RUN = "62 00 00"  # the frame of turning at a speed
STOP = "6D 00 00"
TRIALS = int(os.environ.get("PELMORA_INPUT_TRIALS", "5"))
LOADS = [int(n) for n in os.environ.get("PELMORA_INPUT_LOADS", "1,2").split(",")]
# The speed of moves each trial starts from: a key that lands in its field changes it.
MOVE_SPEED = 30

# The motor taken over through the header; the manual tab then charts it. The probe says where the
# fields and buttons are in the window, and reports what the page takes as it takes it: each field's
# text as it changes, which field gets the focus, the keys and the clicks on the move button, each
# with the wall clock's time in milliseconds.
PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    // The other motors stream too, unchosen, as a bench of several motors does.
    for (const port of P.others || []) {
      const opened = await ask("connect", {port, select: false});
      if (!opened.ok) throw new Error("connect " + port + ": " + JSON.stringify(opened));
    }
    const page = await until(() => { const p = document.getElementById("page-manual"); return p && !p.hidden && p; },
                             "the manual tab");
    await until(() => page.querySelectorAll(".chart canvas").length === 3, "the charts");
    const fields = (label) => [...page.querySelectorAll("label.field")].filter((l) => l.textContent.startsWith(label))
      .map((l) => l.querySelector("input"));
    const watched = {runSpeed: fields("速度")[0], angle: fields("角度")[0], moveSpeed: fields("速度")[1]};
    const now = () => performance.timeOrigin + performance.now();
    // Each field's text as the page reads it, and whether the field shows text it cannot read as a number.
    const watch = (name, input) => {
      input.addEventListener("input", () => post({field: name, value: input.value, bad: input.validity.badInput, at: now()}));
      input.addEventListener("focus", () => post({focus: name, value: input.value, at: now()}));
    };
    for (const [name, input] of Object.entries(watched)) watch(name, input);
    // A page that stalls: once the Pause key has armed it, the next digit it takes keeps its main thread
    // busy for 2.5 s, as a page starved of the processor does.
    let stall = false;
    addEventListener("keydown", (e) => {
      if (!e.isTrusted) return;
      post({keydown: e.key, at: now()});
      if (e.key === "Pause") stall = true;
      if (stall && /^[0-9]$/.test(e.key)) {
        stall = false;
        for (const end = performance.now() + 2500; performance.now() < end;) {}
      }
    }, true);
    addEventListener("keyup", (e) => { if (e.isTrusted) post({keyup: e.key, at: now()}); }, true);
    addEventListener("mousedown", (e) => { if (e.isTrusted) post({mousedown: e.button, at: now()}); }, true);
    addEventListener("resize", () => post({resized: [innerWidth, innerHeight], at: now()}));
    for (const type of ["compositionstart", "compositionend"]) {
      addEventListener(type, (e) => { if (e.isTrusted) post({composition: type, data: e.data, at: now()}); }, true);
    }
    // The answers to the page's motor commands, as the page gets them.
    const bridge = window.webkit.messageHandlers.pelmora;
    const postMessage = bridge.postMessage.bind(bridge);
    bridge.postMessage = (message) => {
      const reply = postMessage(message);
      if (message && message.cmd === "motor") {
        reply.then((r) => post({motorAnswered: message.args.actions.map((a) => a.type), reply: JSON.parse(r), at: now()}));
      }
      return reply;
    };
    const move = await until(() => { const b = button("原点から"); return b && !b.disabled && b; }, "原点から");
    move.addEventListener("click", (e) => { if (e.isTrusted) post({clicked: "move", at: now()}); });
    // How long input has waited in the window, every half second.
    setInterval(() => post({inputWaits: true}), 500);
    const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
    const tabs = document.querySelector(".tab-list");
    const bar = document.querySelector(".bar").getBoundingClientRect();
    post({probe: "ready", runSpeed: centre(watched.runSpeed), angle: centre(watched.angle),
          moveSpeed: centre(watched.moveSpeed), run: centre(button("回転")), move: centre(move),
          header: [Math.round(bar.left + 6), Math.round(bar.top + bar.height / 2)], tabList: centre(tabs),
          chart: centre(page.querySelector(".chart canvas")),
          manualTab: centre(document.getElementById("tab-manual")), tasksTab: centre(document.getElementById("tab-tasks")),
          windowsChannel: typeof window.webkit.messageHandlers.pelmoraInput});
    // Which of the manual tab and the task editor is shown, each time that changes, and where the task
    // editor's slot list and its name field are once they take clicks (the name field is watched as "name").
    const shownTab = () => document.querySelector("#page-tasks:not([hidden]) .te-slot select:not(:disabled)") ? "tasks"
      : !page.hidden ? "manual" : null;
    let shown = shownTab();
    let name = null;
    setInterval(() => {
      const tab = shownTab();
      if (tab === shown) return;
      shown = tab;
      if (tab === "tasks") {
        const field = document.querySelector("#page-tasks .te-name input");
        if (field !== name) watch("name", name = field);
        post({probe: "tab", tab, slot: centre(document.querySelector("#page-tasks .te-slot select")), name: centre(field)});
      }
      if (tab === "manual") post({probe: "tab", tab});
    }, 50);
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


def busy_loops(per_core):
    """`per_core` busy loops a core in this test's session, each ended by the kernel if this test's process
    goes first. The window runs in the same session, as a build and Pelmora started from one terminal do:
    the kernel shares the processors among sessions first, so loops in sessions of their own would leave
    the window its share and test nothing."""
    libc = ctypes.CDLL(None, use_errno=True)

    def die_with_parent():
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=die_with_parent,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(per_core * (os.cpu_count() or 1))]


def end(loops):
    for loop in loops:
        loop.kill()
    for loop in loops:
        loop.wait()


def frame_value(frame):
    """The f32 a frame carries after its code and id."""
    return struct.unpack(">f", bytes.fromhex(frame.replace(" ", ""))[3:7])[0]


def degrees(frame):
    return round(frame_value(frame) * 180 / math.pi, 2)


def rpm(frame):
    return round(frame_value(frame) * 60 / (2 * math.pi), 2)


class Window:
    """The window of one case, with what a trial needs: real input, the positions the probe reported,
    and what the page and the motor took since a given moment."""

    def __init__(self, test, running, at, ordered=True):
        self.test, self.lines, self.at, self.ordered = test, running.lines, at, ordered
        display, xauthority, self.window = running.shown()
        self.sim = test.sim
        self.env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=120)

    def to(self, name):
        """xdotool's words for moving the pointer onto what the probe called `name`."""
        return ["mousemove", "--window", self.window, *self.at[name]]

    def mark(self):
        """Where the page's reports and the motor's frames stand now."""
        return len(self.lines.snapshot()), len(self.sim.frames())

    def reports(self, since, pred):
        return [x for x in self.lines.snapshot()[since[0]:] if pred(x)]

    def frames(self, since, *codes):
        return [f for f in self.sim.frames()[since[1]:] if f.startswith(codes)]

    def wait_report(self, since, pred, what):
        wait_until(lambda: self.reports(since, pred), 120, what)
        return self.reports(since, pred)

    def focus_empty(self, name):
        """The field `name` focused and emptied, each step once the page has taken the one before (so that
        only the trial itself is given at once)."""
        since = self.mark()
        self.xdotool(*self.to(name), "click", "1")
        self.wait_report(since, lambda x: x.get("focus") == name, f"the focus in {name}")
        since = self.mark()
        self.xdotool("key", "ctrl+a", "BackSpace")
        self.wait_report(since, lambda x: x.get("field") == name and x["value"] == "", f"{name} emptied")

    def set_field(self, name, number):
        self.focus_empty(name)
        since = self.mark()
        self.xdotool("key", *str(number))
        self.wait_report(since, lambda x: x.get("field") == name and x["value"] == str(number), f"{name} at {number}")

    def moves(self, since):
        """The targets and speeds of the moves the motor received since `since`, once one came."""
        wait_until(lambda: self.frames(since, MOVE_TO), 120, "the move")
        return ([degrees(f) for f in self.frames(since, MOVE_TO)], [rpm(f) for f in self.frames(since, SPEED)])


def run_then_escape(w, rng):
    """Click 回転 and press Esc 30 ms later: the last motion frame the motor hears is the stop. (A turn that
    reaches the motor's link after the stop given after it is not sent at all: that is right too.)"""
    since = w.mark()
    w.xdotool(*w.to("run"), "click", "1", "sleep", "0.03", "key", "Escape")
    w.wait_report(since, lambda x: "motorAnswered" in x, "the page's commands")
    wait_until(lambda: len(w.reports(since, lambda x: "motorAnswered" in x)) >= 2, 120, "both commands answered")
    w.sim.received()
    motions = w.frames(since, RUN, STOP)
    if motions and motions[-1].startswith(STOP):
        return None
    # Left turning: stopped again for the next trial.
    answers = w.reports(since, lambda x: "motorAnswered" in x)
    again = w.mark()
    w.xdotool("key", "Escape")
    w.wait_report(again, lambda x: "motorAnswered" in x, "the stop of a motor left turning")
    return {"motions": [f[:2] for f in motions], "answered": [a["motorAnswered"] for a in answers]}


def click_select_all_type_click(w, rng):
    """Click into 角度, then at once select all, type a number and click 原点から: the move carries that
    number, and the speed of moves is untouched (the focus was in its field before)."""
    w.set_field("moveSpeed", MOVE_SPEED)
    number = rng.randrange(100, 360)
    since = w.mark()
    w.xdotool(*w.to("angle"), "click", "1", "key", "ctrl+a", "key", "--delay", "30", *str(number),
              *w.to("move"), "click", "1")
    moves = w.moves(since)
    return None if moves == ([number], [MOVE_SPEED]) else {"typed": number, "moved": moves}


def type_then_click(w, rng):
    """Type a number into the emptied 角度 and click 原点から 0 to 300 ms after the last key."""
    w.focus_empty("angle")
    number, pause = rng.randrange(100, 360), round(rng.uniform(0, 0.3), 3)
    since = w.mark()
    w.xdotool("key", "--delay", "30", *str(number), "sleep", pause, *w.to("move"), "click", "1")
    moves = w.moves(since)
    return None if moves[0] == [number] else {"typed": number, "pause": pause, "moved": moves[0]}


def type_then_click_while_the_page_stalls(w, rng):
    """Type a number into the emptied 角度 and click 原点から at once, while the page stalls for 2.5 s on
    the first digit: the click waits for the keys however long the page takes."""
    w.focus_empty("angle")
    number = rng.randrange(100, 360)
    since = w.mark()
    w.xdotool("key", "Pause", "key", "--delay", "30", *str(number), *w.to("move"), "click", "1")
    moves = w.moves(since)
    return None if moves[0] == [number] else {"typed": number, "moved": moves[0]}


def tab_to_the_next_field(w, rng):
    """Into 角度, select all, type, Tab to the speed of moves, type, click 原点から: the move carries both."""
    w.set_field("moveSpeed", MOVE_SPEED)
    angle, speed = rng.randrange(100, 360), rng.randrange(10, 60)
    since = w.mark()
    w.xdotool(*w.to("angle"), "click", "1", "key", "ctrl+a", "key", "--delay", "30", *str(angle),
              "key", "Tab", "key", "--delay", "30", *str(speed), *w.to("move"), "click", "1")
    moves = w.moves(since)
    return None if moves == ([angle], [speed]) else {"typed": [angle, speed], "moved": moves}


def click_from_field_to_field(w, rng):
    """The speed of moves emptied first; then from 角度 straight into the speed field and on to the button,
    without a pause: the click into the speed field must not overtake the angle's last keys, and the
    speed's first key must not overtake that click (it would end the angle's number)."""
    w.focus_empty("moveSpeed")
    angle, speed = rng.randrange(100, 360), rng.randrange(10, 60)
    since = w.mark()
    w.xdotool(*w.to("angle"), "click", "1", "key", "ctrl+a", "key", "--delay", "30", *str(angle),
              *w.to("moveSpeed"), "click", "1", "key", "--delay", "30", *str(speed), *w.to("move"), "click", "1")
    moves = w.moves(since)
    return None if moves == ([angle], [speed]) else {"typed": [angle, speed], "moved": moves}


def hold_then_click(w, rng):
    """Hold 5 down in the emptied 角度 for a second, let go and click 原点から at once. The field stops
    changing when the key is let go: the page takes no more than the one press it was taking then, and
    nothing after the release; the click moves once, to the number the field shows."""
    w.focus_empty("angle")
    since = w.mark()
    w.xdotool("keydown", "5")
    time.sleep(1)  # the user's hold, not a wait for anything
    w.xdotool("keyup", "5", *w.to("move"), "click", "1")
    released = w.wait_report(since, lambda x: x.get("arrived") == "release" and x["key"] == "5", "the release")[0]
    keyup = w.wait_report(since, lambda x: x.get("keyup") == "5", "the page's release")[0]
    targets, _ = w.moves(since)
    w.wait_report(since, lambda x: x.get("clicked") == "move", "the click")
    w.sim.received()
    targets = [degrees(f) for f in w.frames(since, MOVE_TO)]
    changes = w.reports(since, lambda x: x.get("field") == "angle")
    shown = changes[-1]["value"] if changes else ""
    after_release = [x for x in w.reports(since, lambda x: x.get("keydown") == "5") if x["at"] > released["at"]]
    figures = {"lastChangeAfterRelease": round((changes[-1]["at"] if changes else 0) - released["at"]),
               "keyupAfterRelease": round(keyup["at"] - released["at"])}
    w.test.figures.append(figures)
    wrong = {}
    if len(after_release) > 1:
        wrong["pressesTakenAfterTheRelease"] = len(after_release)
    if [x for x in changes if x["at"] > keyup["at"]]:
        wrong["changedAfterThePagesRelease"] = [x["value"] for x in changes if x["at"] > keyup["at"]]
    # The move carries the field's number as the f32 the motor takes.
    if len(w.reports(since, lambda x: x.get("clicked") == "move")) != 1 or len(targets) != 1 or \
            not shown or not math.isclose(targets[0], float(shown), rel_tol=1e-6):
        wrong["moved"] = targets
        wrong["shown"] = shown
    if wrong:
        wrong.update(figures)
    return wrong or None


# How long a key and a click given after a case may take to reach the page before the window counts as
# frozen: a page that still takes input takes it well within this under the heaviest load tried.
FROZEN_AFTER_MS = 2000


def key_and_click_reach_the_page(w, click_at):
    """A key (Shift, which the page does nothing with) and a click on `click_at`: None when the page took
    each within FROZEN_AFTER_MS of its giving, else what it took and when."""
    since = w.mark()
    key_at = time.time() * 1000
    w.xdotool("key", "Shift_L")
    click_at_ms = time.time() * 1000
    w.xdotool(*w.to(click_at), "click", "1")
    late = {}
    for name, pred, given in (("key", lambda x: x.get("keydown") == "Shift", key_at),
                              ("click", lambda x: x.get("mousedown") == 0, click_at_ms)):
        try:
            taken = w.wait_report(since, pred, f"the {name} after the case")[0]["at"]
        except AssertionError:
            late[name] = "never"
            continue
        if taken - given > FROZEN_AFTER_MS:
            late[name] = round(taken - given)
    return late or None


def show_tab(w, tab):
    """Shows the manual tab or the task editor with a click on its tab, once the page has shown it."""
    since = w.mark()
    w.xdotool(*w.to(tab + "Tab"), "click", "1")
    w.wait_report(since, lambda x: x.get("mousedown") == 0, f"the click on the tab {tab}")
    shown = w.wait_report(since, lambda x: x.get("probe") == "tab" and x["tab"] == tab, f"the tab {tab}")[0]
    if tab == "tasks":
        w.at["slot"], w.at["name"] = shown["slot"], shown["name"]


def select_then_wheel(w, rng):
    """In the task editor, while the page is busy (a digit after Pause stalls it for 2.5 s, as a starved
    page is): a click on the slot list and a wheel step at once, Esc (the list's menu closes), then a wheel
    step, a key and a click over the page; the key reaches the page, between the two clicks; then a key and
    a click reach the page. The wheel step reaches the view once the list's menu is open, and the page sees
    no wheel event of it."""
    show_tab(w, "tasks")
    since = w.mark()
    w.xdotool("key", "Pause", "key", "1", *w.to("slot"), "click", "1", "click", "5", "sleep", "0.2", "key", "Escape",
              *w.to("header"), "click", "5", "key", "Shift_L", *w.to("tasksTab"), "click", "1")
    # The page takes the case's own input once its stall is over: the click on the list, and the last.
    wait_until(lambda: len(w.reports(since, lambda x: x.get("mousedown") == 0)) >= 2, 120, "the last click of the case")
    taken = [x.get("keydown") or "click" for x in w.reports(since, lambda x: x.get("mousedown") == 0 or "keydown" in x)]
    late = key_and_click_reach_the_page(w, "tasksTab")
    show_tab(w, "manual")
    wrong = dict(late or {})
    if taken[taken.index("click") + 1:] != ["Shift", "click"]:
        wrong["afterTheList"] = taken
    return wrong or None


def flick_over(where):
    def flick(w, rng):
        """60 wheel steps 5 ms apart over one place; then a key and a click reach the page."""
        w.xdotool(*w.to(where), "click", "--repeat", "60", "--delay", "5", rng.choice(["4", "5"]))
        return key_and_click_reach_the_page(w, "manualTab")
    flick.__name__ = f"flick_over_the_{where}"
    return flick


def open_composition_then_input(w, rng):
    """A composition of GTK's own input method (Ctrl+Shift+U: a character by its code) left open in 角度,
    then a wheel step, a key and a click; then a key and a click reach the page. The composition is closed
    (Escape) and the field emptied for the next trial."""
    w.focus_empty("angle")
    since = w.mark()
    w.xdotool("key", "ctrl+shift+u")
    w.wait_report(since, lambda x: x.get("composition") == "compositionstart", "the composition")
    w.xdotool(*w.to("chart"), "click", "5", "key", "3", *w.to("manualTab"), "click", "1")
    late = key_and_click_reach_the_page(w, "manualTab")
    w.xdotool("key", "Escape")
    return late


def type_through_the_input_method_then_click(w, rng):
    """Through IBus: click into 角度, select all, type three digits, click 原点から 0 to 300 ms after the
    last, with IBus stopped from before that digit until 0.1 to 0.6 s after the click, as a starved machine
    stops it: the move carries the typed number all the same, and the digit never lands in a later number.
    (The window hands keys typed into a number field past IBus: a stopped IBus holds none of them.)"""
    w.set_field("moveSpeed", MOVE_SPEED)
    number, pause, late = rng.randrange(100, 1000), round(rng.uniform(0, 0.3), 3), round(rng.uniform(0.1, 0.6), 3)
    digits = str(number)
    since = w.mark()
    w.xdotool(*w.to("angle"), "click", "1", "key", "ctrl+a", "key", "--delay", "30", *digits[:-1])
    w.test.ime.stop()
    try:
        w.xdotool("key", digits[-1], "sleep", pause, *w.to("move"), "click", "1", "sleep", late)
    finally:
        w.test.ime.resume()
    moves = w.moves(since)
    return None if moves == ([number], [MOVE_SPEED]) else {"typed": number, "pause": pause, "late": late, "moved": moves}


def in_hiragana_mode(w):
    """The task editor shown, the focus in its name field, and mozc in hiragana mode there (ひらがな/カタカナ
    switches it on whatever mode it was in)."""
    show_tab(w, "tasks")
    since = w.mark()
    w.xdotool(*w.to("name"), "click", "1", "key", "Hiragana_Katakana")
    w.wait_report(since, lambda x: x.get("keyup") == "HiraganaKatakana", "the mode key")


def compose_a_name_then_click(w, rng):
    """In the task editor's name field, in hiragana mode: select all, type a reading, convert it, commit it and
    click the tab at once: the page has the converted name whole, and the click after it."""
    reading, name = rng.choice([("tesuto", "テスト"), ("mo-ta-", "モーター"), ("jikkenn", "実験")])
    in_hiragana_mode(w)
    since = w.mark()
    keys = ["minus" if c == "-" else c for c in reading]
    w.xdotool("key", "ctrl+a", "key", "--delay", "30", *keys, "space", "Return", *w.to("tasksTab"), "click", "1")
    clicked = w.wait_report(since, lambda x: x.get("mousedown") == 0, "the click")[0]
    w.wait_report(since, lambda x: x.get("composition") == "compositionend", "the name committed")
    names = w.reports(since, lambda x: x.get("field") == "name")
    before = [x["value"] for x in names if x["at"] <= clicked["at"]]
    after = [x["value"] for x in names if x["at"] > clicked["at"]]
    show_tab(w, "manual")
    return None if before[-1:] == [name] and not after else {"typed": reading, "name": name, "before": before,
                                                            "after": after}


def type_a_number_in_hiragana_mode_then_move(w, rng):
    """mozc in hiragana mode; in the manual tab, into 角度, select all, three digits and a click on 原点から
    at once: the field shows the digits as typed and reads as that number, and the move carries it."""
    in_hiragana_mode(w)
    show_tab(w, "manual")
    w.set_field("moveSpeed", MOVE_SPEED)
    number = rng.randrange(100, 360)
    since = w.mark()
    w.xdotool(*w.to("angle"), "click", "1", "key", "ctrl+a", "key", "--delay", "30", *str(number),
              *w.to("move"), "click", "1")
    moves = w.moves(since)
    field = w.reports(since, lambda x: x.get("field") == "angle")[-1]
    shown = {"value": field["value"], "bad": field["bad"]}
    return None if moves == ([number], [MOVE_SPEED]) and shown == {"value": str(number), "bad": False} \
        else {"typed": number, "moved": moves, "field": shown}


def switch_the_mode_then_type(w, rng):
    """In the name field: 半角/全角 (mozc switches its mode and makes nothing the page sees), then a key at
    once: the key reaches the page within AFTER_A_TAKEN_KEY_MS of arriving in the window."""
    in_hiragana_mode(w)
    since = w.mark()
    w.xdotool("key", "Zenkaku_Hankaku", "a")  # hiragana off: the a is typed as it is
    took = key_arrived_to_keydown(w, since, "a", "a")
    w.test.figures.append(round(took))
    w.xdotool("key", "BackSpace")
    show_tab(w, "manual")
    return None if took <= AFTER_A_TAKEN_KEY_MS else {"aAfterMs": round(took)}


# How soon a key given after a key its input method took reaches the page: the input method's own answer
# ends the wait, not a bound.
AFTER_A_TAKEN_KEY_MS = 300


def key_arrived_to_keydown(w, since, key, keydown):
    """The milliseconds from `key`'s press arriving in the window to the page's keydown of it."""
    arrived = w.wait_report(since, lambda x: x.get("arrived") == "press" and x["key"] == key, f"{key} in the window")[0]
    taken = w.wait_report(since, lambda x: x.get("keydown") == keydown, f"the page's {keydown}")[0]
    return taken["at"] - arrived["at"]


def cancel_a_unicode_entry_then_type(w, rng):
    """Through IBus, in the emptied 角度: Ctrl+Shift+U opens GTK's Unicode entry (IBus hands the keys back and
    GTK's own input method behind it takes them: the page sees nothing of them), 3, Esc cancels it, then 5:
    the 5 reaches the page within AFTER_A_TAKEN_KEY_MS of arriving in the window, and the field reads 5. The
    time goes to the test's figures."""
    w.focus_empty("angle")
    since = w.mark()
    w.xdotool("key", "ctrl+shift+u", "3", "Escape", "5")
    took = key_arrived_to_keydown(w, since, "5", "5")
    w.test.figures.append(round(took))
    field = w.wait_report(since, lambda x: x.get("field") == "angle", "the 5 in 角度")[-1]
    w.xdotool("key", "Tab")  # the focus leaves 角度, so that the next trial's click is its focus again
    return None if field["value"] == "5" and (not w.ordered or took <= AFTER_A_TAKEN_KEY_MS) \
        else {"fiveAfterMs": round(took), "field": field["value"]}


def hold_the_last_digit_in_ibus(w, rng):
    """Through IBus: into 角度, select all and type two digits of a number; once the page shows them, IBus
    stops for 5 s (as a starved machine stops it), and the last digit and a click on 原点から come meanwhile:
    the move carries the typed number. (The digit goes past IBus, as keys typed into a number field do;
    hold_a_letter_in_ibus is the click behind a key IBus holds.)"""
    w.set_field("moveSpeed", MOVE_SPEED)
    number = rng.randrange(100, 1000)
    digits = str(number)
    since = w.mark()
    w.xdotool(*w.to("angle"), "click", "1", "key", "ctrl+a", "key", "--delay", "30", *digits[:-1])
    w.wait_report(since, lambda x: x.get("field") == "angle" and x["value"] == digits[:-1], "the first two digits")
    w.test.ime.stop()
    try:
        w.xdotool("key", digits[-1], *w.to("move"), "click", "1", "sleep", "5")
    finally:
        w.test.ime.resume()
    moves = w.moves(since)
    return None if moves == ([number], [MOVE_SPEED]) else {"typed": number, "moved": moves}


def hold_a_letter_in_ibus(w, rng):
    """Through IBus, in the task editor's name field: select all and type two letters; once the page shows
    them, IBus stops for 5 s, and a third letter and a click on the manual tab come meanwhile. The click
    waits for the letter however long IBus holds it, and the window shows that input waits: the letter
    lands in the name field, before the click."""
    show_tab(w, "tasks")
    letters = "".join(rng.choice("bcdfgh") for _ in range(3))
    since = w.mark()
    w.xdotool(*w.to("name"), "click", "1", "key", "ctrl+a", "key", "--delay", "30", *letters[:2])
    w.wait_report(since, lambda x: x.get("field") == "name" and x["value"] == letters[:2], "the first two letters")
    held = w.mark()
    w.test.ime.stop()
    try:
        w.xdotool("key", letters[2], *w.to("manualTab"), "click", "1", "sleep", "5")
    finally:
        w.test.ime.resume()
    w.wait_report(held, lambda x: x.get("probe") == "tab" and x["tab"] == "manual", "the manual tab")
    clicked = w.wait_report(held, lambda x: x.get("mousedown") == 0, "the click")[0]
    names = [x["value"] for x in w.reports(held, lambda x: x.get("field") == "name" and x["at"] < clicked["at"])]
    waited = [x["inputWaitShown"] for x in w.reports(held, lambda x: "inputWaitShown" in x)]
    wrong = {}
    if names != [letters]:
        wrong["name"] = names
    if waited[:1] != [True]:
        wrong["shownWaiting"] = waited
    return {"typed": letters, **wrong} if wrong else None


def click_then_resize_while_the_page_stalls(w, rng):
    """With the page stalled by the first digit typed into 角度 (2.5 s), a click on 原点から and at once a
    smaller window: the click reaches the button the user aimed at, not what the new layout puts under the
    pointer, and the move carries the typed number. The window gets its size back for the next trial."""
    w.focus_empty("angle")
    number = rng.randrange(100, 360)
    size = rng.choice([(800, 600), (900, 640)])
    since = w.mark()
    w.xdotool("key", "Pause", "key", "--delay", "30", *str(number), *w.to("move"), "click", "1")
    w.xdotool("windowsize", w.window, *size)
    w.wait_report(since, lambda x: x.get("mousedown") == 0, "the click")
    w.wait_report(since, lambda x: x.get("resized") == list(size), "the smaller window")
    clicked = w.reports(since, lambda x: x.get("clicked") == "move")
    # A click that reached the button moves the motor; one that missed it sends nothing.
    targets = w.moves(since)[0] if clicked else [degrees(f) for f in w.frames(since, MOVE_TO)]
    again = w.mark()
    w.xdotool("windowsize", w.window, 1100, 780)
    w.wait_report(again, lambda x: x.get("resized") == [1100, 780], "the window at its size again")
    return None if clicked and targets == [number] else {"typed": number, "size": size, "clicked": len(clicked),
                                                         "moved": targets}


class InputFixture(WindowFixture):
    """The window of a case, its motors and the loads it runs under. No tests of its own."""

    def setUp(self):
        super().setUp()
        self.assertTrue(shutil.which("xdotool"), "xdotool is missing: real input cannot be given without it")
        # The page charts a motor streaming at 1 kHz.
        self.sim.close()
        self.sim = self.lend(Sim("--measure-ms", "1"))
        self.others = []
        self.figures = []

    def tearDown(self):
        for sim in self.others:
            sim.close()
        super().tearDown()

    def run_case(self, trial, at_least=None, motors=1, env=None, trials=None, loads=None):
        """Shows the window with the motor taken over (and `motors` - 1 more streaming at 1 kHz) and runs
        `trial` TRIALS times (or `trials`) under each load of LOADS (at least at_least[loops a core] times,
        where given); fails with the wrong ones. `env` adds to the window's environment. Unless it names
        an input method, the window types through GTK's own, whatever the machine has installed."""
        self.others = [self.lend(Sim("--measure-ms", "1")) for _ in range(motors - 1)]
        env = dict({"GTK_IM_MODULE": "gtk-im-context-simple"}, **(env or {}))
        ordered = env.get("PELMORA_PROBE_INPUT_ORDER") != "off"
        loops = []
        with self.window(PROBE, {"simPath": self.sim.path, "others": [s.path for s in self.others]},
                         own_session=False, env=env) as running:
            try:
                ready = running.report("ready")
                # The window's own script lives in a script world of its own: the page cannot see it.
                self.assertEqual(ready["windowsChannel"], "undefined")
                w = Window(self, running, ready, ordered)
                rng = random.Random(trial.__name__)
                wrong = {}
                for per_core in loads or LOADS:
                    loops = busy_loops(per_core)
                    started, since = time.monotonic(), w.mark()
                    count = max(trials or TRIALS, (at_least or {}).get(per_core, 0))
                    wrong[per_core] = []
                    for i in range(count):
                        try:
                            bad = trial(w, rng)
                        except AssertionError as e:
                            # The page took nothing more within the limit: the window no longer hands it input.
                            wrong[per_core].append((i, {"frozen": str(e)}))
                            break
                        if bad is not None:
                            wrong[per_core].append((i, bad))
                    took = time.monotonic() - started
                    # The longest input waited in the window under this load, up to a report made after it.
                    done = w.mark()
                    w.wait_report(done, lambda x: x.get("probe") == "inputWaits", "the window's waits")
                    waits = [x["longestMs"] for x in w.reports(since, lambda x: x.get("probe") == "inputWaits")]
                    end(loops)
                    loops = []
                    print(f"\n{trial.__name__}, {per_core} busy loop(s) a core: {len(wrong[per_core])} of {count} "
                          f"wrong in {took:.0f} s, longest wait in the window {max(waits):.0f} ms: {wrong[per_core]}",
                          file=sys.stderr)
                    if any("frozen" in bad for _, bad in wrong[per_core]):
                        break
                if self.figures:
                    print(f"{trial.__name__}: {self.figures}", file=sys.stderr)
                self.assertEqual({k: v for k, v in wrong.items() if v}, {})
            finally:
                end(loops)


class InputOrder(InputFixture):
    def test_escape_right_after_a_click_on_turn_stops_the_motor(self):
        self.run_case(run_then_escape)

    def test_keys_right_after_a_click_into_a_field_land_in_it(self):
        self.run_case(click_select_all_type_click)

    def test_a_click_right_after_typing_moves_to_the_typed_number(self):
        self.run_case(type_then_click, at_least={2: 30})

    def test_keys_typed_right_after_a_click_land_where_it_went(self):
        self.run_case(click_from_field_to_field, at_least={2: 30})

    def test_a_click_right_after_typing_waits_for_a_stalled_page(self):
        self.run_case(type_then_click_while_the_page_stalls)

    def test_keys_after_tab_land_in_the_next_field(self):
        self.run_case(tab_to_the_next_field)

    def test_a_held_key_stops_when_let_go_and_the_click_after_it_acts_once(self):
        self.run_case(hold_then_click)

    def test_a_click_before_a_resize_reaches_what_the_user_aimed_at(self):
        self.run_case(click_then_resize_while_the_page_stalls)


class NoFreeze(InputFixture):
    """Input the engine makes nothing of in the page (a scroll over a list's open menu, a flick over what
    cannot scroll, a scroll during a composition) never keeps the window from handing the page what comes
    after it: with three motors streaming at 1 kHz and two busy loops a core, a key and a click given after
    each case reach the page."""

    def test_a_wheel_step_on_an_opening_list_menu(self):
        self.run_case(select_then_wheel, motors=3, loads=[2])

    def test_a_flick_over_the_header(self):
        self.run_case(flick_over("header"), motors=3, loads=[2], trials=max(1, TRIALS // 2))

    def test_a_flick_over_a_list_that_cannot_scroll(self):
        self.run_case(flick_over("tabList"), motors=3, loads=[2], trials=max(1, TRIALS // 2))

    def test_a_flick_over_a_chart(self):
        self.run_case(flick_over("chart"), motors=3, loads=[2], trials=max(1, TRIALS // 2))

    def test_a_wheel_key_and_click_during_an_open_composition(self):
        self.run_case(open_composition_then_input, motors=3, loads=[2], trials=max(1, TRIALS // 2))


class InputMethodFixture(InputFixture):
    """The window of a case typing through IBus (Debian's ibus and ibus-gtk3, the daemon on a private
    address) with the class's `engine`. No tests of its own."""
    engine = ENGLISH

    def setUp(self):
        super().setUp()
        self.ime = InputMethod(self.home, self.display.env(), engine=self.engine, user=self.user)

    def tearDown(self):
        self.ime.close()
        super().tearDown()

    def run_typing(self, trial, env=None, **kwargs):
        """run_case through the input method."""
        self.run_case(trial, env=self.ime.environment(env or {}), **kwargs)


class ThroughAnInputMethod(InputMethodFixture):
    """Typing through IBus with its English engine: the click after the digits moves to the typed number
    (with three motors streaming at 1 kHz), also while IBus holds the last digit or a letter for 5 s; a key
    after keys an input method took reaches the page at once."""

    def test_a_click_after_typing_through_ibus_moves_to_the_typed_number(self):
        self.run_typing(type_through_the_input_method_then_click, motors=3)

    def test_a_click_after_a_digit_ibus_held_moves_to_the_typed_number(self):
        self.run_typing(hold_the_last_digit_in_ibus, loads=[1])

    def test_a_click_waits_for_a_letter_ibus_holds(self):
        self.run_typing(hold_a_letter_in_ibus, loads=[1])

    def test_a_key_after_keys_an_input_method_took_reaches_the_page_at_once(self):
        # Beside the same window with its order off, the engine's own path: the key takes no more than half
        # again as long (and a few milliseconds, for the scheduler's noise).
        times = {}
        for order in ("on", "off"):
            self.figures = []
            self.run_typing(cancel_a_unicode_entry_then_type, loads=[0],
                            env={} if order == "on" else {"PELMORA_PROBE_INPUT_ORDER": "off"})
            times[order] = sorted(self.figures)[len(self.figures) // 2]
        print(f"the 5 after a cancelled Unicode entry, median: {times['on']} ms, {times['off']} ms with the order off",
              file=sys.stderr)
        self.assertLessEqual(times["on"], 1.5 * times["off"] + 10, times)


class ThroughMozc(InputMethodFixture):
    """Japanese input through IBus with mozc in hiragana mode, with a motor streaming at 1 kHz. mozc's converter
    refuses to run as root: the display, IBus and the window run as an ordinary user. A name composed,
    converted and committed reaches the task editor's name field whole before the click given after it; a
    number typed into a number field reaches the field, the page and the motor as typed (the window hands
    keys typed into a number field past IBus); and a 半角/全角 press, which mozc takes and the page sees
    nothing of, holds no input behind it."""
    engine = MOZC
    as_user = True

    def test_a_name_composed_converted_and_committed_then_a_click(self):
        self.run_typing(compose_a_name_then_click)

    def test_a_number_typed_in_hiragana_mode_moves_the_motor_to_it(self):
        self.run_typing(type_a_number_in_hiragana_mode_then_move)

    def test_a_mode_key_holds_no_input(self):
        self.run_typing(switch_the_mode_then_type, loads=[0])


if __name__ == "__main__":
    unittest.main()
