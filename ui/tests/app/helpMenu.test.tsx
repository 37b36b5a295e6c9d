import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { Action } from '../../src/api/types';
import { setUpFrameTests, startFrame, type Frame } from '../support/frame';

setUpFrameTests();

let frame: Frame | undefined;

const lastActions = (f: Frame): Action[] => f.calls('motor').at(-1)!.args.actions as Action[];

describe('the help menu', () => {
  it('opens the usage article and shows the versions', async () => {
    frame = await startFrame();
    const f = frame;
    const button = f.view.get<HTMLButtonElement>('.help-btn');
    expect(button.title).toBe('使い方・バージョン情報');
    expect(button.getAttribute('aria-expanded')).toBe('false');
    f.view.click(button);
    expect(button.getAttribute('aria-expanded')).toBe('true');
    await f.press('使い方（ブラウザーで開く）');
    expect(f.calls('open_help')).toHaveLength(1);
    expect(f.view.container.querySelector('.help-pop')).toBeNull();

    f.view.click(button);
    await f.press('バージョン情報');
    const about = f.view.get('.help-about');
    expect(about.getAttribute('role')).toBe('dialog');
    expect(about.querySelector('dl')!.textContent).toBe('アプリPelmora ver. 2.0.0モーター未接続');
    await f.press('閉じる');
    expect(f.view.container.querySelector('.help-about')).toBeNull();

    await f.connectSim();
    f.view.click(button);
    await f.press('バージョン情報');
    expect(f.view.get('.help-about dl').textContent).toBe(
      'アプリPelmora ver. 2.0.0モーターVarnelMotor_A1#0F8（ファームウェア 2.85）',
    );
    // Escape closes it, and still stops the motor.
    await f.key('Escape');
    expect(f.view.container.querySelector('.help-pop')).toBeNull();
    expect(lastActions(f)).toEqual([{ type: 'stop' }]);
  });

  it('closes on a press outside, shows "?" without a version, and reports a failed open', async () => {
    frame = await startFrame((b) => {
      b.answers.set('shell.version', () => ({ err: 'no version' }));
      b.answers.set('open_help', () => ({ err: 'ブラウザーを開けませんでした（no browser）。https://example.invalid を開いてください' }));
    });
    const f = frame;
    f.view.click(f.view.get('.help-btn'));
    act(() => {
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(f.view.container.querySelector('.help-pop')).toBeNull();
    f.view.click(f.view.get('.help-btn'));
    await f.press('バージョン情報');
    expect(f.view.get('.help-about dl').textContent).toBe('アプリPelmora ver. ?モーター未接続');
    f.view.click(f.view.get('.help-btn'));
    f.view.click(f.view.get('.help-btn'));
    await f.press('使い方（ブラウザーで開く）');
    expect(f.toasts().map((t) => t.title)).toEqual([
      'ブラウザーを開けませんでした（no browser）。https://example.invalid を開いてください',
    ]);
  });
});
