"""The real pelmora window under a virtual X display: title, page, the command bridge, events from a
simulated motor, what the page may load and where it may go, how every tab fits the window at its
default size and at 800x600, closing.

The page is driven by a probe script that only the tests' build of the window runs (fixture.py). The
pictures are kept in PELMORA_ARTIFACTS (default build/test-artifacts)."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from harness import BUILD, Sim, wait_until  # noqa: E402
from display import VirtualDisplay  # noqa: E402
from fixture import (ARTIFACTS, PROBE_HELPERS, PROBED, SHIPPED, TAKE_OVER_FROM_HEADER, CountingHandler,  # noqa: E402
                     WindowFixture, ask_to_close, window_titles)

# The layout measures the Chromium layout flow takes too (e2e/lib/layout-checks.js): both engines are held
# to the same ones.
with open(os.path.join(os.path.dirname(__file__), "..", "..", "e2e", "lib", "layout-checks.js")) as f:
    LAYOUT_CHECKS = f.read()

PROBE = r"""
(async () => {
  const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
  const ask = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({cmd, args}));
  const P = __PARAMS__;
  try {
    const root = document.getElementById("root");
    for (let i = 0; i < 200 && root.children.length === 0; i++) await new Promise((r) => setTimeout(r, 25));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    post({probe: "painted", at: performance.now(),
          rootChildren: document.getElementById("root").children.length,
          background: getComputedStyle(document.body).backgroundColor});
    // Events: watch what the window delivers to the page's event function. The picture above is the
    // static one that stands before the page's script has run, so wait for the script to install its
    // event function first; wrapping it earlier would be overwritten.
    for (let i = 0; i < 1200 && typeof window.__pelmoraEvent !== "function"; i++) await new Promise((r) => setTimeout(r, 25));
    const seen = [];
    const original = window.__pelmoraEvent;
    window.__pelmoraEvent = (name, payload) => { seen.push({name, payload}); if (original) original(name, payload); };
    post({probe: "connections", reply: await ask("connections", {})});
    post({probe: "malformed", reply: JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage(42))});
    post({probe: "unknown", reply: await ask("no_such_command", {})});
    post({probe: "badArgs", reply: await ask("connect", {port: 7})});
    post({probe: "version", reply: await ask("shell.version")});
    const connected = await ask("connect", {port: P.simPath});
    post({probe: "connect", reply: connected});
    for (let i = 0; i < 500 && !seen.some((e) => e.name === "zt://measure"); i++) await new Promise((r) => setTimeout(r, 50));
    post({probe: "event", first: seen.find((e) => e.name === "zt://measure") || null});
    // Nothing outside the program may be loaded, and the window may not be navigated away.
    let fetchResult;
    try { await fetch(P.outside + "/fetch"); fetchResult = "loaded"; } catch (e) { fetchResult = "refused"; }
    const img = new Image();
    const imgResult = await new Promise((r) => { img.onload = () => r("loaded"); img.onerror = () => r("refused"); img.src = P.outside + "/image.png"; });
    window.open(P.outside + "/window");
    location.href = P.outside + "/navigate";
    // Look only once the window has been asked about the navigation, and so has decided it.
    let asked = false;
    for (let i = 0; i < 1200 && !asked; i++) {
      asked = await post({navigationAsked: P.outside + "/navigate"});
      if (!asked) await new Promise((r) => setTimeout(r, 25));
    }
    post({probe: "outside", fetch: fetchResult, image: imgResult, asked, location: location.href});
    await post({screenshot: P.screenshot});
    post({probe: "closing"});
    await ask("shell.close");
  } catch (e) {
    post({probe: "error", message: String(e && e.stack || e)});
  }
})();
"""



# A user's first path through the window: pick the simulated motor in the header, take it over,
# move it from the origin on the manual tab, and look at the result.
USER_PATH_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    await until(() => document.querySelector(".status-strip .card"), "the motor state");
    button("原点から").click();
    await until(() => document.querySelector(".values").textContent.startsWith("位置90.00"), "the motor at 90°");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    post({probe: "manual", device: document.querySelector(".device").textContent,
          values: document.querySelector(".values").textContent,
          tab: document.querySelector("[role=tab][aria-selected=true]").textContent.trim(),
          log: document.querySelector(".tabs-log").textContent.trim()});
    post({screenshot: P.screenshot});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


# The later tabs in the real window: with the simulated motor taken over, each tab is opened as a user
# opens it and shows what it loaded from the motor; a picture of each is kept.
TABS_PROBE = r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    const loaded = {
      tasks: (page) => page.querySelectorAll(".te-slot select option").length >= 50,
      settings: (page) => [...page.querySelectorAll("input")].some((i) => i.type !== "checkbox" && i.value !== ""),
      maintenance: (page) => page.textContent.includes("VarnelMotor#54C"),
    };
    for (const id of Object.keys(loaded)) {
      (await until(() => document.getElementById("tab-" + id), "the tab " + id)).click();
      const page = await until(() => {
        const p = document.getElementById("page-" + id);
        return p && !p.hidden && loaded[id](p) && p;
      }, "the page " + id + " with what it loaded");
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      post({probe: "tab", id, label: document.querySelector("[role=tab][aria-selected=true]").textContent.trim(),
            text: page.textContent.slice(0, 2000)});
      await post({screenshot: P.screenshots[id]});
    }
    post({probe: "tabs done"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


# Every tab at the window's default size and at the smallest one it is usually given, each scrolled
# to its top and to its bottom, with the tabs made as tall as they get: the task editor with more
# cards than fit and the graph shown, the settings on 位置決め with 詳しい設定 open, the maintenance
# tab with its repair section open. What the pictures show is measured too: where the frame is,
# whether the window itself scrolls, which labels wrap, what colour shows at the page's bottom.
LAYOUT_PROBE = LAYOUT_CHECKS + r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const loaded = {
      manual: (page) => page.querySelector(".values") !== null,
      tasks: (page) => page.querySelectorAll(".te-slot select option").length >= 50,
      settings: (page) => [...page.querySelectorAll("input")].some((i) => i.type !== "checkbox" && i.value !== ""),
      maintenance: (page) => page.textContent.includes("VarnelMotor#54C"),
    };
    const within = (page, text) => [...page.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
    const prepare = {
      manual: async () => {},
      tasks: async (page) => {
        within(page, "お手本を入れてみる").click();
        await until(() => page.querySelectorAll(".tc-card").length === 5, "the example's cards");
        // The list draws only the cards in sight; each added card is drawn, scrolled into view, and
        // numbered after those before it, so the last one added carries the example's last number plus 6.
        const last = Math.max(...[...page.querySelectorAll(".tc-card[data-step]")].map((c) => Number(c.dataset.step)));
        const tile = [...page.querySelectorAll(".tc-tile")].find((b) => b.textContent === "位置");
        for (let i = 0; i < 6; i++) tile.click();
        await until(() => page.querySelector(`.tc-card[data-step="${last + 6}"]`), "the added cards");
        const graph = within(page, "グラフ");
        if (graph.getAttribute("aria-pressed") !== "true") graph.click();
        await until(() => page.querySelectorAll(".te-graph .chart").length === 3, "the graph");
      },
      settings: async (page) => {
        within(page, "位置決め").click();
        const advanced = await until(() => page.querySelector(".set-advanced"), "the advanced section");
        advanced.open = true;
        await until(() => page.querySelector(".trial"), "the trial run");
      },
      maintenance: async (page) => {
        page.querySelector(".maint-model").open = true;
      },
    };
    const {measure, scrollers} = window.pelmoraLayout;
    for (const [width, height] of P.sizes) {
      await post({resize: [width, height]});
      await until(() => innerWidth === width && innerHeight === height, "the window at " + width + "x" + height);
      for (const id of Object.keys(loaded)) {
        (await until(() => document.getElementById("tab-" + id), "the tab " + id)).click();
        const page = await until(() => {
          const p = document.getElementById("page-" + id);
          return p && !p.hidden && loaded[id](p) && p;
        }, "the page " + id + " with what it loaded");
        if (prepare[id]) { await prepare[id](page); delete prepare[id]; }
        for (const end of ["top", "bottom"]) {
          for (const el of scrollers(page)) el.scrollTop = end === "top" ? 0 : el.scrollHeight;
          await frames();
          post({probe: "layout", size: [width, height], tab: id, end, ...measure(id, page)});
          await post({screenshot: P.screenshot.replace("TAB", id).replace("SIZE", width + "x" + height).replace("END", end)});
        }
        if (id === "tasks") {
          // With the automatic start's panel open, the cards still have their room.
          within(page, "PC なしで自動実行…").click();
          await until(() => page.querySelector(".te-confirm"), "the automatic start's panel");
          await frames();
          post({probe: "layout", size: [width, height], tab: id, end: "automation", ...measure(id, page)});
          await post({screenshot: P.screenshot.replace("TAB", id).replace("SIZE", width + "x" + height).replace("END", "automation")});
          within(page.querySelector(".te-confirm"), "やめる").click();
          await until(() => !page.querySelector(".te-confirm"), "the panel closed");
        }
      }
      // The speed form's curve choice stays inside its card.
      const settings = document.getElementById("page-settings");
      document.getElementById("tab-settings").click();
      await until(() => !settings.hidden, "the settings");
      within(settings, "速度・加減速").click();
      await until(() => settings.querySelector(".set-curve"), "the speed form");
      settings.scrollTop = 0;
      await frames();
      post({probe: "speed form", size: [width, height], beyondBox: pelmoraLayout.beyondBox(settings)});
      await post({screenshot: P.screenshot.replace("TAB", "settings-speed").replace("SIZE", width + "x" + height).replace("END", "top")});
      within(settings, "位置決め").click();
      await until(() => settings.querySelector(".trial"), "位置決め again");
    }
    // Without a motor the notes of the settings and maintenance tabs stand first: clear of the tab bar.
    button("切断").click();
    await until(() => document.querySelector(".device").textContent === "未接続", "the motor disconnected");
    for (const [id, first] of [["settings", ".set-subtabs"], ["maintenance", ".maint-note"]]) {
      document.getElementById("tab-" + id).click();
      const page = await until(() => !document.getElementById("page-" + id).hidden && document.getElementById("page-" + id), id);
      page.scrollTop = 0;
      await frames();
      post({probe: "first line", tab: id, gap: page.querySelector(first).getBoundingClientRect().top - page.getBoundingClientRect().top});
      await post({screenshot: P.screenshot.replace("TAB", id).replace("SIZE", innerWidth + "x" + innerHeight).replace("END", "without-motor")});
    }
    // Without a motor the header offers the listed ports, the first one chosen: a long name.
    document.getElementById("tab-manual").click();
    for (const [width, height] of P.sizes) {
      await post({resize: [width, height]});
      await until(() => innerWidth === width && innerHeight === height, "the window at " + width + "x" + height);
      await until(() => document.querySelector(".bar select").value === P.longPort, "the long port chosen");
      await frames();
      post({probe: "header", size: [width, height], cutLabels: pelmoraLayout.cutLabels(document.querySelector(".bar")),
            title: document.querySelector(".bar select").title,
            beyondBox: pelmoraLayout.beyondBox(document.getElementById("page-manual"))});
      await post({screenshot: P.screenshot.replace("TAB", "header").replace("SIZE", width + "x" + height).replace("END", "long-port")});
    }
    // No motor is there: the failure names the port whole, inside its toast and the window.
    button("接続").click();
    await until(() => [...document.querySelectorAll(".toast-error")].some((t) => t.textContent.includes(P.longPort)),
                "the failed connect's toast");
    for (const [width, height] of P.sizes) {
      await post({resize: [width, height]});
      await until(() => innerWidth === width && innerHeight === height, "the window at " + width + "x" + height);
      await frames();
      post({probe: "long port toast", size: [width, height], cutToasts: pelmoraLayout.cutToasts()});
      await post({screenshot: P.screenshot.replace("TAB", "toast").replace("SIZE", width + "x" + height).replace("END", "long-port")});
    }
    post({probe: "layout done"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


# Toasts in the real window, raised as a user meets them: a move the motor refuses as interrupted
# before it arrived, then a connect to a port whose motor never answers. At both sizes each toast's
# title and detail break only between phrases; with the refusal standing, the task editor's
# automatic-start question opens and its buttons stay clear of the toast.
TOASTS_PROBE = LAYOUT_CHECKS + r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const within = (page, text) => [...page.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
    const toastWith = (text) => [...document.querySelectorAll(".toast-error")].find((t) => t.textContent.includes(text));
    const show = async (id) => {
      document.getElementById("tab-" + id).click();
      return until(() => { const p = document.getElementById("page-" + id); return !p.hidden && p; }, "the page " + id);
    };
    const resize = async ([width, height]) => {
      await post({resize: [width, height]});
      await until(() => innerWidth === width && innerHeight === height, "the window at " + width + "x" + height);
    };
    const manual = await show("manual");
    await until(() => document.querySelector(".status-strip .card"), "the motor state");
    within(manual, "原点から").click();
    await until(() => toastWith("着く前に中断されました"), "the refusal's toast");
    // More notices stand with it: the motor refuses two other commands.
    post({probe: "more toasts"});
    await until(() => document.querySelectorAll(".toast-error").length === 3, "three toasts");
    const fit = (r) => ({cutToasts: r.cutToasts, toolbarUnderToasts: r.toolbarUnderToasts, headerOverlaps: r.headerOverlaps});
    for (const size of P.sizes) {
      await resize(size);
      const page = await show("manual");
      await frames();
      const r = pelmoraLayout.measure("manual", page);
      post({probe: "toasts", what: "a refused move", size, jaBreaks: r.jaBreaks, ...fit(r)});
      await post({screenshot: P.screenshot.replace("WHAT", "refused-move-" + size.join("x"))});
      const tasks = await show("tasks");
      within(tasks, "PC なしで自動実行…").click();
      await until(() => tasks.querySelector(".te-confirm"), "the automatic start's question");
      await frames();
      const q = pelmoraLayout.measure("tasks", tasks);
      post({probe: "toasts", what: "the question", size, jaBreaks: q.jaBreaks, underToasts: q.underToasts, ...fit(q)});
      await post({screenshot: P.screenshot.replace("WHAT", "question-" + size.join("x"))});
      within(tasks.querySelector(".te-confirm"), "やめる").click();
      await until(() => !tasks.querySelector(".te-confirm"), "the question closed");
    }
    await show("manual");
    button("切断").click();
    await until(() => document.querySelector(".device").textContent === "未接続", "the motor disconnected");
    const list = await until(() => {
      const s = document.querySelector(".bar select");
      return s && [...s.options].some((o) => o.value === P.silentPath) && s;
    }, "the silent port in the list");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(list, P.silentPath);
    list.dispatchEvent(new Event("change", {bubbles: true}));
    (await until(() => button("接続"), "the connect button")).click();
    await until(() => toastWith("VarnelMotor でないか"), "the failed connect's toast");
    for (const size of P.sizes) {
      await resize(size);
      await frames();
      const r = pelmoraLayout.measure("manual", document.getElementById("page-manual"));
      post({probe: "toasts", what: "a failed connect", size, jaBreaks: r.jaBreaks, ...fit(r)});
      await post({screenshot: P.screenshot.replace("WHAT", "failed-connect-" + size.join("x"))});
    }
    post({probe: "toasts done"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


def assert_reads_right(test, r, where):
    """What a layout report must show beyond the frame's fit (e2e/tests/layout.test.mjs holds Chromium
    to the same): Japanese breaks only where Japanese may break (the toasts' too), controls inside their
    boxes, the header's list cutting a long label with an ellipsis, no toast over an open question's
    controls, a cut motor name whole on hover, the trial's buttons never on a row of their own, the maintenance cards filling the tab before it
    scrolls in one look, and in the task editor one open card fitting while only the card list
    scrolls."""
    test.assertEqual(r["jaBreaks"], [], f"{where}: lines break where Japanese does not")
    test.assertEqual(r["beyondBox"], [], f"{where}: controls inside the boxes they are drawn in")
    test.assertEqual(r["cutLabels"], [], f"{where}: the header's list cuts a long label with an ellipsis")
    test.assertEqual(r["underToasts"], [], f"{where}: no toast over the controls of an open question")
    test.assertEqual(r["toolbarUnderToasts"], [], f"{where}: no toast over the status strip or the tab's toolbar")
    test.assertEqual(r["cutToasts"], [], f"{where}: every toast shows all it holds, inside the window")
    test.assertEqual(r["headerOverlaps"], [], f"{where}: the header's controls clear of one another")
    if r["nameCut"]:
        test.assertTrue(r["nameTitle"], f"{where}: the cut motor name shows whole on hover")
    if r.get("trialRows"):
        test.assertNotIn(1, r["trialRows"] if len(r["trialRows"]) > 1 else [], f"{where}: a trial control alone on its row")
    if r["tab"] == "maintenance":
        test.assertEqual(r["emptyBeside"], [], f"{where}: empty columns beside a card that runs off the page")
        test.assertEqual(len(r["looks"]), 1, f"{where}: the cards differ in look: {r['looks']}")
    if r["tab"] == "tasks":
        test.assertFalse(r["pageScrolls"], f"{where}: only the card list scrolls")
        test.assertTrue(r["barWhole"], f"{where}: the first bar row is whole under the status strip")
        # The open card is the last one added: the list draws it once scrolled to its end. With the
        # automatic-start question open, which stands over the graph, it still fits the list.
        if r["end"] != "top":
            test.assertIsNotNone(r["openCard"], f"{where}: an open card")
            test.assertLessEqual(r["openCard"], r["areaHeight"], f"{where}: the open card fits the card list")


# The charts' y axes in the real window, read from their pixels (e2e/lib/layout-checks.js): labelled
# before the first sample (the motor sends none until the test lets it), on the manual tab, the trial
# chart and the task editor's graph; then at 99,999 rpm, where the values run to hundreds of
# thousands and millions, the label keeps clear of them at both sizes.
CHARTS_PROBE = LAYOUT_CHECKS + r"""
(async () => {
""" + TAKE_OVER_FROM_HEADER + r"""    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const axes = (id) => pelmoraLayout.chartAxes(document.getElementById("page-" + id));
    const show = async (id) => {
      document.getElementById("tab-" + id).click();
      return until(() => { const p = document.getElementById("page-" + id); return !p.hidden && p; }, "the page " + id);
    };
    await show("manual");
    await until(() => document.querySelectorAll("#page-manual .chart canvas").length === 3, "the manual charts");
    await frames();
    post({probe: "axes", what: "manual, empty", axes: axes("manual")});
    const settings = await show("settings");
    (await until(() => [...settings.querySelectorAll(".set-subtabs [role=tab]")].find((b) => b.textContent === "位置決め"), "位置決め")).click();
    await until(() => settings.querySelector(".trial-chart canvas"), "the trial chart");
    await frames();
    post({probe: "axes", what: "trial, empty", axes: axes("settings")});
    await post({screenshot: P.screenshot.replace("WHAT", "empty-trial")});
    const tasks = await show("tasks");
    button("グラフ").click();
    await until(() => tasks.querySelectorAll(".te-graph .chart canvas").length === 3, "the graph");
    await frames();
    post({probe: "axes", what: "tasks, empty", axes: axes("tasks")});
    await post({screenshot: P.screenshot.replace("WHAT", "empty-tasks")});
    // Now the motor measures: at rest at 90° after a move from the origin, then turning at 99,999 rpm.
    await post({probe: "unfreeze"});
    const manual = await show("manual");
    button("原点から").click();
    await until(() => /位置90\.00/.test(document.querySelector(".values").textContent.replace(/\s/g, "")), "the motor at 90°");
    for (const [width, height] of P.sizes) {
      await post({resize: [width, height]});
      await until(() => innerWidth === width && innerHeight === height, "the window at " + width + "x" + height);
      await frames();
      post({probe: "axes", what: "manual, at 90°, " + width + "x" + height, axes: axes("manual")});
      await post({screenshot: P.screenshot.replace("WHAT", "90deg-" + width + "x" + height)});
    }
    await post({resize: P.sizes[0]});
    await until(() => innerWidth === P.sizes[0][0], "the window at its default size");
    const speed = manual.querySelector(".panel .field input");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(speed, "99999");
    speed.dispatchEvent(new Event("input", {bubbles: true}));
    button("回転").click();
    await until(() => /速度99999/.test(document.querySelector(".values").textContent.replace(/[\s,]/g, "")), "99,999 rpm");
    for (const [width, height] of P.sizes) {
      await post({resize: [width, height]});
      await until(() => innerWidth === width && innerHeight === height, "the window at " + width + "x" + height);
      await frames();
      post({probe: "axes", what: "manual, 99999 rpm, " + width + "x" + height, axes: axes("manual")});
      await post({screenshot: P.screenshot.replace("WHAT", "99999rpm-" + width + "x" + height)});
    }
    document.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    post({probe: "charts done"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


# What a newcomer does with the window that scripts/try-simulated opens on simulated motors: the USB
# motor is listed, the Bluetooth one is found by a search, connected and disconnected with 切断; the
# header then still names the Bluetooth motor, through the polls of the connections and the ports that
# follow. The page's commands are counted as it posts them, to know that those polls came.
TRY_PROBE = PROBE_HELPERS + r"""
(async () => {
  try {
    const handler = window.webkit.messageHandlers.pelmora;
    const post_ = handler.postMessage.bind(handler);
    const asked = {};
    handler.postMessage = (m) => { if (m && m.cmd) asked[m.cmd] = (asked[m.cmd] || 0) + 1; return post_(m); };
    const select = await until(() => {
      const s = document.querySelector(".bar select");
      return s && [...s.options].some((o) => o.textContent.endsWith("— VarnelMotor（USB）")) && s;
    }, "the USB motor in the list");
    const usb = [...select.options].find((o) => o.textContent.endsWith("— VarnelMotor（USB）")).value;
    (await until(() => button("Bluetooth で探す"), "the search button")).click();
    await until(() => select.value === "ble:" + P.address, "the Bluetooth motor chosen");
    const chosen = {value: select.value, label: document.querySelector(".bar .pick-text").textContent};
    const enabled = (text) => { const b = button(text); return b && !b.disabled && b; };
    (await until(() => enabled("接続"), "the connect button")).click();
    (await until(() => enabled("切断"), "the motor connected")).click();
    await until(() => document.querySelector(".device").textContent === "未接続", "the motor disconnected");
    const polled = {connections: asked.connections || 0, list_ports: asked.list_ports || 0};
    await until(() => asked.connections >= polled.connections + 2 && asked.list_ports >= polled.list_ports + 2,
                "two polls of each list");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    post({probe: "after 切断", usb, chosen,
          now: {value: select.value, label: document.querySelector(".bar .pick-text").textContent}});
    await post({screenshot: P.screenshot});
    await ask("shell.close");
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e), bar: document.querySelector(".bar").textContent,
          toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent)});
  }
})();
"""


# A trial in the real window that 切断 cuts short, then another motor: the first motor's runs are not
# shown under the second one's name. Both motors are opened past the page and taken over in the header.
TRIAL_PROBE = PROBE_HELPERS + r"""
(async () => {
  try {
    for (const port of [P.simPath, P.otherPath]) {
      const opened = await ask("connect", {port, select: false});
      if (!opened.ok) throw new Error("connect: " + JSON.stringify(opened));
    }
    const enabled = (text, root = document) => {
      const b = [...root.querySelectorAll("button")].find((x) => x.textContent.trim() === text);
      return b && !b.disabled && b;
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
    const rows = () => [...document.querySelectorAll("#page-settings .trial-measures tbody th")].map((th) => th.textContent);
    const running = () => document.querySelector("#page-settings .trial")?.textContent.includes("計測中…");
    await takeOver(P.simPath);
    document.getElementById("tab-settings").click();
    const settings = document.getElementById("page-settings");
    (await until(() => enabled("位置決め", settings), "位置決め")).click();
    const plus = () => enabled("＋90° 動かす", settings);
    await until(() => plus() && document.querySelector(".status-strip .card"), "the trial ready");
    await until(() => !document.querySelector(".values").textContent.includes("—"), "a measurement");
    plus().click();
    await until(running, "the first run");
    await until(() => !running() && rows().length === 1, "the first run ended");
    plus().click();
    await until(() => running() && rows().includes("前回") && rows().includes("今回"), "the second run recording");
    (await until(() => enabled("切断"), "the disconnect button")).click();
    await until(() => document.querySelector(".device").textContent === "未接続" && !running(), "the trial cut short");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    post({probe: "trial", when: "cut short", rows: rows()});
    await post({screenshot: P.screenshot.replace("WHEN", "cut-short")});
    await takeOver(P.otherPath);
    await until(() => plus() && !document.querySelector(".values").textContent.includes("—"),
                "the trial ready for the other motor, and its first measurement");
    post({probe: "trial", when: "other motor", rows: rows()});
    plus().click();
    await until(running, "the other motor's run");
    await until(() => !running() && rows().length > 0, "the other motor's run ended");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    post({probe: "trial", when: "its run", rows: rows(), device: document.querySelector(".device").textContent});
    await post({screenshot: P.screenshot.replace("WHEN", "after-switch")});
    post({probe: "trial done"});
  } catch (e) {
    post({probe: "error", message: String(e && e.message || e)});
  }
})();
"""


def resident_kb(pid):
    """The resident memory of one process, in kB."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


class TheVirtualDisplay(unittest.TestCase):
    def test_a_client_gets_in_while_others_come_and_go(self):
        # A window that connects as a probe such as xwininfo leaves must find the display taking clients.
        with tempfile.TemporaryDirectory() as tmp:
            display = VirtualDisplay(tmp)
            try:
                env = display.env()

                def connect():
                    return subprocess.run(["xwininfo", "-root"], env=env, capture_output=True).returncode == 0
                others = [threading.Thread(target=lambda: [connect() for _ in range(100)]) for _ in range(3)]
                for other in others:
                    other.start()
                refused = sum(not connect() for _ in range(100))
                for other in others:
                    other.join()
                self.assertEqual(refused, 0)
            finally:
                display.close()


class NoGraphicalSession(unittest.TestCase):
    def test_the_window_says_in_one_line_that_it_needs_a_graphical_session(self):
        self.assertTrue(os.access(SHIPPED, os.X_OK), f"{SHIPPED} is not built (configure with PELMORA_WINDOW=ON)")
        with tempfile.TemporaryDirectory() as tmp:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
            env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
            env["XDG_RUNTIME_DIR"] = tmp  # no Wayland socket of a real session can be found there
            done = subprocess.run([SHIPPED], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=60)
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.strip(), "pelmora: no display can be opened: Pelmora needs a graphical session "
                                              "(DISPLAY or WAYLAND_DISPLAY)")
        self.assertEqual(done.stdout, "")


class RealWindow(WindowFixture):
    def test_window_page_bridge_events_and_confinement(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window.png")
        params = {"simPath": self.sim.path, "outside": f"http://127.0.0.1:{self.server.server_port}",
                  "screenshot": shot}
        with self.window(PROBE, params) as w:
            lines = w.lines
            painted = lines.wait(lambda x: x.get("probe") == "painted", timeout=60)[0]
            painted_at = time.time()
            display, xauthority, exec_at = w.started_at()
            first_paint = painted_at - exec_at
            self.assertIn("Pelmora 2.0.0", window_titles(display, xauthority))
            self.assertGreaterEqual(painted["rootChildren"], 1)
            self.assertEqual(painted["background"], "rgb(32, 35, 44)")  # the style sheet applied

            def reply(name):
                return lines.wait(lambda x: x.get("probe") == name, timeout=30)[0]["reply"]
            self.assertEqual(reply("connections"), {"ok": []})
            self.assertEqual(reply("malformed"), {"err": "invalid message: expected {cmd, args}"})
            self.assertEqual(reply("unknown"), {"err": "unknown command: no_such_command"})
            self.assertEqual(reply("badArgs"),
                             {"err": "invalid args `port` for command `connect`: invalid type: integer `7`, expected a string"})
            self.assertEqual(reply("version"), {"ok": "2.0.0"})
            connected = reply("connect")
            self.assertEqual(connected["ok"]["firmwareNumber"], 2.85, connected)
            event = lines.wait(lambda x: x.get("probe") == "event", timeout=30)[0]["first"]
            self.assertIsNotNone(event)
            self.assertEqual(event["payload"]["motor"], self.sim.path)
            self.assertIn("pos", event["payload"]["samples"][0])
            rss = {}
            for pid in subprocess.run(["pgrep", "-s", str(os.getpgid(w.pid))], capture_output=True,
                                      text=True).stdout.split():
                try:
                    with open(f"/proc/{pid}/status") as f:
                        status = f.read()
                    name = re.search(r"Name:\s+(\S+)", status).group(1)
                    kb = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                    rss[name] = rss.get(name, 0) + kb
                except (OSError, AttributeError):
                    pass

            outside = lines.wait(lambda x: x.get("probe") == "outside", timeout=30)[0]
            self.assertEqual(outside["fetch"], "refused")
            self.assertEqual(outside["image"], "refused")
            self.assertTrue(outside["asked"], "the window was never asked about the navigation")
            self.assertEqual(outside["location"], "pelmora://app/index.html")
            self.assertEqual(CountingHandler.hits, [], "nothing outside the program was requested")
            saved = lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30)[0]
            self.assertTrue(saved["saved"])
            print(f"\nscreenshot: {shot}", file=sys.stderr)
            print(f"page rendered and painted {first_paint:.2f} s after the process started; resident memory (kB) with one motor: "
                  f"{json.dumps(rss)}", file=sys.stderr)

            # The page closes the window itself; the exit sequence stops the motor and restores it. The page
            # waits for nobody, so on a loaded machine its exit can be over before the test gets here: the
            # exit's frames are known as the last ones the motor received.
            self.assertEqual(w.exited(), 0)
            self.assertEqual(self.sim.received()[-3:], ["6D 00 00 32 FA", "40 00 00 9A 64 2D", "2E 00 00 09 D0 BC"])

    def test_the_one_command_for_simulated_motors_opens_the_window_on_them(self):
        """scripts/try-simulated, as the README gives it; its Bluetooth motor connected and disconnected."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window-header-after-bluetooth-disconnect.png")
        script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "try-simulated")
        with self.window(TRY_PROBE, {"address": "C1:00:00:00:00:01", "screenshot": shot}, command=[script],
                         env={"PELMORA_BUILD": BUILD}) as w:
            lines = w.lines
            after = lines.wait(lambda x: x.get("probe") in ("after 切断", "error"), timeout=120)[0]
            self.assertEqual(after["probe"], "after 切断", after)
            self.assertTrue(after["usb"].startswith("/dev/pts/"), after)
            self.assertEqual(after["chosen"]["value"], "ble:C1:00:00:00:00:01")
            # The same entry and motor (its signal strength comes new with every search's list).
            self.assertEqual(after["now"]["value"], after["chosen"]["value"], "the header names the Bluetooth motor still")
            self.assertRegex(after["now"]["label"], r"^VarnelMotor_Sim#0F8（Bluetooth -\d+ dBm）$")
            saved = lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30)[0]
            self.assertTrue(saved["saved"])
            print(f"\nscreenshot: {shot}", file=sys.stderr)
            # Closing the window ends the script and the simulators with it.
            self.assertEqual(w.exited(60), 0)

    def test_a_trials_runs_belong_to_the_motor_they_were_measured_on(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window-trial-WHEN.png")
        other = Sim()
        try:
            with self.window(TRIAL_PROBE, {"simPath": self.sim.path, "otherPath": other.path,
                                           "screenshot": shot}) as w:
                done = w.lines.wait(lambda x: x.get("probe") in ("trial done", "error"), timeout=180)[0]
                self.assertEqual(done["probe"], "trial done", done)
                seen = {x["when"]: x for x in w.lines.snapshot(lambda x: x.get("probe") == "trial")}
                self.assertEqual(seen["cut short"]["rows"], ["今回（中断）", "前回"])
                self.assertEqual(seen["other motor"]["rows"], [], "nothing of the first motor's runs")
                self.assertEqual(seen["its run"]["rows"], ["今回"])
                saved = w.lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30, count=2)
                for x in saved:
                    print(f"\nscreenshot: {x['path']}", file=sys.stderr)
        finally:
            other.close()

    def test_user_path_on_the_manual_tab(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "window-manual-tab.png")
        with self.window(USER_PATH_PROBE, {"simPath": self.sim.path, "screenshot": shot}) as w:
            manual = w.lines.wait(lambda x: x.get("probe") in ("manual", "error"), timeout=90)[0]
            self.assertEqual(manual["probe"], "manual", manual)
            self.assertEqual(manual["tab"], "手動操作・グラフ")
            self.assertEqual(manual["device"], "VarnelMotor#54CUSBFW 2.85")
            self.assertTrue(manual["values"].startswith("位置90.00"), manual["values"])
            # The page worked on the motor it took over: the move went to the simulated motor.
            moves = [f for f in self.sim.frames() if f[:2] in ("51", "58", "66")]
            self.assertEqual(moves, ["51 00 00 3F D9", "58 00 00 40 06 0A 92 A6 26", "66 00 00 3F C9 0F DB 51 7F"])
            saved = w.lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30)[0]
            self.assertTrue(saved["saved"])
            print(f"\nscreenshot of the manual tab: {shot}", file=sys.stderr)

    def test_the_later_tabs_show_what_they_loaded_from_the_motor(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shots = {tab: os.path.join(ARTIFACTS, f"window-{tab}-tab.png") for tab in ("tasks", "settings", "maintenance")}
        with self.window(TABS_PROBE, {"simPath": self.sim.path, "screenshots": shots}) as w:
            done = w.lines.wait(lambda x: x.get("probe") in ("tabs done", "error"), timeout=120)[0]
            self.assertEqual(done["probe"], "tabs done", done)
            tabs = {x["id"]: x for x in w.lines.snapshot(lambda x: x.get("probe") == "tab")}
            self.assertEqual({k: v["label"] for k, v in tabs.items()},
                             {"tasks": "タスク編集", "settings": "設定", "maintenance": "メンテナンス"})
            self.assertIn("本体の情報", tabs["maintenance"]["text"])
            saved = w.lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30, count=3)
            self.assertTrue(all(x["saved"] for x in saved), saved)
            for shot in shots.values():
                print(f"\nscreenshot: {shot}", file=sys.stderr)

    def test_every_tab_fits_the_window_at_both_sizes(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        sizes = [[1100, 780], [800, 600]]
        shot = os.path.join(ARTIFACTS, "window-TAB-SIZE-END.png")
        # A port listed under a long name: no motor answers there, it is only shown.
        long_port = "/dev/serial/by-id/usb-Varnel_Motor_VM7_0123456789ABCDEF0123-if00"
        with self.window(LAYOUT_PROBE, {"simPath": self.sim.path, "sizes": sizes, "screenshot": shot,
                                        "longPort": long_port}, ports=[long_port]) as w:
            done = w.lines.wait(lambda x: x.get("probe") in ("layout done", "error"), timeout=240)[0]
            self.assertEqual(done["probe"], "layout done", done)
            reports = w.lines.snapshot(lambda x: x.get("probe") == "layout")
            self.assertEqual(len(reports), 18)
            window_colour = "rgb(32, 35, 44)"
            for r in reports:
                print(f'\nlayout {r["tab"]} {r["size"][0]}x{r["size"][1]} {r["end"]}: ' +
                      json.dumps({k: v for k, v in r.items() if k not in ("probe", "tab", "size", "end")},
                                 ensure_ascii=False), file=sys.stderr)
            for r in reports:
                where = f'{r["tab"]} at {r["size"][0]}x{r["size"][1]} scrolled to its {r["end"]}'
                with self.subTest(where):
                    # The frame stays whole in the window; the window itself never scrolls.
                    self.assertEqual(r["outside"], [], where)
                    self.assertEqual(r["windowScroll"], [0, 0, 0], where)
                    self.assertEqual(r["wrapped"], [], where)
                    self.assertEqual(r["lowCharts"], [], where)
                    # The page's own colour reaches its bottom: no band of the window's colour.
                    self.assertNotIn(window_colour, r["bottomColours"], where)
                    self.assertNotIn(None, r["bottomColours"], where)
                    if r["end"] == "bottom" and "lastPart" in r:
                        self.assertTrue(r["lastPart"], f"{where}: the last part of the tab is in view")
                    if r["tab"] == "tasks" and r["size"][0] == 1100:
                        self.assertEqual(r["secondRowRows"], 1, f"{where}: the second bar row is one row")
                    assert_reads_right(self, r, where)
            # The tall tabs scroll inside their pages: scrolled to the bottom, the page has moved.
            by = {(r["tab"], tuple(r["size"]), r["end"]): r for r in reports}
            for tab in ("settings", "maintenance"):
                scrolled = by[(tab, (800, 600), "bottom")]["scrolled"]
                self.assertTrue(any(s["cls"] == "tab-page" and s["top"] > 0 for s in scrolled), (tab, scrolled))
            tasks = by[("tasks", (1100, 780), "bottom")]["scrolled"]
            self.assertTrue(any(s["cls"] == "tc-area" and s["top"] > 0 for s in tasks), tasks)
            for first in w.lines.snapshot(lambda x: x.get("probe") == "first line"):
                self.assertGreaterEqual(first["gap"], 8, first)
            speed = w.lines.snapshot(lambda x: x.get("probe") == "speed form")
            self.assertEqual([x["size"] for x in speed], sizes)
            for x in speed:
                self.assertEqual(x["beyondBox"], [], f"the speed form at {x['size']}: controls inside their card")
            header = w.lines.snapshot(lambda x: x.get("probe") == "header")
            self.assertEqual([x["size"] for x in header], sizes)
            for x in header:
                self.assertEqual(x["cutLabels"], [], f"the header at {x['size']}: a long port name cut with an ellipsis")
                self.assertEqual(x["title"], f"{long_port} — VarnelMotor（USB）", "the whole name on hover")
                # The guide names the same port on its connect button, which keeps inside the guide.
                self.assertEqual(x["beyondBox"], [], f"the manual tab at {x['size']}: controls inside their boxes")
            failed = w.lines.snapshot(lambda x: x.get("probe") == "long port toast")
            self.assertEqual([x["size"] for x in failed], sizes)
            for x in failed:
                self.assertEqual(x["cutToasts"], [], f"the failure's toast at {x['size']}: whole, inside the window")
            saved = w.lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30, count=26)
            self.assertTrue(all(x["saved"] for x in saved), saved)
            for x in saved:
                print(f"\nscreenshot: {x['path']}", file=sys.stderr)

    def test_charts_label_their_y_axes_empty_and_at_any_magnitude(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.sim.control(cmd="motion", frozen=True)
        shot = os.path.join(ARTIFACTS, "window-charts-WHAT.png")
        with self.window(CHARTS_PROBE, {"simPath": self.sim.path, "screenshot": shot,
                                        "sizes": [[1100, 780], [800, 600]]}) as w:
            w.lines.wait(lambda x: x.get("probe") in ("unfreeze", "error"), timeout=120)
            self.sim.control(cmd="motion", frozen=False)
            done = w.lines.wait(lambda x: x.get("probe") in ("charts done", "error"), timeout=120)[0]
            self.assertEqual(done["probe"], "charts done", done)
            reports = w.lines.snapshot(lambda x: x.get("probe") == "axes")
            self.assertEqual([r["what"] for r in reports], ["manual, empty", "trial, empty", "tasks, empty",
                                                            "manual, at 90°, 1100x780", "manual, at 90°, 800x600",
                                                            "manual, 99999 rpm, 1100x780", "manual, 99999 rpm, 800x600"])
            for r in reports:
                print(f'\naxes {r["what"]}: {json.dumps(r["axes"])}', file=sys.stderr)
                with self.subTest(r["what"]):
                    self.assertEqual(len(r["axes"]), 1 if r["what"].startswith("trial") else 3)
                    for a in r["axes"]:
                        self.assertTrue(a["label"], f'{r["what"]}: a chart without its y label: {a}')
                        self.assertFalse(a["cut"], f'{r["what"]}: values cut at the edge of the chart: {a}')
                        self.assertGreaterEqual(a["ticks"], 3, f'{r["what"]}: fewer than three values labelled: {a}')
                        if "99999" in r["what"]:
                            self.assertGreaterEqual(a["gap"], 2, f'{r["what"]}: the y label runs into the values: {a}')
            saved = w.lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30, count=6)
            for x in saved:
                print(f"\nscreenshot: {x['path']}", file=sys.stderr)

    def test_toasts_break_between_phrases_and_keep_clear_of_an_open_question(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        sizes = [[1100, 780], [800, 600]]
        shot = os.path.join(ARTIFACTS, "window-toast-WHAT.png")
        # The motor refuses moves as interrupted before they arrived; the other one never answers. Its
        # long name leaves the header's controls clear of one another.
        self.sim.control(cmd="ackStatus", code=0x66, status=19)
        self.sim.control(cmd="register", reg=0x46, hex="VarnelMotor-Workshop-LeftAxis#54C".encode().hex())
        silent = Sim()
        try:
            silent.control(cmd="set", silent=True)
            with self.window(TOASTS_PROBE, {"simPath": self.sim.path, "silentPath": silent.path,
                                            "sizes": sizes, "screenshot": shot},
                             ports=[silent.path]) as w:
                more = w.lines.wait(lambda x: x.get("probe") in ("more toasts", "error"), timeout=120)[0]
                self.assertEqual(more["probe"], "more toasts", more)
                for code in (0x62, 0x58):
                    self.sim.control(cmd="ack", id=0, code=code, status=13, info=0)
                done = w.lines.wait(lambda x: x.get("probe") in ("toasts done", "error"), timeout=180)[0]
                self.assertEqual(done["probe"], "toasts done", done)
                reports = w.lines.snapshot(lambda x: x.get("probe") == "toasts")
                self.assertEqual([(r["what"], r["size"]) for r in reports],
                                 [(w, z) for z in sizes for w in ("a refused move", "the question")]
                                 + [("a failed connect", z) for z in sizes])
                for r in reports:
                    where = f'{r["what"]} at {r["size"][0]}x{r["size"][1]}'
                    print(f"\ntoasts {where}: {json.dumps(r, ensure_ascii=False)}", file=sys.stderr)
                    with self.subTest(where):
                        self.assertEqual(r["jaBreaks"], [], f"{where}: toast titles break between phrases")
                        self.assertEqual(r.get("underToasts", []), [], f"{where}: the question's controls in reach")
                        self.assertEqual(r["cutToasts"], [], f"{where}: every toast shows all it holds")
                        self.assertEqual(r["toolbarUnderToasts"], [], f"{where}: the strip and the toolbar in reach")
                        self.assertEqual(r["headerOverlaps"], [], f"{where}: the header's controls clear of one another")
                saved = w.lines.wait(lambda x: x.get("probe") == "screenshot", timeout=30, count=6)
                self.assertTrue(all(x["saved"] for x in saved), saved)
                for x in saved:
                    print(f"\nscreenshot: {x['path']}", file=sys.stderr)
        finally:
            silent.close()

    def run_window(self, script):
        """Runs the window with a probe script until it closes itself; returns what the probe reported. Its
        data folder is the test's, kept from one run to the next."""
        with self.window(script) as w:
            self.assertEqual(w.exited(60), 0)
            # What the window wrote before it ended may still be on its way through the reader.
            wait_until(lambda: w.lines.closed, 30, "the window's output read to its end")
        return w.lines.snapshot(lambda x: isinstance(x, dict) and "probe" in x)

    def test_local_storage_outlives_the_process(self):
        data = os.path.join(self.tmp.name, "data")
        # The window closes once the value has reached the storage files below the data folder.
        body = """(async () => {
          const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
          post({probe: "before", value: localStorage.getItem("pelmora.probe")});
          localStorage.setItem("pelmora.probe", "kept");
          for (let i = 0; i < 1200 && !(await post({storageHolds: "kept", under: __DATA__})); i++)
            await new Promise((r) => setTimeout(r, 25));
          await window.webkit.messageHandlers.pelmora.postMessage({cmd: "shell.close"});
        })();""".replace("__DATA__", json.dumps(data))
        first = self.run_window(body)
        second = self.run_window(body)
        self.assertEqual([x["value"] for x in first], [None])
        self.assertEqual([x["value"] for x in second], ["kept"])
        self.assertTrue(os.path.isdir(os.path.join(data, "pelmora")))

    def test_bad_shapes_from_the_page_are_answered_and_the_window_stays(self):
        body = """(async () => {
          const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
          const ask = async (cmd, args) =>
            JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({cmd, args}));
          const nested = (levels) => { let v = []; for (let i = 1; i < levels; i++) v = [v]; return v; };
          const replies = {};
          replies.title = await ask("shell.open_file", {title: 5});
          replies.array = await ask("shell.save_file", []);
          replies.nullName = await ask("shell.save_file", {defaultName: null});
          replies.buttons = await ask("shell.message", {buttons: [1]});
          replies.deep127 = await ask("connections", {x: nested(126)});
          replies.deep128 = await ask("connections", nested(128));
          // Nested this deep the message may never come back from the engine's own serialisation; the
          // window must stay all the same.
          window.webkit.messageHandlers.pelmora.postMessage({cmd: "connections", args: nested(100000)}).catch(() => {});
          replies.version = await ask("shell.version");
          post({probe: "replies", replies});
          await ask("shell.close");
        })();"""
        got = self.run_window(body)
        self.assertEqual(len(got), 1, got)
        replies = got[0]["replies"]
        self.assertEqual(replies, {
            "title": {"err": "invalid args `title` for command `shell.open_file`: invalid type: integer `5`, "
                             "expected a string"},
            "array": {"err": "invalid args for command `shell.save_file`: invalid type: sequence, expected a map"},
            "nullName": {"err": "invalid args `defaultName` for command `shell.save_file`: invalid type: null, "
                                "expected a string"},
            "buttons": {"err": "invalid args `buttons` for command `shell.message`: invalid type: integer `1`, "
                               "expected a string"},
            "deep127": {"ok": []},
            "deep128": {"err": "invalid args for command `connections`: arrays and objects nested 128 levels deep "
                               "(at most 127 are read)"},
            "version": {"ok": "2.0.0"},
        })

    def test_termination_closes_cleanly(self):
        # The shipped window, terminated as soon as its title is on the display: the moment it shows is
        # the one a signal could once slip past the window, so it is tried a few times.
        for attempt in range(8):
            with self.subTest(attempt=attempt), self.window(program=SHIPPED) as w:
                w.shown()
                pid = subprocess.run(["pgrep", "-s", str(os.getpgid(w.pid)), "-x", "pelmora"], capture_output=True,
                                     text=True).stdout.split()
                self.assertTrue(pid)
                os.kill(int(pid[0]), signal.SIGTERM)
                self.assertEqual(w.exited(30), 0)

    def test_a_close_request_as_the_window_shows_closes_it(self):
        # The shipped window, asked to close as soon as it shows: its page has most likely not even
        # loaded, let alone run its script. Nothing can hold the window, so it goes, and cleanly.
        with self.window(program=SHIPPED) as w:
            display, xauthority, window = w.shown()
            ask_to_close(display, xauthority, window)
            self.assertEqual(w.exited(30), 0)

    def test_a_close_request_goes_to_the_page_and_the_exit_sequence_stops_the_motor(self):
        probe = """(async () => {
          const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
          const ask = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({cmd, args}));
          const P = __PARAMS__;
          const opened = await ask("connect", {port: P.simPath});
          // The frame, and with it the page's close guard, stands once its tab bar is there.
          for (let i = 0; i < 1200 && !document.getElementById("tab-manual"); i++) await new Promise((r) => setTimeout(r, 25));
          post({probe: "ready", connected: "ok" in opened, frame: !!document.getElementById("tab-manual")});
        })();"""
        with self.window(probe, {"simPath": self.sim.path}) as w:
            display, xauthority, window = w.shown()
            ready = w.lines.wait(lambda x: x.get("probe") == "ready", timeout=60)[0]
            self.assertEqual(ready, {"probe": "ready", "connected": True, "frame": True})
            before = len(self.sim.received())
            ask_to_close(display, xauthority, window)
            self.assertEqual(w.exited(30), 0)
            # The page closed the window itself (nothing held it); the exit sequence then stopped the
            # motor and gave its interface byte back.
            self.assertEqual(self.sim.received()[before:], ["6D 00 00 32 FA", "40 00 00 9A 64 2D", "2E 00 00 09 D0 BC"])

    def test_a_close_request_ends_an_open_message_box_and_runs_the_exit_sequence(self):
        # The page opens a message box in its close guard; a logout (SIGTERM), an interrupt or the page's
        # own shell.close at that moment must still end the window and stop the motors.
        probe = r"""
        (async () => {
          const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
          const bridge = window.webkit.messageHandlers.pelmora;
          const ask = async (cmd, args) => JSON.parse(await bridge.postMessage({cmd, args}));
          const P = __PARAMS__;
          try {
            const connected = await ask("connect", {port: P.simPath});
            if (!connected.ok) throw new Error("connect: " + JSON.stringify(connected));
            bridge.postMessage({cmd: "shell.message", args: {title: "probe-box", message: "保存していない変更があります",
                                                            kind: "warning", buttons: ["閉じる", "戻る"]}})
              .then((reply) => post({probe: "box answered", reply: JSON.parse(reply)}));
            // Messages are served in order: once this answers, the box is open.
            await ask("shell.version");
            post({probe: "box open"});
            if (P.how === "shell.close") post({probe: "closed", reply: await ask("shell.close")});
          } catch (e) {
            post({probe: "error", message: String(e && e.message || e)});
          }
        })();
        """
        # The page's own shell.close follows "box open" at once, so the test cannot mark the frames before
        # it; the frames of the connect are those the signal cases saw before their signal.
        connect_frames = None
        for how in ("SIGTERM", "SIGINT", "shell.close"):
            with self.subTest(how):
                sim = Sim()
                try:
                    with self.window(probe, {"simPath": sim.path, "how": how}) as w:
                        opened = w.lines.wait(lambda x: x.get("probe") in ("box open", "error"), timeout=90)[0]
                        self.assertEqual(opened["probe"], "box open", opened)
                        if how != "shell.close":
                            connect_frames = sim.received()
                        self.assertIsNotNone(connect_frames, "a signal case ran first")
                        before = len(connect_frames)
                        if how != "shell.close":
                            display, xauthority, _ = w.started_at()
                            wait_until(lambda: "probe-box" in window_titles(display, xauthority), 30, "the message box")
                            pid = subprocess.run(["pgrep", "-s", str(os.getpgid(w.pid)), "-x", "pelmora-probe"],
                                                 capture_output=True, text=True).stdout.split()
                            os.kill(int(pid[0]), getattr(signal, how))
                        self.assertEqual(w.exited(30), 0)
                        self.assertEqual(sim.received()[:before], connect_frames)
                        # The exit sequence stopped the motor and gave it back its interface setting.
                        self.assertEqual(sim.received()[before:], ["6D 00 00 32 FA", "40 00 00 9A 64 2D",
                                                                   "2E 00 00 09 D0 BC"])
                finally:
                    sim.close()

    def test_a_hangup_or_a_second_signal_still_runs_the_exit_sequence(self):
        # Closing the terminal the window was started from sends SIGHUP; a logout may send SIGTERM and then
        # SIGHUP at once, and an impatient user a second Ctrl+C. Each must stop the turning motor and give it
        # back its interface setting, and the window must end as after a close.
        probe = r"""
        (async () => {
          const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
          const ask = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({cmd, args}));
          const P = __PARAMS__;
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
        stop = ["6D 00 00 32 FA", "40 00 00 9A 64 2D"]
        give_back = ["2E 00 00 09 D0 BC"]
        # (signals, whether the later ones come while the exit sequence waits on the motor): the motor
        # leaves the exit sequence's status read unanswered there, so the sequence waits out its own limit
        # on that read with the later signals in its middle.
        cases = [(["SIGHUP"], False), (["SIGTERM", "SIGHUP"], False), (["SIGHUP", "SIGTERM", "SIGINT"], True)]
        for signals, during in cases:
            with self.subTest(signals=signals, during_the_exit_sequence=during):
                sim = Sim()
                try:
                    with self.window(probe, {"simPath": sim.path}) as w:
                        turning = w.lines.wait(lambda x: x.get("probe") in ("turning", "error"), timeout=90)[0]
                        self.assertEqual(turning["probe"], "turning", turning)
                        wait_until(lambda: sim.control(cmd="position")["rpm"] != 0, 30, "the motor turning")
                        before = len(sim.received())
                        if during:
                            sim.control(cmd="unanswered", reg=0x9A, on=True)
                        os.kill(w.pid, getattr(signal, signals[0]))  # the wrapper has become the window
                        if during:
                            sim.lines.wait(lambda x: x.get("rx") == stop[0], timeout=30)
                        for later in signals[1:]:
                            os.kill(w.pid, getattr(signal, later))
                        self.assertEqual(w.exited(30), 0)
                        # With its status read left unanswered the motor is disabled as well: a set that plays
                        # must not play on.
                        disable = ["50 00 00 E3 83"] if during else []
                        self.assertEqual(sim.received()[before:], stop + disable + give_back)
                        wait_until(lambda: sim.control(cmd="position")["rpm"] == 0, 30, "the motor at rest")
                finally:
                    sim.close()

    def test_every_sample_the_motors_send_reaches_the_page(self):
        # Three motors at 1 kHz, the first taken over in the header so that the manual tab charts it, the
        # others opened past the page. The motors hold their reports until all are open, send for a while,
        # and hold them again; then the page must have had, motor by motor, exactly the samples each sent.
        probe = r"""
        (async () => {
        """ + TAKE_OVER_FROM_HEADER + r"""
            for (const path of P.others) {
              const opened = await ask("connect", {port: path, select: false});
              if (!opened.ok) throw new Error("connect: " + JSON.stringify(opened));
            }
            await until(() => document.querySelectorAll("#page-manual .chart canvas").length === 3, "the charts");
            const counts = {};
            const deliver = window.__pelmoraEvent;
            window.__pelmoraEvent = (name, payload) => {
              if (name === "zt://measure") counts[payload.motor] = (counts[payload.motor] || 0) + payload.samples.length;
              deliver(name, payload);
            };
            let told = "";
            setInterval(() => {
              const now = JSON.stringify(counts);
              if (now !== told) post({probe: "counts", counts: JSON.parse(told = now)});
            }, 100);
            post({probe: "open"});
          } catch (e) {
            post({probe: "error", message: String(e && e.message || e)});
          }
        })();
        """
        sims = [self.sim] + [Sim("--measure-ms", "1") for _ in range(2)]

        def sent(sim):
            n = len(sim.lines.snapshot(lambda x: "stats" in x))
            sim.proc.stdin.write('{"cmd":"stats"}\n')
            sim.proc.stdin.flush()
            return sim.lines.wait(lambda x: "stats" in x, count=n + 1)[n]["stats"]["measurements"]
        try:
            self.sim.control(cmd="set", measureMs=1)
            for s in sims:
                s.control(cmd="motion", frozen=True)
            with self.window(probe, {"simPath": sims[0].path, "others": [s.path for s in sims[1:]]}) as w:
                opened = w.lines.wait(lambda x: x.get("probe") in ("open", "error"), timeout=90)[0]
                self.assertEqual(opened["probe"], "open", opened)
                before = {s.path: sent(s) for s in sims}
                for s in sims:
                    s.control(cmd="motion", frozen=False)
                # A few seconds of reports from every motor, however fast the machine delivers them.
                w.lines.wait(lambda x: x.get("probe") == "counts" and len(x["counts"]) == 3
                             and min(x["counts"].values()) >= 3000, timeout=120)
                for s in sims:
                    s.control(cmd="motion", frozen=True)
                expected = {s.path: sent(s) - before[s.path] for s in sims}

                def latest():
                    return (w.lines.snapshot(lambda x: x.get("probe") == "counts") or [{"counts": {}}])[-1]["counts"]
                try:
                    wait_until(lambda: latest() == expected or any(latest().get(k, 0) > v for k, v in expected.items()), 60,
                               f"the page to count {expected}")
                except AssertionError:
                    pass  # what it counted shows below
                self.assertEqual(latest(), expected, "samples the page got, motor by motor, against what each motor sent")
        finally:
            for s in sims[1:]:
                s.close()

    def test_the_window_keeps_no_event_it_has_delivered(self):
        # Three motors stream to the page. A window that kept each event it handed to the page would
        # grow by at least the text of what it delivered; one that keeps nothing grows by far less than
        # that. The window's memory is read once the page has received `checkpoint` bytes of
        # measurements (its warm-up done) and again at 4 × `checkpoint`, so what it kept of the
        # 3 × `checkpoint` in between shows, however fast or slow the machine delivers them.
        checkpoint = 3 * 1024 * 1024
        probe = r"""
        (async () => {
          const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
          const ask = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({cmd, args}));
          const P = __PARAMS__;
          try {
            for (let i = 0; i < 1200 && typeof window.__pelmoraEvent !== "function"; i++) await new Promise((r) => setTimeout(r, 25));
            const deliver = window.__pelmoraEvent;
            let bytes = 0;
            let next = 0;
            window.__pelmoraEvent = (name, payload) => {
              if (name === "zt://measure") {
                bytes += JSON.stringify(payload).length;
                if (next < P.checkpoints.length && bytes >= P.checkpoints[next]) post({probe: "delivered", bytes, at: next++});
              }
              deliver(name, payload);
            };
            for (const path of P.simPaths) {
              const opened = await ask("connect", {port: path, select: false});
              if (!opened.ok) throw new Error("connect: " + JSON.stringify(opened));
            }
            post({probe: "streaming"});
          } catch (e) {
            post({probe: "error", message: String(e && e.message || e)});
          }
        })();
        """
        sims = [Sim("--measure-ms", "1") for _ in range(3)]
        try:
            with self.window(probe, {"simPaths": [s.path for s in sims],
                                     "checkpoints": [checkpoint, 4 * checkpoint]}) as w:
                started = w.lines.wait(lambda x: x.get("probe") in ("streaming", "error"), timeout=90)[0]
                self.assertEqual(started["probe"], "streaming", started)
                reached = []
                for at in (0, 1):
                    # Slow only on a machine that delivers the events slowly: no figure depends on the time.
                    reached.append(w.lines.wait(lambda x, at=at: x.get("probe") == "delivered" and x["at"] == at,
                                              timeout=900)[0])
                    reached[-1]["rss"] = resident_kb(w.pid) * 1024
                delivered = reached[1]["bytes"] - reached[0]["bytes"]
                grown = reached[1]["rss"] - reached[0]["rss"]
                print(f"\nthe window grew by {grown / 2**20:.1f} MB while it delivered {delivered / 2**20:.1f} MB of "
                      "measurements", file=sys.stderr)
                self.assertLess(grown, delivered / 2, reached)
        finally:
            for s in sims:
                s.close()

    def test_the_shipped_window_has_no_probe_hook(self):
        with open(SHIPPED, "rb") as f:
            shipped = f.read()
        with open(PROBED, "rb") as f:
            probed = f.read()
        for name in (b"PELMORA_PROBE_SCRIPT", b"pelmoraProbe"):
            self.assertIn(name, probed, "the tests' window carries the hook, so its absence below means something")
            self.assertNotIn(name, shipped)

if __name__ == "__main__":
    unittest.main()
