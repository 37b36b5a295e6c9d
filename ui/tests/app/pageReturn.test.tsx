// The frame of a page shown again after its process ended: it takes the back end's selected motor,
// then shows the events that waited for it, the back end's stop line with what was running and was
// stopped, and says that a firmware update went on. A page with nothing selected takes nothing.

import { describe, expect, it } from 'vitest';
import type { ConnectionInfo } from '../../src/api/types';
import { STOP_FAILED_DETAIL } from '../../src/shared/reports/reports';
import { SIM_PORT, setUpFrameTests, startFrame, usbMotor, type FakeBackend, type Frame } from '../support/frame';
import { motorSettings } from '../tabs/settings/fixtures';

setUpFrameTests();

// The back end's lines (app/app.cpp): the page knows them by their cause, whatever they say.
const STOP_LINE = '画面に問題が起きて読み込み直したため、モーターを停止しました';
const NOT_STOPPED_TITLE = '画面に問題が起きて読み込み直しましたが、接続が切れているためモーターを停止できませんでした';
const NOT_STOPPED_ADVICE = `${STOP_FAILED_DETAIL}\n止めたら、もう一度接続してください。`;
const stopLine = (text = STOP_LINE, stopped = true) => ({
  motor: SIM_PORT,
  level: stopped ? 'warn' : 'error',
  text,
  cause: 'pageLost',
  stopped,
});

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
          ['zt://log', stopLine()] as [string, unknown],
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
    await f.emit('zt://log', stopLine(NOT_STOPPED_TITLE, false));
    expect(f.toasts().map((t) => [t.title, t.detail, t.className])).toEqual([
      [NOT_STOPPED_TITLE, NOT_STOPPED_ADVICE, 'toast toast-error sticky'],
    ]);
  });

  it('knows the stop line by its cause, not by its words', async () => {
    wasRunning({ kind: 'trial' });
    const reworded = '表示が止まったため、モーターを止めました';
    const f = await startFrame(
      (b) => {
        b.connections = [selected];
      },
      { eventsBeforeFrame: [['zt://log', stopLine(reworded)]] },
    );
    await f.advance();
    expect(f.toasts().map((t) => [t.title, t.detail])).toEqual([[reworded, '止めたもの: 設定タブの試し運転']]);
    // A line of the same words without the cause is the motor's line as any other.
    await f.emit('zt://log', { motor: SIM_PORT, level: 'info', text: STOP_LINE });
    expect(f.toasts()).toHaveLength(1);
    expect(f.log().filter((l) => l.startsWith('info 画面に問題が起きて'))).toEqual([`info ${STOP_LINE}`]);
  });

  it('leaves what was running on record until it has shown the stop line, for a page after it', async () => {
    wasRunning({ kind: 'play', slot: 2 });
    const f = await startFrame((b) => {
      b.connections = [selected];
    });
    await f.advance();
    expect(JSON.parse(sessionStorage.getItem('pelmora.running') ?? '[]')).toEqual([{ kind: 'play', slot: 2, id: 'r0' }]);
    await f.emit('zt://log', stopLine());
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
      ['ファームウェアの更新は続いています', '進み具合はメンテナンスの「ファームウェア更新」に出ます。終わったら、ここでお知らせします。'],
    ]);
  });

  // The update's answer goes to the page that ended; this one follows it from where that page last
  // showed it, by the back end's events, to its end, also one that came while no page was shown.
  it.each([
    ['installed', { ok: true }, ['info', 'ファームウェアを更新しました'], false],
    [
      'failed while writing',
      { ok: false, cancelled: false, error: 'ファームウェアを書き込めませんでした: motor connection is closed' },
      ['error', 'ファームウェアを書き込めませんでした: motor connection is closed'],
      true,
    ],
  ])('follows a firmware update that went on to its end: %s', async (_what, end, [level, title], interrupted) => {
    wasRunning({ kind: 'firmware', progress: { phase: 'sending', sent: 4096, total: 20_000 } });
    const f = await startFrame(() => {}, { eventsBeforeFrame: [['zt://dfu', { phase: 'sending', sent: 6000, total: 20_000 }]] });
    await f.advance();
    const card = f.page('maintenance').querySelector('.fw-card')!;
    expect(card.querySelector('.fw-percent')?.textContent).toMatch(/^書き込み中 30% /);
    // It keeps the window from closing silently, and the header from ending it.
    expect(f.view.get<HTMLButtonElement>('.bar .pick-search').disabled).toBe(true);
    await f.emit('zt://dfu', { phase: 'sending', sent: 15_000, total: 20_000 });
    expect(card.querySelector('.fw-percent')?.textContent).toMatch(/^書き込み中 75% /);
    await f.emit('zt://dfu-end', end);
    expect(f.toasts().map((t) => [t.className.split(' ')[1], t.title])).toContainEqual([`toast-${level}`, title]);
    expect(card.querySelector('.fw-percent')).toBeNull();
    expect([...card.querySelectorAll('button')].map((b) => b.textContent?.trim())).toContain('更新ファイルを選ぶ…');
    expect(f.view.get<HTMLButtonElement>('.bar .pick-search').disabled).toBe(false);
    expect(sessionStorage.getItem('pelmora.running')).toBeNull();
    // A failure after data was sent leaves the motor in update mode: the card's next search says so.
    f.shell.autoReply = null;
    const within = (text: string) => [...card.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;
    f.view.click(within('更新ファイルを選ぶ…'));
    await f.advance();
    f.calls('shell.open_file')[0]!.ok('/tmp/ZT7.zip');
    await f.advance();
    f.calls('firmware_check')[0]!.ok({ size: 20_000 });
    await f.advance();
    f.view.click(within('更新を始める…'));
    await f.advance();
    f.view.click(within('始める'));
    await f.advance();
    expect(card.textContent?.includes('前回の更新が途中で止まったので')).toBe(interrupted);
  });

  it('lets a followed update be cancelled while it searches, and reports the cancel as information', async () => {
    wasRunning({ kind: 'firmware', progress: { phase: 'searching' } });
    const f = await startFrame((b) => {
      b.held.add('firmware_update_cancel');
    });
    await f.advance();
    const card = f.page('maintenance').querySelector('.fw-card')!;
    const stop = [...card.querySelectorAll('button')].find((b) => b.textContent === 'やめる')!;
    f.view.click(stop);
    await f.advance();
    expect(f.calls('firmware_update_cancel')).toHaveLength(1);
    expect(card.textContent).toContain('やめています…');
    f.calls('firmware_update_cancel')[0]!.ok(null);
    await f.emit('zt://dfu-end', { ok: false, cancelled: true, error: 'ファームウェアの更新をやめました' });
    expect(f.toasts().map((t) => [t.className, t.title])).toContainEqual(['toast toast-info', 'ファームウェアの更新をやめました']);
    expect(card.querySelector('.fw-running')).toBeNull();
  });

  it('follows an update that ended while no page was shown, from the events that waited for it', async () => {
    wasRunning({ kind: 'firmware', progress: { phase: 'searching' } });
    const f = await startFrame(() => {}, {
      eventsBeforeFrame: [
        ['zt://dfu', { phase: 'connecting' }],
        ['zt://dfu', { phase: 'sending', sent: 20_000, total: 20_000 }],
        ['zt://dfu', { phase: 'validating' }],
        ['zt://dfu-end', { ok: true }],
      ],
    });
    await f.advance();
    expect(f.toasts().map((t) => t.title)).toEqual(['ファームウェアの更新は続いています', 'ファームウェアを更新しました']);
    expect(f.page('maintenance').querySelector('.fw-running')).toBeNull();
  });

  it('keeps a followed update on record, where it stands, for a page after it', async () => {
    wasRunning({ kind: 'firmware', progress: { phase: 'searching' } });
    const f = await startFrame();
    await f.advance();
    expect(f.page('maintenance').textContent).toContain('モーターを更新モードにしてください。');
    await f.emit('zt://dfu', { phase: 'connecting' });
    const kept = () => JSON.parse(sessionStorage.getItem('pelmora.running') ?? '[]').map((r: { progress?: unknown }) => r.progress);
    expect(kept()).toEqual([{ phase: 'connecting' }]);
    // The header may connect a Bluetooth motor again: the update no longer searches.
    expect(f.view.get<HTMLButtonElement>('.bar .pick-search').title).toBe(
      'ファームウェアの更新中は Bluetooth で探せません（更新モードのモーターにつないでいるため）',
    );
  });

  // The settings tab's values the motor does not hold as they were shown (位置決め edited, not applied)
  // come back with the motor they belong to, or the user is told they are gone.
  describe('the settings tab\'s values not applied', () => {
    const read = motorSettings();
    const edited = { ...read, arrivalToleranceDeg: 3, arrivalTimeMs: 20, positionP: Number.NaN };
    const keptFor = (motor: string, name: string): void => {
      sessionStorage.setItem('pelmora.page', 'true');
      sessionStorage.setItem('pelmora.unappliedSettings', JSON.stringify({ motor, name, saved: read, edited }));
    };
    const settingsBackend = (b: FakeBackend): void => {
      b.connections = [selected];
      b.opened = usbMotor();
      b.answers.set('settings_read', () => ({ ok: read }));
      b.answers.set('radio_read', () => ({ ok: { radioUse: 'bluetooth', key: '', role: 'other' } }));
      b.answers.set('safety_read', () => ({ ok: { resetOnBleDisconnect: true } }));
    };
    const fieldValue = (f: Frame, label: string): string =>
      [...f.page('settings').querySelectorAll('.set-field')]
        .find((r) => r.querySelector('.set-label')?.textContent === label)!
        .querySelector('input')!.value;

    it('come back with the motor they were entered for, not applied, and say so', async () => {
      keptFor(SIM_PORT, 'VarnelMotor_A1#0F8');
      const f = await startFrame(settingsBackend);
      await f.advance();
      const page = await f.openTab('settings');
      f.view.click([...page.querySelectorAll<HTMLButtonElement>('.set-subtabs button')].find((b) => b.textContent === '位置決め')!);
      await f.advance();
      expect(fieldValue(f, '到達判定の誤差')).toBe('3');
      expect(fieldValue(f, '到達判定の時間')).toBe('20');
      // A field left empty is empty again, not hidden.
      expect(fieldValue(f, '位置 P（比例ゲイン）')).toBe('');
      expect(page.querySelector('.set-status')?.textContent).toBe('空欄か、使えない値の項目があります（0 以上の数。時間は整数の ms）');
      expect(f.calls('settings_apply')).toEqual([]);
      expect(f.toasts().map((t) => t.title)).toContain('設定タブの入力を元に戻しました');
      // And stay on record for a page after this one, as this page's own.
      expect(JSON.parse(sessionStorage.getItem('pelmora.unappliedSettings') ?? 'null')).toMatchObject({
        motor: SIM_PORT,
        edited: { arrivalToleranceDeg: 3 },
      });
    });

    it.each([
      ['another motor', '/dev/pts/9', 'VarnelMotor_B2#1A2'],
      ['the same port with another motor on it', SIM_PORT, 'VarnelMotor_C3#F00'],
    ])('entered for %s are gone, and the user is told', async (_what, motor, name) => {
      keptFor(motor, name);
      const f = await startFrame(settingsBackend);
      await f.advance();
      expect(f.toasts().map((t) => [t.title, t.detail])).toContainEqual([
        '設定タブの、反映・保存していない入力は失われました',
        `${name} の設定の入力を、表示し直したあとに残せませんでした。もう一度入力してください。`,
      ]);
      await f.openTab('settings');
      expect(f.toasts().map((t) => t.title)).not.toContain('設定タブの入力を元に戻しました');
      expect(sessionStorage.getItem('pelmora.unappliedSettings')).toBeNull();
    });
  });

  it('takes no motor at the program\'s first page, and drops the lines of a motor it does not work with', async () => {
    const f = await startFrame(
      (b) => {
        b.connections = [selected];
      },
      { eventsBeforeFrame: [['zt://log', stopLine()]] },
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
