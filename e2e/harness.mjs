// The page in Chromium, as the window shows it: the built page served with the window's policy, the
// window's bridge stood in for so that every command goes to pelmora-headless and every event comes
// back from it, simulated motors behind the back end. See README.md for writing a flow.
import { mkdtempSync, mkdirSync, existsSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { Backend } from './lib/backend.mjs';
import { FakeBluez } from './lib/bluez.mjs';
import { SimMotor } from './lib/motor.mjs';
import { BUILD, removeAtExit } from './lib/processes.mjs';
import { OtherOrigin, PageServer } from './lib/server.mjs';
import { embeddedPageFiles, shellVersion } from './lib/shell-source.mjs';
import { DEFAULT_TIMEOUT_MS, Log, waitUntil, withTimeout } from './lib/waiting.mjs';

export { Backend, FakeBluez, SimMotor, PageServer, OtherOrigin, Log, waitUntil, DEFAULT_TIMEOUT_MS };

/** The pages a harness can show, as the build folder (PELMORA_BUILD) holds them. */
export const PAGES = {
  /** The real page, as compiled into the program. */
  app: path.join(BUILD, 'ui', 'dist'),
  /** The test entry that puts the page's bridge and command wrappers on window.pelmoraTest. */
  bridge: path.join(BUILD, 'e2e', 'bridge-page'),
  /** The test entry with page components no tab mounts yet, and the charts, on window.pelmoraComponents. */
  components: path.join(BUILD, 'e2e', 'components-page'),
};

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// The window's default size, so layouts are seen as a user first sees them.
const VIEWPORT = { width: 1100, height: 780 };
const BINDING = '__pelmoraHarness';

/**
 * Debian's Chromium, for harnesses to share (`Harness.start({browser})`): each harness then gets a
 * fresh context of its own, which saves a browser start per flow. The caller closes it.
 */
export function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: DEFAULT_TIMEOUT_MS * 2,
  });
}

/**
 * Runs in the page before any of its scripts, in every document: the stand-in for WebKit's script
 * message handler "pelmora". Like WebKit it hands the harness the message as JSON (what
 * jsc_value_to_json makes of it) and resolves with the shell's answer, a JSON text.
 */
function bridgeStandIn(binding) {
  const call = (kind, payload) => window[binding](kind, payload);
  const postMessage = (message) => {
    let text = null;
    try {
      text = JSON.stringify(message) ?? null;
    } catch {
      // Not representable as JSON: the window sees no object either.
    }
    return call('post', text);
  };
  const pelmora = Object.freeze({ postMessage });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ pelmora }) }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
  window.addEventListener('securitypolicyviolation', (e) => {
    call('violation', {
      directive: e.effectiveDirective || e.violatedDirective,
      blockedURI: e.blockedURI,
      sourceFile: e.sourceFile,
      disposition: e.disposition,
    }).catch(() => {});
  });
}

// Runs in the page: hands a batch of events to the page's event function one by one, as the window
// does in its one call into the page per delivery; before the page's script has installed its event
// function, the batch is left in the page for it, as the window leaves it. Returns what became of each.
function deliverEvents(batch) {
  if (typeof window.__pelmoraEvent !== 'function') {
    const events = batch.map(([name, text]) => [name, JSON.parse(text)]);
    window.__pelmoraEventsBeforeScript = (window.__pelmoraEventsBeforeScript || []).concat(events);
    return batch.map(() => 'left for the page');
  }
  return batch.map(([name, text]) => {
    try {
      window.__pelmoraEvent(name, JSON.parse(text));
      return null;
    } catch (e) {
      return String(e && e.stack ? e.stack : e);
    }
  });
}

const INVALID_MESSAGE = 'invalid message: expected {cmd, args}';

export class Harness {
  /**
   * Starts the motors, the back end, the page server and the browser, and opens the page.
   *   motors:   a count, or one varnel-sim argument list per motor (e.g. [['--measure-ms', '5'], []])
   *   ports:    more port paths for --extra-port (e.g. a path where no motor is)
   *   bluetooth: true (or fake-bluez's own arguments) for the fake BlueZ on a private bus, which
   *             the back end takes as its system bus; its motors are added with h.bluez.control
   *   page:     'app' (<build>/ui/dist, the default), 'bridge' (the bridge test page), 'components' (the components
   *             test page) or a folder
   *   open:     false to open the page later with h.open() (events wait until then)
   *   browser:  a Browser from launchChromium() to share; otherwise the harness starts its own
   *             Chromium with a fresh user-data-dir
   *   answers:  initial dialog answers (see h.answers)
   *   allowPageErrors: true when the flow expects uncaught errors in the page
   *   unwritableData: true for a data folder the back end cannot write (a file stands where it should
   *             be: permissions would not keep root out)
   */
  static async start(options = {}) {
    const h = new Harness(options);
    try {
      await h.#start();
    } catch (e) {
      await h.close().catch(() => {});
      throw e;
    }
    return h;
  }

  #options;
  #removeTemp = null;
  #ownBrowser = false;
  #ready = false;
  #queue = [];
  #pumping = false;
  #closing = null;
  #closedResolve;

  constructor(options) {
    this.#options = options;
    /** Simulated motors, in the order asked for; motor.path is each one's port. */
    this.motors = [];
    /** The back end (pelmora-headless); backend.call() reaches it past the page. */
    this.backend = null;
    /** The fake BlueZ with its Bluetooth LE motors, when the harness was asked for Bluetooth. */
    this.bluez = null;
    this.server = null;
    this.context = null;
    this.page = null;
    /** The temporary folder of this harness; `${dir}/data` is the back end's data folder. */
    this.dir = null;
    this.dataDir = null;
    /**
     * What the shell's dialogs answer. Each is a value or a function (args) => value (may be async):
     *   openFile, saveFile: a path, or null for a cancelled dialog. A chosen save name without an
     *                       extension gets the filter's first one, as in the window.
     *   message:            the label of the pressed button, or null for a dismissed box.
     */
    this.answers = { openFile: null, saveFile: null, message: null, ...(options.answers ?? {}) };
    /**
     * Every message the page posted, in order: {cmd, args, settled, key ('ok'|'err'), value,
     * envelope (the JSON text the page received)}. Entries appear when posted and settle later.
     */
    this.traffic = new Log('the page\'s commands');
    /** Every event handed to the page: {name, payload, outcome (null, or why it was not handled)}. */
    this.delivered = new Log('events delivered to the page');
    /** Console messages of the page: {type, text, location}. */
    this.console = [];
    /** Uncaught errors and unhandled rejections in the page. */
    this.pageErrors = [];
    /** Content-security-policy violations reported in the page: {directive, blockedURI, ...}. */
    this.violations = new Log('policy violations');
    /** Requests of the page that failed or were answered with an error status: {url, error|status}. */
    this.failedRequests = [];
    /** Faults of the flow's setup that the harness noticed (a bad dialog answer, a crash): close() fails on them. */
    this.problems = [];
    this.isClosed = false;
    /**
     * Resolves once the window is closed (the page called "shell.close", or a close request found no
     * handler) and the back end's exit sequence has ended, with {reason, exitCode}.
     */
    this.closed = new Promise((resolve) => {
      this.#closedResolve = resolve;
    });
  }

  async #start() {
    const o = this.#options;
    const pageRoot = PAGES[o.page ?? 'app'] ?? o.page;
    if (!existsSync(path.join(pageRoot, 'index.html'))) {
      throw new Error(`${pageRoot}/index.html is missing: build the pages first (cmake --build build)`);
    }
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-'));
    this.#removeTemp = removeAtExit(this.dir);
    this.dataDir = path.join(this.dir, 'data');
    if (o.unwritableData) writeFileSync(this.dataDir, 'not a folder');
    else mkdirSync(this.dataDir);

    const motorArgs = typeof o.motors === 'number' ? Array.from({ length: o.motors }, () => []) : (o.motors ?? []);
    for (const args of motorArgs) this.motors.push(await SimMotor.start(args));

    if (o.bluetooth) this.bluez = await FakeBluez.start(Array.isArray(o.bluetooth) ? o.bluetooth : []);

    this.backend = Backend.start({
      dataDir: this.dataDir,
      ports: [...this.motors.map((m) => m.path), ...(o.ports ?? [])],
      systemBus: this.bluez?.bus ?? null,
    });
    this.backend.onEvent = (event) => {
      this.#queue.push(event);
      void this.#pump();
    };
    this.backend.process.exited.then((code) => {
      if (!this.#closing && !this.isClosed) {
        this.problems.push(`pelmora-headless ended unexpectedly (${code}): ${this.backend.process.stderr.slice(-2000)}`);
      }
    });

    // The window serves only the files compiled into it; so does the harness for the real page.
    const files = pageRoot === PAGES.app ? embeddedPageFiles() : null;
    this.server = await PageServer.start(pageRoot, { files });

    if (o.browser) {
      this.context = await o.browser.newContext({ viewport: VIEWPORT });
      this.page = await this.context.newPage();
    } else {
      this.#ownBrowser = true;
      this.context = await chromium.launchPersistentContext(path.join(this.dir, 'profile'), {
        executablePath: CHROMIUM,
        headless: true,
        args: CHROMIUM_FLAGS,
        viewport: VIEWPORT,
        timeout: DEFAULT_TIMEOUT_MS * 2,
      });
      this.page = this.context.pages()[0] ?? (await this.context.newPage());
    }
    this.context.setDefaultTimeout(DEFAULT_TIMEOUT_MS);
    // Chromium asks every page's server for /favicon.ico on its own, which the window's view never
    // does: answered here with no content, so the flows see only what the page itself loads.
    await this.context.route(
      (url) => url.pathname === '/favicon.ico' && url.origin === this.server.origin,
      (route) => route.fulfill({ status: 204, body: '' }),
    );
    await this.context.exposeBinding(BINDING, (_source, kind, payload) => this.#fromPage(kind, payload));
    await this.context.addInitScript(bridgeStandIn, BINDING);
    this.#watch(this.page);

    if (o.open !== false) await this.open();
  }

  #watch(page) {
    page.on('console', (m) => this.console.push({ type: m.type(), text: m.text(), location: m.location() }));
    page.on('pageerror', (e) => this.pageErrors.push(e));
    page.on('requestfailed', (r) => this.failedRequests.push({ url: r.url(), error: r.failure()?.errorText }));
    page.on('response', (r) => {
      if (r.status() >= 400) this.failedRequests.push({ url: r.url(), status: r.status() });
    });
  }

  /** Loads the page; events the back end sent before wait until it has loaded, as in the window. */
  async open() {
    await this.page.goto(this.server.url, { waitUntil: 'load' });
    this.#ready = true;
    void this.#pump();
  }

  // ---- The bridge ------------------------------------------------------------------------------

  async #fromPage(kind, payload) {
    if (kind === 'violation') {
      this.violations.push(payload);
      return null;
    }
    if (kind !== 'post') throw new Error(`unknown harness call ${kind}`);
    let message = null;
    try {
      message = JSON.parse(payload);
    } catch {
      // not JSON: answered below as the window answers a message that is no object
    }
    const valid = message !== null && typeof message === 'object' && !Array.isArray(message) && typeof message.cmd === 'string';
    const entry = {
      cmd: valid ? message.cmd : null,
      args: valid ? ('args' in message ? message.args : {}) : message,
      settled: false,
    };
    this.traffic.push(entry);
    let answer;
    try {
      if (!valid) answer = { key: 'err', value: INVALID_MESSAGE };
      else if (entry.cmd.startsWith('shell.')) answer = await this.#shellService(entry.cmd, entry.args);
      else answer = await this.backend.request(entry.cmd, 'args' in message ? message.args : undefined);
    } catch (e) {
      // The back end is gone. The window would never answer; the page's call fails instead, so the
      // flow ends with a message rather than a wait.
      if (!this.isClosed && !this.#closing) this.problems.push(`${entry.cmd} was not answered: ${e.message}`);
      Object.assign(entry, { settled: true, key: null, error: e.message });
      this.traffic.touch();
      throw e;
    }
    const envelope = answer.envelope ?? JSON.stringify({ [answer.key]: answer.value });
    Object.assign(entry, { settled: true, key: answer.key, value: answer.value, envelope });
    this.traffic.touch();
    return envelope;
  }

  async #answer(name, args) {
    const a = this.answers[name];
    return typeof a === 'function' ? await a(args) : a;
  }

  async #shellService(cmd, args) {
    const ok = (value) => ({ key: 'ok', value });
    switch (cmd) {
      case 'shell.version':
        return ok(shellVersion());
      case 'shell.close':
        // Answered first, as the window does; the window then goes, and the back end's exit
        // sequence runs.
        setImmediate(() => this.#closeWindow('the page called shell.close'));
        return ok(null);
      case 'shell.open_file':
      case 'shell.save_file': {
        const save = cmd === 'shell.save_file';
        let chosen = await this.#answer(save ? 'saveFile' : 'openFile', args);
        if (chosen !== null && typeof chosen !== 'string') {
          this.problems.push(`${cmd}: the flow's answer must be a path or null, not ${JSON.stringify(chosen)}`);
          chosen = null;
        }
        const ext = Array.isArray(args?.extensions) && typeof args.extensions[0] === 'string' ? args.extensions[0] : '';
        if (save && chosen !== null && ext && !path.basename(chosen).includes('.')) chosen += `.${ext}`;
        return ok(chosen);
      }
      case 'shell.message': {
        const labels = Array.isArray(args?.buttons) ? args.buttons.filter((b) => typeof b === 'string') : [];
        if (labels.length === 0) labels.push('OK');
        let pressed = await this.#answer('message', args);
        if (pressed !== null && !labels.includes(pressed)) {
          this.problems.push(`shell.message: the flow's answer ${JSON.stringify(pressed)} is none of the buttons ${JSON.stringify(labels)}`);
          pressed = null;
        }
        return ok(pressed);
      }
      default:
        return { key: 'err', value: `unknown command: ${cmd}` };
    }
  }

  async #pump() {
    if (!this.#ready || this.#pumping || this.isClosed) return;
    this.#pumping = true;
    try {
      while (this.#queue.length > 0 && !this.isClosed) {
        const batch = this.#queue.splice(0);
        let outcomes;
        try {
          outcomes = await this.page.evaluate(deliverEvents, batch.map((e) => [e.name, e.text]));
        } catch (e) {
          // The page is being replaced or closed; like the window, the harness does not hold
          // events for the next document.
          outcomes = batch.map(() => `not delivered: ${e.message.split('\n')[0]}`);
        }
        batch.forEach((e, i) => this.delivered.push({ name: e.name, payload: e.payload, outcome: outcomes[i] }));
      }
    } finally {
      this.#pumping = false;
    }
  }

  // ---- Closing the window ----------------------------------------------------------------------

  /**
   * The user asks to close the window: the page's __pelmoraCloseRequested decides. Resolves with
   * whether the page took the request; if it did not (or had not loaded), the window closes at once.
   */
  async requestClose() {
    if (this.isClosed) return false;
    let handled = false;
    if (this.#ready) {
      // A page that cannot be asked (gone, crashed) takes nothing, as in the window.
      handled = await this.page
        .evaluate(() => {
          if (typeof window.__pelmoraCloseRequested !== 'function') return false;
          window.__pelmoraCloseRequested();
          return true;
        })
        .catch(() => false);
    }
    if (!handled) this.#closeWindow('a close request the page did not take');
    return handled;
  }

  #closeWindow(reason) {
    if (this.isClosed) return;
    this.isClosed = true;
    void (async () => {
      await this.page.close().catch(() => {});
      let exitCode;
      try {
        exitCode = await this.backend.exit();
      } catch (e) {
        this.problems.push(`the back end's exit sequence after closing the window: ${e.message}`);
      }
      this.#closedResolve({ reason, exitCode });
    })();
  }

  // ---- Reading the traffic ---------------------------------------------------------------------

  /** The page's posted messages with this command name, in order. */
  commands(cmd) {
    return this.traffic.filter((e) => e.cmd === cmd);
  }

  /** Resolves with the page's messages of this name once `count` of them have been answered. */
  waitForCommand(cmd, { count = 1, settled = true, timeout } = {}) {
    return this.traffic.waitFor((e) => e.cmd === cmd && (!settled || e.settled), { count, timeout, what: `command ${cmd}` });
  }

  /** Resolves with the payloads of events of that name handed to the page, once `count` arrived. */
  async waitForDelivered(name, { count = 1, where = () => true, timeout } = {}) {
    const found = await this.delivered.waitFor((e) => e.name === name && where(e.payload), { count, timeout, what: `event ${name}` });
    return found.map((e) => e.payload);
  }

  /** The console messages of type error, and the page's uncaught errors, as texts. */
  errors() {
    return [
      ...this.console.filter((m) => m.type === 'error').map((m) => `console: ${m.text}`),
      ...this.pageErrors.map((e) => `uncaught: ${e.message}`),
    ];
  }

  // ---- Cleaning up -----------------------------------------------------------------------------

  /**
   * Ends everything this harness started, whatever state it is in, and then fails if the harness
   * noticed problems (or uncaught page errors, unless allowed). Safe to call more than once.
   */
  close() {
    this.#closing ??= this.#close();
    return this.#closing;
  }

  async #close() {
    const errors = [];
    const step = async (what, fn) => {
      try {
        await withTimeout(Promise.resolve().then(fn), DEFAULT_TIMEOUT_MS, what);
      } catch (e) {
        errors.push(`${what}: ${e.message}`);
      }
    };
    if (this.context) {
      await step('closing the browser', async () => {
        await this.context.close();
        if (this.#ownBrowser) await this.context.browser()?.close();
      });
    }
    if (this.backend) {
      await step('ending pelmora-headless', async () => {
        if (this.isClosed) await this.closed;
        await this.backend.close();
      });
    }
    for (const m of this.motors) await step(`ending ${m.process.name}`, () => m.close());
    if (this.bluez) await step('ending fake-bluez', () => this.bluez.close());
    if (this.server) await step('stopping the page server', () => this.server.close());
    if (this.#removeTemp) await step('removing the temporary folder', () => this.#removeTemp());

    const faults = [...this.problems];
    if (!this.#options.allowPageErrors) faults.push(...this.pageErrors.map((e) => `uncaught error in the page: ${e.stack ?? e.message}`));
    if (faults.length > 0 || errors.length > 0) {
      throw new Error(`harness: ${[...faults, ...errors].join('\n  ')}`);
    }
  }
}

/**
 * Harness.start for a node:test test: everything is ended when the test ends, passed or failed.
 *   test('...', async (t) => { const h = await startHarness(t, { motors: 1 }); ... });
 */
export async function startHarness(t, options) {
  const h = await Harness.start(options);
  t.after(() => h.close());
  return h;
}
