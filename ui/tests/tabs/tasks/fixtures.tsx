// The task editor's fixtures: its motor, a small model of the task-set commands that answers at once
// unless the test holds a command to answer it itself, and the tab started alone on the page
// harness (tests/support/tabPage.tsx) with its modules imported afresh and fake timers. The frame
// services the tab has no business calling fail the test. (The tab inside the whole frame is tested
// through tests/support/frame.tsx.)
//
// Test files that use this must stub the chart library:
//   vi.mock('uplot', async () => ({ default: (await import('../../support/stubPlot')).StubPlot }))

import type { CsvImport, InterfaceDto, MotorState, Step, TaskSetInfo } from '../../../src/api/types';
import type { Frame } from '../../../src/app/frame';
import type { Envelope, ModelOverrides } from '../../support/fakeShell';
import { usbMotor } from '../../support/frame';
import { interfaceOf, motorStateOf } from '../../support/records';
import { startHarness, stopHarness, type TabHarness } from '../../support/tabPage';

export const MOTOR_ID = '/dev/pts/7';

/** The task editor's motor: USB (UART), the digital inputs and the button on. */
export const iface = (on: Partial<InterfaceDto> = {}): InterfaceDto =>
  interfaceOf({ uart: true, digitalIo: true, button: true, ...on });

export const motorState = (over: Partial<MotorState> = {}): MotorState =>
  motorStateOf({ interface: iface(), operatorInterface: iface(), ...over });

/** The slot directory of a motor whose slot 3 holds a set named "old". */
export function slotList(over: Record<number, Partial<TaskSetInfo>> = { 3: { size: 30, name: 'old' } }): TaskSetInfo[] {
  return Array.from({ length: 50 }, (_, index) => ({ index, size: 0, name: '', readable: true, ...over[index] }));
}

export interface TabBackend extends ModelOverrides {
  slots: TaskSetInfo[];
  /** What taskset_read answers. */
  stored: Step[];
  /** What taskset_write answers: the stored size. */
  writtenSize: number;
  imported: CsvImport;
  /** What the open and save dialogs answer (null: closed without a choice). */
  openPath: string | null;
  savePath: string | null;
}

/**
 * What the tab sees: its page property and the part of the frame's state it reads. Without a buffer
 * of its own the tab gets the harness's, made by the page's modules.
 */
export type TabInputs = { visible: boolean } & Pick<
  Frame,
  'connected' | 'motorState' | 'status' | 'exampleRequests' | 'port' | 'transport'
> &
  Partial<Pick<Frame, 'buffer' | 'motorKey'>>;

export interface Tab extends TabHarness {
  backend: TabBackend;
  inputs: TabInputs;
  /** Re-renders with some of what the tab sees replaced. */
  setInputs(over: Partial<TabInputs>): Promise<void>;
  emitStep(id: number, cmd?: number, info?: number): Promise<void>;
  /** The summary text of every card, in order. */
  summaries(): string[];
  cards(): HTMLElement[];
}

export function freshBackend(): TabBackend {
  return {
    slots: slotList(),
    stored: [],
    writtenSize: 42,
    imported: { steps: [], settingsRows: [], skipped: [] },
    openPath: '/tmp/in.csv',
    savePath: '/tmp/out.csv',
    held: new Set(),
    answers: new Map(),
  };
}

function modelAnswer(b: TabBackend, cmd: string, args: Record<string, unknown>): Envelope | undefined {
  switch (cmd) {
    case 'connect':
      return { ok: usbMotor({ id: MOTOR_ID, port: MOTOR_ID, name: 'VarnelMotor', color: null, bleDisabledForUsb: false }) };
    case 'taskset_list':
      return { ok: b.slots };
    case 'taskset_read':
      return { ok: b.stored };
    case 'taskset_write': {
      const index = args.index as number;
      b.slots = b.slots.map((s) => (s.index === index ? { ...s, size: b.writtenSize, name: args.name as string } : s));
      return { ok: b.writtenSize };
    }
    case 'taskset_erase': {
      const index = args.index as number;
      b.slots = b.slots.map((s) => (s.index === index ? { ...s, size: 0, name: '' } : s));
      return { ok: null };
    }
    case 'taskset_import_csv':
      return { ok: b.imported };
    case 'automation_read':
      return { ok: { index: 3, repeat: 0, start: null } };
    case 'shell.open_file':
      return { ok: b.openPath };
    case 'shell.save_file':
      return { ok: b.savePath };
    case 'taskset_play':
    case 'taskset_test':
    case 'taskset_export_csv':
    case 'taskset_export_python':
    case 'automation_set':
    case 'enable_digital_input':
    case 'motor':
      return { ok: null };
    default:
      return undefined;
  }
}

export const stopTab = stopHarness;

/** The tab's modules are compiled on first import; doing it once up front keeps each test short. */
export async function warmUp(): Promise<void> {
  await import('../../../src/tabs/tasks/TaskEditorTab');
}

export async function startTab(
  prepare: (backend: TabBackend) => void = () => {},
  over: Partial<TabInputs> = {},
  options: { strict?: boolean } = {},
): Promise<Tab> {
  const backend = freshBackend();
  prepare(backend);
  const inputs: TabInputs = {
    visible: true,
    connected: true,
    motorState: motorState(),
    status: null,
    exampleRequests: 0,
    port: MOTOR_ID,
    transport: 'usb',
    ...over,
  };
  const { visible: _, ...frame } = inputs;
  let TaskEditorTab: typeof import('../../../src/tabs/tasks/TaskEditorTab').TaskEditorTab | null = null;
  const page = () => (TaskEditorTab === null ? null : <TaskEditorTab visible={inputs.visible} />);
  const h = await startHarness(
    async () => {
      ({ TaskEditorTab } = await import('../../../src/tabs/tasks/TaskEditorTab'));
      // The step events of the tab are those of the current motor.
      await (await import('../../../src/api')).connect(MOTOR_ID);
      return page();
    },
    {
      frame,
      strict: options.strict ?? false,
      backend,
      model: (cmd, args) => modelAnswer(backend, cmd, args),
      forbidden: ['send', 'stop', 'disconnect', 'disconnectFor', 'applyInterface', 'saveInterface', 'showTutorial'],
    },
  );
  const { container } = h.view;
  return {
    ...h,
    backend,
    inputs,
    async setInputs(next) {
      Object.assign(inputs, next);
      const { visible: _, ...change } = inputs;
      h.frame(change, page());
      await h.advance();
    },
    async emitStep(id, cmd = 0x92, info = 0) {
      h.emit('zt://step', { motor: MOTOR_ID, id, cmd, info });
      await h.advance();
    },
    summaries: () => [...container.querySelectorAll('.tc-card .tc-summary')].map((e) => e.textContent ?? ''),
    cards: () => [...container.querySelectorAll<HTMLElement>('.tc-card')],
  };
}
