// The task editor's files: opening a CSV file into the card list, saving the list as CSV (with the
// settings rows of the file it came from) and as a Python script. It keeps what the files need
// between operations: the settings rows, the list last saved to or opened from a CSV file (the
// close guard asks nothing while the list is still that one: it is in that file) and whether the
// script records into the slot.

import { useState } from 'react';
import { tasksetExportCsv, tasksetExportPython, tasksetImportCsv } from '../../api';
import { openFileDialog, saveFileDialog } from '../../api/platform';
import type { Frame } from '../../app/frame';
import type { CardList } from './cardList';
import {
  baseName,
  csvSavedToast,
  openedToast,
  pythonSavedToast,
  pythonTodoCount,
  skippedToast,
  type ToastText,
} from './editorRules';
import type { TaskOperation } from './useTaskOperation';
import type { TaskCards } from './useTaskCards';

export const CSV_FILTER_NAME = 'Pelmora タスク（CSV）';
export const PYTHON_FILTER_NAME = 'Python';

export interface TaskFiles {
  /** The card list last saved to or opened from a CSV file, or null. */
  savedList: CardList | null;
  /** Whether the Python script records into the slot instead of running the steps. */
  pythonRecord: boolean;
  setPythonRecord(on: boolean): void;
  /** Empties the settings rows (a list read back from the motor has none). */
  forgetSettingsRows(): void;
  openFile(): Promise<void>;
  saveCsv(): Promise<void>;
  savePython(): Promise<void>;
}

export interface FileInputs {
  cards: TaskCards;
  name: string;
  /** The name and the unwritten mark of a file just opened. */
  opened(name: string): void;
  slot: number;
  /** The serial port the script names. */
  scriptPort: string;
  operation: TaskOperation;
  /** The frame's services as they are when a flow resumes. */
  frame(): Frame;
}

export function useTaskFiles({ cards, name, opened, slot, scriptPort, operation, frame }: FileInputs): TaskFiles {
  const [settingsRows, setSettingsRows] = useState<string[]>([]);
  const [savedList, setSavedList] = useState<CardList | null>(null);
  const [pythonRecord, setPythonRecord] = useState(false);
  const { operate } = operation;
  const info = (t: ToastText): void => frame().info(t.title, t.detail);

  /** A shell dialog's path, or null when it was closed without one (or failed, which is reported). */
  const chosenPath = async (dialog: Promise<string | null>): Promise<string | null> => {
    try {
      const path = await dialog;
      return path === '' ? null : path;
    } catch (e) {
      frame().reportError(e);
      return null;
    }
  };

  const openFile = async (): Promise<void> => {
    const path = await chosenPath(
      openFileDialog({ title: 'タスクセットを開く', filterName: CSV_FILTER_NAME, extensions: ['csv'] }),
    );
    if (path === null) return;
    await operate('ファイルを読み込み中…', async () => {
      const file = await tasksetImportCsv(path);
      const base = baseName(path);
      cards.load(file.steps);
      // The list is the file's: nothing of it is lost when the window closes, though it is not in the motor.
      setSavedList(cards.current());
      opened(base);
      setSettingsRows(file.settingsRows);
      info(openedToast(base, file.steps, file.settingsRows));
      if (file.skipped.length > 0) {
        const warning = skippedToast(file.skipped);
        frame().warn(warning.title, warning.detail);
      }
    });
  };

  const saveCsv = async (): Promise<void> => {
    const path = await chosenPath(
      saveFileDialog({
        title: 'CSV で保存',
        filterName: CSV_FILTER_NAME,
        extensions: ['csv'],
        defaultName: `${name || 'タスク'}.csv`,
      }),
    );
    if (path === null) return;
    await operate('保存中…', async () => {
      const sent = cards.current();
      await tasksetExportCsv(
        path,
        sent.map((c) => c.step),
        settingsRows,
      );
      // The file holds the list that was sent, not one changed while the file was written.
      setSavedList(sent);
      info(csvSavedToast(baseName(path)));
    });
  };

  const savePython = async (): Promise<void> => {
    const path = await chosenPath(
      saveFileDialog({
        title: 'Python で保存',
        filterName: PYTHON_FILTER_NAME,
        extensions: ['py'],
        defaultName: `${name || 'task'}.py`,
      }),
    );
    if (path === null) return;
    await operate('保存中…', async () => {
      const steps = cards.current().map((c) => c.step);
      await tasksetExportPython(path, steps, name, scriptPort, pythonRecord ? slot : null);
      const saved = pythonSavedToast(baseName(path), pythonTodoCount(steps));
      if (saved.sticky) frame().warn(saved.title, saved.detail);
      else frame().info(saved.title, saved.detail);
    });
  };

  return {
    savedList,
    pythonRecord,
    setPythonRecord,
    forgetSettingsRows: () => setSettingsRows([]),
    openFile,
    saveCsv,
    savePython,
  };
}
