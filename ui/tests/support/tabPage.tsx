// One tab page mounted alone inside the frame's own context (app/frame.ts), against the fake shell:
// the frame's services are spies, the back end answers from a table of commands (or leaves a
// command open for the test to answer), and the test can change what the frame hands the page
// (connect, disconnect, the transport, the motor state) between renders. For a page's own rules;
// how the page sits in the frame, with the frame's real services, is tested through frame.tsx.

import { act, type ReactNode } from 'react';
import { vi } from 'vitest';
import type { ConnectedMotor } from '../../src/api/types';
import { FrameContext, type Frame } from '../../src/app/frame';
import { SampleBuffer } from '../../src/shared/charts/samples';
import { installFakeShell, removeFakeShell, type Envelope, type FakeShell, type PostedCall } from './fakeShell';
import { mount, type Mounted } from './mount';

// The typing helpers, for the tests of the pages mounted here.
export { chooseOption, typeInto } from './mount';

type Spy<F extends (...args: never[]) => unknown> = ReturnType<typeof vi.fn<F>>;

export interface FrameSpies {
  reportError: Spy<Frame['reportError']>;
  info: Spy<Frame['info']>;
  warn: Spy<Frame['warn']>;
  send: Spy<Frame['send']>;
  stop: Spy<Frame['stop']>;
  refreshState: Spy<Frame['refreshState']>;
  expectDisconnect: Spy<Frame['expectDisconnect']>;
  disconnect: Spy<Frame['disconnect']>;
  disconnectFor: Spy<Frame['disconnectFor']>;
  applyInterface: Spy<Frame['applyInterface']>;
  saveInterface: Spy<Frame['saveInterface']>;
  showTutorial: Spy<Frame['showTutorial']>;
}

/** What a test may change of the frame; the current motor follows connected and transport. */
export type FrameChange = Partial<Omit<Frame, 'motor'>>;

/** An answer of the back end: a result, a rejection, or a function of the arguments. */
export type Answer = Envelope | ((args: Record<string, unknown>) => Envelope);

export interface TabHarness {
  shell: FakeShell;
  view: Mounted;
  spies: FrameSpies;
  /** Answers by command name; a command without an answer stays open. */
  answers: Map<string, Answer>;
  /** Renders the page again with these parts of the frame changed. */
  frame(change: FrameChange): void;
  /** The calls of the back end so far, as "name" or "name args" lines, in order. */
  commands(): string[];
  /** Lets answered commands and the effects they cause run. */
  settle(): Promise<void>;
  unmount(): void;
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

export function harness(page: ReactNode, initial: FrameChange = {}): TabHarness {
  const shell = installFakeShell();
  const answers = new Map<string, Answer>();
  shell.autoReply = (cmd, args) => {
    const answer = answers.get(cmd);
    if (answer === undefined) return undefined;
    const envelope = typeof answer === 'function' ? answer(args) : answer;
    return JSON.stringify(envelope);
  };
  const spies: FrameSpies = {
    reportError: vi.fn(),
    info: vi.fn(),
    warn: vi.fn(),
    send: vi.fn(),
    stop: vi.fn(),
    refreshState: vi.fn(),
    expectDisconnect: vi.fn(),
    disconnect: vi.fn(),
    disconnectFor: vi.fn(),
    applyInterface: vi.fn(async () => true),
    saveInterface: vi.fn(async () => {}),
    showTutorial: vi.fn(),
  };
  const withMotor = (frame: Frame): Frame => ({ ...frame, motor: standInMotor(frame) });
  let current: Frame = withMotor({
    motor: null,
    connected: false,
    transport: 'usb',
    motorState: null,
    status: null,
    buffer: new SampleBuffer(),
    port: STAND_IN_PORT,
    exampleRequests: 0,
    tutorial: null,
    ...spies,
    ...initial,
  });
  const node = (): ReactNode => <FrameContext.Provider value={current}>{page}</FrameContext.Provider>;
  const view = mount(node());
  return {
    shell,
    view,
    spies,
    answers,
    frame(change) {
      current = withMotor({ ...current, ...change });
      view.render(node());
    },
    commands: () => shell.calls.map((c: PostedCall) => (Object.keys(c.args).length === 0 ? c.cmd : `${c.cmd} ${JSON.stringify(c.args)}`)),
    async settle() {
      for (let i = 0; i < 5; i++) {
        await act(async () => {
          await Promise.resolve();
        });
      }
    },
    unmount() {
      view.unmount();
      removeFakeShell();
    },
  };
}
