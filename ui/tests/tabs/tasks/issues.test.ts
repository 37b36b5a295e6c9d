import { describe, expect, it } from 'vitest';
import {
  StepChecks,
  allStepIssues,
  hasMissingNumber,
  stepIssues,
  type StepIssue,
} from '../../../src/tabs/tasks/issues';
import type { InterfaceDto, Step } from '../../../src/api/types';
import { crc16Kermit } from '../../../src/api/wire';
import { interfaceOf } from '../../support/records';

const iface = (on: Partial<InterfaceDto> = {}): InterfaceDto =>
  interfaceOf({ uart: true, digitalIo: true, button: true, ...on });

const MISSING = { level: 'error', text: '数値が入力されていません。' };
const DIGITAL = {
  level: 'warn',
  text: 'このモーターはデジタル入力が無効です（I2C と同時には使えません）。このままでは入力を検知できません。',
  fix: 'enableDigitalInput',
};
const RADIO_OFF = {
  level: 'warn',
  text: 'このモーターはモーター間無線が使えない設定です。「設定」の「Bluetooth・モーター間無線」で「モーター間無線」を選ぶと使えます。',
};
const BOTH_WAYS = {
  level: 'error',
  text: '「モーター間無線 送信」と「モーター間無線 受信」は同じタスクセットで使えません。',
};
const NO_SPEED = { level: 'warn', text: '前に「スピード」がないため、モーターに保存されている回転数で動きます。' };
const SAME_PIN = { level: 'error', text: '同じ端子が 2 回選ばれています。' };

const speed: Step = { type: 'speed', rpm: 10 };
const memo: Step = { type: 'memo', text: '' };
const move: Step = { type: 'move', relative: false, deg: 90, wait: true, led: null };
const run: Step = { type: 'run', forward: true, led: null };
const waitInput: Step = { type: 'waitInput', pin: 0, edge: 1, timeoutMs: 0, subPin: 255, subEdge: 0 };
const tx: Step = { type: 'radioTx', event: 1, timeoutMs: 5000, withResp: true };
const rx: Step = { type: 'radioRx', event: 1, timeoutMs: 0 };

describe('stepIssues', () => {
  it.each<[string, Step[], number, InterfaceDto | null, boolean | null, object[]]>([
    ['an emptied number field', [{ type: 'speed', rpm: NaN }], 0, null, null, [MISSING]],
    ['an emptied wait', [{ type: 'wait', ms: NaN }], 0, null, null, [MISSING]],
    ['an LED is not looked into', [{ type: 'led', led: { state: NaN, r: 0, g: 0, b: 0 } }], 0, null, null, []],
    ['waitInput with digital inputs off', [waitInput], 0, iface({ digitalIo: false }), true, [DIGITAL]],
    ['waitInput with I2C on', [waitInput], 0, iface({ i2c: true }), true, [DIGITAL]],
    ['waitInput with digital inputs on', [waitInput], 0, iface(), true, []],
    ['waitInput with no motor state', [waitInput], 0, null, null, []],
    ['a radio step while the radio is off', [rx], 0, iface(), false, [RADIO_OFF]],
    ['a radio step while nothing is known', [rx], 0, null, null, []],
    ['a send in a list that also receives', [tx, rx], 0, null, null, [BOTH_WAYS]],
    ['the receive itself gets nothing', [tx, rx], 1, null, null, []],
    ['both radio rules together', [tx, rx], 0, iface(), false, [RADIO_OFF, BOTH_WAYS]],
    ['a move before any speed', [move, speed], 0, null, null, [NO_SPEED]],
    ['a run after a speed and memos', [speed, memo, memo, run], 3, null, null, []],
    ['a run with a speed only after it', [run, speed], 0, null, null, [NO_SPEED]],
    [
      'an output on the same pin twice',
      [{ type: 'output', pin0: 1, state0: 1, pin1: 1, state1: 2, pulseMs: 100 }],
      0,
      null,
      null,
      [SAME_PIN],
    ],
    [
      'a missing number and the same pin',
      [{ type: 'output', pin0: 0, state0: 1, pin1: 0, state1: 2, pulseMs: NaN }],
      0,
      null,
      null,
      [MISSING, SAME_PIN],
    ],
    ['a move with an emptied angle and no speed', [{ ...move, deg: NaN } as Step], 0, null, null, [MISSING, NO_SPEED]],
  ])('%s', (_, steps, index, flags, radio, expected) => {
    expect(stepIssues(steps, index, flags, radio)).toEqual(expected);
  });

  it('gives the same as allStepIssues for every index', () => {
    const steps: Step[] = [run, tx, memo, speed, move, rx, waitInput, { type: 'speed', rpm: NaN }, run];
    const flags = iface({ digitalIo: false });
    const all = allStepIssues(steps, flags, false);
    const one: (readonly StepIssue[])[] = steps.map((_, i) => stepIssues(steps, i, flags, false));
    expect(all).toEqual(one);
  });
});

describe('numbers and frames a motor cannot take', () => {
  const TOO_LARGE = { level: 'error', text: '数値が大きすぎて、モーターに送れません。' };
  const NOT_A_FRAME = {
    level: 'error',
    text: '1 つのフレームになっていないため、モーターに送れません（最後の 2 バイトが、その前のバイトの CRC と合いません）。',
  };
  it.each<[string, Step, object[]]>([
    ['an angle beyond the f32 range', { type: 'presetPosition', deg: 1e39 }, [TOO_LARGE]],
    ['a move to -1e39°', { ...move, deg: -1e39 } as Step, [TOO_LARGE, NO_SPEED]],
    ['an acceleration of 3.5e38', { type: 'acc', value: 3.5e38 }, [TOO_LARGE]],
    ['the largest f32', { type: 'acc', value: 3.4028234663852886e38 }, []],
    ['an emptied field', { type: 'presetPosition', deg: NaN }, [MISSING]],
    ['a raw step of three bytes', { type: 'raw', bytes: [96, 0, 7] }, [NOT_A_FRAME]],
    ['a raw step with a wrong CRC', { type: 'raw', bytes: [0x60, 0, 7, 0x71, 0xf2] }, [NOT_A_FRAME]],
    ['an empty raw step', { type: 'raw', bytes: [] }, [NOT_A_FRAME]],
    ['a whole raw frame', { type: 'raw', bytes: [0x60, 0, 7, 0xf2, 0x71] }, []],
    ['the enable frame', { type: 'raw', bytes: [0x51, 0, 0, 0x3f, 0xd9] }, []],
  ])('%s', (_what, step, issues) => {
    expect(stepIssues([step], 0, null, null)).toEqual(issues);
  });

  // A frame followed by its own CRC has a CRC of zero: every case here ends in a CRC that fits, and the
  // back end refuses exactly these (tests/varnel-motor/taskset_test.cpp).
  const withCrc = (bytes: number[]) => {
    const crc = crc16Kermit(bytes);
    return [...bytes, crc & 0xff, crc >>> 8];
  };
  const run = [0x60, 0, 7, 0xf2, 0x71];
  const enable = [0x51, 0, 0, 0x3f, 0xd9];
  const speed = [0x58, 0, 1, 0x3f, 0x86, 0x0a, 0x92, 0xb2, 0xc9];
  const blob = (code: number, n: number) => withCrc([code, ...Array.from({ length: n - 3 }, (_, i) => ((i + 1) * 7) & 0xff)]);
  const runsOn = (n: number) => ({
    level: 'error',
    text: `1 つのフレームになっていないため、モーターに送れません（モーターは先頭の ${n} バイトを 1 つのフレームとして読み、残りを次のフレームとして読みます）。`,
  });
  const cutShort = (n: number) => ({
    level: 'error',
    text: `1 つのフレームになっていないため、モーターに送れません（モーターはこのコマンドのフレームを ${n} バイトとして読み、足りない分を次のフレームから読みます）。`,
  });
  const TOO_LONG = {
    level: 'error',
    text: '1 つのフレームになっていないため、モーターに送れません（モーターが 1 つのフレームとして読むのは 20 バイトまでです）。',
  };
  it.each<[string, number[], object[]]>([
    ['a speed frame', speed, []],
    ['a radio send of 18 bytes', withCrc([0x99, 0, 4, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0x13, 0x88, 1]), []],
    ['a register read, a code of no step', [0x40, 0, 0, 0x2e, 0xcb, 0xde], []],
    ['a blob as long as the longest frame', blob(0x33, 20), []],
    ['two whole frames', [...run, ...run], [runsOn(5)]],
    ['two frames of a code of no step', [...enable, ...enable], [runsOn(5)]],
    ['a frame and the CRC of it', [...run, 0, 0], [runsOn(5)]],
    ['a speed frame with a byte after it', withCrc([...speed, 1]), [runsOn(9)]],
    ['300 bytes that start with the code of a run', blob(0x60, 300), [runsOn(5)]],
    ['300 bytes of a code of no step', blob(0x33, 300), [TOO_LONG]],
    ['one byte longer than the longest frame', blob(0x33, 21), [TOO_LONG]],
    ['a speed code with five bytes', [0x58, 0, 0, 0x21, 0x45], [cutShort(9)]],
    ['a move of eight bytes', withCrc([0x66, 0, 3, 0x3f, 0xc9, 0x0f]), [cutShort(9)]],
    ['a radio send one byte short', withCrc([0x99, 0, 4, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0x13, 0x88]), [cutShort(18)]],
  ])('a raw step: %s', (_what, bytes, issues) => {
    expect(stepIssues([{ type: 'raw', bytes }], 0, null, null)).toEqual(issues);
  });
});

describe('StepChecks', () => {
  // One checker through a series of lists, as the editor meets them: each list's issues must be what
  // a fresh check of the whole list gives, however the list got there.
  const cardsOf = (steps: [number, Step][]) => steps.map(([key, step]) => ({ key, step }));
  const noDigital = iface({ digitalIo: false });
  const emptied: Step = { type: 'speed', rpm: NaN };
  const top: [number, Step][] = [[5, speed], [1, run], [3, move], [2, speed], [4, waitInput]];
  const series: [string, [number, Step][], InterfaceDto | null, boolean | null][] = [
    ['a first list', [[1, run], [2, speed], [3, move], [4, waitInput]], null, null],
    ['a speed emptied above a move', [[1, run], [2, emptied], [3, move], [4, waitInput]], null, null],
    ['the speed moved below the move', [[1, run], [3, move], [2, speed], [4, waitInput]], null, null],
    ['a speed added at the top', top, null, null],
    ['the interface known, digital inputs off', top, noDigital, null],
    ['a sender, the radio off', [[5, speed], [6, tx], [1, run], [4, waitInput]], noDigital, false],
    ['a receiver beside the sender', [[5, speed], [6, tx], [7, rx], [4, waitInput]], noDigital, false],
    ['the receiver gone again', [[5, speed], [6, tx], [4, waitInput]], noDigital, true],
    ['the top speed gone', [[6, tx], [1, run], [4, { ...waitInput, pin: NaN } as Step]], null, true],
  ];

  it('gives, list after list, what a fresh check of the whole list gives', () => {
    const checks = new StepChecks();
    for (const [what, steps, flags, radio] of series) {
      const cards = cardsOf(steps);
      const all = steps.map(([, step]) => step);
      const { issues, missingNumber } = checks.check(cards, flags, radio);
      expect(issues, what).toEqual(allStepIssues(all, flags, radio));
      expect(missingNumber, what).toBe(all.some(hasMissingNumber));
    }
  });

  it('keeps the same issue list for a card whose issues read as before', () => {
    const checks = new StepChecks();
    const first = checks.check(cardsOf([[1, run], [2, speed], [3, move]]), null, null).issues;
    // The run is edited (a new step) but still lacks a speed before it; the move is untouched.
    const second = checks.check(cardsOf([[1, { ...run, forward: false } as Step], [2, speed], [3, move]]), null, null);
    expect(second.issues[0]).toBe(first[0]);
    expect(second.issues[0]).toEqual([NO_SPEED]);
    expect(second.issues[2]).toBe(first[2]);
  });
});
