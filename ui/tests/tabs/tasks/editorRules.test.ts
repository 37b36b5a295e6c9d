import { describe, expect, it } from 'vitest';
import {
  automationToast,
  baseName,
  controls,
  explanation,
  nameCounter,
  parseRepeat,
  playIsOver,
  playLogText,
  slotOptionLabel,
  type ControlInputs,
  type Unwritten,
} from '../../../src/tabs/tasks/editorRules';
import type { TaskSetInfo } from '../../../src/api/types';

describe('the name counter', () => {
  it.each<[string, string | null, boolean]>([
    ['あいうえお', 'あと 全角 0 字・半角 0 字', false],
    ['abc', 'あと 全角 4 字・半角 12 字', false],
    ['あいうえおか', '長すぎます（先頭だけ保存されます）', true],
    ['', null, false],
    ['a', 'あと 全角 4 字・半角 14 字', false],
    ['abcdefghijklmno', 'あと 全角 0 字・半角 0 字', false],
    ['abcdefghijklmnop', '長すぎます（先頭だけ保存されます）', true],
    ['😀', 'あと 全角 3 字・半角 11 字', false],
  ])('%j shows %j', (name, text, over) => {
    const count = nameCounter(name);
    expect(count === null ? null : count.text).toBe(text);
    if (count) expect(count.over).toBe(over);
  });
});

describe('baseName', () => {
  it.each([
    ['/tmp/x/in.csv', 'in'],
    ['C:\\Users\\me\\out.tasks.csv', 'out.tasks'],
    ['/tmp/noext', 'noext'],
    ['/tmp/.hidden', '.hidden'],
    ['plain.py', 'plain'],
  ])('%s is %s', (path, base) => {
    expect(baseName(path)).toBe(base);
  });
});

describe('the repeat field', () => {
  it.each<[string, number]>([
    ['1', 1],
    ['2.6', 3],
    ['2.4', 2],
    ['-3', 0],
    ['-0.2', 0],
    ['', 0],
    ['  ', 0],
    ['4294967295', 4294967295],
    ['4294967296', 4294967295],
    ['1e12', 4294967295],
    ['1e400', 4294967295],
  ])('%j counts %d', (text, count) => {
    expect(Object.is(parseRepeat(text), count)).toBe(true);
  });
});

describe('slot texts', () => {
  const slots: TaskSetInfo[] = [
    { index: 0, size: 0, name: '', readable: true },
    { index: 3, size: 42, name: 'demo', readable: true },
    { index: 4, size: 10, name: '', readable: true },
  ];
  it.each<[number, TaskSetInfo[] | null, string]>([
    [3, null, '3'],
    [3, slots, '3: demo'],
    [4, slots, '4: （名前なし）'],
    [0, slots, '0: （空き）'],
  ])('slot %d reads %s', (slot, list, text) => {
    expect(slotOptionLabel(slot, list)).toBe(text);
  });

  it.each<[string, number, string]>([
    ['demo', 2, 'タスクセット 3 番「demo」を再生（2 回）'],
    ['', 0, 'タスクセット 3 番を再生（繰り返し）'],
  ])('play of %j %d times logs %s', (name, repeat, text) => {
    expect(playLogText(3, name, repeat)).toBe(text);
  });
});

describe('controls', () => {
  const base: ControlInputs = {
    connected: true,
    busy: null,
    waits: null,
    slot: 3,
    slotInfo: { index: 3, size: 42, name: 'old', readable: true },
    cardCount: 5,
    n: 4,
    errorCount: 0,
    missingNumber: false,
  };
  const titles = (over: Partial<ControlInputs>) => {
    const c = controls({ ...base, ...over });
    const show = (ctl: { disabled: boolean; title: string | undefined }) => `${ctl.disabled ? 'off' : 'on'}: ${ctl.title ?? ''}`;
    return {
      test: show(c.test),
      write: show(c.write),
      play: show(c.play),
      erase: show(c.erase),
      readBack: show(c.readBack),
      saveCsv: show(c.saveCsv),
      savePython: show(c.savePython),
      open: show(c.open),
      stop: show(c.stop),
    };
  };

  it('enabled, with what each does', () => {
    expect(titles({})).toEqual({
      test: 'on: 書き込まずに、今の一覧をそのままモーターで動かしてみます',
      write: 'on: 本体の 3 番に書き込みます',
      play: 'on: 本体の 3 番を再生します',
      erase: 'on: ',
      readBack: 'on: 本体の内容を一覧に読み込みます',
      saveCsv: 'on: Ostra 版の Pelmora でも開けます',
      savePython: 'on: pyvarnel_motor で動く Python コードとして保存します',
      open: 'on: Pelmora（Ostra 版を含む）の CSV ファイルを開きます',
      stop: 'on: 再生・テストを止めて、モーターを動作不許可にします',
    });
  });

  it('not connected: motor commands refused, files still open and save', () => {
    const t = titles({ connected: false, slotInfo: null });
    expect(t.write).toBe('off: モーターを接続してください');
    expect(t.play).toBe('off: モーターを接続してください');
    expect(t.readBack).toBe('off: モーターを接続してください');
    expect(t.test).toBe('off: 書き込まずに、今の一覧をそのままモーターで動かしてみます');
    expect(t.stop).toBe('off: 再生・テストを止めて、モーターを動作不許可にします');
    expect(t.open.startsWith('on')).toBe(true);
    expect(t.saveCsv.startsWith('on')).toBe(true);
  });

  it('a blocking operation refuses everything with its text; play and test block nothing', () => {
    const t = titles({ busy: 'モーターに書き込み中…' });
    expect(t.write).toBe('off: モーターに書き込み中…');
    expect(t.erase).toBe('off: モーターに書き込み中…');
    expect(t.open.startsWith('off')).toBe(true);
    expect(t.saveCsv.startsWith('off')).toBe(true);
    expect(t.stop.startsWith('on')).toBe(true);
    expect(titles({ busy: '' })).toEqual(titles({}));
  });

  it('errors block writing but not the test; a missing number blocks both', () => {
    const errors = titles({ errorCount: 2 });
    expect(errors.write).toBe('off: 赤い表示のタスクを直してください（2 件）');
    expect(errors.test.startsWith('on')).toBe(true);
    const missing = titles({ errorCount: 1, missingNumber: true });
    expect(missing.test).toBe('off: 数値が入力されていないタスクがあります（赤い表示）');
    expect(missing.saveCsv).toBe('off: 数値が入力されていないタスクがあります（赤い表示）');
    expect(missing.savePython).toBe('off: 数値が入力されていないタスクがあります（赤い表示）');
  });

  it('no numbered steps: nothing to write, test or save as Python; memos alone still save as CSV', () => {
    const t = titles({ n: 0, cardCount: 1 });
    expect(t.write).toBe('off: タスクがありません');
    expect(t.test.startsWith('off')).toBe(true);
    expect(t.savePython.startsWith('off')).toBe(true);
    expect(t.saveCsv.startsWith('on')).toBe(true);
    expect(titles({ n: 0, cardCount: 0 }).saveCsv.startsWith('off')).toBe(true);
  });

  it('an empty slot cannot be played, erased or read; an unreadable one cannot be read', () => {
    const empty = titles({ slotInfo: { index: 3, size: 0, name: '', readable: true } });
    expect(empty.play).toBe('off: 3 番は空です');
    expect(empty.erase).toBe('off: 3 番は空です');
    expect(empty.readBack).toBe('off: 3 番は空です');
    const locked = titles({ slotInfo: { index: 3, size: 8, name: 'x', readable: false } });
    expect(locked.readBack).toBe(
      'off: 20 番以降は本体から読み込めません（ファームウェア 2.79B 以前の制限。更新すると読み込めます）',
    );
    expect(locked.play.startsWith('on')).toBe(true);
    // Without a slot list nothing is known to be empty.
    expect(titles({ slotInfo: null }).play.startsWith('on')).toBe(true);
  });

  it('offers nothing that moves or writes the motor while it does something else, and says why; the stop and the files stay', () => {
    const why = 'テスト実行中です。終わるまで使えません（「停止」は使えます。テスト実行は止まります）';
    const t = titles({ waits: why });
    for (const c of [t.test, t.write, t.play, t.erase, t.readBack]) expect(c).toBe(`off: ${why}`);
    expect(controls({ ...base, waits: why }).automation).toEqual({ disabled: true, title: why });
    expect(t.stop.startsWith('on')).toBe(true);
    expect(t.open.startsWith('on')).toBe(true);
    expect(t.saveCsv.startsWith('on')).toBe(true);
    expect(controls({ ...base, waits: why }).fix).toBe(why);
  });

  it.each<[string, Partial<ControlInputs>, Unwritten, string[]]>([
    ['all usable', {}, 'changed', []],
    [
      'errors while dirty',
      { errorCount: 1 },
      'changed',
      ['書き込めません: 赤い表示のタスクを直してください（1 件）', '「再生」は本体の内容を再生します。未書き込みの変更は反映されません。'],
    ],
    ['errors while saved', { errorCount: 1 }, null, ['書き込めません: 赤い表示のタスクを直してください（1 件）']],
    [
      'errors and an empty slot',
      { errorCount: 1, slotInfo: { index: 3, size: 0, name: '', readable: true } },
      'changed',
      ['書き込めません: 赤い表示のタスクを直してください（1 件）'],
    ],
    ['no tasks', { n: 0, cardCount: 0 }, null, []],
    ['busy', { busy: '消去中…', errorCount: 1 }, 'changed', []],
    ['not connected', { connected: false, errorCount: 1 }, 'changed', []],
    [
      'errors, written to another motor',
      { errorCount: 1 },
      'elsewhere',
      ['書き込めません: 赤い表示のタスクを直してください（1 件）', '「再生」は本体の内容を再生します。この一覧はこのモーターに書き込んでいません。'],
    ],
    [
      'the motor doing something else: said as it is, for every button that waits',
      { waits: '試し運転の最中です。終わるまで使えません（「停止」は使えます。試し運転は止まります）', errorCount: 1 },
      'changed',
      ['試し運転の最中です。終わるまで使えません（「停止」は使えます。試し運転は止まります）'],
    ],
    [
      'the motor doing something else, no tasks',
      { waits: '試し運転の最中です。終わるまで使えません（「停止」は使えます。試し運転は止まります）', n: 0, cardCount: 0 },
      null,
      ['試し運転の最中です。終わるまで使えません（「停止」は使えます。試し運転は止まります）'],
    ],
  ])('the explanation line: %s', (_, over, unwritten, pieces) => {
    const inputs = { ...base, ...over };
    expect(explanation(inputs, unwritten, controls(inputs))).toEqual(pieces);
  });
});

describe('run following and toasts', () => {
  it.each<[number, number, boolean]>([
    [7, 5000, false],
    [8, 5000, false],
    [0, 1500, false],
    [0, 1501, true],
  ])('flash state %d, %d ms after play: over %s', (flash, elapsed, over) => {
    expect(playIsOver(flash, 10_000 + elapsed, 10_000)).toBe(over);
  });

  it.each([
    ['off', 0, '自動実行を解除しました'],
    ['powerOn', 0, '自動実行を設定しました: 3 番を 繰り返し・電源を入れたらすぐ開始'],
    ['playButton', 2, '自動実行を設定しました: 3 番を 2 回・▶ ボタンで開始'],
  ] as const)('automatic start %s, repeat %d: %s', (start, repeat, title) => {
    expect(automationToast(start, 3, repeat).title).toBe(title);
  });
});
