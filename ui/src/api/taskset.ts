// Task sets: the motor's numbered slots, trying steps out, the automatic start and digital inputs,
// and the CSV and Python files.

import { withRefresh } from '../shared/refresh';
import { invoke } from './platform';
import type { Automation, AutomationState, CsvImport, Step, TaskSetInfo } from './types';

export function tasksetList(): Promise<TaskSetInfo[]> {
  return invoke('taskset_list');
}

export function tasksetRead(index: number): Promise<Step[]> {
  return invoke('taskset_read', { index });
}

/** Resolves with the stored size in bytes. */
export function tasksetWrite(index: number, name: string, steps: Step[]): Promise<number> {
  return invoke('taskset_write', { index, name, steps });
}

export function tasksetErase(index: number): Promise<null> {
  return invoke('taskset_erase', { index });
}

/** repeat 0 plays the set endlessly. */
export function tasksetPlay(index: number, repeat: number): Promise<null> {
  return invoke('taskset_play', { index, repeat });
}

export function tasksetTest(steps: Step[]): Promise<null> {
  return invoke('taskset_test', { steps });
}

/** Saves and reboots the motor, so the panels reload once it settles. */
export function enableDigitalInput(): Promise<null> {
  return withRefresh(invoke('enable_digital_input'));
}

export function tasksetImportCsv(path: string): Promise<CsvImport> {
  return invoke('taskset_import_csv', { path });
}

export function tasksetExportCsv(path: string, steps: Step[], settingsRows: string[]): Promise<null> {
  return invoke('taskset_export_csv', { path, steps, settingsRows });
}

/** record: the slot the script records into, or null for a script that runs the steps. */
export function tasksetExportPython(
  path: string,
  steps: Step[],
  name: string,
  port: string,
  record: number | null,
): Promise<null> {
  return invoke('taskset_export_python', { path, steps, name, port, record });
}

export function automationRead(): Promise<AutomationState> {
  return invoke('automation_read');
}

/** Saves and reboots the motor, so the panels reload once it settles. */
export function automationSet(automation: Automation): Promise<null> {
  return withRefresh(invoke('automation_set', { automation }));
}
