// Commands that report progress through an event while they run (the Bluetooth search, the firmware
// update): the listener lives exactly as long as the command.

import { listen } from './platform';

/** Runs a command while listening to its progress event; the listener goes when the command settles. */
export function withProgress<T, P>(event: string, onProgress: (payload: P) => void, start: () => Promise<T>): Promise<T> {
  // Listening first: the back end may send the first progress event before the command's answer.
  const unlisten = listen<P>(event, onProgress);
  return start().finally(unlisten);
}
