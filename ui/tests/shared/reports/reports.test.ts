import { describe, expect, it } from 'vitest';
import {
  LOG_LIMIT,
  STOP_FAILED_DETAIL,
  ackErrorReport,
  disconnectedReport,
  errorReport,
  isExpectedDisconnect,
  initialReports,
  reportsReducer,
  stopFailure,
  type ReportAction,
  type ReportState,
} from '../../../src/shared/reports/reports';

const AT = '12:00:00';
const log = (level: 'info' | 'warn' | 'error' | 'op', text: string): ReportAction => ({ type: 'log', level, text, at: AT });
const notify = (
  level: 'info' | 'warn' | 'error',
  title: string,
  detail?: string,
  options?: { sticky?: boolean; log?: string },
): ReportAction => ({ type: 'notify', level, title, detail, options, at: AT });

function run(...actions: ReportAction[]): ReportState {
  return actions.reduce(reportsReducer, initialReports);
}

/** Applies an action the way the application does it: through the reducer. */
function apply(action: ReportAction, state: ReportState = initialReports): ReportState {
  return reportsReducer(state, action);
}

describe('the log', () => {
  it('keeps the last 500 entries: the 501st drops the first', () => {
    const actions = Array.from({ length: LOG_LIMIT + 1 }, (_, i) => log('info', `entry ${i + 1}`));
    const state = run(...actions);
    expect(state.log).toHaveLength(500);
    expect(state.log[0]!.text).toBe('entry 2');
    expect(state.log.at(-1)!.text).toBe('entry 501');
    // Keys stay unique across the drop, so the list can be rendered by id.
    expect(new Set(state.log.map((e) => e.id)).size).toBe(500);
  });

  it('counts warnings and errors as unseen only while the drawer is closed', () => {
    let state = run(log('warn', 'a'), log('error', 'b'), log('info', 'c'), log('op', 'd'), notify('error', 'e'));
    expect(state.unseen).toBe(3);
    state = apply({ type: 'openLog' }, state);
    expect(state.unseen).toBe(0);
    state = apply(log('warn', 'while open'), state);
    state = apply(notify('error', 'also while open'), state);
    expect(state.unseen).toBe(0);
    state = apply(log('warn', 'after closing'), apply({ type: 'closeLog' }, state));
    expect(state.unseen).toBe(1);
  });

  it('is emptied by clear, and ids go on from where they were', () => {
    const state = run(log('info', 'a'), log('info', 'b'), { type: 'clearLog' }, log('info', 'c'));
    expect(state.log.map((e) => [e.id, e.text])).toEqual([[3, 'c']]);
  });
});

describe('toasts', () => {
  it('count a repeated title and detail on one toast, and log every raise', () => {
    const state = run(notify('error', 'X', 'd'), notify('error', 'X', 'd'), notify('error', 'X', 'd'));
    expect(state.toasts).toEqual([
      { id: 1, level: 'error', title: 'X', detail: 'd', sticky: true, count: 3, bump: 2 },
    ]);
    expect(state.log.map((e) => [e.level, e.text, e.detail])).toEqual([
      ['error', 'X', 'd'],
      ['error', 'X', 'd'],
      ['error', 'X', 'd'],
    ]);
  });

  it('make a second toast for the same title with another detail (or none)', () => {
    const state = run(notify('warn', 'X', 'one'), notify('warn', 'X', 'two'), notify('warn', 'X'));
    expect(state.toasts.map((t) => [t.id, t.detail, t.count])).toEqual([
      [1, 'one', 1],
      [2, 'two', 1],
      [3, undefined, 1],
    ]);
  });

  it('keep a repeated toast in its place', () => {
    const state = run(notify('info', 'A'), notify('info', 'B'), notify('info', 'A'));
    expect(state.toasts.map((t) => [t.title, t.count])).toEqual([
      ['A', 2],
      ['B', 1],
    ]);
  });

  it('keep the last four: a fifth distinct notice drops the oldest, sticky or not', () => {
    const state = run(notify('error', '1'), notify('info', '2'), notify('info', '3'), notify('info', '4'), notify('info', '5'));
    expect(state.toasts.map((t) => t.title)).toEqual(['2', '3', '4', '5']);
    // Ids are never reused, even for the toast that replaced a dropped one.
    expect(state.toasts.map((t) => t.id)).toEqual([2, 3, 4, 5]);
  });

  it.each([
    ['error', undefined, true],
    ['error', false, false],
    ['warn', undefined, false],
    ['warn', true, true],
    ['info', undefined, false],
  ] as const)('%s with sticky option %s is sticky: %s', (level, sticky, expected) => {
    const state = run(notify(level, 'T', undefined, sticky === undefined ? undefined : { sticky }));
    expect(state.toasts[0]!.sticky).toBe(expected);
  });

  it('log the log text instead of the title when one is given', () => {
    const state = run(notify('error', 'Title', 'hint', { log: 'Title (code=6)' }));
    expect(state.log[0]).toMatchObject({ level: 'error', text: 'Title (code=6)', detail: 'hint' });
    expect(state.toasts[0]!.title).toBe('Title');
  });

  it('go by id', () => {
    const state = run(notify('info', 'A'), notify('info', 'B'), { type: 'closeToast', id: 1 });
    expect(state.toasts.map((t) => t.title)).toEqual(['B']);
    expect(state.log).toHaveLength(2);
  });
});

describe('errorReport', () => {
  it.each([
    [
      'a command error with a known code',
      { message: '本体に保存 に失敗しました', code: 7 },
      {
        title: '本体に保存 に失敗しました — モーターの保存領域がいっぱいです',
        detail: '不要なタスクセット／モーションを消去してください。',
        log: '本体に保存 に失敗しました — モーターの保存領域がいっぱいです (code=7)',
      },
    ],
    [
      'a known code without a hint',
      { message: '読み出しに失敗しました', code: 2 },
      {
        title: '読み出しに失敗しました — モーターのメモリが不足しています',
        detail: undefined,
        log: '読み出しに失敗しました — モーターのメモリが不足しています (code=2)',
      },
    ],
    ['a command error without a code', { message: 'モーターが接続されていません', code: null }, { title: 'モーターが接続されていません', detail: undefined, log: undefined }],
    ['a code the table lacks', { message: '失敗しました', code: 11 }, { title: '失敗しました', detail: undefined, log: undefined }],
    ['a plain text', '未接続です', { title: '未接続です', detail: undefined, log: undefined }],
    [
      'a text of several lines',
      '安全モードです\n電源を入れ直してください。\nそれまで動かせません。',
      { title: '安全モードです', detail: '電源を入れ直してください。\nそれまで動かせません。', log: undefined },
    ],
    ['a script error', new Error('boom'), { title: 'boom', detail: undefined, log: undefined }],
  ])('words %s', (_, err, expected) => {
    const action = errorReport(err);
    expect(action).toMatchObject({ type: 'notify', level: 'error' });
    if (action.type !== 'notify') throw new Error('not a notice');
    expect({ title: action.title, detail: action.detail, log: action.options?.log }).toEqual(expected);
    // Errors stay until the user closes them.
    expect(apply(action).toasts[0]!.sticky).toBe(true);
  });
});

describe('ackErrorReport', () => {
  const WAIT_HINT =
    'ぶつかっていないか、負荷が大きすぎないか確かめてください。時間は設定ページの「位置決め」の「到着待ちの時間切れ」で変えられます。';

  it.each([
    [
      'a wait-for-arrival move adds the stopped task set',
      { cmd: 0x76, code: 13, info: 0 },
      {
        title: '「移動（原点から・到着まで待つ）」を実行できませんでした — 「到着まで待つ」移動が、時間内に目標に着きませんでした',
        detail: WAIT_HINT + '実行中のタスクセットは止まり、残りのタスクは取り消されました。',
      },
    ],
    [
      'a plain move gives the hint alone',
      { cmd: 0x66, code: 13, info: 0 },
      {
        title: '「移動（原点から）」を実行できませんでした — 「到着まで待つ」移動が、時間内に目標に着きませんでした',
        detail: WAIT_HINT,
      },
    ],
    [
      'a wait-for-arrival move with another code gives the hint alone',
      { cmd: 0x78, code: 6, info: 3 },
      {
        title: '「移動（今の位置から・到着まで待つ）」を実行できませんでした — 設定値が範囲外です',
        detail: '入力した値を確認してください。',
      },
    ],
    [
      'a disabled motor during a wait-for-arrival move',
      { cmd: 117, code: 20, info: 0 },
      {
        title:
          '「移動（原点から・速さ指定・到着まで待つ）」を実行できませんでした — モーターが動作不許可（ディセーブル）になっています',
        detail: '状態欄の「動作許可」スイッチを入れてから実行してください。実行中のタスクセットは止まり、残りのタスクは取り消されました。',
      },
    ],
    [
      'an unknown command and code',
      { cmd: 0x85, code: 11, info: 7 },
      { title: '「コマンド 0x85」を実行できませんでした — エラー（コード 11）が返されました', detail: undefined },
    ],
  ])('refused command: %s', (_, ack, expected) => {
    const { action, rebooted } = ackErrorReport(ack);
    expect(rebooted).toBe(false);
    const state = apply(action);
    expect(state.toasts).toEqual([{ id: 1, level: 'error', sticky: true, count: 1, bump: 0, ...expected }]);
    expect(state.log).toEqual([
      {
        id: 1,
        level: 'error',
        text: `${expected.title} (code=${ack.code}, info=${ack.info})`,
        detail: expected.detail,
        at: expect.any(String),
      },
    ]);
  });

  it('reports a problem the motor found itself as a sticky warning', () => {
    const { action, rebooted } = ackErrorReport({ cmd: 255, code: 81, info: 12 });
    expect(rebooted).toBe(false);
    const state = apply(action);
    expect(state.toasts[0]).toMatchObject({
      level: 'warn',
      sticky: true,
      title: 'モーター内部の過熱を検知しました',
      detail: 'モーターを停止して、温度が下がるまで待ってください。大きな力をかけ続けていないかも確かめてください。',
    });
    expect(state.log[0]!.text).toBe('モーター内部の過熱を検知しました (code=81, info=12)');
  });

  it.each([
    [0x80000000, '種類 0', '0x80000000'],
    [0x85000010, 'ウォッチドッグ（本体の処理が約 1 秒止まった）', '0x85000010'],
    // Bit 31 is the reboot flag, not part of the reason.
    [0xff000000, '種類 127', '0xFF000000'],
  ])('reports a reboot for info %i with reason %s', (info, reason, hex) => {
    const { action, rebooted } = ackErrorReport({ cmd: 255, code: 70, info });
    expect(rebooted).toBe(true);
    const state = apply(action);
    expect(state.toasts[0]).toMatchObject({
      level: 'warn',
      sticky: false,
      title: 'モーターが内部のエラーで自動的に再起動しました',
      detail:
        '位置・実行中のタスクセット・保存していない設定は、起動したときの状態に戻っています。状態を確かめてから続けてください。続けて 3 回起きると安全モードになり、電源を入れ直すまで動かせません。',
    });
    expect(state.log[0]!.text).toBe(`モーターが内部のエラーで自動的に再起動しました（${reason}、info=${hex}）`);
  });

  it('only logs a light radio-chip error', () => {
    const { action, rebooted } = ackErrorReport({ cmd: 255, code: 70, info: 1 });
    expect(rebooted).toBe(false);
    const state = apply(action);
    expect(state.toasts).toEqual([]);
    expect(state.log[0]).toMatchObject({
      level: 'warn',
      text: 'モーター内部で軽いエラーがありました（動作は続いています。nRF エラーコード 0x1）',
    });
  });
});

describe('a lost link', () => {
  const announced = 1_000_000;
  it.each([
    ['nothing announced', 0, announced, false],
    ['19 s after a screen announced a reboot', announced, announced + 19_000, true],
    ['just under 20 s after it', announced, announced + 19_999, true],
    ['20 s after it', announced, announced + 20_000, false],
    ['21 s after it', announced, announced + 21_000, false],
  ])('%s counts as announced: %s', (_name, expectedAt, now, expected) => {
    expect(isExpectedDisconnect(expectedAt, now)).toBe(expected);
  });

  it('is an info toast when announced and a sticky error otherwise, each logged with its reason', () => {
    const expected = apply(disconnectedReport('BLE link closed', true));
    expect(expected.toasts).toEqual([
      {
        id: 1,
        level: 'info',
        title: '再起動のため Bluetooth の接続が切れました',
        detail: 'モーターの起動を待って、もう一度「接続」を押してください。',
        sticky: false,
        count: 1,
        bump: 0,
      },
    ]);
    expect(expected.log.map((e) => e.text)).toEqual(['再起動のため Bluetooth の接続が切れました（BLE link closed）']);
    expect(expected.unseen).toBe(0);

    const lost = apply(disconnectedReport('input/output error', false));
    expect(lost.toasts[0]).toMatchObject({ level: 'error', title: 'モーターとの接続が切れました', sticky: true });
    expect(lost.log.map((e) => e.text)).toEqual(['モーターとの接続が切れました（input/output error）']);
    expect(lost.unseen).toBe(1);
  });

  it('clearing the toasts keeps the log', () => {
    const state = run(notify('error', 'a'), notify('info', 'b'), { type: 'clearToasts' });
    expect(state.toasts).toEqual([]);
    expect(state.log).toHaveLength(2);
  });
});

describe('a stop that failed', () => {
  it.each<[string, unknown, string]>([
    ['a text', '停止を送れませんでした（前の書き込みが終わりません）',
      `停止を送れませんでした（前の書き込みが終わりません）\n${STOP_FAILED_DETAIL}`],
    ['a command error', { message: 'モーターが接続されていません', code: null },
      `モーターが接続されていません\n${STOP_FAILED_DETAIL}`],
    // The back end says what failed, never what to do: a second line of its own comes before the advice.
    ['a text of two lines', 'Bluetooth で接続できませんでした: le-connection-abort-by-remote\nモーターの電源を確かめてください。',
      `Bluetooth で接続できませんでした: le-connection-abort-by-remote\nモーターの電源を確かめてください。\n${STOP_FAILED_DETAIL}`],
  ])('as %s says the motor may still be moving and what to do, once', (_, err, expected) => {
    expect(stopFailure(err)).toBe(expected);
    const shown = errorReport(stopFailure(err));
    expect(shown).toMatchObject({ type: 'notify', level: 'error', title: expected.split('\n')[0] });
  });
});
