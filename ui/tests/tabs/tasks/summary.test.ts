import { describe, expect, it } from 'vitest';
import { PALETTE_GROUPS, STEP_CATALOGUE, sampleSteps, type StepType } from '../../../src/tabs/tasks/catalogue';
import { formatDuration, formatNumber, formatTimeout, stepSummary } from '../../../src/tabs/tasks/summary';
import type { Step } from '../../../src/api/types';

describe('number formats', () => {
  it.each<[number, number | undefined, string]>([
    [10, undefined, '10'],
    [1.5, undefined, '1.5'],
    [12.3456, undefined, '12.35'],
    [1.9999, 3, '2'],
    [0.12345, 3, '0.123'],
    [0.1, 3, '0.1'],
    [-2.5, undefined, '-2.5'],
    [2.999, 1, '3'],
    [-12.345, undefined, '-12.35'],
    [3600, undefined, '3,600'],
  ])('formatNumber(%d, %s) is %s', (value, decimals, text) => {
    expect(formatNumber(value, decimals)).toBe(text);
  });

  it.each<[number, string]>([
    [5000, '5 秒'],
    [1500, '1.5 秒'],
    [1000, '1 秒'],
    [1250, '1250 ms'],
    [999, '999 ms'],
    [900, '900 ms'],
    [0, '0 ms'],
  ])('formatDuration(%d) is %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each<[number, string]>([
    [0, 'タイムアウトなし'],
    [5000, '最大 5 秒'],
    [250, '最大 250 ms'],
  ])('formatTimeout(%d) is %s', (ms, text) => {
    expect(formatTimeout(ms)).toBe(text);
  });
});

describe('stepSummary', () => {
  const led = (state: number) => ({ state, r: 1, g: 2, b: 3 });
  it.each<[Step, string]>([
    [{ type: 'memo', text: '' }, '（空のメモ）'],
    [{ type: 'memo', text: 'はじめ' }, 'はじめ'],
    [{ type: 'speed', rpm: 10 }, '10 rpm'],
    [{ type: 'speed', rpm: 12.3456 }, '12.35 rpm'],
    [{ type: 'run', forward: true, led: led(1) }, '正転 ／ LED 点灯'],
    [{ type: 'run', forward: false, led: null }, '逆転'],
    [{ type: 'run', forward: false, led: led(9) }, '逆転 ／ LED ?'],
    [{ type: 'move', relative: false, deg: 90, wait: true, led: null }, '原点から 90°・到着まで待つ'],
    [{ type: 'move', relative: true, deg: -45.5, wait: false, led: led(2) }, '今の位置から -45.5° ／ LED 点滅'],
    [{ type: 'stop', kind: 'disable', led: null }, '止めて無効にする（動作不許可）'],
    [{ type: 'stop', kind: 'hold', led: led(0) }, '位置を固定する ／ LED 消灯'],
    [{ type: 'led', led: led(3) }, '薄く点灯'],
    [{ type: 'led', led: led(4) }, '?'],
    [{ type: 'acc', value: 1.9999 }, '2 rad/s²'],
    [{ type: 'dec', value: 0.12345 }, '0.123 rad/s²'],
    [{ type: 'maxTorque', nm: 0.3 }, '0.3 N·m'],
    [{ type: 'presetPosition', deg: 0 }, '今の位置を 0° とする'],
    [{ type: 'wait', ms: 2000 }, '2 秒'],
    [{ type: 'waitInput', pin: 0, edge: 1, timeoutMs: 0, subPin: 255, subEdge: 0 }, 'D0 ロー→ハイ ／ タイムアウトなし'],
    [
      { type: 'waitInput', pin: 0, edge: 1, timeoutMs: 3000, subPin: 1, subEdge: 2 },
      'D0 ロー→ハイ かつ D1 ハイ→ロー ／ 最大 3 秒',
    ],
    [{ type: 'waitInput', pin: 7, edge: 6, timeoutMs: 0, subPin: 1, subEdge: 9 }, 'なし ? かつ D1  ／ タイムアウトなし'],
    [{ type: 'output', pin0: 0, state0: 4, pin1: 255, state1: 0, pulseMs: 100 }, 'D0 パルス: ハイ→ロー ／ パルス 100 ms'],
    [{ type: 'output', pin0: 0, state0: 1, pin1: 1, state1: 2, pulseMs: 100 }, 'D0 ハイ（3.0V）、D1 ロー（GND）'],
    [{ type: 'output', pin0: 1, state0: 2, pin1: 0, state1: 5, pulseMs: 30 }, 'D1 ロー（GND）、D0 パルス: ロー→ハイ ／ パルス 30 ms'],
    [{ type: 'radioTx', event: 7, timeoutMs: 5000, withResp: true }, 'イベント 7 ／ 応答を待つ（最大 5 秒）'],
    [{ type: 'radioTx', event: 7, timeoutMs: 5000, withResp: false }, 'イベント 7'],
    [{ type: 'radioRx', event: 1, timeoutMs: 0 }, 'イベント 1 ／ タイムアウトなし'],
    [{ type: 'playMotion', index: 2, repeat: 0, option: 0 }, 'モーション 2 を 繰り返し'],
    [{ type: 'playMotion', index: 2, repeat: 3, option: 0 }, 'モーション 2 を 3 回'],
    [{ type: 'raw', bytes: [0xa2, 0, 0x6f, 0xba] }, 'A2 00 6F BA'],
    [{ type: 'raw', bytes: [] }, ''],
  ])('%j reads %s', (step, text) => {
    expect(stepSummary(step)).toBe(text);
  });
});

describe('the catalogue', () => {
  it('makes a fresh default step on every call, LED included', () => {
    for (const entry of Object.values(STEP_CATALOGUE)) {
      const a = entry.make();
      const b = entry.make();
      expect(a).toEqual(b);
      expect(a).not.toBe(b);
      expect(a.type).toBe(entry.type);
    }
    const led1 = STEP_CATALOGUE.led.make().led;
    led1.g = 0;
    expect(STEP_CATALOGUE.led.make().led).toEqual({ state: 1, r: 0, g: 200, b: 255 });
  });

  it('offers every type but raw in the palette, once', () => {
    const offered = PALETTE_GROUPS.flatMap((g) => g.types);
    expect(new Set(offered).size).toBe(offered.length);
    expect(offered.sort()).toEqual(
      (Object.keys(STEP_CATALOGUE) as StepType[]).filter((t) => t !== 'raw').sort(),
    );
  });

  it('has the example set of the first-run guide', () => {
    expect(sampleSteps().map(stepSummary)).toEqual([
      'お手本: 2 秒回して、止める',
      '10 rpm',
      '正転 ／ LED 点灯',
      '2 秒',
      '止めて無効にする（動作不許可）',
    ]);
    expect(sampleSteps()[2]).toEqual({ type: 'run', forward: true, led: { state: 1, r: 0, g: 255, b: 0 } });
  });
});
