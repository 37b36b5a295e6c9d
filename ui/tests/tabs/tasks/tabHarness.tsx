// The task editor tab mounted on its own against the fake shell: a small model of the task-set
// commands answers at once unless the test holds a command to answer it itself, the frame context
// around the page is a stand-in whose state the test sets and whose services are recorders, and
// timers are fake. The page's modules are imported afresh for every tab, so the command layer's
// current motor, the close guard and the operation log start empty. (The tab inside the whole
// frame is tested through tests/support/frame.tsx.)
//
// Test files that use this must stub the chart library:
//   vi.mock('uplot', async () => ({ default: (await import('../../support/stubPlot')).StubPlot }))

import { StrictMode, act, type ReactElement } from 'react';
import { vi } from 'vitest';
import type { SampleBuffer } from '../../../src/shared/charts/samples';
import type { CsvImport, InterfaceDto, MotorState, Step, TaskSetInfo } from '../../../src/api/types';
import type { Frame } from '../../../src/app/frame';
import {
  answerFromModel,
  installFakeShell,
  removeFakeShell,
  type Envelope,
  type FakeShell,
  type ModelOverrides,
  type PostedCall,
} from '../../support/fakeShell';
import { usbMotor } from '../../support/frame';
import { chooseOption, mount, typeInto, type Mounted } from '../../support/mount';
import { interfaceOf, motorStateOf } from '../../support/records';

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

export interface Recorded {
  errors: unknown[];
  infos: [string, string | undefined][];
  warns: [string, string | undefined][];
  expectDisconnects: number;
  refreshes: number;
  /** Operation-log texts. */
  operations: string[];
  /** Every service call in order, as a short text, to check what came before what. */
  order: string[];
}

/** What the tab sees: its page property and the part of the frame's state it reads. */
export type TabInputs = { visible: boolean } & Pick<
  Frame,
  'connected' | 'motorState' | 'status' | 'exampleRequests' | 'port' | 'transport' | 'buffer'
>;

export interface Tab {
  shell: FakeShell;
  backend: TabBackend;
  view: Mounted;
  recorded: Recorded;
  inputs: TabInputs;
  /** Re-renders with some of what the tab sees replaced. */
  setInputs(over: Partial<TabInputs>): Promise<void>;
  advance(ms?: number): Promise<void>;
  calls(cmd: string): PostedCall[];
  /** The reasons the close guard holds now. */
  closeReasons(): string[];
  press(text: string): Promise<void>;
  /** The button whose text is text, or fails. */
  button(text: string): HTMLButtonElement;
  /** Sets an input's or text area's value as typing does. */
  type(field: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void>;
  choose(select: HTMLSelectElement, value: string): Promise<void>;
  emitStep(id: number, cmd?: number, info?: number): Promise<void>;
  /** The summary text of every card, in order. */
  summaries(): string[];
  cards(): HTMLElement[];
  /** The one open confirmation's text (without its buttons), or null. */
  confirmText(): string | null;
  key(target: EventTarget, key: string, init?: KeyboardEventInit): Promise<void>;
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

let teardown: (() => void) | null = null;

export function stopTab(): void {
  teardown?.();
  teardown = null;
}

export async function warmUp(): Promise<void> {
  await import('../../../src/tabs/tasks/TaskEditorTab');
}

export async function startTab(
  prepare: (backend: TabBackend) => void = () => {},
  over: Partial<TabInputs> = {},
  options: { strict?: boolean } = {},
): Promise<Tab> {
  stopTab();
  vi.useFakeTimers();
  vi.resetModules();
  const backend = freshBackend();
  prepare(backend);
  const shell = installFakeShell();
  answerFromModel(shell, backend, (cmd, args) => modelAnswer(backend, cmd, args));
  let mounted: Mounted | null = null;
  teardown = () => {
    mounted?.unmount();
    removeFakeShell();
    vi.useRealTimers();
  };

  const { TaskEditorTab } = await import('../../../src/tabs/tasks/TaskEditorTab');
  const api = await import('../../../src/api');
  const guard = await import('../../../src/shared/closeGuard');
  const operations = await import('../../../src/shared/operationLog');
  const { SampleBuffer } = await import('../../../src/shared/charts/samples');
  const { FrameContext } = await import('../../../src/app/frame');

  const recorded: Recorded = {
    errors: [],
    infos: [],
    warns: [],
    expectDisconnects: 0,
    refreshes: 0,
    operations: [],
    order: [],
  };
  operations.onOperation((text) => {
    recorded.operations.push(text);
    recorded.order.push(`op ${text}`);
  });
  // The step events of the tab are those of the current motor.
  await api.connect(MOTOR_ID);

  const buffer: SampleBuffer = new SampleBuffer();
  const inputs: TabInputs = {
    visible: true,
    connected: true,
    motorState: motorState(),
    status: null,
    exampleRequests: 0,
    port: MOTOR_ID,
    transport: 'usb',
    buffer,
    ...over,
  };
  /** A frame service the tab has no business calling. */
  const unexpected = (service: string) => (): never => {
    throw new Error(`the task editor called the frame's ${service}`);
  };
  const frameValue = (): Frame => ({
    connected: inputs.connected,
    motorState: inputs.motorState,
    status: inputs.status,
    exampleRequests: inputs.exampleRequests,
    port: inputs.port,
    transport: inputs.transport,
    buffer: inputs.buffer,
    motor: null,
    tutorial: null,
    reportError: (e) => {
      recorded.errors.push(e);
      recorded.order.push('error');
    },
    info: (title, detail) => {
      recorded.infos.push([title, detail]);
      recorded.order.push(`info ${title}`);
    },
    warn: (title, detail) => {
      recorded.warns.push([title, detail]);
      recorded.order.push(`warn ${title}`);
    },
    expectDisconnect: () => {
      recorded.expectDisconnects++;
      recorded.order.push('expectDisconnect');
    },
    refreshState: () => {
      recorded.refreshes++;
    },
    send: unexpected('send'),
    stop: unexpected('stop'),
    disconnect: unexpected('disconnect'),
    disconnectFor: unexpected('disconnectFor'),
    applyInterface: unexpected('applyInterface'),
    saveInterface: unexpected('saveInterface'),
    showTutorial: unexpected('showTutorial'),
  });

  const advance = async (ms = 0): Promise<void> => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };

  // The page renders in strict mode, which runs every effect twice on mount.
  const element = (): ReactElement => {
    const tab = (
      <FrameContext.Provider value={frameValue()}>
        <TaskEditorTab visible={inputs.visible} />
      </FrameContext.Provider>
    );
    return options.strict ? <StrictMode>{tab}</StrictMode> : tab;
  };
  mounted = mount(element());
  const page = mounted;

  const findButton = (text: string): HTMLButtonElement => {
    const found = [...page.container.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
    if (!found) {
      const all = [...page.container.querySelectorAll('button')].map((b) => b.textContent).join(' | ');
      throw new Error(`no button "${text}" among: ${all}`);
    }
    return found;
  };

  const tab: Tab = {
    shell,
    backend,
    view: page,
    recorded,
    inputs,
    async setInputs(next) {
      Object.assign(inputs, next);
      page.render(element());
      await advance();
    },
    advance,
    calls: (cmd) => shell.callsOf(cmd),
    closeReasons: () => guard.closeReasons(),
    button: findButton,
    async press(text) {
      page.click(findButton(text));
      await advance();
    },
    async type(field, value) {
      typeInto(field, value);
      await advance();
    },
    async choose(select, value) {
      chooseOption(select, value);
      await advance();
    },
    async emitStep(id, cmd = 0x92, info = 0) {
      act(() => shell.emit('zt://step', { motor: MOTOR_ID, id, cmd, info }));
      await advance();
    },
    summaries: () => [...page.container.querySelectorAll('.tc-card .tc-summary')].map((e) => e.textContent ?? ''),
    cards: () => [...page.container.querySelectorAll<HTMLElement>('.tc-card')],
    confirmText() {
      const panel = page.container.querySelector('[role="alertdialog"]');
      if (!panel) return null;
      const copy = panel.cloneNode(true) as HTMLElement;
      for (const b of copy.querySelectorAll(':scope > button')) b.remove();
      return copy.textContent;
    },
    async key(target, key, init = {}) {
      act(() => {
        target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
      });
      await advance();
    },
  };
  await advance();
  return tab;
}
