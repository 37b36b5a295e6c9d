// The fake org.bluez (build/fake-bluez) on a private D-Bus of its own: the back end is pointed at
// it as its system bus, and finds the simulated Bluetooth LE motors there.
import { existsSync } from 'node:fs';
import path from 'node:path';

import { BUILD, LineProcess } from './processes.mjs';

const isReply = (j) => 'ok' in j || 'error' in j || 'connected' in j || 'reg' in j || 'calls' in j || 'dfu' in j;

export class FakeBluez {
  /** Starts the fake with its own bus; `args` are fake-bluez's own (e.g. ['--no-adapter']). */
  static async start(args = []) {
    const file = path.join(BUILD, 'fake-bluez');
    if (!existsSync(file)) throw new Error(`${file} is missing: build it first (cmake --build build)`);
    const fake = new FakeBluez(new LineProcess('fake-bluez', file, ['--log-calls', ...args]));
    const [first] = await fake.process.lines.waitFor((l) => 'bus' in l.json, { what: 'the private bus address' });
    fake.bus = first.json.bus;
    return fake;
  }

  #controls = Promise.resolve();

  constructor(process) {
    this.process = process;
    /** The private bus's address: the back end's DBUS_SYSTEM_BUS_ADDRESS. */
    this.bus = null;
  }

  /** Sends one control line (see fake-bluez --help) and resolves with its answer, one at a time. */
  control(command) {
    const run = async () => {
      const before = this.process.lines.filter((l) => isReply(l.json)).length;
      this.process.writeLine(JSON.stringify(command));
      const replies = await this.process.lines.waitFor((l) => isReply(l.json), {
        count: before + 1,
        what: `the answer to ${JSON.stringify(command)}`,
      });
      const answer = replies[before].json;
      if ('error' in answer) throw new Error(`fake-bluez: ${JSON.stringify(command)} failed: ${answer.error}`);
      return answer;
    };
    const result = this.#controls.then(run, run);
    this.#controls = result.catch(() => {});
    return result;
  }

  /** The frames a Bluetooth motor received, in order, as spaced hexadecimal. */
  frames(address) {
    return this.process.lines.filter((l) => 'rx' in l.json && l.json.address === address).map((l) => l.json.rx);
  }

  /** Resolves once the motor at the address has received a frame starting with the prefix. */
  async waitForFrame(address, prefix) {
    const [line] = await this.process.lines.waitFor(
      (l) => 'rx' in l.json && l.json.address === address && l.json.rx.startsWith(prefix),
      { what: `a frame ${prefix} at ${address}` },
    );
    return line.json;
  }

  close() {
    return this.process.stop();
  }
}
