// The whole frame mounted against an in-memory back end: commands answer from a small model of the
// back end (ports, connections, the motor state, the connect result), or stay open for the test to
// answer when their timing matters. Timers are fake, so polling and delays run on demand; the chart
// library is replaced by a stub (happy-dom has no canvas).
//
// A tab's tests mount the frame with the page's own tab table and go to their tab as a user does:
//
//   setUpFrameTests();                             // timeouts, storage, teardown: once per file
//
//   it('...', async () => {
//     const f = await startFrame((b) => {          // the back end's model before the page starts
//       b.answers.set('settings_read', () => ({ ok: settings }));
//     });
//     await f.connectSim();                        // the header's connect, as a user presses it
//     const page = await f.openTab('settings');    // the tab's button; resolves with its page
//     ...                                          // f.press, f.calls, f.toasts, f.log, f.emit
//   });

import { act } from 'react';
import { afterEach, beforeAll, beforeEach, vi } from 'vitest';
import type { ConnectedMotor, ConnectionInfo, InterfaceDto, MotorState, PortInfo } from '../../src/api/types';
import type { TabId, TabRow } from '../../src/app/tabTable';
import {
  answerFromModel,
  installFakeShell,
  removeFakeShell,
  type Envelope,
  type FakeShell,
  type ModelOverrides,
  type PostedCall,
} from './fakeShell';
import { mount, type Mounted } from './mount';
import { interfaceOf, motorStateOf } from './records';
import { StubPlot } from './stubPlot';

/** A motor on USB as the frame's tests connect it: USB (UART) and the button on. */
export const iface = (on: Partial<InterfaceDto> = {}): InterfaceDto => interfaceOf({ uart: true, button: true, ...on });

/** Its state: the operator's own setting has Bluetooth on as well, which the USB connection turned off. */
export const motorState = (over: Partial<MotorState> = {}): MotorState =>
  motorStateOf({ interface: iface(), operatorInterface: iface({ ble: true }), ...over });

export const SIM_PORT = '/dev/pts/7';

export const port = (name: string, over: Partial<PortInfo> = {}): PortInfo => ({
  name,
  isUsb: true,
  description: 'Simulated motor',
  likelyMotor: true,
  ...over,
});

export const usbMotor = (over: Partial<ConnectedMotor> = {}): ConnectedMotor => ({
  id: SIM_PORT,
  port: SIM_PORT,
  name: 'VarnelMotor_A1#0F8',
  firmware: '2.85',
  firmwareNumber: 2.85,
  color: '#00ff88',
  transport: 'usb',
  bleDisabledForUsb: true,
  bleEnabledForBle: false,
  notices: [],
  ...over,
});

export interface FakeBackend extends ModelOverrides {
  ports: PortInfo[];
  connections: ConnectionInfo[];
  state: MotorState;
  /** What connect, connect_ble and use_motor answer. */
  opened: ConnectedMotor;
}

export interface Frame {
  shell: FakeShell;
  backend: FakeBackend;
  view: Mounted;
  /** Runs timers and settles promises. */
  advance(ms?: number): Promise<void>;
  /** The calls of a command so far. */
  calls(cmd: string): PostedCall[];
  /** The command names posted since the given count of calls, in order. */
  commandsSince(start: number): string[];
  /** The log entries as "level text", oldest first (opens and closes the drawer to read them). */
  log(): string[];
  toasts(): { title: string; detail: string | null; className: string; badge: string | null }[];
  press(text: string): Promise<void>;
  key(key: string): Promise<void>;
  emit(name: string, payload: unknown): Promise<void>;
  /** Connects the simulated port through the header, as a user does. */
  connectSim(): Promise<void>;
  /** Shows a tab by pressing its button in the tab bar; resolves with its page. */
  openTab(id: TabId): Promise<HTMLElement>;
  /** The page of a tab (shown or hidden). */
  page(id: TabId): HTMLElement;
  unmount(): void;
}

/**
 * Frame modules that a test's own tab rows may use: they must be the instances of the frame being
 * mounted (the page's modules are loaded afresh for each frame).
 */
export interface FrameModules {
  frame: typeof import('../../src/app/frame');
}

export interface FrameOptions {
  /**
   * The tab table for this frame, made from the page's own rows; for tests of the frame's tab
   * handling. Tab tests use the page's table as it is.
   */
  tabs?: (rows: readonly TabRow[], modules: FrameModules) => readonly TabRow[];
  /**
   * Asks for the serial ports before the frame mounts, as the page's entry does while the frame's
   * code loads; unless the test holds list_ports, the answer has come when the frame mounts.
   */
  portsAskedEarly?: boolean;
  /**
   * Holds events from the start, as the page's entry does, and hands these over before the frame
   * mounts, as the window hands a page shown again the events that waited for it; the frame gets
   * them once it listens.
   */
  eventsBeforeFrame?: [string, unknown][];
  /**
   * Whether the chunk of the tabs not shown at start is loaded before the frame mounts (the default),
   * so that every tab page mounts with the frame; false leaves it to the frame, as in the window.
   */
  laterTabsLoaded?: boolean;
}

export function freshBackend(): FakeBackend {
  return {
    ports: [port(SIM_PORT)],
    connections: [],
    state: motorState(),
    opened: usbMotor(),
    held: new Set(),
    answers: new Map(),
  };
}

function modelAnswer(backend: FakeBackend, cmd: string): Envelope | undefined {
  switch (cmd) {
    case 'list_ports':
      return { ok: backend.ports };
    case 'connections':
      return { ok: backend.connections };
    case 'read_state':
      return { ok: backend.state };
    case 'connect':
    case 'connect_ble':
    case 'use_motor':
      return { ok: backend.opened };
    case 'shell.version':
      return { ok: '2.0.0' };
    case 'motor':
    case 'program_stop':
    case 'disconnect':
    case 'resume_after_reboot':
    case 'open_help':
    case 'ble_scan_stop':
    case 'position_offset_save':
    case 'set_interface':
      return { ok: null };
    default:
      return undefined;
  }
}

// What the running test has set up, so that it is taken down even when the test ended (timed out)
// before startFrame returned its frame.
let teardown: (() => void) | null = null;

/** Takes down the frame of the current test, if any: the page, the fake shell and the fake timers. */
export function stopFrame(): void {
  teardown?.();
  teardown = null;
}

/** The stub in place of the chart library for every module loaded from now on. */
function stubCharts(): void {
  vi.doMock('uplot', () => ({ default: StubPlot }));
}

/** The page's modules are compiled on first import; doing it once up front keeps each test short. */
export async function warmUp(): Promise<void> {
  stubCharts();
  await import('../../src/app/App');
}

/** Whole-page tests on a loaded machine (the full build runs everything at once) need this long. */
export const FRAME_TEST_TIMEOUT_MS = 30_000;

export interface FrameTestOptions {
  /**
   * Whether each test starts with the first-run guide finished (the default), as for a user who
   * has seen it; false starts with it shown.
   */
  tutorialDone?: boolean;
}

/**
 * The setup every file of frame tests shares; call it once at the top of the file. Each test
 * starts with empty local and session storage (but for the guide's flag) and ends with its frame
 * taken down.
 */
export function setUpFrameTests({ tutorialDone = true }: FrameTestOptions = {}): void {
  vi.setConfig({ testTimeout: FRAME_TEST_TIMEOUT_MS });
  beforeAll(warmUp, FRAME_TEST_TIMEOUT_MS);
  beforeEach(() => {
    localStorage.clear();
    // What a page keeps for the page after it (shared/pageSession.ts): each test's page is the first.
    sessionStorage.clear();
    if (tutorialDone) localStorage.setItem('pelmora.tutorialDone', '1');
  });
  afterEach(stopFrame);
}

/**
 * Mounts the frame (imported afresh, so the command layer starts with no current motor) after
 * prepare has set up the back end and the storage.
 */
export async function startFrame(
  prepare: (backend: FakeBackend) => void = () => {},
  options: FrameOptions = {},
): Promise<Frame> {
  stopFrame();
  vi.useFakeTimers();
  vi.resetModules();
  stubCharts();
  const { tabs } = options;
  if (tabs) {
    vi.doMock('../../src/app/tabTable', async (importOriginal) => {
      const table = await importOriginal<typeof import('../../src/app/tabTable')>();
      const frame = await import('../../src/app/frame');
      return { ...table, TABS: tabs(table.TABS, { frame }) };
    });
  } else {
    vi.doUnmock('../../src/app/tabTable');
  }
  const backend = freshBackend();
  prepare(backend);
  const shell = installFakeShell();
  let view: Mounted | null = null;
  teardown = () => {
    view?.unmount();
    removeFakeShell();
    vi.useRealTimers();
  };
  answerFromModel(shell, backend, (cmd) => modelAnswer(backend, cmd));
  if (options.eventsBeforeFrame) {
    (await import('../../src/api/platform')).holdEventsUntilListened();
    for (const [name, payload] of options.eventsBeforeFrame) shell.emit(name, payload);
  }
  if (options.portsAskedEarly) {
    (await import('../../src/app/earlyPorts')).askPortsEarly();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
  // The page loads the other tabs' chunk once its frame is drawn; here it is there before the frame
  // mounts, so every tab page mounts with the frame and no test depends on when the chunk came.
  if (options.laterTabsLoaded !== false) await (await import('../../src/app/tabTable')).loadLaterTabs();
  const { App } = await import('../../src/app/App');
  view = mount(<App />);
  const page = view;

  const advance = async (ms = 0): Promise<void> => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };

  const frame: Frame = {
    shell,
    backend,
    view: page,
    advance,
    calls: (cmd) => shell.callsOf(cmd),
    commandsSince: (start) => shell.calls.slice(start).map((c) => c.cmd),
    log() {
      const open = !page.container.querySelector('.drawer');
      if (open) page.click(page.get('.tabs-log'));
      const entries = [...page.container.querySelectorAll('.drawer-list .log-item')]
        .map((e) => `${e.querySelector('.log-level')?.classList[1]} ${e.querySelector('.log-text')?.firstChild?.textContent}`)
        .reverse();
      if (open) page.click(page.get('.drawer-close'));
      return entries;
    },
    toasts: () =>
      [...page.container.querySelectorAll('.toast')].map((t) => ({
        title: t.querySelector('strong')?.textContent ?? '',
        detail: t.querySelector('.toast-detail')?.textContent ?? null,
        className: t.className,
        badge: t.querySelector('.badge')?.textContent ?? null,
      })),
    async press(text) {
      page.click(page.button(text));
      await advance();
    },
    async key(key) {
      act(() => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      });
      await advance();
    },
    async emit(name, payload) {
      act(() => shell.emit(name, payload));
      await advance();
    },
    async connectSim() {
      await advance();
      page.click(page.get('.bar button.primary'));
      await advance();
    },
    async openTab(id) {
      page.click(page.get(`#tab-${id}`));
      await advance();
      return page.get<HTMLElement>(`#page-${id}`);
    },
    page: (id) => page.get<HTMLElement>(`#page-${id}`),
    unmount() {
      stopFrame();
    },
  };
  await advance();
  return frame;
}
