import { describe, expect, it } from 'vitest';
import {
  INVALID_TEXT,
  NOT_CONNECTED_TEXT,
  UNAPPLIED_TEXT,
  UNCHANGED_TEXT,
  UNSAVED_TEXT,
  changeSummary,
  differ,
  fieldShown,
  hasInvalid,
  invalid,
  recordsDiffer,
  statusLine,
  withInitialValues,
  type SettingsKey,
} from '../../../src/tabs/settings/settingsModel';
import type { MotorSettings } from '../../../src/api/types';
import { motorSettings } from './fixtures';

describe('differ', () => {
  it.each<[number | null, number | null, boolean]>([
    [5, 5, false],
    [5, 5.00005, false],
    [5, 5.0002, true],
    [5, 4.9998, true],
    [NaN, NaN, true],
    [NaN, 5, true],
    [null, null, false],
    [null, 0, true],
    [0, null, true],
  ])('%s and %s: %s', (a, b, expected) => {
    expect(differ(a, b)).toBe(expected);
    expect(differ(b, a)).toBe(expected);
  });

  it('compares whole records key by key', () => {
    expect(recordsDiffer(motorSettings(), motorSettings({ acc: 10.00005 }))).toBe(false);
    expect(recordsDiffer(motorSettings(), motorSettings({ curve: 1 }))).toBe(true);
    expect(recordsDiffer(motorSettings({ waitTimeoutMs: null }), motorSettings({ waitTimeoutMs: null }))).toBe(false);
  });
});

describe('invalid', () => {
  it.each<[SettingsKey, number | null, boolean]>([
    ['positionP', 0, false],
    ['positionP', -0.5, true],
    ['positionP', NaN, true],
    ['positionP', Infinity, true],
    ['acc', 10.25, false],
    ['arrivalTimeMs', 200, false],
    ['arrivalTimeMs', 200.5, true],
    ['waitTimeoutMs', 10000, false],
    ['waitTimeoutMs', 0.5, true],
    // Older firmware has no time limit: the field is hidden and nothing is wrong with it.
    ['waitTimeoutMs', null, false],
    // A decimal the motor holds as NaN or infinity: it must be filled before anything is sent.
    ['acc', null, true],
    ['positionP', null, true],
  ])('%s = %s: %s', (key, value, expected) => {
    expect(invalid(key, value)).toBe(expected);
  });

  it('shows every field but a missing time limit', () => {
    expect(fieldShown('waitTimeoutMs', null)).toBe(false);
    expect(fieldShown('acc', null)).toBe(true);
    expect(fieldShown('waitTimeoutMs', 0)).toBe(true);
  });

  it('finds an invalid value anywhere in the record', () => {
    expect(hasInvalid(motorSettings())).toBe(false);
    expect(hasInvalid(motorSettings({ waitTimeoutMs: null }))).toBe(false);
    expect(hasInvalid(motorSettings({ dec: null }))).toBe(true);
    expect(hasInvalid(motorSettings({ maxTorque: -1 }))).toBe(true);
  });
});

describe('statusLine', () => {
  const base = motorSettings();
  const tried = motorSettings({ positionP: 6 });
  it.each<[string, Parameters<typeof statusLine>[0], string | null, ReturnType<typeof statusLine>]>([
    ['not connected', null, null, { style: 'plain', text: NOT_CONNECTED_TEXT }],
    ['unchanged', { saved: base, applied: base, edited: base }, null, { style: 'ok', text: UNCHANGED_TEXT }],
    ['edited', { saved: base, applied: base, edited: tried }, null, { style: 'warn', text: UNAPPLIED_TEXT }],
    ['tried', { saved: base, applied: tried, edited: tried }, null, { style: 'warn', text: UNSAVED_TEXT }],
    // An invalid value wins over every difference.
    ['invalid', { saved: base, applied: tried, edited: motorSettings({ acc: NaN }) }, null, { style: 'warn', text: INVALID_TEXT }],
    ['rounded by the motor', { saved: base, applied: motorSettings({ positionP: 5.00004 }), edited: base }, null, { style: 'ok', text: UNCHANGED_TEXT }],
    ['busy', { saved: base, applied: base, edited: tried }, '反映中…', { style: 'plain', text: '反映中…' }],
    ['busy while not connected', null, '本体に保存中…（3 秒ほど）', { style: 'plain', text: '本体に保存中…（3 秒ほど）' }],
  ])('%s', (_, copies, busy, expected) => {
    expect(statusLine(copies, busy)).toEqual(expected);
  });

  it('has the texts the user reads', () => {
    expect([NOT_CONNECTED_TEXT, INVALID_TEXT, UNAPPLIED_TEXT, UNSAVED_TEXT, UNCHANGED_TEXT]).toEqual([
      '未接続です',
      '空欄か、使えない値の項目があります（0 以上の数。時間は整数の ms）',
      '入力した値はまだモーターに反映していません（「試す」か試し運転で反映）',
      'モーターに反映済み・本体に未保存です（電源を切ると元に戻ります）',
      '変更はありません（読み込んだ値のまま）',
    ]);
  });
});

describe('changeSummary', () => {
  it.each<[string, Partial<MotorSettings>, Partial<MotorSettings>, string]>([
    ['one gain', {}, { positionP: 6 }, '位置 P 5 → 6'],
    ['back again', { positionP: 6 }, {}, '位置 P 6 → 5'],
    [
      'several keys in record order',
      { maxTorque: 0.25, curve: 10 },
      { positionI: 12.5, curve: 1, acc: 2.25, maxTorque: 0.3 },
      '位置 I 10 → 12.5、速度カーブ なし → 台形、加速度 10 → 2.25、最大トルク 0.25 → 0.3',
    ],
    ['labels without brackets', {}, { pidRangeDeg: 3, arrivalTimeMs: 20 }, 'PID 制御の有効範囲 2 → 3、到達判定の時間 200 → 20'],
    ['the time limit appearing', { waitTimeoutMs: null }, { waitTimeoutMs: 10000 }, '到着待ちの時間切れ — → 10000'],
    ['a value the motor held as NaN', { acc: null }, { acc: 10 }, '加速度 — → 10'],
    ['a difference within the rounding', {}, { speedP: 14.00004 }, '変更なし'],
    ['nothing', {}, {}, '変更なし'],
  ])('%s', (_, from, to, expected) => {
    expect(changeSummary(motorSettings(from), motorSettings(to))).toBe(expected);
  });
});

describe('withInitialValues', () => {
  const edited = motorSettings({
    positionP: 7,
    positionI: 1,
    pidRangeDeg: 3,
    arrivalToleranceDeg: 3,
    arrivalTimeMs: 20,
    speedP: 20,
    curve: 1,
    acc: 3,
    dec: 4,
    maxTorque: 0.2,
    waitTimeoutMs: 10000,
  });

  it('on the speed sub-tab sets the speed fields and the curve, and leaves the position fields', () => {
    expect(withInitialValues(edited, 'speed')).toEqual({
      ...edited,
      speedP: 14,
      acc: 10,
      dec: 10,
      maxTorque: 10,
      curve: 10,
    });
  });

  it('on the position sub-tab sets the position fields only', () => {
    expect(withInitialValues(edited, 'position')).toEqual({
      ...edited,
      positionP: 5,
      positionI: 10,
      pidRangeDeg: 2,
      arrivalToleranceDeg: 0.5,
      arrivalTimeMs: 200,
      waitTimeoutMs: 0,
    });
  });

  it('leaves a time limit the firmware lacks, and fills a value the motor held as NaN', () => {
    const filled = withInitialValues(motorSettings({ waitTimeoutMs: null, acc: null, positionP: null }), 'position');
    expect(filled.waitTimeoutMs).toBeNull();
    expect(filled.positionP).toBe(5);
    expect(filled.acc).toBeNull();
    expect(withInitialValues(motorSettings({ acc: null }), 'speed').acc).toBe(10);
  });
});
