import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Action } from '../../src/api/types';
import { SIM_PORT, setUpFrameTests, startFrame, type Frame } from '../support/frame';

setUpFrameTests();

let frame: Frame | undefined;

afterEach(() => {
  vi.unstubAllGlobals();
});

const lastActions = (f: Frame): Action[] => f.calls('motor').at(-1)!.args.actions as Action[];

describe('the first-run tutorial', () => {
  const step = (f: Frame): string => f.view.get('.tut-title').textContent ?? '';

  it('walks a new user from connecting to the end and remembers that it is done', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame();
    const f = frame;
    expect(f.view.get('.tut').getAttribute('aria-label')).toBe('チュートリアル');
    expect(step(f)).toBe('1. つないでみよう');
    expect(f.view.get('.tut-dots').getAttribute('aria-label')).toBe('ステップ 1 / 4');
    await f.press(` ${SIM_PORT} のモーターに接続`);
    expect(f.calls('connect').map((c) => c.args)).toEqual([{ port: SIM_PORT }]);
    expect(step(f)).toBe('2. 回してみよう');
    expect([...f.view.container.querySelectorAll('.tut-dot')].map((d) => d.className)).toEqual([
      'tut-dot done',
      'tut-dot on',
      'tut-dot',
      'tut-dot',
    ]);
    await f.press(' 90° 回す');
    expect(lastActions(f)).toEqual([{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 90 }]);
    await f.press('次へ');
    expect(step(f)).toBe('3. 手で回してみよう');
    await f.press(' 力を抜く');
    expect(lastActions(f)).toEqual([{ type: 'free' }]);
    await f.press('次へ');
    expect(step(f)).toBe('4. 動きを組み立てよう');
    expect([...f.view.container.querySelectorAll('.tut button')].map((b) => b.textContent)).toEqual([
      'スキップ',
      ' お手本を開く',
      '終わる',
    ]);
    await f.press('終わる');
    expect(f.view.container.querySelector('.tut')).toBeNull();
    expect(localStorage.getItem('pelmora.tutorialDone')).toBe('1');
  });

  it('names and takes over an open connection chosen in the list, not the first port', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame((b) => {
      b.connections = [{ id: 'ble:AA', name: 'VarnelMotor_B2', transport: 'ble', selected: false }];
    });
    const f = frame;
    await f.advance();
    f.view.button(` ${SIM_PORT} のモーターに接続`);
    const select = f.view.get<HTMLSelectElement>('.bar select');
    act(() => {
      select.value = 'conn:ble:AA';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(select.value).toBe('conn:ble:AA');
    await f.press(' VarnelMotor_B2 のモーターに接続');
    expect(f.calls('use_motor').map((c) => c.args)).toEqual([{ id: 'ble:AA' }]);
    expect(f.calls('connect')).toEqual([]);
  });

  it('names a chosen Bluetooth motor and connects that one', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame((b) => {
      b.held.add('ble_scan');
    });
    const f = frame;
    await f.press(' Bluetooth で探す');
    await f.emit('zt://ble-scan', [{ id: '11:22', name: 'VarnelMotor_X', rssi: null }]);
    await f.press(' 選んだ Bluetooth のモーターに接続');
    expect(f.calls('connect_ble').map((c) => c.args)).toEqual([{ id: '11:22' }]);
  });

  it('waits for a motor, lists what to check after 6 s, and offers the port once one appears', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame((b) => {
      b.ports = [];
    });
    const f = frame;
    expect(f.view.get('.tut-wait').textContent).toBe('モーターを探しています…');
    await f.advance(5900);
    expect(f.view.container.querySelector('.tut-check')).toBeNull();
    await f.advance(100);
    expect(f.view.get('.tut-check').children).toHaveLength(4);
    f.backend.ports = [{ name: SIM_PORT, isUsb: true, description: '', likelyMotor: true }];
    await f.advance(2000);
    expect(f.view.container.querySelector('.tut-check')).toBeNull();
    expect(f.view.container.querySelector('.tut-wait')).toBeNull();
    expect(f.view.button(` ${SIM_PORT} のモーターに接続`)).toBeTruthy();
  });

  it('once the motor has gone, says so only until it is being connected again', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame();
    const f = frame;
    await f.press(` ${SIM_PORT} のモーターに接続`);
    expect(step(f)).toBe('2. 回してみよう');
    f.backend.ports = [];
    await f.emit('zt://disconnected', { motor: SIM_PORT, reason: 'unplugged' });
    const lost = (): string | null => f.view.container.querySelector('.tut-lost')?.textContent ?? null;
    expect(lost()).toBe('モーターが接続されていません。もう一度接続してください。');
    // A connect that takes its time: the guide shows it under way, and no longer that the motor is missing.
    f.backend.ports = [{ name: SIM_PORT, isUsb: true, description: '', likelyMotor: true }];
    f.backend.held.add('connect');
    await f.advance(2000);
    await f.press(` ${SIM_PORT} のモーターに接続`);
    expect(f.view.get('.tut-connect').textContent).toContain('接続中…');
    expect(lost()).toBeNull();
  });

  it('is skipped for good, and shown again from the guide', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame();
    const f = frame;
    await f.press('スキップ');
    expect(localStorage.getItem('pelmora.tutorialDone')).toBe('1');
    await f.press('チュートリアルを見る');
    expect(step(f)).toBe('1. つないでみよう');
    // Connecting from the header moves it on as well.
    await f.connectSim();
    expect(step(f)).toBe('2. 回してみよう');
  });

  it('starts hidden when the flag is stored, and shown when the storage fails', async () => {
    frame = await startFrame();
    expect(frame.view.container.querySelector('.tut')).toBeNull();
    frame.unmount();
    const denied = (): never => {
      throw new DOMException('denied', 'SecurityError');
    };
    vi.stubGlobal('localStorage', { getItem: denied, setItem: denied, removeItem: denied, clear: denied });
    frame = await startFrame();
    expect(frame.view.get('.tut-title').textContent).toBe('1. つないでみよう');
    await frame.press('スキップ');
    expect(frame.view.container.querySelector('.tut')).toBeNull();
  });
});
