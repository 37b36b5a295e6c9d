// pelmora-headless: the same back end as the window's, driven by JSON lines.
import { existsSync } from 'node:fs';
import path from 'node:path';

import { BUILD, LineProcess } from './processes.mjs';
import { DEFAULT_TIMEOUT_MS, Log } from './waiting.mjs';

export class Backend {
  /**
   * Starts pelmora-headless with its data folder and the simulated motors' ports; `systemBus` is
   * the D-Bus address it takes for the system bus (the fake BlueZ's).
   */
  static start({ dataDir, ports = [], systemBus = null }) {
    const file = path.join(BUILD, 'pelmora-headless');
    if (!existsSync(file)) throw new Error(`${file} is missing: build it first (cmake --build build)`);
    const args = ['--data-dir', dataDir];
    for (const p of ports) args.push('--extra-port', p);
    const env = systemBus ? { DBUS_SYSTEM_BUS_ADDRESS: systemBus } : undefined;
    return new Backend(new LineProcess('pelmora-headless', file, args, { env }));
  }

  #nextId = 1;
  #pending = new Map();

  constructor(process) {
    this.process = process;
    /** Every event the back end pushed, in order: {name, payload, text} (text: the payload's JSON). */
    this.events = new Log('pelmora-headless events');
    /** Called with each event as it arrives (the harness forwards them to the page). */
    this.onEvent = null;
    process.onLine = (json, text) => this.#line(json, text);
    process.exited.then(() => {
      this.events.close(`pelmora-headless exited with ${process.exitCode}`);
      for (const [, p] of this.#pending) {
        p.reject(new Error(`pelmora-headless exited (${process.exitCode}) before answering ${p.cmd}`));
      }
      this.#pending.clear();
    });
  }

  #line(json, text) {
    if (typeof json.event === 'string') {
      const event = { name: json.event, payload: json.payload, text: rawMember(text, `{"event":${JSON.stringify(json.event)},"payload":`) ?? JSON.stringify(json.payload) };
      this.events.push(event);
      this.onEvent?.(event);
      return;
    }
    if ('id' in json && ('ok' in json || 'err' in json)) {
      const p = this.#pending.get(json.id);
      if (!p) return;
      this.#pending.delete(json.id);
      const key = 'ok' in json ? 'ok' : 'err';
      const value = rawMember(text, `{"id":${JSON.stringify(json.id)},"${key}":`);
      // The envelope the window hands the page: {"ok": result} or {"err": error}, with the result's
      // text exactly as the back end wrote it (key order and number forms included).
      const envelope = value !== undefined ? `{"${key}":${value}}` : JSON.stringify({ [key]: json[key] });
      p.resolve({ key, value: json[key], envelope, line: text });
    }
  }

  /**
   * Sends one command and resolves with {key: 'ok'|'err', value, envelope, line} once the back end
   * answered. `args` undefined leaves the member out (the back end then reads {}).
   */
  request(cmd, args) {
    const id = this.#nextId++;
    const request = args === undefined ? { id, cmd } : { id, cmd, args };
    return new Promise((resolve, reject) => {
      if (!this.process.running) {
        reject(new Error(`pelmora-headless is not running (exit ${this.process.exitCode}); cannot send ${cmd}`));
        return;
      }
      this.#pending.set(id, { resolve, reject, cmd });
      try {
        this.process.writeLine(JSON.stringify(request));
      } catch (e) {
        this.#pending.delete(id);
        reject(e);
      }
    });
  }

  /**
   * A command straight to the back end, past the page (to set up or inspect a flow): resolves with
   * the result, rejects with an Error whose `backendError` is the back end's error value.
   */
  async call(cmd, args = {}, { timeout = DEFAULT_TIMEOUT_MS } = {}) {
    let timer;
    const answer = await Promise.race([
      this.request(cmd, args),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`pelmora-headless did not answer ${cmd} within ${timeout} ms`)), timeout);
      }),
    ]).finally(() => clearTimeout(timer));
    if (answer.key === 'ok') return answer.value;
    const e = new Error(`${cmd} failed: ${JSON.stringify(answer.value)}`);
    e.backendError = answer.value;
    throw e;
  }

  /** Resolves with the payloads of the events of that name once `count` of them arrived. */
  async waitForEvents(name, { count = 1, since = 0, where = () => true, timeout } = {}) {
    const found = await this.events.waitFor((e) => e.name === name && where(e.payload), {
      count,
      since,
      timeout,
      what: `event ${name}`,
    });
    return found.map((e) => e.payload);
  }

  /** The payloads of every event of that name so far. */
  eventsNamed(name) {
    return this.events.filter((e) => e.name === name).map((e) => e.payload);
  }

  /** Runs the back end's exit sequence (as closing the window does) and waits until it has ended. */
  async exit({ timeout = DEFAULT_TIMEOUT_MS } = {}) {
    if (!this.process.running) return this.process.exitCode;
    const before = this.process.lines.items.length;
    this.process.writeLine('{"ctl":"exit"}');
    await this.process.lines
      .waitFor((l) => l.json.ctl === 'exited', { since: before, timeout, what: 'the end of the exit sequence' })
      .catch((e) => {
        if (this.process.exitCode === undefined) throw e;
      });
    return this.process.stop(timeout);
  }

  /** Ends the back end however it stands (end of input runs the same exit sequence). */
  close() {
    return this.process.stop();
  }
}

/**
 * The text of the value that follows `prefix` in a line the back end wrote as {<prefix><value>}.
 * The back end writes compact JSON, so the value's text runs from the prefix to the closing brace.
 */
function rawMember(text, prefix) {
  if (!text.startsWith(prefix) || !text.endsWith('}')) return undefined;
  const value = text.slice(prefix.length, -1);
  try {
    JSON.parse(value);
  } catch {
    return undefined;
  }
  return value;
}
