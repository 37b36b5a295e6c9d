import { act, useEffect, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LogDrawer } from '../../../src/shared/reports/LogDrawer';
import { ToastStack } from '../../../src/shared/reports/ToastStack';
import type { LogEntry, Toast } from '../../../src/shared/reports/reports';
import type { Reporter } from '../../../src/shared/reports/useReports';
import { installFakeShell, removeFakeShell, type FakeShell } from '../../support/fakeShell';
import { mount, type Mounted } from '../../support/mount';

let view: Mounted | undefined;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
});

function advance(ms: number): void {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

function hover(element: Element, over: boolean): void {
  act(() => {
    if (over) {
      element.dispatchEvent(new MouseEvent('mouseover', { bubbles: true, relatedTarget: document.body }));
    } else {
      element.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: document.body }));
    }
  });
}

const toast = (over: Partial<Toast> = {}): Toast => ({
  id: 1,
  level: 'info',
  title: '設定をモーター本体に保存しました',
  sticky: false,
  count: 1,
  bump: 0,
  ...over,
});

describe('ToastStack', () => {
  it('shows each toast with its level, title, count and detail', () => {
    view = mount(
      <ToastStack
        toasts={[
          toast({ id: 1 }),
          toast({ id: 2, level: 'error', title: '保存に失敗しました', detail: 'もう一度', sticky: true, count: 3, bump: 2 }),
        ]}
        onClose={() => {}}
      />,
    );
    expect(view.get('.toasts').getAttribute('aria-live')).toBe('polite');
    const [info, error] = [...view.container.querySelectorAll('.toast')];
    expect(info!.className).toBe('toast toast-info');
    expect(info!.getAttribute('role')).toBe('status');
    expect(info!.querySelector('.badge')).toBeNull();
    expect(info!.querySelector('.toast-timer')).not.toBeNull();
    expect(info!.querySelector('.toast-close')!.getAttribute('title')).toBe('閉じる');

    expect(error!.className).toBe('toast toast-error sticky');
    expect(error!.getAttribute('role')).toBe('alert');
    expect(error!.querySelector('.badge.off')!.textContent).toBe('×3');
    expect(error!.querySelector('.toast-detail')!.textContent).toBe('もう一度');
    expect(error!.querySelector('.toast-timer')).toBeNull();
    expect(error!.querySelector('.toast-close')!.getAttribute('title')).toBe('確認しました（ログに残ります）');
    expect(error!.querySelector('.toast-close')!.getAttribute('aria-label')).toBe('閉じる');
  });

  it.each([
    ['info', 4000],
    ['warn', 8000],
    ['error', 8000],
  ] as const)('closes a %s toast that is not sticky after %i ms', (level, ms) => {
    const onClose = vi.fn();
    view = mount(<ToastStack toasts={[toast({ id: 7, level })]} onClose={onClose} />);
    advance(ms - 1);
    expect(onClose).not.toHaveBeenCalled();
    advance(1);
    expect(onClose).toHaveBeenCalledExactlyOnceWith(7);
  });

  it('never closes a sticky toast by itself, only by its button', () => {
    const onClose = vi.fn();
    view = mount(<ToastStack toasts={[toast({ id: 3, level: 'warn', sticky: true })]} onClose={onClose} />);
    advance(60_000);
    expect(onClose).not.toHaveBeenCalled();
    view.click(view.get('.toast-close'));
    expect(onClose).toHaveBeenCalledExactlyOnceWith(3);
  });

  it('holds the time while the pointer is over the toast and goes on with what was left', () => {
    const onClose = vi.fn();
    view = mount(<ToastStack toasts={[toast()]} onClose={onClose} />);
    advance(3000);
    hover(view.get('.toast'), true);
    expect(view.get<HTMLElement>('.toast-timer').style.animationPlayState).toBe('paused');
    advance(30_000);
    expect(onClose).not.toHaveBeenCalled();
    hover(view.get('.toast'), false);
    advance(999);
    expect(onClose).not.toHaveBeenCalled();
    advance(1);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('starts the full time again on a repeat, also after a pause', () => {
    const onClose = vi.fn();
    view = mount(<ToastStack toasts={[toast()]} onClose={onClose} />);
    advance(2000);
    hover(view.get('.toast'), true);
    hover(view.get('.toast'), false);
    advance(1500);
    const bar = view.get('.toast-timer');
    view.render(<ToastStack toasts={[toast({ count: 2, bump: 1 })]} onClose={onClose} />);
    // The bar is a new element, so its animation starts over.
    expect(view.get('.toast-timer')).not.toBe(bar);
    advance(3999);
    expect(onClose).not.toHaveBeenCalled();
    advance(1);
    expect(onClose).toHaveBeenCalledOnce();
  });
});

/** The frame's use of the reports, reduced to what these components need. */
function ReportsHarness({ onReporter }: { onReporter: (r: Reporter) => void }): ReactElement {
  const [reports, reporter] = useReportsHook();
  useEffect(() => onReporter(reporter), [reporter, onReporter]);
  return (
    <>
      <ToastStack toasts={reports.toasts} onClose={reporter.closeToast} />
      {reports.logOpen && <LogDrawer log={reports.log} onClose={reporter.closeLog} onClear={reporter.clearLog} />}
      <span className="unseen">{reports.unseen}</span>
    </>
  );
}

let useReportsHook: typeof import('../../../src/shared/reports/useReports').useReports;

describe('reports in the frame', () => {
  let shell: FakeShell;
  let api: typeof import('../../../src/api');
  let reporter: Reporter;

  beforeEach(async () => {
    vi.resetModules();
    shell = installFakeShell();
    api = await import('../../../src/api');
    useReportsHook = (await import('../../../src/shared/reports/useReports')).useReports;
    view = mount(
      <ReportsHarness
        onReporter={(r) => {
          reporter = r;
        }}
      />,
    );
  });

  afterEach(() => {
    removeFakeShell();
  });

  function logLines(): string[] {
    return [...view!.container.querySelectorAll('.log-item')].map((li) => li.textContent ?? '');
  }

  it('turns a refused wait-for-arrival move of the current motor into a sticky error toast and a log line', async () => {
    shell.autoReply = (cmd) => (cmd === 'connect' ? JSON.stringify({ ok: { id: '/dev/ttyUSB0' } }) : undefined);
    await act(async () => {
      await api.connect('/dev/ttyUSB0');
    });
    const unlisten = api.onAckError((ack) => reporter.reportAckError(ack));
    act(() => {
      shell.emit('zt://ack-error', { motor: '/dev/ttyUSB1', id: 9, cmd: 0x76, code: 13, info: 0 });
      shell.emit('zt://ack-error', { motor: '/dev/ttyUSB0', id: 9, cmd: 0x76, code: 13, info: 0 });
    });
    unlisten();

    const shown = [...view!.container.querySelectorAll('.toast')];
    expect(shown).toHaveLength(1);
    expect(shown[0]!.className).toBe('toast toast-error sticky');
    expect(shown[0]!.querySelector('strong')!.textContent).toBe(
      '「移動（原点から・到着まで待つ）」を実行できませんでした — 「到着まで待つ」移動が、時間内に目標に着きませんでした',
    );
    expect(shown[0]!.querySelector('.toast-detail')!.textContent).toBe(
      'ぶつかっていないか、負荷が大きすぎないか確かめてください。時間は設定ページの「位置決め」の「到着待ちの時間切れ」で変えられます。実行中のタスクセットは止まり、残りのタスクは取り消されました。',
    );
    advance(60_000);
    expect(view!.container.querySelectorAll('.toast')).toHaveLength(1);

    act(() => reporter.openLog());
    const line = view!.get('.log-item-error .log-text').firstChild!.textContent!;
    expect(line.endsWith(' (code=13, info=0)')).toBe(true);
  });

  it('shows the same notice three times within a second as one toast ×3 with a fresh timer, and logs it three times', () => {
    act(() => reporter.info('設定をモーター本体に保存しました', '次の起動から有効'));
    advance(500);
    act(() => reporter.info('設定をモーター本体に保存しました', '次の起動から有効'));
    advance(500);
    act(() => reporter.info('設定をモーター本体に保存しました', '次の起動から有効'));
    expect(view!.container.querySelectorAll('.toast')).toHaveLength(1);
    expect(view!.get('.toast .badge').textContent).toBe('×3');
    advance(3999);
    expect(view!.container.querySelectorAll('.toast')).toHaveLength(1);
    advance(1);
    expect(view!.container.querySelectorAll('.toast')).toHaveLength(0);

    act(() => reporter.openLog());
    expect(logLines()).toHaveLength(3);
  });

  it('counts problems as unseen until the drawer opens, and not while it is open', () => {
    act(() => {
      reporter.warn('注意です');
      reporter.reportError('未接続です');
      reporter.addLog('op', '停止');
    });
    expect(view!.get('.unseen').textContent).toBe('2');
    act(() => reporter.openLog());
    expect(view!.get('.unseen').textContent).toBe('0');
    act(() => reporter.addLog('warn', 'drawer open'));
    expect(view!.get('.unseen').textContent).toBe('0');
    // The sticky warning is still there; the info one is not a toast at all.
    expect([...view!.container.querySelectorAll('.toast')].map((t) => t.className)).toEqual([
      'toast toast-warn sticky',
      'toast toast-error sticky',
    ]);
  });
});

const entries: LogEntry[] = [
  { id: 1, level: 'info', text: '接続しました', at: '10:00:01' },
  { id: 2, level: 'op', text: '回転 10 rpm', at: '10:00:02' },
  { id: 3, level: 'error', text: '保存に失敗しました', detail: 'もう一度', at: '10:00:03' },
  { id: 4, level: 'warn', text: '計測停止中', at: '10:00:04' },
  { id: 5, level: 'op', text: '停止', at: '10:00:05' },
];

describe('LogDrawer', () => {
  let writeText: ReturnType<typeof vi.fn<(text: string) => Promise<void>>>;

  beforeEach(() => {
    writeText = vi.fn<(text: string) => Promise<void>>(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });

  function items(): string[][] {
    return [...view!.container.querySelectorAll('.log-item')].map((li) => [
      li.className,
      li.querySelector('.log-level')!.textContent!,
      li.querySelector('.log-text')!.textContent!,
    ]);
  }

  it('lists the entries newest first and filters them', () => {
    view = mount(<LogDrawer log={entries} onClose={() => {}} onClear={() => {}} />);
    expect(view.get('.drawer').getAttribute('role')).toBe('dialog');
    expect(view.get('.drawer').getAttribute('aria-label')).toBe('ログ');
    expect(view.get('.segmented .on').textContent).toBe('すべて');
    expect(items()).toEqual([
      ['log-item log-item-op', '操作', '停止'],
      ['log-item log-item-warn', '注意', '計測停止中'],
      ['log-item log-item-error', 'エラー', '保存に失敗しましたもう一度'],
      ['log-item log-item-op', '操作', '回転 10 rpm'],
      ['log-item log-item-info', '情報', '接続しました'],
    ]);

    view.click(view.button('操作'));
    expect(view.button('操作').getAttribute('title')).toBe('モーターにした操作だけ');
    expect(items().map((i) => i[2])).toEqual(['停止', '回転 10 rpm']);

    view.click(view.button('エラー・注意のみ'));
    expect(view.get('.segmented .on').textContent).toBe('エラー・注意のみ');
    expect(items().map((i) => i[2])).toEqual(['計測停止中', '保存に失敗しましたもう一度']);
  });

  it('says so when nothing passes the filter, and disables copy and clear only when the log is empty', () => {
    view = mount(<LogDrawer log={[entries[0]!]} onClose={() => {}} onClear={() => {}} />);
    view.click(view.button('操作'));
    expect(view.get('.drawer-list').textContent).toBe('記録はまだありません。');
    expect(view.button('コピー').disabled).toBe(false);

    view.render(<LogDrawer log={[]} onClose={() => {}} onClear={() => {}} />);
    expect(view.button('コピー').disabled).toBe(true);
    expect(view.button('消去').disabled).toBe(true);
  });

  it('copies the whole log oldest first whatever the filter, and says so for 1.5 s', async () => {
    view = mount(<LogDrawer log={entries} onClose={() => {}} onClear={() => {}} />);
    view.click(view.button('操作'));
    await act(async () => {
      view!.button('コピー').click();
    });
    expect(writeText).toHaveBeenCalledExactlyOnceWith(
      [
        '10:00:01 [情報] 接続しました',
        '10:00:02 [操作] 回転 10 rpm',
        '10:00:03 [エラー] 保存に失敗しました — もう一度',
        '10:00:04 [注意] 計測停止中',
        '10:00:05 [操作] 停止',
      ].join('\n'),
    );
    expect(view.button('コピーしました')).toBeDefined();
    advance(1499);
    expect(view.button('コピーしました')).toBeDefined();
    advance(1);
    expect(view.button('コピー')).toBeDefined();
  });

  it('ignores a clipboard that refuses', async () => {
    writeText.mockImplementation(() => Promise.reject(new Error('denied')));
    view = mount(<LogDrawer log={entries} onClose={() => {}} onClear={() => {}} />);
    await act(async () => {
      view!.button('コピー').click();
    });
    expect(view.button('コピー')).toBeDefined();
  });

  it('closes from the backdrop and the close button, not from a click inside, and clears on request', () => {
    const onClose = vi.fn();
    const onClear = vi.fn();
    view = mount(<LogDrawer log={entries} onClose={onClose} onClear={onClear} />);
    view.click(view.get('.drawer-list'));
    expect(onClose).not.toHaveBeenCalled();
    view.click(view.get('.drawer-backdrop'));
    view.click(view.get('.drawer-close'));
    expect(onClose).toHaveBeenCalledTimes(2);
    view.click(view.button('消去'));
    expect(onClear).toHaveBeenCalledOnce();
  });
});
