// One simulated VarnelMotor (build/varnel-sim) on a pseudo-terminal: the back end opens its path
// exactly as it opens a real USB port.
import { existsSync } from 'node:fs';
import path from 'node:path';

import { BUILD, LineProcess } from './processes.mjs';
import { DEFAULT_TIMEOUT_MS } from './waiting.mjs';

const isReply = (j) => 'ok' in j || 'error' in j || 'reg' in j;

export class SimMotor {
  /** Starts a motor; `args` are varnel-sim's own (e.g. ['--measure-ms', '5']). */
  static async start(args = [], { name } = {}) {
    const file = path.join(BUILD, 'varnel-sim');
    if (!existsSync(file)) throw new Error(`${file} is missing: build it first (cmake --build build)`);
    const motor = new SimMotor(new LineProcess(name ?? 'varnel-sim', file, args));
    const [first] = await motor.process.lines.waitFor((l) => 'path' in l.json, { what: 'the port path' });
    motor.path = first.json.path;
    motor.process.name = `varnel-sim ${motor.path}`;
    motor.process.lines.name = motor.process.name;
    return motor;
  }

  constructor(process) {
    this.process = process;
    /** The pseudo-terminal's path: the port name the back end lists and connects to. */
    this.path = null;
    this.#controls = Promise.resolve();
  }

  #controls;

  /**
   * Sends one control line (see varnel-sim --help), e.g. {cmd: 'ack', id: 0, code: 0x76, status: 13}
   * or {cmd: 'frame', hex: '0E B4 ...'}, and resolves with the motor's answer once it has been
   * carried out. Controls are sent one at a time, so concurrent callers get their own answers.
   */
  control(command) {
    const run = async () => {
      const before = this.process.lines.filter((l) => isReply(l.json)).length;
      this.process.writeLine(JSON.stringify(command));
      const replies = await this.process.lines.waitFor((l) => isReply(l.json), {
        count: before + 1,
        what: `the answer to ${JSON.stringify(command)}`,
      });
      const answer = replies[before].json;
      if ('error' in answer) throw new Error(`${this.process.name}: ${JSON.stringify(command)} failed: ${answer.error}`);
      return answer;
    };
    const result = this.#controls.then(run, run);
    this.#controls = result.catch(() => {});
    return result;
  }

  /** A register's current value as spaced hexadecimal, e.g. "61 2C 62". */
  async register(reg) {
    return (await this.control({ cmd: 'get', reg })).hex;
  }

  /** Unplugs the motor: the back end sees its port go away. */
  hangup() {
    return this.control({ cmd: 'hangup' });
  }

  /**
   * Every frame the motor has received so far, in order: {rx: "40 00 00 46 85 31", t, mono, crc}.
   * `mono` is the machine's monotonic clock in seconds, comparable across motors.
   */
  frames() {
    return this.process.lines.filter((l) => 'rx' in l.json).map((l) => l.json);
  }

  /** The number of frames received so far: pass it as `since` to look only at later frames. */
  mark() {
    return this.frames().length;
  }

  /**
   * Resolves with the received frames that match once there are `count` of them. `match` is a hex
   * prefix ("51 00") or a function of the frame record; `since` is a mark().
   */
  async waitForFrames(match, { count = 1, since = 0, timeout = DEFAULT_TIMEOUT_MS } = {}) {
    const test = typeof match === 'function' ? match : (f) => f.rx.startsWith(match);
    const frames = this.process.lines.filter((l) => 'rx' in l.json);
    if (since > frames.length) throw new Error(`mark ${since} is past the ${frames.length} frames received`);
    const startLine = since > 0 ? this.process.lines.items.indexOf(frames[since - 1]) + 1 : 0;
    const found = await this.process.lines.waitFor((l) => 'rx' in l.json && test(l.json), {
      count,
      since: startLine,
      timeout,
      what: `${count} frame(s) matching ${typeof match === 'function' ? match.toString().slice(0, 120) : match}`,
    });
    return found.map((l) => l.json);
  }

  /** The first frame matching, as waitForFrames. */
  async waitForFrame(match, options) {
    return (await this.waitForFrames(match, options))[0];
  }

  /** Ends the simulated motor (closing its input is its own way to stop). */
  close() {
    return this.process.stop();
  }
}
