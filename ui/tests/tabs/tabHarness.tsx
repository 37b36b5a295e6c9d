// A tab page of the settings or maintenance kind mounted inside a stand-in of the frame's context,
// against the fake shell: the frame's services are spies, the back end answers from a table of
// commands (or leaves a command open for the test to answer), and the test can change what the
// frame hands the page (connect, disconnect, the transport, the motor state) between renders.

import { act, type ReactNode } from 'react';
import { vi } from 'vitest';
import { TabFrameContext, type TabFrame } from '../../src/tabs/tabFrame';
import { installFakeShell, removeFakeShell, type FakeShell, type PostedCall } from '../fakeShell';
import { mount, type Mounted } from '../mount';

type Spy<F extends (...args: never[]) => unknown> = ReturnType<typeof vi.fn<F>>;

export interface FrameSpies {
  reportError: Spy<TabFrame['reportError']>;
  info: Spy<TabFrame['info']>;
  expectDisconnect: Spy<TabFrame['expectDisconnect']>;
  disconnect: Spy<TabFrame['disconnect']>;
  disconnectFor: Spy<TabFrame['disconnectFor']>;
  applyInterface: Spy<TabFrame['applyInterface']>;
  saveInterface: Spy<TabFrame['saveInterface']>;
}

/** An answer of the back end: a result, a rejection, or a function of the arguments. */
export type Answer = { ok: unknown } | { err: unknown } | ((args: Record<string, unknown>) => { ok: unknown } | { err: unknown });

export interface TabHarness {
  shell: FakeShell;
  view: Mounted;
  spies: FrameSpies;
  /** Answers by command name; a command without an answer stays open. */
  answers: Map<string, Answer>;
  /** Renders the page again with these parts of the frame changed. */
  frame(change: Partial<TabFrame>): void;
  /** The calls of the back end so far, as "name" or "name args" lines, in order. */
  commands(): string[];
  /** Lets answered commands and the effects they cause run. */
  settle(): Promise<void>;
  unmount(): void;
}

export function harness(page: ReactNode, initial: Partial<TabFrame> = {}): TabHarness {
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
    expectDisconnect: vi.fn(),
    disconnect: vi.fn(),
    disconnectFor: vi.fn(),
    applyInterface: vi.fn(async () => true),
    saveInterface: vi.fn(async () => {}),
  };
  let current: TabFrame = {
    connected: false,
    transport: 'usb',
    status: null,
    motorState: null,
    ...spies,
    ...initial,
  };
  const node = (): ReactNode => <TabFrameContext.Provider value={current}>{page}</TabFrameContext.Provider>;
  const view = mount(node());
  return {
    shell,
    view,
    spies,
    answers,
    frame(change) {
      current = { ...current, ...change };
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

/** Types text into an input the way a user does, so that React sees the change. */
export function typeInto(input: HTMLInputElement, text: string): void {
  act(() => {
    // React tracks the value it set; only the element's own setter makes the change visible to it.
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Chooses an entry of a list the way a user does. */
export function chooseOption(select: HTMLSelectElement, value: string): void {
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!;
    setter.call(select, value);
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
}
