import { StrictMode, act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onOperation } from '../../../src/shared/operationLog';
import { bumpRefresh } from '../../../src/shared/refresh';
import { SettingsTab } from '../../../src/tabs/settings/SettingsTab';
import type { MotorSettings } from '../../../src/api/types';
import { harness, typeInto, type TabHarness } from '../../support/tabPage';
import { interfaceOf, motorStateOf } from '../../support/records';
import { motorSettings } from './fixtures';

vi.mock('uplot', async () => ({ default: (await import('../../support/stubPlot')).StubPlot }));

/**
 * The settings side of the back end: what the motor works with and what its flash holds.
 * settings_apply takes the request as the motor would (rounded) and answers what it now holds.
 */
interface MotorModel {
  working: MotorSettings;
  flash: MotorSettings;
}

let h: TabHarness;
let motor: MotorModel;
let operations: string[];
let stopListening: () => void;

function startTab(initial: MotorSettings = motorSettings(), strict = false): void {
  motor = { working: initial, flash: initial };
  h = harness(strict ? <StrictMode><SettingsTab /></StrictMode> : <SettingsTab />);
  h.answers.set('settings_read', () => ({ ok: motor.working }));
  h.answers.set('settings_apply', (args) => {
    motor.working = args.settings as MotorSettings;
    return { ok: motor.working };
  });
  h.answers.set('settings_save', () => {
    motor.flash = motor.working;
    return { ok: null };
  });
  h.answers.set('radio_read', { ok: { radioUse: 'bluetooth', key: '', role: 'other' } });
  h.answers.set('safety_read', { ok: { resetOnBleDisconnect: true } });
}

async function connect(): Promise<void> {
  h.frame({ connected: true });
  await h.settle();
}

function subTab(label: string): void {
  const tab = [...h.view.container.querySelectorAll<HTMLButtonElement>('.set-subtabs button')].find(
    (b) => b.textContent === label,
  );
  if (!tab) throw new Error(`no sub-tab ${label}`);
  h.view.click(tab);
}

function field(label: string): HTMLInputElement {
  const row = [...h.view.container.querySelectorAll('.set-field')].find(
    (r) => r.querySelector('.set-label')?.textContent === label,
  );
  if (!row) throw new Error(`no field ${label}`);
  return row.querySelector('input')!;
}

function fieldRow(label: string): HTMLElement {
  return field(label).closest('.set-field')!;
}

const status = (): string => h.view.get('.set-status').textContent!;
/** A button of the shown form or trial run (the hidden radio and safety panels have buttons of the same names). */
function button(text: string): HTMLButtonElement {
  const found = [...h.view.container.querySelectorAll<HTMLButtonElement>('.set-split button')].find(
    (b) => b.textContent === text,
  );
  if (!found) throw new Error(`no button ${text} in the form or the trial run`);
  return found;
}

async function press(text: string): Promise<void> {
  h.view.click(button(text));
  await h.settle();
}

beforeEach(() => {
  operations = [];
  stopListening = onOperation((text) => operations.push(text));
});

afterEach(() => {
  stopListening();
  h.unmount();
});

describe('trying, reverting and saving', () => {
  it('runs try, revert and save with the texts the user reads', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    expect(status()).toBe('変更はありません（読み込んだ値のまま）');
    expect([button('試す').disabled, button('元に戻す').disabled, button('本体に保存').disabled]).toEqual([
      true,
      true,
      true,
    ]);

    typeInto(field('位置 P（比例ゲイン）'), '6');
    expect(status()).toBe('入力した値はまだモーターに反映していません（「試す」か試し運転で反映）');
    expect(fieldRow('位置 P（比例ゲイン）').querySelector('.badge')?.textContent).toBe('変更');

    const before = h.shell.calls.length;
    await press('試す');
    expect(h.commands().slice(before)).toEqual([`settings_apply ${JSON.stringify({ settings: motorSettings({ positionP: 6 }) })}`]);
    expect(operations).toEqual(['設定を試す: 位置 P 5 → 6']);
    expect(status()).toBe('モーターに反映済み・本体に未保存です（電源を切ると元に戻ります）');

    await press('元に戻す');
    expect(h.shell.callsOf('settings_apply').at(-1)!.args).toEqual({ settings: motorSettings() });
    expect(operations.at(-1)).toBe('設定を元に戻す: 位置 P 6 → 5');
    expect(status()).toBe('変更はありません（読み込んだ値のまま）');
    expect(field('位置 P（比例ゲイン）').value).toBe('5');

    typeInto(field('位置 P（比例ゲイン）'), '6');
    const beforeSave = h.shell.calls.length;
    await press('本体に保存');
    // The edit is tried first, then saved, then read back.
    expect(h.commands().slice(beforeSave).map((c) => c.split(' ')[0])).toEqual([
      'settings_apply',
      'settings_save',
      'settings_read',
    ]);
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith('設定を本体に保存しました', '電源を切っても今の値が使われます。');
    expect(motor.flash.positionP).toBe(6);
    expect(status()).toBe('変更はありません（読み込んだ値のまま）');
    expect(fieldRow('位置 P（比例ゲイン）').querySelector('.badge')).toBeNull();
    expect(h.spies.reportError).not.toHaveBeenCalled();
  });

  it('shows the busy text instead of the status line and holds every button while a try runs', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    h.answers.delete('settings_apply');
    typeInto(field('到達判定の誤差'), '1');
    await press('試す');
    expect(status()).toBe('反映中…');
    const buttons = ['試す', '元に戻す', '初期値を入れる', '本体に保存'].map((t) => button(t).disabled);
    expect(buttons).toEqual([true, true, true, true]);
    expect(button('＋90° 動かす').disabled).toBe(true);

    // What the motor took, rounded, is what the form shows afterwards.
    h.shell.callsOf('settings_apply')[0]!.ok(motorSettings({ arrivalToleranceDeg: 1.0001 }));
    await h.settle();
    expect(field('到達判定の誤差').value).toBe('1.0001');
    expect(status()).toBe('モーターに反映済み・本体に未保存です（電源を切ると元に戻ります）');
  });

  it('keeps the edit after a failed try and reports the error', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    const refused = { message: '反映されなかった項目があります: 位置 P（モーターが受け付ける範囲を超えている可能性があります）', code: null };
    h.answers.set('settings_apply', { err: refused });
    typeInto(field('位置 P（比例ゲイン）'), '600');
    await press('試す');
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith(refused);
    expect(field('位置 P（比例ゲイン）').value).toBe('600');
    expect(status()).toBe('入力した値はまだモーターに反映していません（「試す」か試し運転で反映）');
  });

  it('does not save when the try before it fails', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    h.answers.set('settings_apply', { err: '設定を反映できませんでした（モーターから応答がありません）' });
    typeInto(field('位置 P（比例ゲイン）'), '6');
    await press('本体に保存');
    expect(h.shell.callsOf('settings_save')).toEqual([]);
    expect(h.spies.reportError).toHaveBeenCalledOnce();
  });

  it('after a successful save whose reading back fails, does not claim that the values are unsaved', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    typeInto(field('位置 P（比例ゲイン）'), '6');
    await press('試す');
    h.answers.set('settings_read', { err: { message: '設定を読み込みできませんでした（モーターから応答がありません）', code: null } });
    await press('本体に保存');
    expect(h.shell.callsOf('settings_save')).toHaveLength(1);
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith('設定を本体に保存しました', '電源を切っても今の値が使われます。');
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith({
      message: '設定を読み込みできませんでした（モーターから応答がありません）',
      code: null,
    });
    expect(status()).toBe('変更はありません（読み込んだ値のまま）');
    expect(button('本体に保存').disabled).toBe(true);
  });

  it('after a failed save leaves the tried values applied and unsaved', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    typeInto(field('位置 P（比例ゲイン）'), '6');
    h.answers.set('settings_save', { err: { message: '本体に保存できませんでした', code: 7 } });
    await press('本体に保存');
    expect(h.shell.callsOf('settings_read')).toHaveLength(1);
    expect(h.spies.info).not.toHaveBeenCalled();
    expect(status()).toBe('モーターに反映済み・本体に未保存です（電源を切ると元に戻ります）');
  });

  it('fills initial values on the speed sub-tab only and sends nothing', async () => {
    startTab(motorSettings({ positionP: 7, speedP: 20, curve: 1, acc: 3, dec: 4, maxTorque: 0.2 }));
    await connect();
    subTab('速度・加減速');
    const before = h.shell.calls.length;
    await press('初期値を入れる');
    expect(h.shell.calls.length).toBe(before);
    expect(['速度 P（比例ゲイン）', '加速度', '減速度', '最大トルク'].map((l) => field(l).value)).toEqual([
      '14',
      '10',
      '10',
      '10',
    ]);
    expect(h.view.get('.segmented button.on').textContent).toBe('なし（すぐに目標の速さ）');
    subTab('位置決め');
    expect(field('位置 P（比例ゲイン）').value).toBe('7');
  });
});

describe('values the motor would refuse', () => {
  it.each<[string, string, string]>([
    ['an empty field', '到達判定の誤差', ''],
    ['a fraction of a millisecond', '到達判定の時間', '200.5'],
    ['a negative value', '位置 I（積分ゲイン）', '-1'],
  ])('%s disables try, save and the trial run', async (_, label, text) => {
    startTab();
    await connect();
    subTab('位置決め');
    typeInto(field(label), text);
    expect(status()).toBe('空欄か、使えない値の項目があります（0 以上の数。時間は整数の ms）');
    expect(field(label).getAttribute('aria-invalid')).toBe('true');
    expect([button('試す').disabled, button('本体に保存').disabled, button('＋90° 動かす').disabled]).toEqual([
      true,
      true,
      true,
    ]);
    expect(button('元に戻す').disabled).toBe(false);
  });

  it('takes 0 as a value', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    typeInto(field('位置 P（比例ゲイン）'), '0');
    expect(button('試す').disabled).toBe(false);
  });

  it('shows a decimal the motor holds as NaN as an empty, invalid field that the initial values fill', async () => {
    // The back end writes a NaN register as null.
    startTab(motorSettings({ acc: null }));
    await connect();
    subTab('速度・加減速');
    expect(field('加速度').value).toBe('');
    expect(field('加速度').getAttribute('aria-invalid')).toBe('true');
    expect(status()).toBe('空欄か、使えない値の項目があります（0 以上の数。時間は整数の ms）');
    expect(button('試す').disabled).toBe(true);
    expect(button('本体に保存').disabled).toBe(true);

    await press('初期値を入れる');
    expect(field('加速度').value).toBe('10');
    expect(field('加速度').getAttribute('aria-invalid')).toBe('false');
    await press('試す');
    expect((h.shell.callsOf('settings_apply')[0]!.args.settings as MotorSettings).acc).toBe(10);
    expect(operations).toEqual(['設定を試す: 加速度 — → 10']);
  });

  it('hides the arrival-wait limit on firmware without it and never counts it as a change', async () => {
    startTab(motorSettings({ waitTimeoutMs: null }));
    await connect();
    subTab('位置決め');
    expect(h.view.container.querySelector('[data-key="waitTimeoutMs"]')).toBeNull();
    expect(status()).toBe('変更はありません（読み込んだ値のまま）');
    await press('初期値を入れる');
    typeInto(field('位置 P（比例ゲイン）'), '6');
    await press('試す');
    expect((h.shell.callsOf('settings_apply')[0]!.args.settings as MotorSettings).waitTimeoutMs).toBeNull();
  });
});

describe('loading', () => {
  it('loads at connect, reports only the first failure, and reloads at every refresh bump', async () => {
    startTab();
    const failure = { message: '設定を読み込みできませんでした（モーターから応答がありません）', code: null };
    h.answers.set('settings_read', { err: failure });
    await connect();
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith(failure);

    act(() => bumpRefresh());
    await h.settle();
    expect(h.shell.callsOf('settings_read')).toHaveLength(2);
    expect(h.spies.reportError).toHaveBeenCalledOnce();

    // A reload replaces edits that were not tried.
    h.answers.set('settings_read', () => ({ ok: motor.working }));
    act(() => bumpRefresh());
    await h.settle();
    subTab('位置決め');
    typeInto(field('位置 P（比例ゲイン）'), '6');
    act(() => bumpRefresh());
    await h.settle();
    expect(field('位置 P（比例ゲイン）').value).toBe('5');
  });

  it('clears everything on disconnect and loads anew at the next connection', async () => {
    startTab();
    await connect();
    subTab('位置決め');
    typeInto(field('位置 P（比例ゲイン）'), '6');
    h.frame({ connected: false });
    expect(status()).toBe('未接続です');
    expect(field('位置 P（比例ゲイン）').value).toBe('');
    expect(h.view.get<HTMLFieldSetElement>('fieldset.set-group').disabled).toBe(true);
    expect(h.view.container.textContent).toContain('モーターを接続すると、今の値が入って設定できます。');

    const failure = '設定を読み込みできませんでした（モーターから応答がありません）';
    h.answers.set('settings_read', { err: failure });
    await connect();
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith(failure);
  });

  it('drops an answer that arrives after the motor was disconnected', async () => {
    startTab();
    h.answers.delete('settings_read');
    h.frame({ connected: true });
    h.frame({ connected: false });
    h.shell.callsOf('settings_read')[0]!.ok(motorSettings({ positionP: 9 }));
    await h.settle();
    subTab('位置決め');
    expect(field('位置 P（比例ゲイン）').value).toBe('');
  });
});

describe('in strict mode', () => {
  it('reports a failed first load once and tries as usual', async () => {
    startTab(motorSettings(), true);
    h.answers.set('settings_read', { err: '設定を読み込みできませんでした' });
    await connect();
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith('設定を読み込みできませんでした');
    h.answers.set('settings_read', () => ({ ok: motor.working }));
    act(() => bumpRefresh());
    await h.settle();
    subTab('位置決め');
    typeInto(field('位置 P（比例ゲイン）'), '6');
    await press('試す');
    expect(h.shell.callsOf('settings_apply')).toHaveLength(1);
    expect(operations).toEqual(['設定を試す: 位置 P 5 → 6']);
    expect(status()).toBe('モーターに反映済み・本体に未保存です（電源を切ると元に戻ります）');
  });
});

describe('the speed form', () => {
  it('dims acceleration and deceleration while the curve is "なし", and keeps them editable', async () => {
    startTab();
    await connect();
    subTab('速度・加減速');
    expect(fieldRow('加速度').className).toBe('set-field dim');
    expect(fieldRow('加速度').querySelector('.set-desc')!.textContent).toBe('速度カーブが「なし」のため、今は使われません。');
    expect(field('加速度').disabled).toBe(false);
    h.view.click(button('台形（加速度・減速度を使う）'));
    expect(fieldRow('加速度').className).toBe('set-field');
    expect(fieldRow('減速度').querySelector('.set-desc')!.textContent).toBe('速度カーブが「台形」のときの減速の速さです。');
    await press('試す');
    expect(operations).toEqual(['設定を試す: 速度カーブ なし → 台形']);
  });
});

describe('the other sub-tabs', () => {
  it('starts on the radio sub-tab and shows the interface panel with the operator setting', async () => {
    startTab();
    expect(h.view.get('.set-subtabs button.on').textContent).toBe('Bluetooth・モーター間無線');
    subTab('通信の詳細');
    // Not connected: every switch off, nothing to apply.
    expect([...h.view.container.querySelectorAll<HTMLInputElement>('.intf-row input')].every((b) => !b.checked)).toBe(true);
    const operator = interfaceOf({ ble: true, uart: true, button: true });
    h.frame({
      connected: true,
      motorState: motorStateOf({ interface: { ...operator, ble: false }, operatorInterface: operator }),
    });
    await h.settle();
    const checked = [...h.view.container.querySelectorAll('.intf-row')]
      .filter((r) => r.querySelector<HTMLInputElement>('input')!.checked)
      .map((r) => r.querySelector('.intf-label')!.textContent);
    expect(checked).toEqual(['USB（UART）', 'Bluetooth', '本体ボタン']);
    h.view.click(h.view.button('モーター本体に保存'));
    h.view.click(h.view.button('保存する'));
    expect(h.spies.saveInterface).toHaveBeenCalledOnce();
    await h.settle();
    expect(h.view.button('モーター本体に保存').disabled).toBe(false);
  });
});
