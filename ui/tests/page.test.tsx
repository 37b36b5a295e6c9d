import { act } from 'react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from './support/fakeShell';

vi.mock('uplot', async () => ({ default: (await import('./support/stubPlot')).StubPlot }));

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;

beforeEach(() => {
  vi.resetModules();
  shell = installFakeShell();
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(() => {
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
