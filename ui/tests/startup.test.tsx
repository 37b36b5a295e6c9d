import { act } from 'react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import indexHtml from '../index.html?raw';
import { installFakeShell, removeFakeShell } from './support/fakeShell';

vi.mock('uplot', async () => ({ default: (await import('./support/stubPlot')).StubPlot }));

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

/** The static first picture index.html puts in the root, as the window loads it. */
function staticRoot(): string {
  const doc = new DOMParser().parseFromString(indexHtml, 'text/html');
  return doc.getElementById('root')!.outerHTML;
}

beforeEach(() => {
  vi.resetModules();
  installFakeShell();
});

afterEach(() => {
  removeFakeShell();
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

// The whole page is compiled and started here, which takes a while on a loaded machine.
it('shows the static picture until a frame was painted, then the frame takes its place', { timeout: 30_000 }, async () => {
  document.body.innerHTML = staticRoot();
  const picture = document.querySelector('#root')!.innerHTML;
  expect(document.querySelector('#root .app .bar h1 img')?.getAttribute('src')).toBe('./pelmora-logo.svg');
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));

  await act(async () => {
    await import('../src/main');
  });
  expect(document.querySelector('#root')!.innerHTML).toBe(picture);
  expect(frames).toHaveLength(1);

  // The frame: main's task after the painted frame starts it, its chunk loads, and it renders.
  await act(async () => {
    frames.shift()!(0);
    await new Promise((resolve) => setTimeout(resolve, 0));
    await import('../src/app/start');
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  expect(document.querySelector('#root .bar select')).not.toBeNull();
  // One frame, in the picture's place: the same header with the logo, now with the motor choice.
  expect(document.querySelectorAll('#root .app')).toHaveLength(1);
  expect(document.querySelector('#root .app .bar h1 img')?.getAttribute('src')).toBe('./pelmora-logo.svg');
  expect(document.querySelector('#root .app .tabs [role=tablist]')).not.toBeNull();
});
