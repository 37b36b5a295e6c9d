"""Real X input (xdotool) into the real window under a virtual display, where what the motor is doing for
the user holds it whichever tab the user goes to: during a trial run of the settings tab the task editor's
3. 再生, 1. テスト実行 and 2. モーターに書き込む send nothing when clicked, and once the user has stopped a
trial with Esc, a play or a test clicked at once is not cut by the stop the trial would have sent; during a
task-set write that never answers, 工場出荷状態に戻す… and モーター部の変更 send nothing, nor the trial, and
nothing of them goes out once the write fails; and a motor whose first firmware read goes unanswered at
the connect shows its firmware in the header from the later reading, with 原点を本体に保存 offered."""
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import wait_until  # noqa: E402
from test_input_order import Window  # noqa: E402
from test_stops_and_toasts import COMMON  # noqa: E402
from fixture import PROBE_HELPERS, TAKE_OVER_FROM_HEADER, WindowFixture  # noqa: E402

RUN_10_RPM = "62 00 00 3F 86 0A 92 EB FD"
STOP = "6D 00 00 32 FA"
PLAY = "81"
FIRST_STEP = "58"  # the example's first step, a speed
STATUS_READ = "40 00 00 9A"
WAIT_ARRIVAL_END = "A2"
DEVICE_INFO = 0x47

TRIAL_WAIT = "試し運転の最中です。終わるまで使えません（「停止」は使えます。試し運転は止まります）"
WRITE_WAIT = "タスクセットを書き込み中です。終わるまで使えません（「停止」は使えます。書き込みは途中でやめます）"

# What the page shows of the controls these cases press, reported whenever it changes: where each is (its
# centre, while its tab is shown), whether it is offered and its tooltip, which tab is shown, whether the
# trial runs and the rows of its measures, the toasts, and the buttons of an open confirmation.
WATCH = r"""
    const pageOf = (id) => document.getElementById("page-" + id);
    const named = (root, text) => root && [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
    const tabButton = (id) => document.getElementById("tab-" + id);
    const look = (b) => b ? {at: b.offsetParent ? centre(b) : null, disabled: b.disabled, title: b.title} : null;
    const watched = () => ({
      tab: document.querySelector("[role=tab][aria-selected=true]").id,
      tabs: Object.fromEntries(["manual", "tasks", "settings", "maintenance"].map((id) => [id, centre(tabButton(id))])),
      trial: look(named(pageOf("settings"), "2.5 秒回して止める")),
      running: !!pageOf("settings").querySelector(".trial")?.textContent.includes("計測中…"),
      rows: [...pageOf("settings").querySelectorAll(".trial-measures tbody th")].map((th) => th.textContent),
      play: look(named(pageOf("tasks"), "3. 再生")),
      test: look(named(pageOf("tasks"), "1. テスト実行")),
      write: look(named(pageOf("tasks"), "2. モーターに書き込む")),
      factory: look(named(pageOf("maintenance"), "工場出荷状態に戻す…")),
      model: look(named(pageOf("maintenance"), "変更…")),
      confirm: [...document.querySelectorAll(".tab-page:not([hidden]) [role=alertdialog] button")].map((b) => ({text: b.textContent.trim(), at: centre(b)})),
      dialogs: document.querySelectorAll("[role=alertdialog]").length,
      toasts: toasts(),
      device: document.querySelector(".device").textContent,
      originSave: look(named(pageOf("manual"), "原点を本体に保存")),
    });
    let last = "";
    const report = () => {
      const now = JSON.stringify(watched());
      if (now !== last) { last = now; post({watch: JSON.parse(now)}); }
      requestAnimationFrame(report);
    };
"""

# Item 1: the example in the editor on slot 3, the settings tab on its speed trial, ready to run.
TRIAL_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + COMMON + WATCH + r"""    const tasks = pageOf("tasks");
    document.getElementById("tab-tasks").click();
    (await until(() => named(tasks, "お手本を入れてみる"), "the example's button")).click();
    const slot = await until(() => {
      const s = tasks.querySelector(".te-slot select");
      return s && s.options[3].textContent === "3: old" && s;
    }, "the slot list");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(slot, "3");
    slot.dispatchEvent(new Event("change", {bubbles: true}));
    document.getElementById("tab-settings").click();
    (await until(() => named(pageOf("settings"), "速度・加減速"), "速度・加減速")).click();
    await until(() => { const b = named(pageOf("settings"), "2.5 秒回して止める"); return b && !b.disabled; }, "the trial's button");
    await until(() => !document.querySelector(".values").textContent.includes("—"), "a measurement");
    report();
    post({probe: "ready"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""

# Item 2: the trial's sub-tab shown once, another motor part chosen, the example in the editor.
WRITE_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + COMMON + WATCH + r"""    document.getElementById("tab-settings").click();
    (await until(() => named(pageOf("settings"), "速度・加減速"), "速度・加減速")).click();
    await until(() => { const b = named(pageOf("settings"), "2.5 秒回して止める"); return b && !b.disabled; }, "the trial's button");
    const maintenance = pageOf("maintenance");
    document.getElementById("tab-maintenance").click();
    await until(() => maintenance.querySelector(".maint-details"), "the details");
    maintenance.querySelector(".maint-model").open = true;
    const models = maintenance.querySelector(".maint-model select");
    const other = [...models.options].find((o) => o.value !== "" && !o.textContent.includes("（いまの型番）"));
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(models, other.value);
    models.dispatchEvent(new Event("change", {bubbles: true}));
    await until(() => !named(maintenance, "変更…").disabled, "変更… offered");
    document.getElementById("tab-tasks").click();
    (await until(() => named(pageOf("tasks"), "お手本を入れてみる"), "the example's button")).click();
    await until(() => !named(pageOf("tasks"), "2. モーターに書き込む").disabled, "the write offered");
    report();
    post({probe: "ready"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""

# Item 3: the motor listed in the header like one on USB, chosen there; the user connects it.
FIRMWARE_PROBE = r"""
(async () => {
""" + PROBE_HELPERS + COMMON + WATCH + r"""  try {
    const select = await until(() => {
      const s = document.querySelector(".bar select");
      return s && [...s.options].some((o) => o.value === P.simPath) && s;
    }, "the motor in the list");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, P.simPath);
    select.dispatchEvent(new Event("change", {bubbles: true}));
    const connect = await until(() => { const b = button("接続"); return b && !b.disabled && b; }, "接続");
    report();
    post({probe: "ready", connect: centre(connect)});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


class MotorActivityUnderRealInput(WindowFixture):
    def setUp(self):
        super().setUp()
        self.assertTrue(shutil.which("xdotool"), "xdotool is missing: real input cannot be given without it")

    def open(self, probe, params=None, ports=()):
        """The window of one case, ended with the test."""
        running = self.enterContext(self.window(probe, dict(params or {}, simPath=self.sim.path), ports=ports))
        return running.lines, Window(self, running, running.report("ready"))

    # ---- what the page shows, and what the motor received ---------------------------------------------

    def shown(self, lines):
        """What the page shows now, as last reported."""
        reports = lines.snapshot(lambda x: "watch" in x)
        return reports[-1]["watch"] if reports else {}

    def until_shown(self, lines, pred, what, timeout=60):
        wait_until(lambda: pred(self.shown(lines)), timeout, what)
        return self.shown(lines)

    def click(self, w, at):
        w.xdotool("mousemove", "--window", w.window, *at, "click", "1")

    def show_tab(self, w, lines, tab):
        self.click(w, self.shown(lines)["tabs"][tab])
        return self.until_shown(lines, lambda s: s["tab"] == "tab-" + tab, f"the {tab} tab shown")

    def received(self, since):
        """The frames the motor received since `since` (a count of frames), with their times."""
        return self.sim.lines.snapshot(lambda x: "rx" in x)[since:]

    def frame_count(self):
        return len(self.sim.lines.snapshot(lambda x: "rx" in x))

    def from_first(self, since, code):
        frames = self.received(since)
        at = next((i for i, f in enumerate(frames) if f["rx"].startswith(code)), None)
        return [] if at is None else frames[at:]

    def past_the_trials_stop(self, since):
        """Waits until the motor's state was read well after the trial's own stop was due."""
        wait_until(lambda: any(f["rx"] == RUN_10_RPM for f in self.received(since)), 60, "the trial's run")
        run = next(f for f in self.received(since) if f["rx"] == RUN_10_RPM)
        wait_until(lambda: any(f["rx"].startswith(STATUS_READ) and f["mono"] > run["mono"] + 3.5 for f in self.received(since)),
                   60, "a state read 3.5 s after the trial's run")

    def start_trial(self, w, lines):
        """Shows the settings tab, clicks the trial and waits until it records; the frames' mark before it."""
        self.show_tab(w, lines, "settings")
        self.until_shown(lines, lambda s: s["trial"] and not s["trial"]["disabled"], "the trial offered")
        since = self.frame_count()
        self.click(w, self.shown(lines)["trial"]["at"])
        self.until_shown(lines, lambda s: s["running"], "the trial running")
        return since

    # ---- the cases -------------------------------------------------------------------------------------

    def test_a_trial_holds_the_motor_against_play_test_and_write_and_its_stop_never_cuts_what_came_after(self):
        self.sim.control(cmd="taskset", slot=3, name="old", frames=["6D 00 01 BB EB"])
        lines, w = self.open(TRIAL_PROBE)

        # 0.6 s into a trial (the user's pace) the user clicks 3. 再生, 1. テスト実行 and 2. モーターに書き込む.
        since = self.start_trial(w, lines)
        time.sleep(0.6)
        tasks = self.show_tab(w, lines, "tasks")
        offered = {name: {"disabled": tasks[name]["disabled"], "title": tasks[name]["title"]} for name in ("play", "test", "write")}
        for name in ("play", "test", "write"):
            self.click(w, tasks[name]["at"])
        self.past_the_trials_stop(since)
        for code in (PLAY, FIRST_STEP):
            after = self.from_first(since, code)
            self.assertEqual([f["rx"] for f in after if f["rx"] == STOP], [], f"the trial's stop after {code}")
            self.assertEqual(after, [], f"nothing of {code} sent during the trial")
        self.assertEqual(self.shown(lines)["dialogs"], 0, "no write asked for")
        self.assertEqual(offered, {name: {"disabled": True, "title": TRIAL_WAIT} for name in ("play", "test", "write")})
        self.assertEqual(self.shown(lines)["rows"], ["今回"])

        # A trial the user stops with Esc, then a play clicked at once; then the same with a test.
        for code, name in ((PLAY, "play"), (FIRST_STEP, "test")):
            since = self.start_trial(w, lines)
            time.sleep(0.6)
            tasks = self.show_tab(w, lines, "tasks")
            w.xdotool("key", "Escape")
            self.until_shown(lines, lambda s, n=name: not s[n]["disabled"], f"{name} offered once the trial stopped")
            self.click(w, self.shown(lines)[name]["at"])
            wait_until(lambda c=code: self.from_first(since, c), 60, f"the {name}")
            self.past_the_trials_stop(since)
            self.assertEqual([f["rx"] for f in self.from_first(since, code) if f["rx"] == STOP], [],
                             f"the trial's stop after the {name}")
            self.assertEqual(self.shown(lines)["rows"][0], "今回（中断）")
            # Ends the play; the test ends by itself.
            w.xdotool("key", "Escape")
            self.until_shown(lines, lambda s: not s["write"]["disabled"], "the editor free again")

        # Once the trials are over, the write goes through.
        self.click(w, self.shown(lines)["write"]["at"])
        confirm = self.until_shown(lines, lambda s: any(b["text"] == "書き込む" for b in s["confirm"]), "the write's question")
        self.click(w, next(b["at"] for b in confirm["confirm"] if b["text"] == "書き込む"))
        self.until_shown(lines, lambda s: any(t["title"].startswith("3 番に書き込みました") for t in s["toasts"]), "written")

    def test_a_write_that_never_answers_holds_the_motor_against_the_factory_state_the_motor_part_and_a_trial(self):
        lines, w = self.open(WRITE_PROBE)
        # Where the buttons stand while their tabs are shown (the tabs' layout stays as it is during the write).
        at = {name: self.show_tab(w, lines, tab)[name]["at"] for tab, name in (("maintenance", "factory"), ("maintenance", "model"),
                                                                                ("settings", "trial"))}
        self.show_tab(w, lines, "tasks")
        self.sim.control(cmd="taskset", hold={"code": 0xA2, "on": True})
        self.click(w, self.shown(lines)["write"]["at"])
        confirm = self.until_shown(lines, lambda s: any(b["text"] == "書き込む" for b in s["confirm"]), "the write's question")
        since = self.frame_count()
        self.click(w, next(b["at"] for b in confirm["confirm"] if b["text"] == "書き込む"))
        wait_until(lambda: self.from_first(since, WAIT_ARRIVAL_END), 60, "the write's end frame")
        # Within the write's wait: to the maintenance tab, 工場出荷状態に戻す… and 変更…, then the trial.
        tabs = self.shown(lines)["tabs"]
        w.xdotool("mousemove", "--window", w.window, *tabs["maintenance"], "click", "1",
                  "mousemove", "--window", w.window, *at["factory"], "click", "1",
                  "mousemove", "--window", w.window, *at["model"], "click", "1")
        during = self.shown(lines)
        w.xdotool("mousemove", "--window", w.window, *tabs["settings"], "click", "1",
                  "mousemove", "--window", w.window, *at["trial"], "click", "1")
        during_trial = self.shown(lines)["trial"]
        self.until_shown(lines, lambda s: any("書き込めませんでした" in t["title"] for t in s["toasts"]), "the write failed")
        ended = self.frame_count()
        wait_until(lambda: [f for f in self.received(since) if f["rx"][:2] in ("4F", "FB", "FC")] or
                   len([f for f in self.received(ended) if f["rx"].startswith(STATUS_READ)]) >= 2,
                   60, "two state reads after the write, or a reset")
        self.assertEqual([f["rx"] for f in self.received(since) if f["rx"][:2] in ("4F", "FB", "FC")], [],
                         "a reset or a model change after the write")
        self.assertEqual([f["rx"] for f in self.received(since) if f["rx"] == RUN_10_RPM], [], "a trial during the write")
        self.assertEqual({k: {"disabled": during[k]["disabled"], "title": during[k]["title"]} for k in ("factory", "model")},
                         {k: {"disabled": True, "title": WRITE_WAIT} for k in ("factory", "model")})
        self.assertEqual({"disabled": during_trial["disabled"], "title": during_trial["title"]},
                         {"disabled": True, "title": WRITE_WAIT})
        self.assertEqual(during["dialogs"], 0, "no reset asked for")

    def test_a_firmware_read_lost_at_the_connect_is_taken_from_the_later_reading(self):
        self.sim.control(cmd="lostReads", reg=DEVICE_INFO, count=1)
        lines, w = self.open(FIRMWARE_PROBE, ports=[self.sim.path])
        self.click(w, w.at["connect"])
        shown = self.until_shown(lines, lambda s: "FW 2.85" in s["device"], "the firmware in the header")
        self.assertIn("FW 2.85", shown["device"])
        # The first reading went unanswered: the header said so before the later one came.
        devices = [x["watch"]["device"] for x in lines.snapshot(lambda x: "watch" in x)]
        self.assertTrue(any(d.endswith("FW ?") for d in devices), devices)
        self.show_tab(w, lines, "manual")
        save = self.until_shown(lines, lambda s: s["originSave"] and s["originSave"]["at"], "原点を本体に保存")["originSave"]
        self.click(w, save["at"])
        self.until_shown(lines, lambda s: any(t["title"] == "原点を本体に保存しました" for t in s["toasts"]), "the origin saved")


if __name__ == "__main__":
    unittest.main()
