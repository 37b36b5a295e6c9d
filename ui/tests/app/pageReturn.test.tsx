// The frame of a page shown again after its process ended: it takes the back end's selected motor,
// then shows the events that waited for it, the back end's stop line with what was running and was
// stopped, and says that a firmware update went on. A page with nothing selected takes nothing.

import { describe, expect, it } from 'vitest';
import type { ConnectionInfo } from '../../src/api/types';
import { SIM_PORT, setUpFrameTests, startFrame, usbMotor } from '../support/frame';

setUpFrameTests();

const STOP_LINE = '画面に問題が起きて読み込み直したため、モーターを停止しました';
const NOT_STOPPED_TITLE = '画面に問題が起きて読み込み直しましたが、接続が切れているためモーターを停止できませんでした';
const NOT_STOPPED_ADVICE =
  'モーターは動き続けているかもしれません。止まっていなければ、本体の ■ ボタンを押すか、電源を切って止めてから、もう一度接続してください。';

const selected: ConnectionInfo = { id: SIM_PORT, name: 'VarnelMotor_A1#0F8', transport: 'usb', selected: true };
const other: ConnectionInfo = { id: '/dev/pts/9', name: 'VarnelMotor_B2#1A2', transport: 'usb', selected: false };

/** A page was shown before this one, and kept on record what was running when it ended (shared/pageSession.ts). */
const wasRunning = (...running: object[]): void => {
  sessionStorage.setItem('pelmora.page', 'true');
  sessionStorage.setItem('pelmora.running', JSON.stringify(running.map((r, i) => ({ ...r, id: `r${i}` }))));
};

const log = (motor: string, text: string, level = 'warn'): [string, unknown] => ['zt://log', { motor, level, text }];

describe('a page shown again after its process ended', () => {
  it('takes the selected motor as its current one: header, strip and its events', async () => {
    wasRunning();
    const f = await startFrame(
      (b) => {
        b.connections = [other, selected];
        b.opened = usbMotor();
      },
      { eventsBeforeFrame: [log(SIM_PORT, 'ほかの行', 'info')] },
    );
    await f.advance();
    expect(f.calls('use_motor').map((c) => c.args)).toEqual([{ id: SIM_PORT }]);
    expect(f.view.get('.device').textContent).toBe('VarnelMotor_A1#0F8USBFW 2.85');
    expect(f.view.container.querySelector('.status-strip')).not.toBeNull();
    // The line that waited is the current motor's: it is shown, after the take-over.
    expect(f.log()).toEqual([`info 操作するモーター: VarnelMotor_A1#0F8 (${SIM_PORT})`, 'info ほかの行']);
    expect(f.calls('read_state').length).toBeGreaterThan(0);
  });

  it.each([
    [
      'a play and a trial, and the block program',
      [{ kind: 'play', slot: 3 }, { kind: 'trial' }],
      true,
      '止めたもの: 本体の 3 番のタスクセットの再生、設定タブの試し運転、ブロックプログラム',
    ],
    [
      'a write',
      [{ kind: 'write', slot: 7 }],
      false,
      '止めたもの: 本体の 7 番への書き込み（途中で止まったため、7 番は空です）',
    ],
    ['a test run', [{ kind: 'test' }], false, '止めたもの: タスクセットのテスト実行'],
    ['nothing', [], false, null],
  ])('shows the stop line in the log and as a toast that names %s', async (_what, running, program, detail) => {
    wasRunning(...running);
    const f = await startFrame(
      (b) => {
        b.connections = [selected];
      },
      {
        eventsBeforeFrame: [
          ...(program ? [['zt://program', { state: 'stopped', block: null, message: null }] as [string, unknown]] : []),
          log(SIM_PORT, STOP_LINE),
        ],
      },
    );
    await f.advance();
    expect(f.toasts()).toEqual([{ title: STOP_LINE, detail, className: 'toast toast-warn sticky', badge: null }]);
    expect(f.log().filter((l) => l.includes(STOP_LINE))).toEqual([`warn ${STOP_LINE}`]);
    // Said once: the record is gone for a page after this one.
    expect(sessionStorage.getItem('pelmora.running')).toBeNull();
  });

  it('shows a stop that could not be sent as an error, and one that comes after the frame listens', async () => {
    wasRunning();
    const f = await startFrame((b) => {
      b.connections = [selected];
    });
    await f.advance();
    await f.emit('zt://log', { motor: SIM_PORT, level: 'error', text: `${NOT_STOPPED_TITLE}\n${NOT_STOPPED_ADVICE}` });
    expect(f.toasts().map((t) => [t.title, t.detail, t.className])).toEqual([
      [NOT_STOPPED_TITLE, NOT_STOPPED_ADVICE, 'toast toast-error sticky'],
    ]);
  });

  it('leaves what was running on record until it has shown the stop line, for a page after it', async () => {
    wasRunning({ kind: 'play', slot: 2 });
    const f = await startFrame((b) => {
      b.connections = [selected];
    });
    await f.advance();
    expect(JSON.parse(sessionStorage.getItem('pelmora.running') ?? '[]')).toEqual([{ kind: 'play', slot: 2, id: 'r0' }]);
    await f.emit('zt://log', { motor: SIM_PORT, level: 'warn', text: STOP_LINE });
    expect(f.toasts().map((t) => t.detail)).toEqual(['止めたもの: 本体の 2 番のタスクセットの再生']);
    expect(sessionStorage.getItem('pelmora.running')).toBeNull();
  });

  it('forgets what was running when it has no motor to show a stop line of', async () => {
    wasRunning({ kind: 'trial' });
    const f = await startFrame();
    await f.advance();
    expect(sessionStorage.getItem('pelmora.running')).toBeNull();
    expect(f.toasts()).toEqual([]);
  });

  it('says that a firmware update that was running went on', async () => {
    wasRunning({ kind: 'firmware' });
    const f = await startFrame();
    await f.advance();
    expect(f.calls('use_motor')).toEqual([]);
    expect(f.toasts().map((t) => [t.title, t.detail])).toEqual([
      ['ファームウェアの更新は続いています', '画面を読み込み直しても、更新は止めていません。進み具合はこの画面には出ません。'],
    ]);
  });

  it('takes no motor at the program\'s first page, and drops the lines of a motor it does not work with', async () => {
    const f = await startFrame(
      (b) => {
        b.connections = [selected];
      },
      { eventsBeforeFrame: [log(SIM_PORT, STOP_LINE)] },
    );
    await f.advance();
    expect(f.calls('use_motor')).toEqual([]);
    // The page after this one is a page shown again.
    expect(sessionStorage.getItem('pelmora.page')).not.toBeNull();
    expect(f.view.get('.device').textContent).toBe('未接続');
    expect(f.toasts()).toEqual([]);
    expect(f.log()).toEqual([]);
  });
});
