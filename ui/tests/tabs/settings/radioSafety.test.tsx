import { afterEach, describe, expect, it, vi } from 'vitest';
import { SettingsTab } from '../../../src/tabs/settings/SettingsTab';
import type { RadioDto, Transport } from '../../../src/api/types';
import { harness, typeInto, type TabHarness } from '../../support/tabPage';
import { motorSettings } from './fixtures';

vi.mock('uplot', async () => ({ default: (await import('../../support/stubPlot')).StubPlot }));

let h: TabHarness;

afterEach(() => h.unmount());

async function start(radio: RadioDto, transport: Transport = 'usb', safety = true): Promise<void> {
  h = harness(<SettingsTab />, { transport });
  h.answers.set('settings_read', { ok: motorSettings() });
  h.answers.set('radio_read', { ok: radio });
  h.answers.set('safety_read', { ok: { resetOnBleDisconnect: safety } });
  h.frame({ connected: true });
  await h.settle();
}

const radioPanel = (): HTMLElement => h.view.get('.radio-panel');
const safetyPanel = (): HTMLElement => h.view.get('.safety-panel');

function within(panel: HTMLElement, text: string): HTMLButtonElement {
  const found = [...panel.querySelectorAll('button')].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

/** Each radio option: label, checked, marked as the current setting. */
function options(panel: HTMLElement): [string, boolean, boolean][] {
  return [...panel.querySelectorAll('.set-option')].map((o) => [
    o.querySelector('.set-option-label')!.textContent!,
    o.querySelector('input')!.checked,
    o.querySelector('.badge')?.textContent === '今の設定',
  ]);
}

function choose(panel: HTMLElement, label: string): void {
  const option = [...panel.querySelectorAll('.set-option')].find(
    (o) => o.querySelector('.set-option-label')!.textContent === label,
  );
  h.view.click(option!.querySelector('input')!);
}

const warnings = (panel: HTMLElement): string[] => [...panel.querySelectorAll('.set-warn')].map((p) => p.textContent!);

describe('RadioPanel', () => {
  it('without a connection shows the hint and three inert options', () => {
    h = harness(<SettingsTab />);
    expect(radioPanel().querySelector('.hint')!.textContent).toBe(
      'モーターの無線チップは、Bluetooth と モーター間無線（モーター同士の専用無線）の どちらか一方だけに使えます。',
    );
    expect([...radioPanel().querySelectorAll('.hint b')].map((b) => b.textContent)).toEqual(['Bluetooth', 'モーター間無線']);
    expect(options(radioPanel())).toEqual([
      ['Bluetooth', false, false],
      ['モーター間無線', false, false],
      ['どちらも使わない', false, false],
    ]);
    expect(within(radioPanel(), '設定して再起動').disabled).toBe(true);
    expect(within(radioPanel(), '元に戻す').disabled).toBe(true);
  });

  it('counts a motor-to-motor radio in another mode as changed at once, shown as the sending motor', async () => {
    await start({ radioUse: 'motorRadio', key: 'AB-1', role: 'other' });
    expect(options(radioPanel())).toEqual([
      ['Bluetooth', false, false],
      ['モーター間無線', true, true],
      ['どちらも使わない', false, false],
    ]);
    expect(radioPanel().querySelector('.segmented .on')!.textContent).toBe('送信するモーター');
    expect(radioPanel().textContent).toContain('今は送信・受信以外のモード（親 / 子など）になっています。');
    expect(within(radioPanel(), '設定して再起動').disabled).toBe(false);
    h.view.click(within(radioPanel(), '元に戻す'));
    expect(within(radioPanel(), '設定して再起動').disabled).toBe(false);
  });

  it('over USB sets the radio with key and role, then reads it again', async () => {
    await start({ radioUse: 'bluetooth', key: '', role: 'other' });
    expect(within(radioPanel(), '設定して再起動').disabled).toBe(true);
    choose(radioPanel(), 'モーター間無線');
    const key = radioPanel().querySelector<HTMLInputElement>('.set-key input')!;
    expect(key.className).toBe('bad');
    expect(warnings(radioPanel())).toEqual(['モーター間無線のキーは半角の英数字・記号 4 文字にしてください（例: AB-1）。']);
    expect(within(radioPanel(), '設定して再起動').disabled).toBe(true);
    typeInto(key, 'K 12');
    expect(key.className).toBe('bad');
    typeInto(key, 'K-12');
    expect(key.className).toBe('');
    expect(warnings(radioPanel())).toEqual([]);
    h.view.click(within(radioPanel(), '受信するモーター'));

    h.answers.set('radio_read', { ok: { radioUse: 'motorRadio', key: 'K-12', role: 'receive' } });
    const before = h.shell.calls.length;
    h.view.click(within(radioPanel(), '設定して再起動'));
    expect(within(radioPanel(), '設定中…').disabled).toBe(true);
    h.shell.callsOf('radio_set')[0]!.ok(null);
    await h.settle();
    expect(h.shell.callsOf('radio_set')[0]!.args).toEqual({ radio: { radioUse: 'motorRadio', key: 'K-12', role: 'receive' } });
    expect(h.spies.expectDisconnect).not.toHaveBeenCalled();
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith(
      'モーター間無線 を使うように設定しました',
      '設定を本体に保存して、モーターを再起動しました。',
    );
    // The refresh bump of the command reloads every panel; the radio is read again as well.
    expect(h.commands().slice(before)).toContain('radio_read');
    expect(options(radioPanel())[1]).toEqual(['モーター間無線', true, true]);
    expect(within(radioPanel(), '設定して再起動').disabled).toBe(true);
  });

  it('over Bluetooth refuses to switch away from Bluetooth', async () => {
    await start({ radioUse: 'bluetooth', key: '', role: 'other' }, 'ble');
    for (const label of ['モーター間無線', 'どちらも使わない']) {
      choose(radioPanel(), label);
      expect(warnings(radioPanel())).toEqual([
        'Bluetooth で接続中は切り替えられません（切り替えると Bluetooth で接続できなくなります）。USB で接続して設定してください。',
      ]);
      expect(within(radioPanel(), '設定して再起動').disabled).toBe(true);
    }
  });

  it('over Bluetooth announces the disconnection before it sets the radio, and reads nothing after', async () => {
    await start({ radioUse: 'off', key: '', role: 'send' }, 'ble');
    choose(radioPanel(), 'Bluetooth');
    h.view.click(within(radioPanel(), '設定して再起動'));
    expect(h.spies.expectDisconnect).toHaveBeenCalledOnce();
    expect(h.shell.callsOf('radio_set')).toHaveLength(1);
    const reads = h.shell.callsOf('radio_read').length;
    h.shell.callsOf('radio_set')[0]!.ok(null);
    await h.settle();
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith(
      'Bluetooth を使うように設定しました',
      '設定を本体に保存して、モーターを再起動しました。',
    );
    // Only the reload of the refresh bump.
    expect(h.shell.callsOf('radio_read')).toHaveLength(reads + 1);
  });

  it('reports a failed setting and can be tried again', async () => {
    await start({ radioUse: 'bluetooth', key: '', role: 'send' });
    choose(radioPanel(), 'どちらも使わない');
    const failure = { message: 'モーター間無線を設定できませんでした（再起動したモーターから応答がありません）', code: null };
    h.answers.set('radio_set', { err: failure });
    h.view.click(within(radioPanel(), '設定して再起動'));
    await h.settle();
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith(failure);
    expect(h.spies.info).not.toHaveBeenCalled();
  });

  it('shows "読み込み中…" until the first answer, and clears on disconnect', async () => {
    h = harness(<SettingsTab />);
    h.frame({ connected: true });
    expect(radioPanel().textContent).toContain('読み込み中…');
    h.shell.callsOf('radio_read')[0]!.ok({ radioUse: 'off', key: '', role: 'send' });
    await h.settle();
    expect(options(radioPanel())[2]).toEqual(['どちらも使わない', true, true]);
    h.frame({ connected: false });
    expect(options(radioPanel())[2]).toEqual(['どちらも使わない', false, false]);
  });
});

describe('SafetyPanel', () => {
  it('warns before letting the motor run on, and saves the choice', async () => {
    await start({ radioUse: 'bluetooth', key: '', role: 'send' });
    expect(safetyPanel().querySelector('h3')!.textContent).toBe(' Bluetooth が切れたとき');
    expect(options(safetyPanel())).toEqual([
      ['再起動してモーターを止める（初期値）', true, true],
      ['そのまま動作を続ける', false, false],
    ]);
    expect(within(safetyPanel(), '本体に保存').disabled).toBe(true);
    choose(safetyPanel(), 'そのまま動作を続ける');
    expect(warnings(safetyPanel())).toEqual(['接続が切れてもモーターは止まりません。動かしたまま離れないでください。']);

    h.answers.set('safety_set', (args) => ({ ok: (args as { safety: unknown }).safety }));
    h.view.click(within(safetyPanel(), '本体に保存'));
    await h.settle();
    expect(h.shell.callsOf('safety_set')[0]!.args).toEqual({ safety: { resetOnBleDisconnect: false } });
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith(
      'Bluetooth が切れても動作を続けるようにしました',
      '設定を本体に保存しました（再起動はしていません）。',
    );
    expect(options(safetyPanel())[1]).toEqual(['そのまま動作を続ける', true, true]);
    expect(warnings(safetyPanel())).toEqual([]);
    expect(within(safetyPanel(), '本体に保存').disabled).toBe(true);
  });

  it('reverts the choice, and shows "保存中…" while saving', async () => {
    await start({ radioUse: 'bluetooth', key: '', role: 'send' }, 'usb', false);
    choose(safetyPanel(), '再起動してモーターを止める（初期値）');
    h.view.click(within(safetyPanel(), '元に戻す'));
    expect(options(safetyPanel())[1]).toEqual(['そのまま動作を続ける', true, true]);
    choose(safetyPanel(), '再起動してモーターを止める（初期値）');
    h.view.click(within(safetyPanel(), '本体に保存'));
    expect(within(safetyPanel(), '保存中…').disabled).toBe(true);
    h.shell.callsOf('safety_set')[0]!.ok({ resetOnBleDisconnect: true });
    await h.settle();
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith(
      'Bluetooth が切れたら再起動するようにしました',
      '設定を本体に保存しました（再起動はしていません）。',
    );
  });
});
