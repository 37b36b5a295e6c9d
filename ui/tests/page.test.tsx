import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from './support/fakeShell';

vi.mock('uplot', async () => ({ default: (await import('./support/stubPlot')).StubPlot }));

// The page the test starts is taken down after it, so that none of its timers (the port poll) runs on
// into the next test or past the end of the test environment.
const roots = vi.hoisted((): Root[] => []);
vi.mock('react-dom/client', async (importOriginal) => {
  const actual = await importOriginal<typeof import('react-dom/client')>();
  return {
    ...actual,
    createRoot: (...args: Parameters<typeof actual.createRoot>) => {
      const root = actual.createRoot(...args);
      roots.push(root);
      return root;
    },
  };
});

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;

beforeEach(() => {
  vi.resetModules();
  shell = installFakeShell();
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(() => {
  act(() => {
    for (const root of roots.splice(0)) root.unmount();
  });
  removeFakeShell();
  document.body.innerHTML = '';
});

// The whole page is compiled and started here, which takes a while on a loaded machine.
it('mounts the frame with the logo and guards the close request of the window', { timeout: 30_000 }, async () => {
  await act(async () => {
    await import('../src/main');
  });
  const logo = document.querySelector<HTMLImageElement>('#root .bar h1 img');
  expect(logo?.getAttribute('src')).toBe('./pelmora-logo.svg');
  expect(logo?.alt).toBe('Pelmora');

  const { setCloseReason } = await import('../src/shared/closeGuard');
  setCloseReason('firmware', 'ファームウェアの更新中です。');
  shell.requestClose();
  expect(shell.callsOf('shell.message')).toHaveLength(1);
  // The frame asks for the other tabs' chunk once it is drawn; the test ends with it loaded, not on
  // its way.
  await act(async () => {
    await (await import('../src/app/tabTable')).loadLaterTabs();
  });
  expect(document.querySelector('#page-settings')?.childElementCount).toBeGreaterThan(0);
});
