// The task editor tab's decisions that need no screen: which controls are usable and why not,
// the name counter, the slot texts, the repeat field, and the texts of its log entries and toasts.
// Kept apart from the component so each rule can be checked by a table.

import type { AutomationStart, Step, TaskSetInfo, Transport } from '../../api/types';
import { TASK_SET_RUNNING_STATES } from '../../api/wire';
import { repeatText } from './summary';

// ---- The name -------------------------------------------------------------------------------------

/** What the motor stores of a name, in UTF-8 bytes. */
export const NAME_BYTES = 15;

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export interface NameCount {
  text: string;
  over: boolean;
}

/**
 * What is left of the name's room, in full-width (three bytes) and half-width characters; null for
 * an empty name. The name is sent as typed: the back end cuts it.
 */
export function nameCounter(name: string): NameCount | null {
  if (name === '') return null;
  const left = NAME_BYTES - utf8Length(name);
  if (left < 0) return { text: '長すぎます（先頭だけ保存されます）', over: true };
  return { text: `あと 全角 ${Math.floor(left / 3)} 字・半角 ${left} 字`, over: false };
}

/** The file's name without its folders and without its last extension. */
export function baseName(path: string): string {
  const file = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = file.lastIndexOf('.');
  return dot > 0 ? file.slice(0, dot) : file;
}

// ---- The repeat count -----------------------------------------------------------------------------

/** The largest repeat count the motor takes (a u32); anything above would not reach it at all. */
export const MAX_REPEAT = 4294967295;

/** The repeat field's text as a count: whole, 0 to MAX_REPEAT, and 0 (endless) when empty. */
export function parseRepeat(text: string): number {
  if (text.trim() === '') return 0;
  const value = Number(text);
  if (!Number.isFinite(value)) return value === Infinity ? MAX_REPEAT : 0;
  return Math.min(MAX_REPEAT, Math.max(0, Math.round(value)));
}

// ---- Slots ----------------------------------------------------------------------------------------

export const SLOT_COUNT = 50;

export function slotEntry(slots: readonly TaskSetInfo[] | null, slot: number): TaskSetInfo | null {
  return slots?.find((s) => s.index === slot) ?? null;
}

/** The slot selector's text of a slot: the bare number until the slot list has been read. */
export function slotOptionLabel(slot: number, slots: readonly TaskSetInfo[] | null): string {
  if (slots === null) return String(slot);
  const entry = slotEntry(slots, slot);
  if (entry === null || entry.size === 0) return `${slot}: （空き）`;
  return `${slot}: ${entry.name || '（名前なし）'}`;
}

/** Known to hold nothing: a slot list has been read and says so. */
export function slotKnownEmpty(entry: TaskSetInfo | null): boolean {
  return entry !== null && entry.size === 0;
}

// ---- Controls -------------------------------------------------------------------------------------

export const NOT_CONNECTED_TEXT = 'モーターを接続してください';
export const MISSING_NUMBER_REASON = '数値が入力されていないタスクがあります（赤い表示）';

export interface ControlInputs {
  connected: boolean;
  /** The running operation's text; '' for play and test, which block nothing; null when idle. */
  busy: string | null;
  /**
   * Why what would move or write the motor waits: the motor is doing something else for the user
   * (a trial, a play, a write started anywhere in the page); null when it is free.
   */
  waits: string | null;
  slot: number;
  slotInfo: TaskSetInfo | null;
  cardCount: number;
  n: number;
  errorCount: number;
  missingNumber: boolean;
}

export interface Control {
  disabled: boolean;
  /** The tooltip: why it is disabled, or what it does. */
  title: string | undefined;
}

export interface Controls {
  /** Why no motor command can start now, or null when one can. */
  base: string | null;
  /** Why the cards' fixes that write the motor wait, or null when they can run. */
  fix: string | null;
  test: Control;
  write: Control;
  /** Why writing is refused, or null when it is not. */
  writeReason: string | null;
  play: Control;
  /** Why playing is refused, or null when it is not. */
  playReason: string | null;
  erase: Control;
  readBack: Control;
  automation: Control;
  stop: Control;
  open: Control;
  saveCsv: Control;
  savePython: Control;
  slotSelector: Control;
}

function control(reason: string | null, enabledTitle?: string): Control {
  return { disabled: reason !== null, title: reason ?? enabledTitle };
}

/** Whether an operation that blocks the others is running. */
export function isBlocking(busy: string | null): busy is string {
  return busy !== null && busy !== '';
}

export function controls(c: ControlInputs): Controls {
  const blocking = isBlocking(c.busy) ? c.busy : null;
  const base = !c.connected ? NOT_CONNECTED_TEXT : (blocking ?? c.waits);
  const empty = slotKnownEmpty(c.slotInfo) ? `${c.slot} 番は空です` : null;

  const writeReason =
    base ?? (c.n === 0 ? 'タスクがありません' : c.errorCount > 0 ? `赤い表示のタスクを直してください（${c.errorCount} 件）` : null);
  const playReason = base ?? empty;
  const readReason =
    base ??
    empty ??
    (c.slotInfo !== null && !c.slotInfo.readable
      ? '20 番以降は本体から読み込めません（ファームウェア 2.79B 以前の制限。更新すると読み込めます）'
      : null);

  return {
    base,
    fix: base,
    test: {
      disabled: base !== null || c.n === 0 || c.missingNumber,
      title:
        c.connected && base !== null
          ? base
          : c.missingNumber
            ? MISSING_NUMBER_REASON
            : '書き込まずに、今の一覧をそのままモーターで動かしてみます',
    },
    write: control(writeReason, `本体の ${c.slot} 番に書き込みます`),
    writeReason,
    play: control(playReason, `本体の ${c.slot} 番を再生します`),
    playReason,
    erase: control(playReason),
    readBack: control(readReason, '本体の内容を一覧に読み込みます'),
    automation: {
      disabled: base !== null,
      title: c.connected && base !== null ? base : 'モーター単体で（PC なしで）このタスクセットを動かす設定をします',
    },
    stop: { disabled: !c.connected, title: '再生・テストを止めて、モーターを動作不許可にします' },
    open: { disabled: blocking !== null, title: 'Pelmora（Ostra 版を含む）の CSV ファイルを開きます' },
    saveCsv: {
      disabled: blocking !== null || c.cardCount === 0 || c.missingNumber,
      title: c.missingNumber ? MISSING_NUMBER_REASON : 'Ostra 版の Pelmora でも開けます',
    },
    savePython: {
      disabled: blocking !== null || c.n === 0 || c.missingNumber,
      title: c.missingNumber ? MISSING_NUMBER_REASON : 'pyvarnel_motor で動く Python コードとして保存します',
    },
    slotSelector: { disabled: blocking !== null, title: undefined },
  };
}

// ---- What the connected motor holds of the list --------------------------------------------------

/**
 * How the list differs from what the connected motor holds: changed since it was last written or
 * read back ("changed"), or unchanged but written to (or read from) another motor, or to none
 * ("elsewhere"); null when it is what the motor holds.
 */
export type Unwritten = 'changed' | 'elsewhere' | null;

export function unwrittenOf(dirty: boolean, connected: boolean, onThisMotor: boolean): Unwritten {
  if (dirty) return 'changed';
  return connected && !onThisMotor ? 'elsewhere' : null;
}

/** The mark beside the name while the list holds steps the motor does not have. */
export function unwrittenMark(u: Exclude<Unwritten, null>): string {
  return u === 'changed' ? '● 未書き込みの変更があります' : '● このモーターにはまだ書き込んでいません';
}

/** What the list's difference means for what the motor runs, as a note after "「再生」は本体の内容を再生します。". */
function notRun(u: Exclude<Unwritten, null>): string {
  return u === 'changed' ? '未書き込みの変更は反映されません' : 'この一覧はこのモーターに書き込んでいません';
}

/** The automatic start's note while the list differs from the motor's. */
export function automationUnwrittenNote(u: Exclude<Unwritten, null>): string {
  return `${notRun(u)}（本体に書き込んである内容が実行されます）。`;
}

/**
 * The line under the buttons: why writing is refused, and that play plays what the motor holds
 * rather than the edited list. Empty pieces are left out; no pieces, no line. While the motor does
 * something else for the user, that alone: it holds every button here that reaches the motor, not
 * only the write.
 */
export function explanation(c: ControlInputs, unwritten: Unwritten, ctl: Controls): string[] {
  if (!c.connected || isBlocking(c.busy)) return [];
  if (c.waits !== null) return [c.waits];
  if (ctl.writeReason === null && ctl.playReason === null) return [];
  const pieces: string[] = [];
  if (ctl.writeReason !== null && c.n > 0) pieces.push(`書き込めません: ${ctl.writeReason}`);
  if (unwritten !== null && c.n > 0 && ctl.playReason === null) {
    pieces.push(`「再生」は本体の内容を再生します。${notRun(unwritten)}。`);
  }
  return pieces;
}

// ---- Run following --------------------------------------------------------------------------------

export type RunMode = 'play' | 'test';

/** A play is followed at least this long, as the motor reports the run only after a moment. */
export const PLAY_FOLLOW_MIN_MS = 1500;
/** How long the last step of a test stays marked before the test counts as over. */
export const TEST_END_DELAY_MS = 800;

/** Whether a followed play is over, judged from the motor's state. */
export function playIsOver(flashState: number, now: number, playStartedAt: number): boolean {
  return !TASK_SET_RUNNING_STATES.includes(flashState) && now - playStartedAt > PLAY_FOLLOW_MIN_MS;
}

// ---- The close guard ------------------------------------------------------------------------------

export const CLOSE_REASON_KEY = 'tasks';
export const CLOSE_REASON_TEXT = 'タスク編集に、モーターにもファイルにも保存していない変更があります。';

// The set a page before this one left unsaved when its process ended (shared/pageSession.ts).
export function unsavedSetBackTitle(name: string): string {
  return `タスク編集の「${name === '' ? 'Untitled' : name}」を元に戻しました`;
}
export const UNSAVED_SET_BACK_DETAIL =
  '画面を読み込み直す前に編集していたタスクセットです。まだモーターにもファイルにも保存していません。';
export const UNSAVED_SET_LOST_TITLE = 'タスク編集の保存していない変更は失われました';
export const UNSAVED_SET_LOST_DETAIL = '画面を読み込み直す前の編集を残しておけませんでした。';

/** Whether closing the window would lose edits kept neither in the motor nor in a file. */
export function holdsUnsavedEdits(dirty: boolean, n: number, cards: unknown, savedList: unknown): boolean {
  return dirty && n > 0 && cards !== savedList;
}

// ---- Log entries ----------------------------------------------------------------------------------


export function writeLogText(slot: number, n: number): string {
  return `タスクセットを ${slot} 番に書き込む（${n} タスク）`;
}

export function eraseLogText(slot: number): string {
  return `タスクセット ${slot} 番を消去`;
}

export function playLogText(slot: number, slotName: string, repeat: number): string {
  const name = slotName === '' ? '' : `「${slotName}」`;
  return `タスクセット ${slot} 番${name}を再生（${repeatText(repeat)}）`;
}

export function testLogText(n: number): string {
  return `テスト実行（${n} タスク）`;
}

// ---- Toasts ---------------------------------------------------------------------------------------

export interface ToastText {
  title: string;
  detail?: string;
}

export function writtenToast(slot: number, n: number, size: number): ToastText {
  return {
    title: `${slot} 番に書き込みました（${n} タスク・${size} バイト）`,
    detail:
      '書き込みの間はモーターを「動作不許可」にしています。「再生」すると、回転・位置のタスクで自動的に動作許可になります。',
  };
}

export function readBackToast(slot: number, count: number): ToastText {
  return { title: `${slot} 番を読み込みました（${count} タスク）` };
}

export function openedToast(base: string, steps: readonly Step[], settingsRows: readonly string[]): ToastText {
  const count = steps.filter((s) => s.type !== 'memo').length;
  return {
    title: `「${base}」を開きました（${count} タスク）`,
    detail:
      settingsRows.length > 0
        ? 'このファイルにはモーター設定（モーター間無線・位置制御など）も入っています。この画面では適用しませんが、保存するときはそのまま残します。'
        : 'モーターにはまだ書き込んでいません。',
  };
}

export function skippedToast(skipped: readonly (readonly [number, string])[]): ToastText {
  return {
    title: `${skipped.length} 行を読み込めませんでした`,
    detail: skipped.map(([line, text]) => `${line} 行目: ${text}`).join('\n'),
  };
}

export function csvSavedToast(base: string): ToastText {
  return { title: `「${base}.csv」に保存しました`, detail: 'Ostra 版の Pelmora でも開けます。' };
}

/**
 * The port a script names when no serial port is known: the usual first USB motor port of Linux. The
 * user puts the motor's own in its place.
 */
export const PLACEHOLDER_PORT = '/dev/ttyACM0';

/** The port written into a Python script. */
export function scriptPort(port: string): string {
  return port === '' ? PLACEHOLDER_PORT : port;
}

/**
 * What the Python confirmation tells a user connected over Bluetooth: the script opens the motor on
 * a serial port, so it names the chosen one, or the placeholder to be replaced. Null over USB.
 */
export function pythonPortNote(transport: Transport, port: string): string | null {
  if (transport !== 'ble') return null;
  const lead = 'Bluetooth で接続中ですが、スクリプトは USB（シリアルポート）でモーターを動かします。';
  return port === ''
    ? `${lead}PORT には仮に「${PLACEHOLDER_PORT}」を書くので、保存したあとでモーターをつなぐポートに書き換えてください。`
    : `${lead}PORT には「${port}」を書きます。`;
}

/** Steps the Python library has no call for; the script keeps them as TODO comments. */
export function pythonTodoCount(steps: readonly Step[]): number {
  return steps.filter((s) => s.type === 'output' || s.type === 'radioTx' || s.type === 'radioRx' || s.type === 'raw')
    .length;
}

export function pythonSavedToast(base: string, todo: number): ToastText & { sticky: boolean } {
  if (todo > 0) {
    return {
      title: `「${base}.py」に保存しました（${todo} 個のタスクは TODO）`,
      detail: 'デジタル出力・モーター間無線は pyvarnel_motor に関数がないため、コードの中に TODO として残しています。',
      sticky: true,
    };
  }
  return {
    title: `「${base}.py」に保存しました`,
    detail: 'pyvarnel_motor（pip install pyvarnel-motor）で実行できます。',
    sticky: false,
  };
}

export function erasedToast(slot: number): ToastText {
  return { title: `${slot} 番を消去しました` };
}

export function automationToast(start: AutomationStart, slot: number, repeat: number): ToastText {
  if (start === 'off') return { title: '自動実行を解除しました', detail: '設定を保存してモーターを再起動しました。' };
  const how = start === 'powerOn' ? '電源を入れたらすぐ開始' : '▶ ボタンで開始';
  return {
    title: `自動実行を設定しました: ${slot} 番を ${repeatText(repeat)}・${how}`,
    detail:
      start === 'powerOn'
        ? '設定を保存してモーターを再起動しました。電源を入れると約 1 秒後に動き出します。止めるときは本体の ■ ボタンか、このアプリの停止を押してください。'
        : '設定を保存してモーターを再起動しました。本体の ▶ ボタンを押すと始まります。',
  };
}

export const DIGITAL_INPUT_TOAST: ToastText = {
  title: 'デジタル入力を有効にしました',
  detail: 'I2C は OFF になりました。設定は本体に保存されています。',
};

// ---- Automatic start ------------------------------------------------------------------------------

export const AUTOMATION_CHOICES: readonly { value: AutomationStart; label: string }[] = [
  { value: 'playButton', label: '本体の ▶ ボタンを押したら始める' },
  { value: 'powerOn', label: '電源を入れたらすぐ始める' },
  { value: 'off', label: '自動実行を解除する' },
];

/** How the motor's current automatic start begins, as the reading shows it. */
export function automationStartText(start: AutomationStart): string {
  switch (start) {
    case 'off':
      return '自動実行なし';
    case 'powerOn':
      return '電源を入れたらすぐ';
    case 'playButton':
      return '▶ ボタンで開始';
  }
}

// ---- The graph preference -------------------------------------------------------------------------

export const GRAPH_STORAGE_KEY = 'zt.tasks.graph';

export function readGraphShown(): boolean {
  try {
    return localStorage.getItem(GRAPH_STORAGE_KEY) === '1';
  } catch {
    return false;
  }
}

export function storeGraphShown(shown: boolean): void {
  try {
    localStorage.setItem(GRAPH_STORAGE_KEY, shown ? '1' : '0');
  } catch {
    // The choice then holds until the page closes; nothing else depends on it.
  }
}
