// Block programs over several motors, and their files.

import { invoke, listen } from './platform';
import type { ProgramEvent, ProgramStatement } from './types';

/** Stops a running block program; with all, also stops every connected motor. */
export function programStop(all = false): Promise<null> {
  return invoke('program_stop', { all });
}

export function programRun(program: ProgramStatement[]): Promise<null> {
  return invoke('program_run', { program });
}

export function programFileRead(path: string): Promise<string> {
  return invoke('program_file_read', { path });
}

export function programFileWrite(path: string, text: string): Promise<null> {
  return invoke('program_file_write', { path, text });
}

/** The block program's progress ("zt://program"), whoever started it. Returns the unsubscribe. */
export function onProgramEvent(handler: (event: ProgramEvent) => void): () => void {
  return listen<ProgramEvent>('zt://program', handler);
}
