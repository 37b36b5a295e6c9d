import { afterEach, describe, expect, it, vi } from 'vitest';
import type { InterfaceDto, MotorState } from '../../src/api/types';
import { StatusStrip, type StatusStripProps } from '../../src/app/StatusStrip';
import { mount, type Mounted } from '../support/mount';
import { interfaceOf, motorStateOf } from '../support/records';

const iface = interfaceOf;

const state = (over: Partial<MotorState> = {}): MotorState =>
  motorStateOf({ interface: iface({ uart: true }), operatorInterface: iface({ uart: true }), radioUsable: false, ...over });

let view: Mounted | undefined;

afterEach(() => {
  view?.unmount();
  view = undefined;
  localStorage.clear();
});

function strip(over: Partial<StatusStripProps> = {}): StatusStripProps {
  return {
    state: state(),
    stale: false,
    hasSample: false,
    newest: () => null,
    transport: 'usb',
    waits: null,
    onEnable: () => {},
    onClearOffset: () => {},
    onUseUsb: () => {},
    ...over,
  };
}

/** The label and text of each card, in order. */
function cards(): [string, string][] {
  return [...view!.container.querySelectorAll('.card')].map((c) => {
    const label = c.querySelector('.card-label')!.textContent!;
    return [label, c.textContent!.slice(label.length)];
  });
}

function showDetails(): void {
  view!.click(view!.get('.status-more'));
}

describe('StatusStrip', () => {
  it('waits for the first state', () => {
    view = mount(<StatusStrip {...strip({ state: null })} />);
    expect(view.container.innerHTML).toBe('<div class="status-strip muted">状態を読み込み中…</div>');
  });

  it('marks a stale state with a note ahead of the cards', () => {
    view = mount(<StatusStrip {...strip({ stale: true })} />);
    expect(view.get('.status-strip').className).toBe('status-strip stale');
    expect(view.get('.status-strip').firstElementChild!.outerHTML).toBe(
      '<div class="stale-note">状態を読み取れません（最後に取得した値を表示中）</div>',
    );
  });

  it.each([
    [true, 'switch on', '動作許可', false],
    [false, 'switch', '動作不許可', true],
  ])('shows enabled %s as a switch that asks for the opposite', (enabled, cls, text, asked) => {
    const onEnable = vi.fn();
    view = mount(<StatusStrip {...strip({ state: state({ enabled }), onEnable })} />);
    const sw = view.get('[role="switch"]');
    expect(sw.className).toBe(cls);
    expect(sw.getAttribute('aria-checked')).toBe(String(enabled));
    expect(sw.textContent).toBe(text);
    view.click(sw);
    expect(onEnable).toHaveBeenCalledExactlyOnceWith(asked);
  });

  it.each([
    [0, false, [['badge off', '待機中']]],
    [7, false, [['badge warn', 'タスクセット実行中']]],
    [9, true, [['badge warn', '不明 (9)'], ['badge warn', 'キュー停止中']]],
  ])('shows motor state %i (queue paused %s) as its name', (flashState, queuePaused, badges) => {
    view = mount(<StatusStrip {...strip({ state: state({ flashState, queuePaused }) })} />);
    const activity = [...view.container.querySelectorAll('.card')].find((c) => c.textContent!.startsWith('動作'))!;
    expect([...activity.querySelectorAll('.badge')].map((b) => [b.className, b.textContent])).toEqual(badges);
  });

  const MEASURING = '計測値（グラフ）';
  it.each([
    // transport, motor interface, measuring, shown while details are hidden, text
    ['usb', iface({ uart: true }), true, false, 'USB で受信中'],
    ['ble', iface({ ble: true, uart: true }), true, false, 'Bluetooth で受信中'],
    ['usb', iface({ uart: true }), false, true, '計測停止中'],
    ['ble', iface({ uart: true }), true, true, 'USB に送信中（Bluetooth には届きません）'],
    ['usb', iface({ ble: true, uart: true }), true, true, 'Bluetooth に送信中USB に切替'],
    ['usb', iface({ i2c: true }), true, true, '送信先なし'],
    ['usb', null, true, true, '—'],
  ] as const)('over %s with %j, measuring %s: shown when hidden %s, says %s', (transport, flags, measurementEnabled, always, text) => {
    view = mount(<StatusStrip {...strip({ transport, state: state({ interface: flags, measurementEnabled }) })} />);
    expect(cards().find(([l]) => l === MEASURING)?.[1]).toBe(always ? text : undefined);
    showDetails();
    expect(cards().find(([l]) => l === MEASURING)?.[1]).toBe(text);
  });

  it('switches measurements to USB from the card', () => {
    const onUseUsb = vi.fn();
    view = mount(<StatusStrip {...strip({ onUseUsb, state: state({ interface: iface({ ble: true, uart: true }) }) })} />);
    view.click(view.button('USB に切替'));
    expect(onUseUsb).toHaveBeenCalledOnce();
  });

  it('shows the control mode only with the details', () => {
    view = mount(<StatusStrip {...strip({ state: state({ controlMode: 6 }) })} />);
    expect(cards().map(([l]) => l)).toEqual(['モーター', '動作']);
    showDetails();
    expect(cards().find(([l]) => l === '制御モード')?.[1]).toBe('不明 (6)');
  });

  it('treats an offset of 0.04° as no origin: hidden, and shown plainly with the details', () => {
    view = mount(<StatusStrip {...strip({ state: state({ offsetDeg: 0.04 }) })} />);
    expect(cards().some(([l]) => l === '原点オフセット量')).toBe(false);
    showDetails();
    expect(cards().find(([l]) => l === '原点オフセット量')?.[1]).toBe('+0.04°');
  });

  it('shows a set origin with its badge and clears it to the actual position', () => {
    const onClearOffset = vi.fn();
    const props = strip({ onClearOffset, state: state({ offsetDeg: -12.5 }) });
    view = mount(<StatusStrip {...props} />);
    expect(cards().find(([l]) => l === '原点オフセット量')?.[1]).toBe('原点を設定中-12.50°解除');
    expect(view.button('解除').disabled).toBe(true);

    view.render(<StatusStrip {...props} hasSample newest={() => ({ t: 3, pos: 100, vel: 0, trq: 0 })} />);
    view.click(view.button('解除'));
    expect(onClearOffset).toHaveBeenCalledExactlyOnceWith(112.5);
  });

  it('shows an unreadable offset as a dash with the details', () => {
    view = mount(<StatusStrip {...strip({ state: state({ offsetDeg: null }) })} />);
    showDetails();
    expect(cards().find(([l]) => l === '原点オフセット量')?.[1]).toBe('—');
  });

  it('remembers whether the details are shown', () => {
    localStorage.setItem('pelmora.statusDetails', '1');
    view = mount(<StatusStrip {...strip()} />);
    const more = view.get('.status-more');
    expect([more.textContent, more.getAttribute('aria-expanded')]).toEqual(['詳しく ▾', 'true']);
    view.click(more);
    expect([more.textContent, more.getAttribute('aria-expanded')]).toEqual(['詳しく ▸', 'false']);
    expect(localStorage.getItem('pelmora.statusDetails')).toBe('0');
    view.click(more);
    expect(localStorage.getItem('pelmora.statusDetails')).toBe('1');
  });

  it('starts with the details hidden and still toggles them without storage', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('no storage');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('no storage');
    });
    view = mount(<StatusStrip {...strip()} />);
    expect(view.get('.status-more').textContent).toBe('詳しく ▸');
    showDetails();
    expect(view.get('.status-more').textContent).toBe('詳しく ▾');
    expect(cards().map(([l]) => l)).toContain('制御モード');
  });
});
