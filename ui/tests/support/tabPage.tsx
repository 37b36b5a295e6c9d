// One tab page mounted alone inside the frame's own context (app/frame.ts), against the fake shell:
// the frame's services are spies that also keep a record of what the page asked of them, the back
// end answers from a table of answers and, where a test gives one, a model of the back end (or
// leaves a command open for the test to answer), and the test can change what the frame hands the
// page (connect, disconnect, the transport, the motor state) between renders. For a page's own
// rules; how the page sits in the frame, with the frame's real services, is tested through frame.tsx.
//
// Two ways to start one:
//
//   h = harness(<SettingsTab />, { connected: true });   // the page as the test file imported it,
//   await h.settle();                                     // real timers; settle() lets answers run
//
//   h = await startHarness(async () => {                  // the page's modules imported afresh, so
//     const { TaskEditorTab } = await import('...');      // the command layer's current motor, the
//     return <TaskEditorTab visible />;                   // close guard and the operation log start
//   }, { frame: { connected: true } });                   // empty; fake timers, advance(ms) runs them
//
// Either is taken down by h.unmount() or stopHarness() (in afterEach: also after a test that ended
// before its harness was returned).

import { StrictMode, act, type ReactNode } from 'react';
import { vi } from 'vitest';
import type { ConnectedMotor } from '../../src/api/types';
import * as frameModule from '../../src/app/frame';
import type { Frame } from '../../src/app/frame';
import * as samplesModule from '../../src/shared/charts/samples';
import * as closeGuardModule from '../../src/shared/closeGuard';
import * as motorActivityModule from '../../src/shared/motorActivity';
import * as operationLogModule from '../../src/shared/operationLog';
import {
  answerFromModel,
  installFakeShell,
  removeFakeShell,
  type Answer,
  type Envelope,
  type FakeShell,
  type ModelOverrides,
  type PostedCall,
} from './fakeShell';
import { chooseOption, mount, typeInto, type Mounted } from './mount';

// The typing helpers, for the tests of the pages mounted here.
export { chooseOption, typeInto } from './mount';
export type { Answer } from './fakeShell';

type Spy<F extends (...args: never[]) => unknown> = ReturnType<typeof vi.fn<F>>;

/** The frame's services, each a function of the page's frame. */
export type ServiceName =
  | 'reportError'
  | 'info'
  | 'warn'
  | 'send'
  | 'stop'
  | 'refreshState'
  | 'expectDisconnect'
  | 'disconnect'
  | 'disconnectFor'
  | 'applyInterface'
  | 'saveInterface'
  | 'showTutorial'
  | 'reported';

export type FrameSpies = { [S in ServiceName]: Spy<Frame[S]> };

/** What the page asked of the frame's services and published as operations, as plain records. */
export interface Recorded {
  errors: unknown[];
  infos: [string, string | undefined][];
  warns: [string, string | undefined][];
  expectDisconnects: number;
  refreshes: number;
  /** Operation-log texts. */
  operations: string[];
  /** Every error, toast, announced disconnect and operation in order, as a short text. */
  order: string[];
}

/** What a test may change of the frame; the current motor follows connected and transport. */
export type FrameChange = Partial<Omit<Frame, 'motor'>>;

export interface HarnessOptions {
  /** Renders the page in strict mode, which runs every effect twice on mount. */
  strict?: boolean;
  /** The answer table and the held commands, when the test keeps them with a back-end model of its own. */
  backend?: ModelOverrides;
  /** Answers the commands the answer table does not. */
  model?: (cmd: string, args: Record<string, unknown>) => Envelope | undefined;
  /** Services the page has no business calling: a call throws, failing what the page was doing. */
  forbidden?: readonly ServiceName[];
}

export interface TabHarness {
  shell: FakeShell;
  view: Mounted;
  spies: FrameSpies;
  recorded: Recorded;
  /** Answers by command name; a command without an answer (here or in the model) stays open. */
  answers: Map<string, Answer>;
  /** Commands left open for the test to answer, whatever the answers say. */
  held: Set<string>;
  /** Renders the page again with these parts of the frame changed, and the page element replaced when given. */
  frame(change: FrameChange, page?: ReactNode): void;
  /** The calls of the back end so far, as "name" or "name args" lines, in order. */
  commands(): string[];
  /** The calls of one command so far. */
  calls(cmd: string): PostedCall[];
  /** The reasons the close guard holds now. */
  closeReasons(): string[];
  /** Lets answered commands and the effects they cause run. */
  settle(): Promise<void>;
  /** Runs the fake timers (startHarness) by ms and lets what they cause run. */
  advance(ms?: number): Promise<void>;
  /** The button whose text is text, or fails. */
  button(text: string): HTMLButtonElement;
  press(text: string): Promise<void>;
  /** Sets an input's or text area's value as typing does. */
  type(field: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void>;
  choose(select: HTMLSelectElement, value: string): Promise<void>;
  key(target: EventTarget, key: string, init?: KeyboardEventInit): Promise<void>;
  /** Delivers an event of the shell to the page. */
  emit(name: string, payload: unknown): void;
  /** The one open confirmation's text (without its buttons), or null. */
  confirmText(): string | null;
  unmount(): void;
}

/** The page's modules the harness itself uses: they must be the instances the mounted page uses. */
interface PageModules {
  frame: typeof frameModule;
  samples: typeof samplesModule;
  closeGuard: typeof closeGuardModule;
  operationLog: typeof operationLogModule;
  motorActivity: typeof motorActivityModule;
}

/**
 * The frame's value as the frame gives it: unless the test says why the motor's controls wait, they
 * wait for what the motor is doing (shared/motorActivity.ts), as the frame's own services say.
 */
function FrameWithActivity({
  modules,
  value,
  children,
}: {
  modules: PageModules;
  value: Frame;
  children: ReactNode;
}): ReactNode {
  const activityWaits = modules.motorActivity.useWaits(value.motorKey);
  const waits = value.waits ?? activityWaits;
  const { FrameContext } = modules.frame;
  return <FrameContext.Provider value={{ ...value, waits }}>{children}</FrameContext.Provider>;
}

const STAND_IN_PORT = '/dev/pts/3';

/** The current motor a connected frame holds, over the given transport. */
function standInMotor(frame: Frame): ConnectedMotor | null {
  if (!frame.connected) return null;
  return {
    id: frame.transport === 'ble' ? `ble:${STAND_IN_PORT}` : STAND_IN_PORT,
    port: STAND_IN_PORT,
    name: 'VM-TEST#54C',
    firmware: '2.84B',
    firmwareNumber: 2.84,
    color: '#5544cc',
    transport: frame.transport,
    bleDisabledForUsb: false,
    bleEnabledForBle: false,
    notices: [],
  };
}

// The running harness, so that it is taken down even when its test ended before it was returned.
let teardown: (() => void) | null = null;

/** Takes down the current harness, if any: the page, the fake shell and the fake timers. */
export function stopHarness(): void {
  const down = teardown;
  teardown = null;
  down?.();
  // What the page kept for a page after it (shared/pageSession.ts) is not for the next test's.
  sessionStorage.clear();
}

function startBackEnd(overrides: ModelOverrides, options: HarnessOptions): FakeShell {
  const shell = installFakeShell();
  answerFromModel(shell, overrides, options.model ?? (() => undefined));
  return shell;
}

function spiesRecording(recorded: Recorded, forbidden: readonly ServiceName[]): FrameSpies {
  const spy = <S extends ServiceName>(service: S, impl: Frame[S]): Spy<Frame[S]> =>
    vi.fn<Frame[S]>(
      forbidden.includes(service)
        ? (((): never => {
            throw new Error(`the page called the frame's ${service}`);
          }) as Frame[S])
        : impl,
    );
  return {
    reportError: spy('reportError', (e) => {
      recorded.errors.push(e);
      recorded.order.push('error');
    }),
    info: spy('info', (title, detail) => {
      recorded.infos.push([title, detail]);
      recorded.order.push(`info ${title}`);
    }),
    warn: spy('warn', (title, detail) => {
      recorded.warns.push([title, detail]);
      recorded.order.push(`warn ${title}`);
    }),
    send: spy('send', () => {}),
    stop: spy('stop', () => {}),
    refreshState: spy('refreshState', () => {
      recorded.refreshes++;
    }),
    expectDisconnect: spy('expectDisconnect', () => {
      recorded.expectDisconnects++;
      recorded.order.push('expectDisconnect');
    }),
    disconnect: spy('disconnect', () => {}),
    disconnectFor: spy('disconnectFor', () => {}),
    applyInterface: spy('applyInterface', async () => true),
    saveInterface: spy('saveInterface', async () => {}),
    showTutorial: spy('showTutorial', () => {}),
    reported: spy('reported', () => {}),
  };
}

function mountPage(
  shell: FakeShell,
  overrides: ModelOverrides,
  modules: PageModules,
  page: ReactNode,
  initial: FrameChange,
  options: HarnessOptions,
  fakeTimers: boolean,
): TabHarness {
  const recorded: Recorded = {
    errors: [],
    infos: [],
    warns: [],
    expectDisconnects: 0,
    refreshes: 0,
    operations: [],
    order: [],
  };
  const stopRecording = modules.operationLog.onOperation((text) => {
    recorded.operations.push(text);
    recorded.order.push(`op ${text}`);
  });
  const spies = spiesRecording(recorded, options.forbidden ?? []);
  // The stand-in motor is one motor unless a test names another by its key.
  const withMotor = (frame: Frame): Frame => {
    const motor = standInMotor(frame);
    return { ...frame, motor, motorKey: motor ? (frame.motorKey ?? `${motor.id}\n${motor.name}`) : null };
  };
  let current: Frame = withMotor({
    motor: null,
    motorKey: null,
    connected: false,
    waits: null,
    transport: 'usb',
    motorState: null,
    status: null,
    buffer: new modules.samples.SampleBuffer(),
    port: STAND_IN_PORT,
    exampleRequests: 0,
    tutorial: null,
    ...spies,
    ...initial,
  });
  let shown = page;
  const node = (): ReactNode => {
    const inFrame = (
      <FrameWithActivity modules={modules} value={current}>
        {shown}
      </FrameWithActivity>
    );
    return options.strict ? <StrictMode>{inFrame}</StrictMode> : inFrame;
  };
  const view = mount(node());
  const down = (): void => {
    view.unmount();
    stopRecording();
    removeFakeShell();
    if (fakeTimers) vi.useRealTimers();
  };
  teardown = down;

  const settle = async (): Promise<void> => {
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        await Promise.resolve();
      });
    }
  };
  const advance = async (ms = 0): Promise<void> => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };
  // What a user's action waits for before the test looks again.
  const afterAction = fakeTimers ? () => advance() : settle;
  const button = (text: string): HTMLButtonElement => {
    const buttons = [...view.container.querySelectorAll('button')];
    const found = buttons.find((b) => b.textContent?.trim() === text);
    if (!found) throw new Error(`no button "${text}" among: ${buttons.map((b) => b.textContent).join(' | ')}`);
    return found;
  };

  return {
    shell,
    view,
    spies,
    recorded,
    answers: overrides.answers,
    held: overrides.held,
    frame(change, next) {
      current = withMotor({ ...current, ...change });
      if (next !== undefined) shown = next;
      view.render(node());
    },
    commands: () => shell.calls.map((c) => (Object.keys(c.args).length === 0 ? c.cmd : `${c.cmd} ${JSON.stringify(c.args)}`)),
    calls: (cmd) => shell.callsOf(cmd),
    closeReasons: () => modules.closeGuard.closeReasons(),
    settle,
    advance,
    button,
    async press(text) {
      view.click(button(text));
      await afterAction();
    },
    async type(field, value) {
      typeInto(field, value);
      await afterAction();
    },
    async choose(select, value) {
      chooseOption(select, value);
      await afterAction();
    },
    async key(target, key, init = {}) {
      act(() => {
        target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
      });
      await afterAction();
    },
    emit(name, payload) {
      act(() => shell.emit(name, payload));
    },
    confirmText() {
      const panel = view.container.querySelector('[role="alertdialog"]');
      if (!panel) return null;
      const copy = panel.cloneNode(true) as HTMLElement;
      for (const b of copy.querySelectorAll(':scope > button')) b.remove();
      return copy.textContent;
    },
    unmount() {
      // A harness that a later one replaced is down already.
      if (teardown === down) stopHarness();
    },
  };
}

function freshOverrides(): ModelOverrides {
  return { held: new Set(), answers: new Map() };
}

/** Mounts page, as the test file imported it, in a frame holding initial; timers stay real. */
export function harness(page: ReactNode, initial: FrameChange = {}, options: HarnessOptions = {}): TabHarness {
  stopHarness();
  const overrides = options.backend ?? freshOverrides();
  const shell = startBackEnd(overrides, options);
  const modules: PageModules = {
    frame: frameModule,
    samples: samplesModule,
    closeGuard: closeGuardModule,
    operationLog: operationLogModule,
    motorActivity: motorActivityModule,
  };
  return mountPage(shell, overrides, modules, page, initial, options, false);
}

/**
 * Mounts the page that load imports, with the page's modules imported afresh, in a frame holding
 * options.frame; timers are fake. The back end answers from the moment load starts, so load may
 * call commands of its own (connect, to make a motor current) before the page mounts.
 */
export async function startHarness(
  load: () => Promise<ReactNode>,
  options: HarnessOptions & { frame?: FrameChange } = {},
): Promise<TabHarness> {
  stopHarness();
  vi.useFakeTimers();
  vi.resetModules();
  const overrides = options.backend ?? freshOverrides();
  const shell = startBackEnd(overrides, options);
  // Taken down by the page's teardown once it mounts; until then, here.
  teardown = () => {
    removeFakeShell();
    vi.useRealTimers();
  };
  const modules: PageModules = {
    frame: await import('../../src/app/frame'),
    samples: await import('../../src/shared/charts/samples'),
    closeGuard: await import('../../src/shared/closeGuard'),
    operationLog: await import('../../src/shared/operationLog'),
    motorActivity: await import('../../src/shared/motorActivity'),
  };
  const page = await load();
  const h = mountPage(shell, overrides, modules, page, options.frame ?? {}, options, true);
  await h.advance();
  return h;
}
