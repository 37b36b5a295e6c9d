"""Real X input (xdotool) into the real window under a virtual display, where what the user does by hand
decides the outcome: Esc pressed during a trial run of the settings tab ends the run where the motor
stopped (it reads 今回（中断）, and the trial sends no stop of its own later); Esc pressed right after 回転
raises no error for the turn that the stop kept back; and a stack of toasts too tall for its room scrolls
with the wheel over a toast and with its scroll bar, as it does in Chromium. Also the header of a motor
whose box is wide, held to the layout measures of both engines. Pictures are kept in PELMORA_ARTIFACTS
(default build/test-artifacts)."""
import contextlib
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import Sim, wait_until  # noqa: E402
from test_input_order import Window  # noqa: E402
from fixture import ARTIFACTS, TAKE_OVER_FROM_HEADER, WindowFixture  # noqa: E402
from test_window import LAYOUT_CHECKS  # noqa: E402

RUN_10_RPM = "62 00 00 3F 86 0A 92 EB FD"
STOP = "6D 00 00 32 FA"
STATUS_READ = "40 00 00 9A"

# What every probe of this file shares beyond the take-over: the answers to the page's motor commands as
# the page gets them, the toasts shown, and where an element is in the window.
COMMON = r"""
    const now = () => performance.timeOrigin + performance.now();
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const toasts = () => [...document.querySelectorAll(".toast")].map((t) => ({cls: t.className, title: t.querySelector("strong").textContent}));
    // Each answer, and what the toasts show once the page has drawn what the answer made it report.
    const bridge = window.webkit.messageHandlers.pelmora;
    const postMessage = bridge.postMessage.bind(bridge);
    bridge.postMessage = (message) => {
      const reply = postMessage(message);
      if (message && message.cmd === "motor") {
        const actions = message.args.actions.map((a) => a.type);
        post({motorAsked: actions, at: now()});
        reply.then((r) => post({motorAnswered: actions, reply: JSON.parse(r), at: now()}))
          .then(frames).then(() => post({settled: actions, toasts: toasts()}));
      }
      return reply;
    };
    const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
    const resize = async ([width, height]) => {
      await post({resize: [width, height]});
      await until(() => innerWidth === width && innerHeight === height, "the window at " + width + "x" + height);
    };
"""

# The speed trial of the settings tab: the probe says where its button is once a measurement has come,
# tells when the run records, and when it has ended what the table and the toasts show.
TRIAL_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + COMMON + r"""    const settings = document.getElementById("page-settings");
    document.getElementById("tab-settings").click();
    const enabled = (text) => { const b = [...settings.querySelectorAll("button")].find((x) => x.textContent.trim() === text); return b && !b.disabled && b; };
    (await until(() => enabled("速度・加減速"), "速度・加減速")).click();
    const runButton = await until(() => enabled("2.5 秒回して止める"), "the trial's button");
    await until(() => !document.querySelector(".values").textContent.includes("—"), "a measurement");
    const rows = () => [...settings.querySelectorAll(".trial-measures tbody th")].map((th) => th.textContent);
    const running = () => settings.querySelector(".trial").textContent.includes("計測中…");
    post({probe: "ready", run: centre(runButton)});
    await until(() => running() && rows().includes("今回"), "the run recording");
    post({probe: "recording"});
    await until(() => !running(), "the run ended");
    await frames();
    post({probe: "ended", rows: rows(), toasts: toasts()});
    for (const size of P.sizes) {
      await resize(size);
      await frames();
      await post({screenshot: P.screenshot.replace("SIZE", size.join("x"))});
    }
    post({probe: "pictures"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""

# The manual tab: where 回転 is, and the toasts whenever they change.
TURN_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + COMMON + r"""    const run = await until(() => { const b = button("回転"); return b && !b.disabled && b; }, "回転");
    await until(() => document.querySelector(".status-strip .card"), "the motor state");
    new MutationObserver(() => post({toasts: toasts(), at: now()})).observe(document.querySelector(".toasts"), {childList: true, subtree: true});
    post({probe: "ready", run: centre(run)});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""

# Four refusals of the motor stand as sticky errors in a window of 800x600 on the task editor, where the
# stack has the least room: the probe says where a toast in sight and the stack's scroll bar are, and
# reports every scroll of the stack.
TOASTS_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + COMMON + r"""    await resize([800, 600]);
    document.getElementById("tab-tasks").click();
    await until(() => !document.getElementById("page-tasks").hidden, "the task editor");
    post({probe: "raise"});
    await until(() => document.querySelectorAll(".toast-error").length === 4, "four toasts");
    await frames();
    const stack = document.querySelector(".toasts");
    const r = stack.getBoundingClientRect();
    const barWidth = stack.offsetWidth - stack.clientWidth;
    stack.addEventListener("scroll", () => post({scrolled: stack.scrollTop, at: now()}));
    // What the wheel reaches, to tell a wheel that never came from one that did not scroll.
    addEventListener("wheel", (e) => post({wheel: String(e.target.className), deltaY: e.deltaY, at: now()}), true);
    post({probe: "hit", at: String(document.elementFromPoint(...centre([...stack.querySelectorAll(".toast")].at(-1))).className)});
    post({probe: "toasts", top: stack.scrollTop, height: stack.scrollHeight, shown: stack.clientHeight, barWidth,
          // Over the newest toast, the one in sight.
          over: centre([...stack.querySelectorAll(".toast")].at(-1)),
          // A bar that takes no room of its own is drawn over the stack's right edge, as GTK's overlay bars are.
          bar: {x: Math.round(r.right - (barWidth > 0 ? barWidth / 2 : 4)), top: Math.round(r.top + 6), bottom: Math.round(r.bottom - 6)}});
    await post({screenshot: P.screenshot});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


# The header with a motor whose box is wide (a long firmware text) at both sizes: the layout measures
# both engines are held to (e2e/lib/layout-checks.js) on its controls and texts.
HEADER_PROBE = LAYOUT_CHECKS + r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + COMMON + r"""    for (const size of P.sizes) {
      await resize(size);
      await frames();
      const r = pelmoraLayout.measure("manual", document.getElementById("page-manual"));
      post({probe: "header", size, headerOverlaps: r.headerOverlaps, outside: r.outside,
            device: document.querySelector(".device").textContent});
      await post({screenshot: P.screenshot.replace("SIZE", size.join("x"))});
    }
    post({probe: "header done"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


# How the page reads in the window after the changes of motor and of speed these tests are about: the
# torque chart at 10 rpm and then 10.3 rpm; a trial's run, then another motor on the same port (the test
# renames the simulated motor while it is disconnected); a set written to that motor, then another motor
# taken over after it. What matters is reported, and pictures are kept at both sizes.
SCENES_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + COMMON + r"""    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    const enabled = (text, root = document) => {
      const b = [...root.querySelectorAll("button")].find((x) => x.textContent.trim() === text);
      return b && !b.disabled && b;
    };
    const show = async (id) => {
      document.getElementById("tab-" + id).click();
      return until(() => { const p = document.getElementById("page-" + id); return !p.hidden && p; }, "the page " + id);
    };
    const type = (input, text) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
      input.dispatchEvent(new Event("input", {bubbles: true}));
    };
    const takeOver = async (port) => {
      const select = await until(() => {
        const s = document.querySelector(".bar select");
        return s && [...s.options].some((o) => o.value === "conn:" + port) && s;
      }, "the open motor " + port + " in the list");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "conn:" + port);
      select.dispatchEvent(new Event("change", {bubbles: true}));
      (await until(() => enabled("接続"), "the connect button")).click();
      await until(() => document.querySelector(".device .badge"), "the motor in the header");
    };
    const pictures = async (what, scroll) => {
      for (const size of P.sizes) {
        await resize(size);
        await frames();
        if (scroll) scroll();
        await frames();
        await post({screenshot: P.screenshot.replace("WHAT", what).replace("SIZE", size.join("x"))});
      }
      await resize(P.sizes[0]);
    };
    // The samples the page is handed, and the texts each canvas draws in its latest drawing.
    const samples = [];
    const original = window.__pelmoraEvent;
    window.__pelmoraEvent = (name, payload) => {
      if (name === "zt://measure") samples.push(...payload.samples);
      return original(name, payload);
    };
    const drawn = new Map();
    const proto = CanvasRenderingContext2D.prototype;
    const clearRect = proto.clearRect;
    proto.clearRect = function (x, y, w, h) {
      if (x === 0 && y === 0 && w >= this.canvas.width && h >= this.canvas.height) drawn.set(this.canvas, []);
      return clearRect.call(this, x, y, w, h);
    };
    const fillText = proto.fillText;
    proto.fillText = function (text, ...rest) {
      if (!drawn.has(this.canvas)) drawn.set(this.canvas, []);
      drawn.get(this.canvas).push({text: String(text), align: this.textAlign});
      return fillText.call(this, text, ...rest);
    };

    // The torque chart at 10 rpm, then 10.3 rpm.
    const manual = await show("manual");
    const speed = manual.querySelector(".panel .field input");
    const turn = async (rpm) => {
      type(speed, String(rpm));
      await frames();
      (await until(() => enabled("回転", manual), "回転")).click();
      await until(() => samples.some((x) => Math.abs(x.vel - rpm) < 0.01), "the motor at " + rpm + " rpm");
    };
    await turn(10);
    const from = samples.find((x) => Math.abs(x.vel - 10) < 0.01).t;
    await until(() => samples.some((x) => x.t > from + 10.5), "ten seconds at 10 rpm");
    await turn(10.3);
    await frames();
    const torque = manual.querySelectorAll(".charts .chart canvas")[2];
    post({probe: "torque", values: drawn.get(torque).filter((d) => d.align === "right").map((d) => d.text)});
    await pictures("torque", () => {
      for (const el of [manual, ...manual.querySelectorAll("*")]) {
        if (el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== "visible") el.scrollTop = el.scrollHeight;
      }
    });
    document.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    await until(() => samples.length > 0 && Math.abs(samples.at(-1).vel) < 0.01, "the motor stopped");

    // A trial's run, then another motor on the same port.
    const settings = await show("settings");
    (await until(() => enabled("位置決め", settings), "位置決め")).click();
    const rows = () => [...settings.querySelectorAll(".trial-measures tbody th")].map((th) => th.textContent);
    const running = () => settings.querySelector(".trial")?.textContent.includes("計測中…");
    (await until(() => enabled("＋90° 動かす", settings), "the trial ready")).click();
    await until(running, "the run");
    await until(() => !running() && rows().length === 1, "the run ended");
    post({probe: "scene", what: "a run", rows: rows()});
    (await until(() => enabled("切断"), "the disconnect button")).click();
    await until(() => document.querySelector(".device").textContent === "未接続", "the motor disconnected");
    post({probe: "rename"});
    // The test renames the motor meanwhile; it is opened again once it carries the new name.
    for (let tries = 0; ; tries++) {
      const opened = await ask("connect", {port: P.simPath, select: false});
      if (opened.ok && opened.ok.name === P.renamed) break;
      if (opened.ok) await ask("disconnect", {motor: P.simPath});
      if (tries > 200) throw new Error("the motor never came back renamed: " + JSON.stringify(opened));
      await pause(50);
    }
    await takeOver(P.simPath);
    await until(() => enabled("＋90° 動かす", settings), "the trial ready for the other motor");
    post({probe: "scene", what: "another motor on the same port", rows: rows(), device: document.querySelector(".device").textContent});
    await pictures("trial-other-motor-same-port");

    // A set written to this motor, then another motor taken over in its place.
    const tasks = await show("tasks");
    (await until(() => enabled("お手本を入れてみる", tasks), "the example's button")).click();
    type(tasks.querySelector(".te-name input"), "A-set");
    (await until(() => enabled("2. モーターに書き込む", tasks), "the write")).click();
    (await until(() => enabled("書き込む", tasks.querySelector("[role=alertdialog]") || tasks), "the write's question")).click();
    await until(() => tasks.querySelector(".te-slot select").selectedOptions[0].textContent === "0: A-set", "the set written");
    const mark = () => tasks.querySelector(".te-dirty")?.textContent ?? null;
    post({probe: "scene", what: "written", mark: mark()});
    const other = await ask("connect", {port: P.otherPath, select: false});
    if (!other.ok) throw new Error("connect: " + JSON.stringify(other));
    (await until(() => enabled("切断"), "the disconnect button")).click();
    await until(() => document.querySelector(".device").textContent === "未接続", "the motor disconnected");
    await takeOver(P.otherPath);
    await until(() => tasks.querySelector(".te-slot select").selectedOptions[0].textContent === "0: B-set", "the other motor's slots");
    await frames();
    post({probe: "scene", what: "the other motor", mark: mark(), slot: tasks.querySelector(".te-slot select").selectedOptions[0].textContent,
          name: tasks.querySelector(".te-name input").value});
    await pictures("tasks-other-motor");
    post({probe: "scenes done"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


class RealInput(WindowFixture):
    def setUp(self):
        super().setUp()
        self.assertTrue(shutil.which("xdotool"), "xdotool is missing: real input cannot be given without it")

    @contextlib.contextmanager
    def open(self, probe, params):
        """The window with the probe, once it is ready for input: its reports and its real input."""
        with self.window(probe, dict(params, simPath=self.sim.path)) as running:
            ready = running.report("ready", "raise", "header", "torque")
            yield running.lines, Window(self, running, ready)

    def test_esc_during_a_trial_run_ends_it_where_the_motor_stopped(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window-trial-stopped-by-esc-SIZE.png")
        with self.open(TRIAL_PROBE, {"screenshot": shot, "sizes": [[1100, 780], [800, 600]]}) as (lines, w):
            since = w.mark()
            w.xdotool(*w.to("run"), "click", "1")
            recording = lines.wait(lambda x: x.get("probe") in ("recording", "error"), timeout=60)[0]
            self.assertEqual(recording["probe"], "recording", recording)
            w.xdotool("key", "Escape")
            ended = lines.wait(lambda x: x.get("probe") in ("ended", "error"), timeout=60)[0]
            self.assertEqual(ended["probe"], "ended", ended)
            self.assertEqual(ended["rows"], ["今回（中断）"])
            self.assertEqual(ended["toasts"], [])
            # The run's own stop would have come 2.5 s after its motion: the state is read once more well after.
            run = next(x for x in self.sim.lines.snapshot(lambda x: "rx" in x)[since[1]:] if x["rx"] == RUN_10_RPM)
            wait_until(lambda: any(x["rx"].startswith(STATUS_READ) and x["mono"] > run["mono"] + 3
                                   for x in self.sim.lines.snapshot(lambda x: "rx" in x)[since[1]:]),
                       60, "a state read 3 s after the run")
            self.assertEqual(w.frames(since, RUN_10_RPM[:2], STOP[:2]), [RUN_10_RPM, STOP])
            # In the order given; the stop may be answered before the run's enable check is.
            given = [x["motorAsked"] for x in w.reports(since, lambda x: "motorAsked" in x)]
            self.assertEqual(given, [["enable", "runRpm"], ["stop"]])
            answered = w.reports(since, lambda x: "motorAnswered" in x)
            self.assertEqual(sorted(x["motorAnswered"] for x in answered), [["enable", "runRpm"], ["stop"]])
            self.assertTrue(all("ok" in x["reply"] for x in answered), answered)
            done = lines.wait(lambda x: x.get("probe") in ("pictures", "error"), timeout=60)[0]
            self.assertEqual(done["probe"], "pictures", done)
            for x in lines.snapshot(lambda x: x.get("probe") == "screenshot"):
                print(f"\nscreenshot: {x['path']}", file=sys.stderr)

    def test_esc_right_after_turn_raises_no_error_for_the_turn_it_kept_back(self):
        with self.open(TURN_PROBE, {}) as (lines, w):
            outcomes = []
            for i in range(5):
                # The first two times the motor holds off what the port writes until both were given, so
                # that the stop surely overtakes the turn; then as fast as the user's hand goes.
                held = i < 2
                if held:
                    self.sim.control(cmd="set", holdWrites=True)
                since = w.mark()
                w.xdotool(*w.to("run"), "click", "1", "sleep", "0.03", "key", "Escape")
                if held:
                    wait_until(lambda: len(w.reports(since, lambda x: "motorAsked" in x)) >= 2, 60, "both given")
                    self.sim.control(cmd="set", holdWrites=False)
                wait_until(lambda: len(w.reports(since, lambda x: "settled" in x)) >= 2, 60, "both answered and shown")
                answers = w.reports(since, lambda x: "motorAnswered" in x)
                outcomes.append({" ".join(a["motorAnswered"]): "ok" if "ok" in a["reply"] else a["reply"]["err"]
                                 for a in answers})
                self.sim.received()
                self.assertEqual(w.frames(since, RUN_10_RPM[:2], STOP[:2])[-1:], [STOP])
            print(f"\nthe turns and stops: {json.dumps(outcomes, ensure_ascii=False)}", file=sys.stderr)
            errors = [t for x in lines.snapshot(lambda x: "toasts" in x) for t in x["toasts"] if "toast-error" in t["cls"]]
            self.assertEqual(errors, [])

    def test_a_tall_toast_stack_scrolls_with_the_wheel_and_its_scroll_bar(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window-toasts-scrolling-800x600.png")
        with self.open(TOASTS_PROBE, {"screenshot": shot}) as (lines, w):
            for code in (0x62, 0x58, 0x66, 0x68):
                self.sim.control(cmd="ack", id=0, code=code, status=13, info=0)
            stack = lines.wait(lambda x: x.get("probe") in ("toasts", "error"), timeout=60)[0]
            self.assertEqual(stack["probe"], "toasts", stack)
            print(f"\nthe stack: {json.dumps(stack)}", file=sys.stderr)
            self.assertGreater(stack["height"], stack["shown"] + 20, "the stack scrolls")
            self.assertGreater(stack["top"], 0, "its newest toast, at the end, is shown")
            end = stack["height"] - stack["shown"]

            # The wheel over a toast scrolls towards the oldest.
            since = w.mark()
            w.xdotool("mousemove", "--window", w.window, *stack["over"], "click", "--repeat", "8", "--delay", "40", "4")
            try:
                w.wait_report(since, lambda x: x.get("scrolled") == 0, "the stack scrolled to its top by the wheel")
            finally:
                print(f"\nthe wheel: {w.reports(since, lambda x: 'wheel' in x or 'scrolled' in x)} "
                      f"{lines.snapshot(lambda x: x.get('probe') == 'hit')}", file=sys.stderr)

            # The scroll bar, dragged from its top to its bottom, takes it back to the newest.
            since = w.mark()
            bar = stack["bar"]
            w.xdotool("mousemove", "--window", w.window, bar["x"], bar["top"], "mousedown", "1")
            for y in range(bar["top"], bar["bottom"] + 1, max(1, (bar["bottom"] - bar["top"]) // 8)):
                w.xdotool("mousemove", "--window", w.window, bar["x"], y)
            w.xdotool("mousemove", "--window", w.window, bar["x"], bar["bottom"], "mouseup", "1")
            w.wait_report(since, lambda x: "scrolled" in x and x["scrolled"] >= end - 2,
                          "the stack scrolled to its end by its scroll bar")
            saved = lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30)[0]
            print(f"\nscreenshot: {saved['path']}", file=sys.stderr)


    def test_a_wide_motor_box_keeps_its_texts_clear_of_the_header_buttons(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window-header-wide-motor-SIZE.png")
        self.sim.control(cmd="register", reg=0x47, hex=b"VarnelMotor,VM-1,HW:1.0,FW:2.85B-build12".hex())
        with self.open(HEADER_PROBE, {"screenshot": shot, "sizes": [[1100, 780], [800, 600]]}) as (lines, _):
            done = lines.wait(lambda x: x.get("probe") in ("header done", "error"), timeout=120)[0]
            self.assertEqual(done["probe"], "header done", done)
            for r in lines.snapshot(lambda x: x.get("probe") == "header"):
                where = f'{r["size"][0]}x{r["size"][1]}'
                self.assertIn("FW 2.85B-build12", r["device"])
                self.assertEqual(r["headerOverlaps"], [], f"{where}: the header's texts and controls clear of one another")
                self.assertEqual(r["outside"], [], f"{where}: the frame in the window")
            for x in lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30, count=2):
                print(f"\nscreenshot: {x['path']}", file=sys.stderr)


    def test_the_page_reads_right_after_a_change_of_motor_and_of_speed(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window-WHAT-SIZE.png")
        other = Sim()
        try:
            other.control(cmd="register", reg=0x46, hex=b"Bravo#00F".hex())
            other.control(cmd="taskset", slot=0, name="B-set", frames=["6D 00 01 BB EB"])
            renamed = "Charlie#00F"
            with self.open(SCENES_PROBE, {"screenshot": shot, "sizes": [[1100, 780], [800, 600]],
                                          "otherPath": other.path, "renamed": renamed}) as (lines, _):
                torque = lines.snapshot(lambda x: x.get("probe") == "torque")[0]["values"]
                print(f"\ntorque axis values: {' / '.join(torque)}", file=sys.stderr)
                self.assertGreaterEqual(len(torque), 3)
                self.assertEqual(len(set(torque)), len(torque), "every tick labelled with a value of its own")
                lines.wait(lambda x: x.get("probe") in ("rename", "error"), timeout=120)
                self.sim.control(cmd="register", reg=0x46, hex=renamed.encode().hex())
                done = lines.wait(lambda x: x.get("probe") in ("scenes done", "error"), timeout=180)[0]
                self.assertEqual(done["probe"], "scenes done", done)
                scenes = {x["what"]: x for x in lines.snapshot(lambda x: x.get("probe") == "scene")}
                self.assertEqual(scenes["a run"]["rows"], ["今回"])
                self.assertIn(renamed, scenes["another motor on the same port"]["device"])
                self.assertEqual(scenes["another motor on the same port"]["rows"], [])
                self.assertIsNone(scenes["written"]["mark"])
                self.assertEqual(scenes["the other motor"]["slot"], "0: B-set")
                self.assertEqual(scenes["the other motor"]["name"], "A-set")
                self.assertEqual(scenes["the other motor"]["mark"], "● このモーターにはまだ書き込んでいません")
                for x in lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30, count=6):
                    print(f"\nscreenshot: {x['path']}", file=sys.stderr)
        finally:
            other.close()


if __name__ == "__main__":
    unittest.main()
