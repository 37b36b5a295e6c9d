"""The firmware card in the real window under a virtual display, beside the header, with real X input: a
Bluetooth motor chosen in the header while the update searches for the motor in update mode. Its 接続 would
end that search (the back end ends every search before a Bluetooth connect) and the update would end as
"not found", sending the user to power-cycle the motor for nothing: the button waits, disabled, and says
why; a click on it changes nothing. Once the update has found its motor the connect is offered again, and
it leaves the update alone. The fake BlueZ serves both motors; the update package is made up. Also
`make try UPDATE=…` (scripts/try-simulated), where a newcomer tries the update: cancelled, then run twice."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import BUILD, FakeBluez, wait_until  # noqa: E402
from fixture import ARTIFACTS, PROBE_HELPERS, WindowFixture  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
MOTOR_SERVICE = "f140ea35-8936-4d35-a0ed-dfcd795baa8c"
DFU_SERVICE = "0000fe59-0000-1000-8000-00805f9b34fb"
NEAR = "C1:00:00:00:00:01"
IN_UPDATE_MODE = "E1:00:00:00:00:01"
WAITS = "ファームウェアの更新中は Bluetooth で接続できません（更新モードのモーターを探しているため）"

# The page chooses the Bluetooth motor found by the header's search and starts the update with the package
# (the window's file dialog is GTK's own: the probe answers the page's question for it). It reports where
# 接続 is and what it says, while the update searches and again once it writes; the clicks are the test's.
PROBE = PROBE_HELPERS + r"""
(async () => {
  try {
    const handler = window.webkit.messageHandlers.pelmora;
    const post_ = handler.postMessage.bind(handler);
    const asked = {};
    handler.postMessage = (m) => {
      if (m && m.cmd) asked[m.cmd] = (asked[m.cmd] || 0) + 1;
      if (m && m.cmd === "shell.open_file") return Promise.resolve(JSON.stringify({ok: P.package}));
      return post_(m);
    };
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const enabled = (b) => b && !b.disabled && b;
    const connect = () => document.querySelector(".bar button.primary");
    const search = () => document.querySelector(".bar .pick-search");
    const place = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
    const looks = () => ({connect: {at: place(connect()), disabled: connect().disabled, title: connect().title,
                                    text: connect().textContent.trim()},
                          search: {disabled: search().disabled, title: search().title}});
    // The clicks the page takes, in order: a later one seen means an earlier one was handled.
    const clicks = [];
    window.addEventListener("click", (e) => clicks.push(e.target.closest("[id], button, h3")?.textContent?.trim() ?? ""), true);

    (await until(() => enabled(button("Bluetooth で探す")), "the search")).click();
    const select = document.querySelector(".bar select");
    await until(() => select.value === "ble:" + P.near, "the Bluetooth motor chosen");
    (await until(() => enabled(search()), "やめる")).click();
    await until(() => button("Bluetooth で探す"), "the search ended");

    document.getElementById("tab-maintenance").click();
    const card = await until(() => document.querySelector(".fw-card"), "the firmware card");
    const inCard = (text) => enabled([...card.querySelectorAll("button")].find((b) => b.textContent.trim() === text));
    (await until(() => inCard("更新ファイルを選ぶ…"), "更新ファイルを選ぶ…")).click();
    (await until(() => inCard("更新を始める…"), "更新を始める…")).click();
    (await until(() => inCard("始める"), "始める")).click();
    await until(() => card.textContent.includes("モーターを更新モードにしてください。"), "the update's search");
    await frames();
    for (const [width, height] of P.sizes) {
      await post({resize: [width, height]});
      await until(() => window.innerWidth === width && window.innerHeight === height, `the window at ${width}x${height}`);
      await frames();
      await post({screenshot: P.screenshots.searching.replace("SIZE", `${width}x${height}`)});
    }
    await post({resize: P.sizes[0]});
    await until(() => window.innerWidth === P.sizes[0][0], "the window at its size");
    await frames();
    post({probe: "searching", heading: place(card.querySelector("h3")), ...looks()});

    await until(() => clicks.includes("ファームウェア更新"), "the click after the one on 接続");
    post({probe: "clicked", clicks, asked: {connect_ble: asked.connect_ble || 0},
          stillSearching: card.textContent.includes("モーターを更新モードにしてください。"), ...looks()});

    await until(() => card.querySelector(".fw-progress"), "the writing");
    await until(() => enabled(connect()), "接続 offered again");
    await frames();
    post({probe: "writing", ...looks()});
    await until(() => button("切断"), "the Bluetooth motor connected");
    await post({screenshot: P.screenshots.writing});
    const done = await until(() => [...document.querySelectorAll(".toast")].find((t) => /ファームウェアを更新しました|見つかりませんでした|書き込めませんでした/.test(t.textContent)), "the update's end");
    post({probe: "done", toast: done.textContent, device: document.querySelector(".device").textContent,
          asked: {connect_ble: asked.connect_ble || 0}});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e),
          toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent)});
  }
})();
"""


# `make try UPDATE=…` as a newcomer tries it: the two motors tell themselves apart by name and colour in
# the header; the update is cancelled while it searches, then run, then run again: each time it starts, the
# motor enters update mode a few seconds later.
TRY_UPDATE_PROBE = PROBE_HELPERS + r"""
(async () => {
  try {
    const handler = window.webkit.messageHandlers.pelmora;
    const post_ = handler.postMessage.bind(handler);
    handler.postMessage = (m) => {
      if (m && m.cmd === "shell.open_file") return Promise.resolve(JSON.stringify({ok: P.package}));
      return post_(m);
    };
    const enabled = (b) => b && !b.disabled && b;
    const select = await until(() => {
      const s = document.querySelector(".bar select");
      return s && [...s.options].some((o) => o.textContent.endsWith("— VarnelMotor（USB）")) && s;
    }, "the USB motor in the list");
    const header = () => ({name: document.querySelector(".device .device-name")?.textContent ?? null,
                           colour: document.querySelector(".device .swatch") ? getComputedStyle(document.querySelector(".device .swatch")).backgroundColor : null});
    const connectAndBack = async () => {
      (await until(() => enabled(button("接続")), "接続")).click();
      await until(() => document.querySelector(".device .badge"), "the motor in the header");
      const seen = header();
      (await until(() => enabled(button("切断")), "切断")).click();
      await until(() => document.querySelector(".device").textContent === "未接続", "the motor disconnected");
      return seen;
    };
    const usb = await connectAndBack();
    (await until(() => enabled(button("Bluetooth で探す")), "the search")).click();
    await until(() => select.value === "ble:" + P.address, "the Bluetooth motor chosen");
    const bluetooth = await connectAndBack();
    post({probe: "motors", usb, bluetooth});

    document.getElementById("tab-maintenance").click();
    const card = await until(() => document.querySelector(".fw-card"), "the firmware card");
    const inCard = (text) => enabled([...card.querySelectorAll("button")].find((b) => b.textContent.trim() === text));
    const toasts = () => [...document.querySelectorAll(".toast strong")].map((t) => t.textContent);
    const start = async () => {
      // A user's pace: the toast of the last try read, closed, and the update started again.
      await new Promise((r) => setTimeout(r, 1500));
      document.querySelectorAll(".toast-close").forEach((b) => b.click());
      (await until(() => inCard("更新ファイルを選ぶ…"), "更新ファイルを選ぶ…")).click();
      (await until(() => inCard("更新を始める…"), "更新を始める…")).click();
      (await until(() => inCard("始める"), "始める")).click();
      await until(() => card.textContent.includes("モーターを更新モードにしてください。"), "the update's search");
    };
    const outcome = async () => {
      const toast = await until(() => toasts().find((t) => /ファームウェア|モーター/.test(t)), "the update's end");
      await until(() => inCard("更新ファイルを選ぶ…"), "the card idle again");
      return toast;
    };
    await start();
    inCard("やめる").click();
    const cancelled = await outcome();
    const runs = [];
    for (let i = 0; i < 2; i++) {
      const began = performance.now();
      await start();
      await until(() => card.querySelector(".fw-progress"), "the writing");
      const found = performance.now();
      const toast = await outcome();
      runs.push({toast, foundAfterMs: Math.round(found - began), tookMs: Math.round(performance.now() - began)});
    }
    post({probe: "updates", cancelled, runs});
    await ask("shell.close");
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e),
          toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent)});
  }
})();
"""


class TryingItWithoutAMotor(WindowFixture):
    def test_make_try_with_an_update_shows_two_motors_apart_and_lets_an_update_be_cancelled_and_retried(self):
        package = os.path.join(self.tmp.name, "update.zip")
        subprocess.run([os.path.join(ROOT, "scripts", "make-firmware-package"), package], check=True,
                       capture_output=True)
        with self.window(TRY_UPDATE_PROBE, {"address": NEAR, "package": package}, env={"PELMORA_BUILD": BUILD},
                         command=[os.path.join(ROOT, "scripts", "try-simulated"), "--update", package]) as w:
            motors = w.lines.wait(lambda x: x.get("probe") in ("motors", "error"), timeout=120)[0]
            self.assertEqual(motors["probe"], "motors", motors)
            self.assertEqual(motors["usb"], {"name": "VarnelMotor_USB#E63", "colour": "rgb(238, 102, 51)"})
            self.assertEqual(motors["bluetooth"], {"name": "VarnelMotor_Sim#0F8", "colour": "rgb(0, 255, 136)"})
            updates = w.lines.wait(lambda x: x.get("probe") in ("updates", "error"), timeout=240)[0]
            self.assertEqual(updates["probe"], "updates", updates)
            self.assertEqual(updates["cancelled"], "ファームウェアの更新をやめました")
            for run in updates["runs"]:
                self.assertEqual(run["toast"], "ファームウェアを更新しました", updates)
                # The motor shows up only a while after the search starts, so a cancel can come first.
                self.assertGreaterEqual(run["foundAfterMs"], 3000, run)
            print(f"\nupdates with make try: {updates['runs']}", file=sys.stderr)
            self.assertEqual(w.exited(60), 0)


class FirmwareUpdateBesideTheHeader(WindowFixture):
    def setUp(self):
        super().setUp()
        self.bluez = FakeBluez()
        self.package = os.path.join(self.tmp.name, "update.zip")
        subprocess.run([os.path.join(ROOT, "scripts", "make-firmware-package"), self.package], check=True,
                       capture_output=True)

    def tearDown(self):
        self.bluez.close()
        super().tearDown()

    def test_a_bluetooth_connect_waits_while_the_update_searches_and_leaves_it_alone_after(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.bluez.control(cmd="device", address=NEAR, name="VarnelMotor_Near#F80", uuids=[MOTOR_SERVICE], rssi=-40)
        shots = {"searching": os.path.join(ARTIFACTS, "window-update-search-connect-waits-SIZE.png"),
                 "writing": os.path.join(ARTIFACTS, "window-update-writing-connected.png")}
        params = {"package": self.package, "near": NEAR, "sizes": [[1100, 780], [800, 600]], "screenshots": shots}
        with self.window(PROBE, params, system_bus=self.bluez.bus) as w:
            display, xauthority, window = w.shown()
            env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)

            def click(at):
                subprocess.run(["xdotool", "mousemove", "--window", str(window), *map(str, at), "click", "1"],
                               env=env, check=True, timeout=60)

            searching = w.lines.wait(lambda x: x.get("probe") in ("searching", "error"), timeout=120)[0]
            self.assertEqual(searching["probe"], "searching", searching)
            self.assertEqual(searching["connect"]["text"], "接続")
            self.assertTrue(searching["connect"]["disabled"], "接続 would end the update's search")
            self.assertEqual(searching["connect"]["title"], WAITS)
            self.assertEqual(searching["search"]["title"],
                             "ファームウェアの更新中は Bluetooth で探せません（更新モードのモーターを探しているため）")
            # A user clicks it all the same, then somewhere else: by the second click the first was taken.
            click(searching["connect"]["at"])
            click(searching["heading"])
            clicked = w.lines.wait(lambda x: x.get("probe") in ("clicked", "error"), timeout=60)[0]
            self.assertEqual(clicked["probe"], "clicked", clicked)
            self.assertEqual(clicked["asked"], {"connect_ble": 0})
            self.assertTrue(clicked["stillSearching"])
            self.assertTrue(self.bluez.calls("StartDiscovery"), "the update searches")

            # The motor enters update mode: the update finds it and writes; 接続 is offered again and a real
            # click connects the Bluetooth motor while the update goes on.
            self.bluez.control(cmd="device", address=IN_UPDATE_MODE, name="ZT-7 DFU", uuids=[DFU_SERVICE], rssi=-50,
                               motor=False, dfu={"package": self.package, "intervalUs": 7500, "packetsPerInterval": 1})
            writing = w.lines.wait(lambda x: x.get("probe") in ("writing", "error"), timeout=120)[0]
            self.assertEqual(writing["probe"], "writing", writing)
            self.assertFalse(writing["connect"]["disabled"])
            self.assertEqual(writing["connect"]["title"], "")
            self.assertEqual(writing["search"]["title"],
                             "ファームウェアの更新中は Bluetooth で探せません（モーターに書き込んでいるため）")
            click(writing["connect"]["at"])
            done = w.lines.wait(lambda x: x.get("probe") in ("done", "error"), timeout=180)[0]
            self.assertEqual(done["probe"], "done", done)
            self.assertIn("ファームウェアを更新しました", done["toast"])
            self.assertIn("VarnelMotor", done["device"])
            self.assertEqual(done["asked"], {"connect_ble": 1})
            wait_until(lambda: self.bluez.bootloader(IN_UPDATE_MODE)["installed"] == 20000, 30, "the image installed")
            for x in w.lines.snapshot(lambda x: x.get("probe") == "screenshot"):
                self.assertTrue(x["saved"], x)
                print(f"\nscreenshot: {x['path']}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
