"""The real window when the page's web process ends while the program goes on (killed, crashed, out of
memory): every connected motor is stopped, the page the user was looking at comes back, and a second end
or a close in the middle changes neither. The page's process is killed with SIGKILL, as the kernel's
out-of-memory killer would end it: the page itself gets no word of it."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import FakeBluez, Sim, wait_until  # noqa: E402
from fixture import (ARTIFACTS, CHOOSE_OPEN_MOTOR, PROBE_HELPERS, TAKE_OVER_FROM_HEADER, WindowFixture,  # noqa: E402
                     ask_to_close, window_titles)

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DFU_SERVICE = "0000fe59-0000-1000-8000-00805f9b34fb"
IN_UPDATE_MODE = "E1:00:00:00:00:01"
STOP = "6D 00 00 32 FA"
DISABLE = "50 00 00 E3 83"
GIVE_BACK = "2E 00 00 09 D0 BC"  # the operator's interface byte, written back as a connection closes
STATUS_READ = "40 00 00 9A 64 2D"
REGISTER_READ = "40 "  # any register read
MOVE_TO_90 = "66 00 00 3F C9 0F DB 51 7F"
OFFSET_READ = "40 00 00 5B"  # read_state's last register read, the one the motor leaves unanswered here


def web_processes(session):
    """The web processes of the window started in `session` (the kernel keeps 15 bytes of the name
    WebKitWebProcess)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()  # state, parent, group, session, ...
        if name == "WebKitWebProces" and int(fields[3]) == session:
            found.append(int(pid))
    return found


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def kill_web_process(session, not_these=()):
    """Kills the window's web process (one that is not among `not_these`, once there is one) with
    SIGKILL; gives its id and the moment of the kill on the simulated motor's clock. A process that ends
    before it has told WebKit its id (still on its first thread or two) makes WebKit itself end the whole
    window ("readPIDFromPeer: Unexpected short read"), which no window can help: the kill waits until
    the process runs threads of its own."""
    pids = []

    def found():
        pids[:] = [p for p in web_processes(session) if p not in not_these and threads(p) >= 5]
        return pids
    wait_until(found, 30, "a web process of the window, running")
    killed_at = time.monotonic()
    os.kill(pids[0], signal.SIGKILL)
    return pids[0], killed_at


# The first page: the motor taken over through the header, a message box left open, reads of the motor
# still unanswered, and the speed trial of 設定 turning the motor, whose stop only this page would send.
# Every later page finds the motor taken over by itself (the back end still has it selected), reads its
# state and moves it from the origin, as a user who has control back does.
PROBE = r"""
if (window.pelmoraProbeLoad === 1) {
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    window.webkit.messageHandlers.pelmora.postMessage({cmd: "shell.message",
      args: {title: "probe-box", message: "開いたまま", kind: "info", buttons: ["OK"]}});
    (await until(() => document.getElementById("tab-settings"), "the settings tab")).click();
    const page = await until(() => { const p = document.getElementById("page-settings"); return p && !p.hidden && p; },
                             "the settings page");
    (await until(() => [...page.querySelectorAll(".set-subtabs [role=tab]")].find((b) => b.textContent === "速度・加減速"),
                 "速度・加減速")).click();
    const trial = await until(() => {
      const b = [...page.querySelectorAll(".trial button")].find((b) => b.textContent.trim() === "2.5 秒回して止める");
      return b && !b.disabled && b;
    }, "the speed trial");
    // Commands whose replies are still owed when the page ends.
    setInterval(() => { ask("read_state", {}).catch(() => {}); }, 50);
    trial.click();
    post({probe: "trial"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
} else {
(async () => {
""" + PROBE_HELPERS + r"""  const load = window.pelmoraProbeLoad;
  post({probe: "load", load});
  try {
    await until(() => document.querySelector(".device .badge"), "the motor in the header");
    const toast = await until(() => [...document.querySelectorAll(".toast")].find((t) => t.textContent.includes("画面に問題が起きて読み込み直したため、モーターを停止しました")), "the stop's toast");
    const state = await ask("read_state", {});
    (await until(() => { const b = button("原点から"); return b && !b.disabled && b; }, "原点から")).click();
    post({probe: "back", load, state, toast: toast.textContent});
  } catch (e) {
    post({probe: "error", load, message: String(e && e.message || e)});
  }
})();
}
"""


# The first page: the guide skipped, the example set written to slot 0 to play without end, played; while
# it plays the task editor holds a 20-step set under a name of its own, saved nowhere. The page shown again
# reports what it shows: the motor in the header, the status strip, the values and charts, the toasts, the
# log, the guide, and the task editor's set (the list scrolled to its end, where its last card is drawn).
PLAYING_PROBE = r"""
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const setText = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", {bubbles: true}));
};
if (window.pelmoraProbeLoad === 1) {
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    (await until(() => document.querySelector(".tut-skip"), "the guide")).click();
    (await until(() => document.getElementById("tab-tasks"), "the tasks tab")).click();
    const page = await until(() => { const p = document.getElementById("page-tasks"); return p && !p.hidden && p; }, "the task editor");
    const within = (text) => { const b = [...page.querySelectorAll("button")].find((b) => b.textContent.trim() === text); return b && !b.disabled && b; };
    (await until(() => within("お手本を入れてみる"), "the example")).click();
    await until(() => page.querySelectorAll(".tc-card").length === 5, "the example's cards");
    setText(page.querySelector(".te-repeat input"), "0");
    (await until(() => within("2. モーターに書き込む"), "the write button")).click();
    (await until(() => { const c = page.querySelector(".te-confirm"); return c && [...c.querySelectorAll("button")].find((b) => b.textContent.trim() === "書き込む"); }, "the write's question")).click();
    await until(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent.includes("0 番に書き込みました")), "the write");
    (await until(() => within("3. 再生"), "the play button")).click();
    await until(() => page.querySelector("[data-active]"), "the set playing");
    const tile = [...page.querySelectorAll(".tc-tile")].find((b) => b.textContent === "位置");
    const last = () => Math.max(0, ...[...page.querySelectorAll(".tc-card[data-step]")].map((c) => Number(c.dataset.step)));
    while (last() < 20) {
      const before = last();
      tile.click();
      await until(() => last() > before, "the added card");
    }
    setText(page.querySelector(".te-name input"), P.name);
    await until(() => page.querySelector(".te-dirty"), "the unsaved mark");
    await frames();
    post({probe: "playing", steps: last(), name: page.querySelector(".te-name input").value});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
} else {
(async () => {
""" + PROBE_HELPERS + r"""  const load = window.pelmoraProbeLoad;
  try {
    const stopLine = "画面に問題が起きて読み込み直したため、モーターを停止しました";
    await until(() => document.querySelector(".device .badge"), "the motor in the header");
    await until(() => document.querySelector(".status-strip .card"), "the status strip");
    await until(() => document.querySelectorAll("#page-manual .chart canvas").length === 3, "the charts");
    await until(() => document.querySelector("#page-manual .values") && /位置-?[0-9]/.test(document.querySelector("#page-manual .values").textContent), "the values");
    const toast = await until(() => [...document.querySelectorAll(".toast")].find((t) => t.textContent.includes(stopLine)), "the stop's toast");
    const restored = await until(() => [...document.querySelectorAll(".toast")].find((t) => t.textContent.includes("を元に戻しました")), "the set's toast");
    await frames();
    await post({screenshot: P.screenshots.manual});
    const toasts = [...document.querySelectorAll(".toast")].map((t) => t.textContent);
    document.querySelector(".tabs-log").click();
    const log = [...(await until(() => document.querySelector(".drawer-list"), "the log")).querySelectorAll(".log-text")].map((e) => e.textContent);
    document.querySelector(".drawer-close").click();
    (await until(() => document.getElementById("tab-tasks"), "the tasks tab")).click();
    const page = await until(() => { const p = document.getElementById("page-tasks"); return p && !p.hidden && p; }, "the task editor");
    await until(() => page.querySelector(".tc-card"), "the cards");
    const area = page.querySelector(".tc-area");
    const last = () => Math.max(0, ...[...page.querySelectorAll(".tc-card[data-step]")].map((c) => Number(c.dataset.step)));
    await until(() => { area.scrollTop = area.scrollHeight; return last() >= P.steps; }, "the last card");
    await frames();
    await post({screenshot: P.screenshots.tasks});
    post({probe: "back", load, device: document.querySelector(".device").textContent, toast: toast.textContent,
          toasts, log, guide: document.querySelector(".tut") !== null, steps: last(),
          name: page.querySelector(".te-name input").value, unsaved: page.querySelector(".te-dirty")?.textContent ?? null});
  } catch (e) {
    post({probe: "error", load, message: String(e && e.message || e)});
  }
})();
}
"""


# The first page: an update started on the firmware card (its file answered for the window's own dialog),
# then, while it writes, the motor taken over and 設定 › 位置決め edited and not applied. The page shown again reports what it shows of both: the
# values on the settings tab, the card's progress, and how the update ended.
KEEPS_PROBE = r"""
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const setText = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", {bubbles: true}));
};
const field = (page, label) => [...page.querySelectorAll(".set-field")].find((r) => r.querySelector(".set-label")?.textContent === label)?.querySelector("input");
const positionTab = async (until) => {
  (await until(() => document.getElementById("tab-settings"), "the settings tab")).click();
  const page = await until(() => { const p = document.getElementById("page-settings"); return p && !p.hidden && p; }, "the settings page");
  (await until(() => [...page.querySelectorAll(".set-subtabs [role=tab]")].find((b) => b.textContent === "位置決め"), "位置決め")).click();
  await until(() => field(page, "到達判定の誤差"), "the position form");
  return page;
};
if (window.pelmoraProbeLoad === 1) {
(async () => {
""" + PROBE_HELPERS + r"""  try {
    const handler = window.webkit.messageHandlers.pelmora;
    const post_ = handler.postMessage.bind(handler);
    handler.postMessage = (m) => (m && m.cmd === "shell.open_file") ? Promise.resolve(JSON.stringify({ok: P.package})) : post_(m);
    const skip = await until(() => document.querySelector(".tut-skip"), "the guide");
    skip.click();
    // The update first: it disconnects a motor connected when it starts.
    document.getElementById("tab-maintenance").click();
    const card = await until(() => document.querySelector(".fw-card"), "the firmware card");
    const inCard = (text) => { const b = [...card.querySelectorAll("button")].find((b) => b.textContent.trim() === text); return b && !b.disabled && b; };
    (await until(() => inCard("更新ファイルを選ぶ…"), "更新ファイルを選ぶ…")).click();
    (await until(() => inCard("更新を始める…"), "更新を始める…")).click();
    (await until(() => inCard("始める"), "始める")).click();
    await until(() => card.querySelector(".fw-progress"), "the writing");
    // While it writes, the motor taken over and its position settings edited.
    const opened = await ask("connect", {port: P.simPath});
    if (!opened.ok) throw new Error("connect: " + JSON.stringify(opened));
""" + CHOOSE_OPEN_MOTOR + r"""    const page = await positionTab(until);
    await until(() => field(page, "到達判定の誤差").value !== "", "the settings read");
    setText(field(page, "到達判定の誤差"), "3");
    setText(field(page, "到達判定の時間"), "20");
    await until(() => page.querySelector(".set-status").textContent.startsWith("入力した値はまだモーターに反映していません"), "the values not applied");
    await frames();
    post({probe: "writing", percent: card.querySelector(".fw-percent")?.textContent ?? null});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
} else {
(async () => {
""" + PROBE_HELPERS + r"""  const load = window.pelmoraProbeLoad;
  // Every toast shown, whether or not it is still up when the page is looked at.
  const seen = new Set();
  new MutationObserver(() => document.querySelectorAll(".toast strong").forEach((t) => seen.add(t.textContent)))
    .observe(document.body, {subtree: true, childList: true, characterData: true});
  try {
    await until(() => document.querySelector(".device .badge"), "the motor in the header");
    (await until(() => document.getElementById("tab-maintenance"), "the maintenance tab")).click();
    const card = await until(() => document.querySelector(".fw-card"), "the firmware card");
    const percent = (await until(() => card.querySelector(".fw-percent"), "the update's progress")).textContent;
    await frames();
    await post({screenshot: P.screenshots.writing});
    const toasts = () => [...seen];
    await until(() => toasts().some((t) => /ファームウェアを更新しました|書き込めませんでした/.test(t)), "the update's end");
    const page = await positionTab(until);
    await frames();
    await post({screenshot: P.screenshots.settings});
    post({probe: "back", load, percent, toasts: toasts(), cardIdle: !card.querySelector(".fw-running"),
          tolerance: field(page, "到達判定の誤差").value, time: field(page, "到達判定の時間").value,
          status: page.querySelector(".set-status").textContent});
  } catch (e) {
    post({probe: "error", load, message: String(e && e.message || e),
          toasts: [...seen]});
  }
})();
}
"""


class PageProcessEnds(WindowFixture):
    def stop_after(self, start):
        """The first stop the simulated motor received from its `start`-th frame on, once it came."""
        def stops():
            return [x for x in self.sim.lines.snapshot(lambda x: "rx" in x)[start:] if x["rx"] == STOP]
        wait_until(stops, 30, "the stop frame")
        return stops()[0]

    def test_the_motors_stop_and_the_page_comes_back(self):
        with self.window(PROBE, {"simPath": self.sim.path}) as w:
            session = w.pid  # the window was started in a session of its own
            trial = w.lines.wait(lambda x: x.get("probe") in ("trial", "error"), timeout=120)[0]
            self.assertEqual(trial["probe"], "trial", trial)
            display, xauthority, _ = w.started_at()
            wait_until(lambda: "probe-box" in window_titles(display, xauthority), 30, "the message box")
            wait_until(lambda: self.sim.control(cmd="position")["rpm"] != 0, 30, "the trial turning the motor")
            # The motor leaves the page's state reads unanswered for a while: their replies are owed when
            # the page ends.
            self.sim.control(cmd="unanswered", reg=0x5B, on=True)
            asked = len(self.sim.frames())
            wait_until(lambda: any(f.startswith(OFFSET_READ) for f in self.sim.frames()[asked:]), 30,
                       "a read left unanswered")

            before = len(self.sim.frames())
            self.assertNotIn(STOP, self.sim.frames(), "the trial had ended before its page did: too late to tell")
            killed, killed_at = kill_web_process(session)
            stop = self.stop_after(before)
            print(f"\nthe stop reached the motor {stop['mono'] - killed_at:.3f} s after the page's process was killed",
                  file=sys.stderr)
            wait_until(lambda: self.sim.control(cmd="position")["rpm"] == 0, 30, "the motor at rest")
            self.sim.control(cmd="unanswered", reg=0x5B, on=False)
            # The box waited on the page that ended: it went with it, and holds the window no more.
            wait_until(lambda: "probe-box" not in window_titles(display, xauthority), 30, "the message box gone")

            # The page ends again while it is being shown again: the motor is stopped again, and the page
            # still comes back.
            loads_before = max([x["load"] for x in w.lines.snapshot(lambda x: x.get("probe") == "load")], default=1)
            before = len(self.sim.frames())
            _, again_at = kill_web_process(session, not_these=(killed,))
            stop = self.stop_after(before)
            print(f"the second stop reached the motor {stop['mono'] - again_at:.3f} s after the second kill",
                  file=sys.stderr)

            back = w.lines.wait(lambda x: x.get("probe") in ("back", "error") and x.get("load", 0) > loads_before,
                              timeout=120)[0]
            self.assertEqual(back["probe"], "back", back)
            self.assertIn("ok", back["state"])
            wait_until(lambda: MOVE_TO_90 in self.sim.frames()[before:], 30, "the move the new page sent")
            self.assertIsNone(w.proc.poll(), "the window is still there")

            # The window still ends as it always does: the exit sequence stops the motor and gives it back
            # its interface setting.
            before = len(self.sim.frames())
            os.kill(w.pid, signal.SIGTERM)
            self.assertEqual(w.exited(30), 0)
            # The page polls the motor's state and reads its details: a read it sent as the window closed
            # may still reach the motor after the exit sequence, but nothing that changes the motor comes
            # after the stop (the details once wrote the connection's interface byte over the one given back).
            sent = self.sim.received()[before:]
            self.assertIn(STOP, sent)
            after_stop = [f for f in sent[sent.index(STOP) + 1:] if not f.startswith(REGISTER_READ)]
            self.assertEqual(after_stop, [GIVE_BACK], sent)
            self.assertEqual(sent[sent.index(STOP) + 1], STATUS_READ, sent)

    def test_the_page_shown_again_knows_the_motor_the_stop_and_the_unsaved_set(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        params = {"simPath": self.sim.path, "name": "未保存の二十", "steps": 20,
                  "screenshots": {tab: os.path.join(ARTIFACTS, f"page-back-{tab}.png") for tab in ("manual", "tasks")}}
        with self.window(PLAYING_PROBE, params) as w:
            playing = w.lines.wait(lambda x: x.get("probe") in ("playing", "error"), timeout=180)[0]
            self.assertEqual(playing["probe"], "playing", playing)
            self.assertEqual(playing["steps"], 20)
            wait_until(lambda: self.sim.control(cmd="position")["rpm"] != 0, 30, "the set turning the motor")
            before = len(self.sim.frames())
            kill_web_process(w.pid)
            # The back end stops the motor, and the set it plays with the disable.
            self.stop_after(before)
            wait_until(lambda: DISABLE in self.sim.frames()[before:], 30, "the disable that ends the set")
            back = w.lines.wait(lambda x: x.get("probe") in ("back", "error") and x.get("load", 0) > 1, timeout=180)[0]
            self.assertEqual(back["probe"], "back", back)
            self.assertIn("VarnelMotor", back["device"])
            stop = "画面に問題が起きて読み込み直したため、モーターを停止しました"
            self.assertIn("止めたもの: 本体の 0 番のタスクセットの再生", back["toast"])
            self.assertEqual(len([e for e in back["log"] if e.startswith(stop)]), 1, back["log"])
            self.assertEqual(back["steps"], 20)
            self.assertEqual(back["name"], "未保存の二十")
            self.assertEqual(back["unsaved"], "● 未書き込みの変更があります")
            self.assertFalse(back["guide"], "the guide the user skipped stays away")
            self.assertIsNone(w.proc.poll(), "the window is still there")

    def test_the_page_shown_again_keeps_unapplied_settings_and_follows_the_update_to_its_end(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        bluez = FakeBluez()
        try:
            package = os.path.join(self.tmp.name, "update.zip")
            subprocess.run([os.path.join(ROOT, "scripts", "make-firmware-package"), package], check=True,
                           capture_output=True)
            # A motor in update mode that writes at a pace that leaves the page time to end meanwhile.
            bluez.control(cmd="device", address=IN_UPDATE_MODE, name="ZT-7 DFU", uuids=[DFU_SERVICE], rssi=-50,
                          motor=False, dfu={"package": package, "intervalUs": 15000, "packetsPerInterval": 1})
            params = {"simPath": self.sim.path, "package": package,
                      "screenshots": {what: os.path.join(ARTIFACTS, f"page-back-{what}.png") for what in ("writing", "settings")}}
            with self.window(KEEPS_PROBE, params, system_bus=bluez.bus) as w:
                writing = w.lines.wait(lambda x: x.get("probe") in ("writing", "error"), timeout=180)[0]
                self.assertEqual(writing["probe"], "writing", writing)
                kill_web_process(w.pid)
                back = w.lines.wait(lambda x: x.get("probe") in ("back", "error") and x.get("load", 0) > 1, timeout=180)[0]
                self.assertEqual(back["probe"], "back", back)
                # The update went on, and the page shown again followed it to its end.
                self.assertRegex(back["percent"], r"^書き込み中 \d+%")
                self.assertIn("ファームウェアを更新しました", back["toasts"])
                self.assertTrue(back["cardIdle"])
                self.assertEqual(bluez.bootloader(IN_UPDATE_MODE)["installed"], 20000)
                # The values edited and not applied came back, still not applied, and the user was told.
                self.assertEqual([back["tolerance"], back["time"]], ["3", "20"])
                self.assertTrue(back["status"].startswith("入力した値はまだモーターに反映していません"), back["status"])
                self.assertIn("設定タブの入力を元に戻しました", back["toasts"])
                self.assertNotIn("2B 00 00", " ".join(self.sim.frames()), "nothing of the values was applied")
                for x in w.lines.snapshot(lambda x: x.get("probe") == "screenshot"):
                    print(f"\nscreenshot: {x['path']}", file=sys.stderr)
        finally:
            bluez.close()

    def test_a_close_while_the_page_is_gone_ends_the_window(self):
        probe = r"""
        (async () => {
          const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
          const ask = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({cmd, args}));
          const P = __PARAMS__;
          if (window.pelmoraProbeLoad !== 1) return;
          try {
            const connected = await ask("connect", {port: P.simPath});
            if (!connected.ok) throw new Error("connect: " + JSON.stringify(connected));
            const turned = await ask("motor", {actions: [{type: "enable"}, {type: "runRpm", rpm: 30}]});
            if (!("ok" in turned)) throw new Error("motor: " + JSON.stringify(turned));
            post({probe: "turning"});
          } catch (e) {
            post({probe: "error", message: String(e && e.message || e)});
          }
        })();
        """
        with self.window(probe, {"simPath": self.sim.path}) as w:
            display, xauthority, window = w.shown()
            turning = w.lines.wait(lambda x: x.get("probe") in ("turning", "error"), timeout=90)[0]
            self.assertEqual(turning["probe"], "turning", turning)
            wait_until(lambda: self.sim.control(cmd="position")["rpm"] != 0, 30, "the motor turning")
            kill_web_process(w.pid)
            ask_to_close(display, xauthority, window)
            self.assertEqual(w.exited(30), 0)
            self.assertEqual(self.sim.received()[-1], GIVE_BACK)
            wait_until(lambda: self.sim.control(cmd="position")["rpm"] == 0, 30, "the motor at rest")


if __name__ == "__main__":
    unittest.main()
