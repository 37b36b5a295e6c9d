// Child processes that print JSON lines, and the guarantee that none outlives the test process.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Log, withTimeout } from './waiting.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
/** The repository's root. */
export const REPO = path.resolve(here, '..', '..');
/** The CMake build folder with pelmora-headless and varnel-sim (PELMORA_BUILD, as for the headless tests). */
export const BUILD = path.resolve(process.env.PELMORA_BUILD || path.join(REPO, 'build'));

// Whatever a failed or interrupted test left behind is ended when the test process exits. Both
// programs also end by themselves when their standard input closes, which covers a test process
// that is killed outright.
const live = new Set();
const tempDirs = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
  for (const dir of tempDirs) rmSync(dir, { recursive: true, force: true });
});
// An interrupted run (Ctrl-C, the test runner cancelling) ends through 'exit' too.
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15]]) {
  if (process.listenerCount(signal) === 0) process.once(signal, () => process.exit(128 + number));
}

/** Removes the folder when the test process exits, unless it was removed before. */
export function removeAtExit(dir) {
  tempDirs.add(dir);
  return () => {
    tempDirs.delete(dir);
    rmSync(dir, { recursive: true, force: true });
  };
}

/**
 * A program of ours that reads JSON lines on stdin and prints JSON lines on stdout. Every line
 * printed is kept in `lines` as {json, text}; standard error is kept for the failure messages.
 */
export class LineProcess {
  constructor(name, file, args, { env } = {}) {
    this.name = name;
    this.lines = new Log(name);
    this.stderr = '';
    this.exitCode = undefined;
    this.child = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'], ...(env ? { env: { ...process.env, ...env } } : {}) });
    live.add(this.child);
    let ended;
    this.exited = new Promise((resolve) => {
      ended = resolve;
    });
    this.child.on('close', (code, signal) => {
      live.delete(this.child);
      this.exitCode ??= code ?? signal;
      this.lines.close(`exited with ${code ?? signal}${this.stderr ? `; stderr: ${this.stderr.slice(-2000)}` : ''}`);
      ended(this.exitCode);
    });
    this.child.on('error', (e) => {
      // Not started at all (a missing build, for instance); 'close' may never come.
      live.delete(this.child);
      this.exitCode ??= e.code ?? 'error';
      this.lines.close(`could not run ${file}: ${e.message}`);
      ended(this.exitCode);
    });
    this.child.stdin.on('error', () => {
      // Writing to a process that already ended: its end shows in `lines`.
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (s) => {
      this.stderr = (this.stderr + s).slice(-20000);
    });
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (text) => {
      if (!text.trim()) return;
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        json = { unparsed: text };
      }
      this.onLine?.(json, text);
      this.lines.push({ json, text });
    });
  }

  get running() {
    return this.exitCode === undefined && !this.lines.closed;
  }

  writeLine(text) {
    if (!this.child.stdin.writable) throw new Error(`${this.name} no longer reads its input`);
    this.child.stdin.write(`${text}\n`);
  }

  /** Closes stdin (the program's own way to end) and waits; kills it if it does not end in time. */
  async stop(timeout = 15_000) {
    if (this.exitCode !== undefined) return this.exitCode;
    try {
      this.child.stdin.end();
    } catch {
      // already closed
    }
    try {
      return await withTimeout(this.exited, timeout, `${this.name} to end after its input closed`);
    } catch (e) {
      this.child.kill('SIGKILL');
      await this.exited;
      throw e;
    }
  }
}
