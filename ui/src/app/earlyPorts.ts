// The serial ports asked for as soon as the page's script runs, while the frame's own code is still
// loading: the frame then draws its motor list filled from its first frame on, instead of one round
// trip to the back end after it. The answer counts as the ports poll's first call (useMotorChoice).

import { listPorts } from '../api/connection';
import type { PortInfo } from '../api/types';

interface EarlyPorts {
  /** The answer, once it has come. */
  list: PortInfo[] | null;
  promise: Promise<PortInfo[]>;
}

let early: EarlyPorts | null = null;

/** Sends list_ports now; the frame takes its answer when it mounts. */
export function askPortsEarly(): void {
  const asked: EarlyPorts = { list: null, promise: listPorts() };
  asked.promise.then(
    (list) => {
      asked.list = list;
    },
    () => {
      // The frame's poll reports the failure when it takes the answer.
    },
  );
  early = asked;
}

/** The ports the early call answered, when it has answered by now. */
export function earlyPortsList(): PortInfo[] | null {
  return early?.list ?? null;
}

/** The early call's answer, for the ports poll's first call; given out once, then null. */
export function takeEarlyPorts(): Promise<PortInfo[]> | null {
  const taken = early?.promise ?? null;
  early = null;
  return taken;
}
