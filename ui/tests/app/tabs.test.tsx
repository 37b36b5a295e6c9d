// The frame's tab table and what it hands a tab page, seen through stand-in tab pages that show
// what they read of the frame and call its services from buttons.

import { useState, type ReactElement } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { TabPageProps } from '../../src/app/frame';
import type { TabId, TabRow } from '../../src/app/tabTable';
import type { IconName } from '../../src/shared/Icon';
import { SIM_PORT, iface, setUpFrameTests, startFrame, usbMotor, type Frame, type FrameModules } from '../support/frame';

setUpFrameTests();

/** A tab page that shows what it reads of the frame and offers its services as buttons. */
function probe(id: TabId, label: string, icon: IconName, { frame }: FrameModules): TabRow {
  function Probe({ visible }: TabPageProps): ReactElement {
    const f = frame.useFrame();
    const [presses, setPresses] = useState(0);
    return (
      <div className="probe">
        <output className="visible">{String(visible)}</output>
        <output className="presses">{presses}</output>
        <output className="port">{f.port}</output>
        <output className="transport">{f.transport}</output>
        <output className="examples">{f.exampleRequests}</output>
        <div className="status">{f.status}</div>
        <button type="button" onClick={() => setPresses((n) => n + 1)}>
          press
        </button>
        <button type="button" onClick={f.expectDisconnect}>
          expect
        </button>
        <button type="button" onClick={() => f.disconnectFor('再起動します', 'モーターの起動を待ってください')}>
          disconnectFor
        </button>
        <button type="button" onClick={f.disconnect}>
          disconnect
        </button>
        <button type="button" onClick={f.refreshState}>
          refresh
        </button>
        <button type="button" onClick={() => f.warn('注意してください', '詳しく')}>
          warn
        </button>
        <button type="button" onClick={() => void f.applyInterface(iface({ radio: true }))}>
          apply
        </button>
        <button type="button" onClick={() => void f.saveInterface()}>
          save
        </button>
      </div>
    );
  }
  return { id, label, icon, Page: Probe };
}

/** The page's manual tab, then stand-ins for the task editor and the settings tab. */
const withProbes = (rows: readonly TabRow[], modules: FrameModules): TabRow[] => [
  ...rows.filter((r) => r.id === 'manual'),
  probe('tasks', 'タスク編集', 'memo', modules),
  probe('settings', '設定', 'settings', modules),
];

const startWithProbes = (prepare?: Parameters<typeof startFrame>[0]): Promise<Frame> =>
  startFrame(prepare, { tabs: withProbes });

const read = (f: Frame, id: TabId, what: string): string => f.page(id).querySelector(`.${what}`)?.textContent ?? '';

async function pressIn(f: Frame, id: TabId, text: string): Promise<void> {
  const button = [...f.page(id).querySelectorAll('button')].find((b) => b.textContent === text);
  if (!button) throw new Error(`no button "${text}" on the page of ${id}`);
  f.view.click(button);
  await f.advance();
}

describe('the tab table', () => {
  it('draws one tab per row, shows the first, and keeps every page mounted while another is shown', async () => {
    const f = await startWithProbes();
    const tabs = [...f.view.container.querySelectorAll('[role="tab"]')];
    expect(tabs.map((t) => [t.id, t.textContent, t.getAttribute('aria-selected')])).toEqual([
      ['tab-manual', ' 手動操作・グラフ', 'true'],
      ['tab-tasks', ' タスク編集', 'false'],
      ['tab-settings', ' 設定', 'false'],
    ]);
    const hidden = (): boolean[] => (['manual', 'tasks', 'settings'] as const).map((id) => f.page(id).hidden);
    expect(hidden()).toEqual([false, true, true]);
    expect(read(f, 'tasks', 'visible')).toBe('false');

    const tasks = await f.openTab('tasks');
    expect(tasks.hidden).toBe(false);
    expect(hidden()).toEqual([true, false, true]);
    expect(read(f, 'tasks', 'visible')).toBe('true');
    expect(f.view.get('#tab-tasks').className).toBe('tab on');
    await pressIn(f, 'tasks', 'press');
    await pressIn(f, 'tasks', 'press');

    await f.openTab('settings');
    expect(read(f, 'tasks', 'visible')).toBe('false');
    await f.openTab('tasks');
    expect(read(f, 'tasks', 'presses')).toBe('2');
  });

  it.each([
    ['tasks', { type: 'disable' }, '停止（動作不許可にして、残りのタスクを取り消す）'],
    ['settings', { type: 'stop' }, '停止'],
    ['manual', { type: 'stop' }, '停止'],
  ] as const)('with the %s tab shown the stop sends %j', async (id, action, logged) => {
    const f = await startWithProbes();
    await f.connectSim();
    await f.openTab(id);
    await f.press(' 停止 Esc');
    expect(f.calls('motor').at(-1)!.args).toEqual({ actions: [action] });
    expect(f.log().at(-1)).toBe(`op ${logged}`);
  });

  it('lets the guide open the task editor\'s example once there is a task editor', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    const f = await startWithProbes();
    await f.press(` ${SIM_PORT} のモーターに接続`);
    await f.press('次へ');
    await f.press('次へ');
    expect([...f.view.container.querySelectorAll('.tut button')].map((b) => b.textContent)).toEqual([
      'スキップ',
      ' お手本を開く',
      '終わる',
    ]);
    await f.press(' お手本を開く');
    expect(f.page('tasks').hidden).toBe(false);
    expect(read(f, 'tasks', 'examples')).toBe('1');
    expect(f.view.container.querySelector('.tut')).toBeNull();
    expect(localStorage.getItem('pelmora.tutorialDone')).toBe('1');
  });
});

describe('the tabs not shown at start', () => {
  const laterPages = ['tasks', 'settings', 'maintenance'] as const;
  const mounted = (f: Frame): boolean[] => laterPages.map((id) => f.page(id).childElementCount > 0);
  const untilMounted = async (f: Frame, want: boolean[]): Promise<void> => {
    // The chunk's modules load in real time, outside the fake timers.
    await vi.waitFor(
      async () => {
        await f.advance();
        expect(mounted(f)).toEqual(want);
      },
      { timeout: 20_000, interval: 20 },
    );
  };

  it('mount, hidden, once the frame has been drawn', async () => {
    const f = await startFrame(undefined, { laterTabsLoaded: false });
    expect(f.view.container.querySelector('.bar select')).not.toBeNull();
    expect(mounted(f)).toEqual([false, false, false]);
    // The frame's next display frame, then the task after it: the chunk is asked for.
    await f.advance(20);
    await untilMounted(f, [true, true, true]);
    expect(laterPages.map((id) => f.page(id).hidden)).toEqual([true, true, true]);
    expect(f.page('manual').hidden).toBe(false);
  });

  it('a tab chosen before their chunk has come shows its page when it comes', async () => {
    const f = await startFrame(undefined, { laterTabsLoaded: false });
    const page = await f.openTab('settings');
    expect(page.hidden).toBe(false);
    await untilMounted(f, [true, true, true]);
    expect(page.querySelector('[role="tab"]')).not.toBeNull();
  });
});

describe('what a tab page reads of the frame', () => {
  it('the transport and the status strip follow the current motor, the port only over USB', async () => {
    const f = await startWithProbes((b) => {
      b.opened = usbMotor({ id: 'ble:AA:BB', port: 'AA:BB', transport: 'ble' });
    });
    // No motor: the entry chosen in the header, USB, no strip.
    expect([read(f, 'tasks', 'port'), read(f, 'tasks', 'transport')]).toEqual([SIM_PORT, 'usb']);
    expect(f.page('tasks').querySelector('.status-strip')).toBeNull();
    await f.connectSim();
    // A motor over Bluetooth has an address, not a serial port: the port stays the one chosen.
    expect([read(f, 'tasks', 'port'), read(f, 'tasks', 'transport')]).toEqual([SIM_PORT, 'ble']);
    expect(f.page('tasks').querySelector('.status-strip')).not.toBeNull();
    // Every tab holds the same strip.
    expect(f.page('settings').querySelector('.status-strip')).not.toBeNull();
    expect(f.page('manual').querySelector('.status-strip')).not.toBeNull();
  });
});

describe('the services a tab page calls', () => {
  it.each([
    [19_000, 'toast toast-info', '再起動のため Bluetooth の接続が切れました'],
    [21_000, 'toast toast-error sticky', 'モーターとの接続が切れました'],
  ])('a lost link %i ms after the tab announced it is told as %s', async (after, className, title) => {
    const f = await startWithProbes();
    await f.connectSim();
    await pressIn(f, 'tasks', 'expect');
    await f.advance(after);
    await f.emit('zt://disconnected', { motor: SIM_PORT, reason: 'link lost' });
    expect(f.toasts().map((t) => [t.className, t.title])).toEqual([[className, title]]);
    expect(f.calls('disconnect').map((c) => c.args)).toEqual([{ motor: SIM_PORT }]);
    expect(f.view.get('.device').textContent).toBe('未接続');
  });

  it('an announcement counts for one lost link only', async () => {
    const f = await startWithProbes();
    await f.connectSim();
    await pressIn(f, 'tasks', 'expect');
    await f.emit('zt://disconnected', { motor: SIM_PORT, reason: 'reboot' });
    await f.connectSim();
    await f.emit('zt://disconnected', { motor: SIM_PORT, reason: 'cable' });
    // (A connect clears the toasts; the log keeps both.)
    expect(f.log().filter((line) => line.includes('接続が切れました'))).toEqual([
      'info 再起動のため Bluetooth の接続が切れました（reboot）',
      'error モーターとの接続が切れました（cable）',
    ]);
  });

  it.each([
    ['disconnectFor', { ok: null }, [['toast toast-info sticky', '再起動します', 'モーターの起動を待ってください']]],
    ['disconnectFor', { err: 'timeout' }, [['toast toast-info sticky', '再起動します', 'モーターの起動を待ってください']]],
    ['disconnect', { err: 'timeout' }, []],
  ])('%s closes the motor (answer %j) and tells only what the tab asked', async (service, answer, toasts) => {
    const f = await startWithProbes((b) => {
      b.answers.set('disconnect', () => answer);
    });
    await f.connectSim();
    await pressIn(f, 'tasks', service);
    expect(f.calls('disconnect').map((c) => c.args)).toEqual([{ motor: SIM_PORT }]);
    expect(f.view.get('.device').textContent).toBe('未接続');
    expect(f.view.button('接続').disabled).toBe(false);
    expect(f.toasts().map((t) => [t.className, t.title, t.detail])).toEqual(toasts);
  });

  it('reads the state, warns, and applies and saves the interface switches', async () => {
    const f = await startWithProbes();
    await f.connectSim();
    const reads = f.calls('read_state').length;
    await pressIn(f, 'tasks', 'refresh');
    expect(f.calls('read_state')).toHaveLength(reads + 1);

    await pressIn(f, 'tasks', 'warn');
    expect(f.toasts().at(-1)).toMatchObject({ title: '注意してください', className: 'toast toast-warn sticky' });

    await pressIn(f, 'tasks', 'apply');
    expect(f.calls('set_interface').map((c) => c.args)).toEqual([{ interface: iface({ radio: true }) }]);
    expect(f.log().at(-1)).toBe('info インターフェイス設定を適用しました（未保存）');
    await f.advance(150);
    expect(f.calls('read_state')).toHaveLength(reads + 2);

    f.backend.answers.set('save_settings', () => ({ ok: null }));
    await pressIn(f, 'tasks', 'save');
    expect(f.calls('save_settings')).toHaveLength(1);
    expect(f.toasts().at(-1)).toMatchObject({ title: '設定をモーター本体に保存しました', className: 'toast toast-info' });
  });
});
