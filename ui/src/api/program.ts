// Block programs over several motors, and their files.

import { invoke } from './platform';
import type { ProgramStatement } from './types';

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
