import { describe, expect, it } from 'vitest';
import { SIM_PORT, motorState, port, setUpFrameTests, startFrame, usbMotor, type Frame } from '../support/frame';
import { STOP_FAILED_DETAIL } from '../../src/shared/reports/reports';

// Most tests here are about the frame, not the first-run guide, which starts finished.
setUpFrameTests();

let frame: Frame | undefined;

const text = (f: Frame, selector: string): string => f.view.get(selector).textContent ?? '';

describe('connecting from the header', () => {
  it('lists the ports, connects the chosen one and shows the motor in the header', async () => {
    frame = await startFrame((b) => {
      b.ports = [port('/dev/ttyS0', { isUsb: false, likelyMotor: false }), port(SIM_PORT)];
    });
    const f = frame;
    expect(text(f, '.device')).toBe('未接続');
    // The motor comes first and is chosen.
    const select = f.view.get<HTMLSelectElement>('.bar select');
    expect(select.value).toBe(SIM_PORT);
    expect([...select.options].map((o) => o.text)).toEqual([`${SIM_PORT} — VarnelMotor（USB）`, '/dev/ttyS0']);

    await f.connectSim();
    expect(f.calls('connect').map((c) => c.args)).toEqual([{ port: SIM_PORT }]);
    const device = f.view.get('.device');
    expect(device.querySelector<HTMLElement>('.swatch')!.style.background).toBe('#00ff88');
    expect(device.textContent).toBe('VarnelMotor_A1#0F8USBFW 2.85');
    expect(select.disabled).toBe(true);
    expect([...select.options].map((o) => o.text)).toEqual(['VarnelMotor_A1#0F8']);
    expect(f.view.button('切断').disabled).toBe(false);
    expect(f.log()).toEqual([
      `info 接続: VarnelMotor_A1#0F8 (${SIM_PORT}) FW 2.85`,
      'info グラフ表示のため、接続中だけ Bluetooth を OFF にしています（本体には保存せず、切断で元に戻ります）',
    ]);
    // The state is read at once, then every second; the ports are no longer polled.
    expect(f.calls('read_state')).toHaveLength(1);
    const ports = f.calls('list_ports').length;
    await f.advance(3000);
    expect(f.calls('read_state')).toHaveLength(4);
    expect(f.calls('list_ports')).toHaveLength(ports);
    expect(f.view.container.querySelector('.status-strip')).not.toBeNull();
  });

  it('shows a motor without a colour with a transparent swatch and an unknown firmware as "?"', async () => {
    frame = await startFrame((b) => {
      b.opened = usbMotor({ color: null, firmware: '', firmwareNumber: 0, transport: 'ble', port: 'AA:BB' });
    });
    await frame.connectSim();
    expect(frame.view.get<HTMLElement>('.swatch').style.background).toBe('transparent');
    expect(text(frame, '.device')).toBe('VarnelMotor_A1#0F8BluetoothFW ?');
  });

  it('fills the motor list in its first drawing with the ports the page asked for at its start', async () => {
    frame = await startFrame(
      (b) => {
        b.ports = [port('/dev/ttyS0', { isUsb: false, likelyMotor: false }), port(SIM_PORT)];
      },
      { portsAskedEarly: true },
    );
    const f = frame;
    // Nothing has run since the frame mounted: no effect, no timer, no answer.
    const select = f.view.get<HTMLSelectElement>('.bar select');
    expect(select.value).toBe(SIM_PORT);
    expect([...select.options].map((o) => o.text)).toEqual([`${SIM_PORT} — VarnelMotor（USB）`, '/dev/ttyS0']);
    expect(f.view.button('接続').disabled).toBe(false);
    // That answer was the poll's first call: the next comes 2 s later.
    await f.advance();
    expect(f.calls('list_ports')).toHaveLength(1);
    await f.advance(2000);
    expect(f.calls('list_ports')).toHaveLength(2);
  });

  it('takes the ports the page asked for as its first poll when they come only after it mounted', async () => {
    frame = await startFrame(
      (b) => {
        b.held.add('list_ports');
      },
      { portsAskedEarly: true },
    );
    const f = frame;
    await f.advance();
    expect(f.calls('list_ports')).toHaveLength(1);
    expect(f.view.button('接続').disabled).toBe(true);
    f.calls('list_ports')[0]!.err('serial ports unreadable');
    await f.advance();
    expect(f.log()).toEqual(['error serial ports unreadable']);
    f.backend.held.delete('list_ports');
    await f.advance(2000);
    expect(f.calls('list_ports')).toHaveLength(2);
    expect(f.view.get<HTMLSelectElement>('.bar select').value).toBe(SIM_PORT);
  });

  it('forgets a port poll still on its way when a motor is connected', async () => {
    frame = await startFrame();
    const f = frame;
    await f.advance();
    f.backend.held.add('list_ports');
    await f.advance(2000);
    const late = f.calls('list_ports').at(-1)!;
    expect(late.answered).toBe(false);
    await f.connectSim();
    const log = f.log();
    late.err('serial ports unreadable');
    await f.advance();
    expect(f.log()).toEqual(log);
  });

  it('with nothing to connect shows "モーターが見つかりません" and keeps the connect button disabled', async () => {
    frame = await startFrame((b) => {
      b.ports = [];
    });
    const select = frame.view.get<HTMLSelectElement>('.bar select');
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([['', 'モーターが見つかりません']]);
    expect(frame.view.button('接続').disabled).toBe(true);
  });

  it.each([
    [0, false],
    [2.41, true],
    [2.42, false],
    [2.4200000762939453, false],
  ])('firmware number %s warns about old firmware: %s', async (firmwareNumber, warns) => {
    frame = await startFrame((b) => {
      b.opened = usbMotor({ firmware: String(firmwareNumber), firmwareNumber });
    });
    await frame.connectSim();
    const warning = frame.toasts().find((t) => t.title.startsWith('ファームウェアが古いため'));
    if (!warns) {
      expect(warning).toBeUndefined();
      return;
    }
    expect(warning).toEqual({
      title: 'ファームウェアが古いため、一部の機能が動かない可能性があります（2.41）',
      detail: '2.42 以降（2.77 推奨）に更新してください。',
      className: 'toast toast-warn sticky',
      badge: null,
    });
  });

  it('reports a failed connect and leaves the frame unconnected and ready', async () => {
    frame = await startFrame((b) => {
      b.answers.set('connect', () => ({ err: 'ポートを開けませんでした（Permission denied）' }));
    });
    await frame.connectSim();
    expect(frame.toasts().map((t) => t.title)).toEqual(['ポートを開けませんでした（Permission denied）']);
    expect(text(frame, '.device')).toBe('未接続');
    expect(frame.view.button('接続').disabled).toBe(false);
  });

  it('removes the toasts when a connect starts and shows the progress while it runs', async () => {
    frame = await startFrame((b) => {
      b.held.add('connect');
    });
    const f = frame;
    await f.emit('zt://log', { motor: 'none', level: 'info', text: 'x' }); // not for the page
    f.view.click(f.view.get('.bar button.primary'));
    await f.advance();
    f.calls('connect')[0]!.err('一度目は失敗');
    await f.advance();
    expect(f.toasts()).toHaveLength(1);
    f.view.click(f.view.get('.bar button.primary'));
    await f.advance();
    expect(f.toasts()).toEqual([]);
    const button = f.view.get<HTMLButtonElement>('.bar button.primary');
    expect(button.textContent).toBe(' 接続中…');
    expect(button.disabled).toBe(true);
    f.calls('connect')[1]!.ok(usbMotor());
    await f.advance();
    expect(f.view.button('切断')).toBeTruthy();
  });

  it('disconnects with the same button, forgets the motor and polls the ports again', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    const ports = f.calls('list_ports').length;
    await f.press('切断');
    expect(f.calls('disconnect').map((c) => c.args)).toEqual([{ motor: SIM_PORT }]);
    expect(text(f, '.device')).toBe('未接続');
    expect(f.log().at(-1)).toBe('info 切断しました');
    expect(f.calls('list_ports').length).toBeGreaterThan(ports);
    expect(f.view.get<HTMLSelectElement>('.bar select').disabled).toBe(false);
    expect(f.view.container.querySelector('.status-strip')).toBeNull();
  });

  it('uses an open connection from the list without connecting it again', async () => {
    frame = await startFrame((b) => {
      b.ports = [];
      b.connections = [{ id: 'ble:AA:BB:CC:DD:EE:FF', name: 'VarnelMotor_B2', transport: 'ble', selected: false }];
      b.opened = usbMotor({ id: 'ble:AA:BB:CC:DD:EE:FF', port: 'AA:BB:CC:DD:EE:FF', transport: 'ble', name: 'VarnelMotor_B2' });
    });
    const f = frame;
    const select = f.view.get<HTMLSelectElement>('.bar select');
    expect([...select.options].map((o) => o.text)).toEqual(['VarnelMotor_B2（Bluetooth・接続中）']);
    await f.connectSim();
    expect(f.calls('use_motor').map((c) => c.args)).toEqual([{ id: 'ble:AA:BB:CC:DD:EE:FF' }]);
    expect(f.calls('connect')).toEqual([]);
    expect(f.log()).toEqual(['info 操作するモーター: VarnelMotor_B2 (Bluetooth AA:BB:CC:DD:EE:FF)']);
  });
});

describe('Bluetooth search', () => {
  const entry = (id: string, name: string, rssi: number | null = -60) => ({ id, name, rssi });

  it('chooses the first motor of the first list and keeps the choice through later lists', async () => {
    frame = await startFrame((b) => {
      b.held.add('ble_scan');
    });
    const f = frame;
    await f.press(' Bluetooth で探す');
    const button = f.view.get<HTMLButtonElement>('.bar button[title^="見つかった"]');
    expect(button.textContent).toBe(' 探しています…やめる');
    await f.emit('zt://ble-scan', [entry('11:11', 'VarnelMotor_X', -50), entry('22:22', 'VarnelMotor_Y', null)]);
    const select = f.view.get<HTMLSelectElement>('.bar select');
    expect(select.value).toBe('ble:11:11');
    expect(button.textContent).toBe(' 探しています…（2 台）やめる');
    await f.emit('zt://ble-scan', [entry('33:33', 'VarnelMotor_Z', -40), entry('11:11', 'VarnelMotor_X', -50)]);
    expect(select.value).toBe('ble:11:11');
    expect([...select.querySelectorAll('optgroup')].map((g) => g.label)).toEqual(['USB', 'Bluetooth']);
    expect([...select.options].map((o) => o.text).slice(1)).toEqual([
      'VarnelMotor_Z（Bluetooth -40 dBm）',
      'VarnelMotor_X（Bluetooth -50 dBm）',
    ]);
    f.calls('ble_scan')[0]!.ok([entry('33:33', 'VarnelMotor_Z', -40), entry('11:11', 'VarnelMotor_X', -50)]);
    await f.advance();
    expect(select.value).toBe('ble:11:11');
    expect(f.log()).toEqual(['info Bluetooth: VarnelMotor_Z、VarnelMotor_X が見つかりました']);
    expect(f.view.button(' Bluetooth で探す')).toBeTruthy();
    // The connect button names what it will take time for.
    f.backend.held.add('connect_ble');
    f.view.click(f.view.get('.bar button.primary'));
    await f.advance();
    expect(f.calls('connect_ble').map((c) => c.args)).toEqual([{ id: '11:11' }]);
    const connecting = f.view.get<HTMLButtonElement>('.bar button.primary');
    expect(connecting.textContent).toBe(' Bluetooth で接続中…');
    expect(connecting.title).toBe('Bluetooth の接続には 10 秒ほどかかることがあります');
  });

  it.each([
    ['a search that finds nothing warns', 'none', true],
    ['a search the user stopped does not', 'stop', false],
    ['a search ended by a connect does not', 'connect', false],
  ])('%s', async (_name, how, warns) => {
    frame = await startFrame((b) => {
      b.held.add('ble_scan');
      b.held.add('connect');
    });
    const f = frame;
    await f.press(' Bluetooth で探す');
    if (how === 'stop') {
      f.view.click(f.view.get('.bar button[title^="見つかった"]'));
      await f.advance();
      expect(f.calls('ble_scan_stop')).toHaveLength(1);
    }
    if (how === 'connect') {
      f.view.click(f.view.get('.bar button.primary'));
      await f.advance();
    }
    f.calls('ble_scan')[0]!.ok([]);
    await f.advance();
    const warning = f.toasts().find((t) => t.title === 'Bluetooth でモーターが見つかりませんでした');
    expect(warning !== undefined).toBe(warns);
    if (warning) expect(warning.className).toBe('toast toast-warn');
  });
});

describe('a firmware update beside the header', () => {
  const SEARCHING_TEXT = 'ファームウェアの更新中は Bluetooth で接続できません（更新モードのモーターを探しているため）';

  /** A Bluetooth motor found and chosen in the header, then an update started on the maintenance tab. */
  async function updateWithBluetoothChoice(f: Frame): Promise<void> {
    await f.press(' Bluetooth で探す');
    await f.advance();
    expect(f.view.get<HTMLSelectElement>('.bar select').value).toBe('ble:C1:00:00:00:00:01');
    const page = await f.openTab('maintenance');
    const within = (text: string): HTMLButtonElement =>
      [...page.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
    f.view.click(within('更新ファイルを選ぶ…'));
    await f.advance();
    f.view.click(within('更新を始める…'));
    await f.advance();
    f.view.click(within('始める'));
    await f.advance();
  }

  it('offers no Bluetooth connect while the update searches, says why, and offers it again once the motor is found', async () => {
    frame = await startFrame((b) => {
      b.ports = [];
      b.answers.set('ble_scan', () => ({ ok: [{ id: 'C1:00:00:00:00:01', name: 'VarnelMotor_B2#F80', rssi: -50 }] }));
      b.answers.set('shell.open_file', () => ({ ok: '/tmp/ZT7_update.zip' }));
      b.answers.set('firmware_check', () => ({ ok: { size: 20_000 } }));
      b.held.add('firmware_update');
    });
    const f = frame;
    await updateWithBluetoothChoice(f);
    const connect = f.view.get<HTMLButtonElement>('.bar button.primary');
    const search = f.view.get<HTMLButtonElement>('.bar .pick-search');
    expect([connect.disabled, connect.title]).toEqual([true, SEARCHING_TEXT]);
    expect([search.disabled, search.title]).toEqual([
      true,
      'ファームウェアの更新中は Bluetooth で探せません（更新モードのモーターを探しているため）',
    ]);
    // Pressed all the same (a stale click): nothing reaches the back end.
    f.view.click(connect);
    await f.advance();
    expect(f.calls('connect_ble')).toEqual([]);

    // Found: a connect only waits for the update's link, it ends nothing.
    await f.emit('zt://dfu', { phase: 'connecting' });
    expect([connect.disabled, connect.title]).toEqual([false, '']);
    expect(search.title).toBe('ファームウェアの更新中は Bluetooth で探せません（更新モードのモーターにつないでいるため）');
    await f.emit('zt://dfu', { phase: 'sending', sent: 4096, total: 20_000 });
    expect([search.disabled, search.title]).toEqual([
      true,
      'ファームウェアの更新中は Bluetooth で探せません（モーターに書き込んでいるため）',
    ]);
    f.calls('firmware_update')[0]!.ok(null);
    await f.advance();
    expect([search.disabled, search.title]).toEqual([false, 'Bluetooth で近くの VarnelMotor を探します（モーター間無線とは別です）']);
  });

  it("the guide's connect of the chosen Bluetooth motor waits as the header's does", async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame((b) => {
      b.ports = [];
      b.answers.set('ble_scan', () => ({ ok: [{ id: 'C1:00:00:00:00:01', name: 'VarnelMotor_B2#F80', rssi: -50 }] }));
      b.answers.set('shell.open_file', () => ({ ok: '/tmp/ZT7_update.zip' }));
      b.answers.set('firmware_check', () => ({ ok: { size: 20_000 } }));
      b.held.add('firmware_update');
    });
    const f = frame;
    await updateWithBluetoothChoice(f);
    const guide = f.view.get<HTMLButtonElement>('.tut-connect');
    expect([guide.disabled, guide.title]).toEqual([true, SEARCHING_TEXT]);
  });
});

describe('stopping', () => {
  it.each([
    ['idle', { type: 'stop' }, 0, '停止'],
    ['running a task set', { type: 'disable' }, 7, '停止（動作不許可にして、残りのタスクを取り消す）'],
    ['with a task set paused', { type: 'disable' }, 8, '停止（動作不許可にして、残りのタスクを取り消す）'],
  ])('on a motor %s, Esc and the stop button send %j', async (_name, action, flashState, logged) => {
    frame = await startFrame((b) => {
      b.state = motorState({ flashState });
    });
    const f = frame;
    await f.connectSim();
    for (const press of [() => f.key('Escape'), () => f.press(' 停止 Esc')]) {
      const start = f.shell.calls.length;
      await press();
      // The block program is told first, then the motor; the state is read again 150 ms later.
      expect(f.commandsSince(start)).toEqual(['program_stop', 'motor']);
      expect(f.calls('program_stop').at(-1)!.args).toEqual({ all: false });
      expect(f.calls('motor').at(-1)!.args).toEqual({ actions: [action] });
      await f.advance(150);
      expect(f.commandsSince(start)).toContain('read_state');
      expect(f.log().at(-1)).toBe(`op ${logged}`);
    }
  });

  it('without a motor only tells the block program, and Esc does nothing', async () => {
    frame = await startFrame();
    const f = frame;
    expect(f.view.get<HTMLButtonElement>('.tabs-halt').disabled).toBe(true);
    const start = f.shell.calls.length;
    await f.key('Escape');
    expect(f.commandsSince(start).filter((c) => c !== 'list_ports' && c !== 'connections')).toEqual([]);
  });

  it('reports a refused stop with what to do, the motor may still be moving, and still reads the state again', async () => {
    frame = await startFrame((b) => {
      b.answers.set('motor', () => ({ err: '停止を送れませんでした（前の書き込みが終わりません）' }));
    });
    const f = frame;
    await f.connectSim();
    const reads = f.calls('read_state').length;
    await f.key('Escape');
    await f.advance(150);
    expect(f.toasts().map((t) => [t.title, t.detail])).toEqual([
      ['停止を送れませんでした（前の書き込みが終わりません）', STOP_FAILED_DETAIL],
    ]);
    expect(f.calls('read_state').length).toBe(reads + 1);
  });
});

describe('motor events', () => {
  it('a lost link shows the sticky error, forgets the motor and closes the connection', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    await f.emit('zt://disconnected', { motor: SIM_PORT, reason: 'serial port error: EOF' });
    expect(f.toasts()).toEqual([
      {
        title: 'モーターとの接続が切れました',
        detail: 'モーターの電源と、USB ケーブル（Bluetooth の場合は距離）を確認し、もう一度「接続」を押してください。',
        className: 'toast toast-error sticky',
        badge: null,
      },
    ]);
    expect(f.log().at(-1)).toBe('error モーターとの接続が切れました（serial port error: EOF）');
    expect(text(f, '.device')).toBe('未接続');
    expect(f.calls('disconnect').map((c) => c.args)).toEqual([{ motor: SIM_PORT }]);
    expect(f.view.get<HTMLButtonElement>('.tabs-halt').disabled).toBe(true);
  });

  it('keeps a motor connected while an earlier, slow disconnect settles', async () => {
    const first = usbMotor({ id: 'ble:AA', port: 'AA', transport: 'ble', name: 'VarnelMotor_Old' });
    frame = await startFrame((b) => {
      b.ports = [port(SIM_PORT)];
      b.opened = first;
      b.held.add('disconnect');
    });
    const f = frame;
    await f.connectSim();
    // The Bluetooth link drops; closing it in the back end takes its time.
    await f.emit('zt://disconnected', { motor: 'ble:AA', reason: 'link lost' });
    expect(f.calls('disconnect')).toHaveLength(1);
    // Meanwhile the user connects the USB motor.
    f.backend.opened = usbMotor();
    await f.connectSim();
    expect(f.calls('connect').at(-1)!.args).toEqual({ port: SIM_PORT });
    expect(text(f, '.device')).toContain('VarnelMotor_A1#0F8');
    // Now the old disconnect settles, succeeded or not: the new motor stays, and so do its events.
    f.calls('disconnect')[0]!.err('timeout');
    await f.advance();
    expect(text(f, '.device')).toContain('VarnelMotor_A1#0F8');
    expect(f.view.get<HTMLButtonElement>('.tabs-halt').disabled).toBe(false);
    await f.emit('zt://measure', { motor: SIM_PORT, samples: [{ t: 1, pos: 12.5, vel: 3, trq: 0.25 }] });
    await f.advance(20);
    expect(text(f, '.values')).toBe('位置12.50 °速度3.00 rpmトルク0.250 N·m');
    await f.emit('zt://log', { motor: SIM_PORT, level: 'info', text: '目標位置に到着: 90.00 deg' });
    expect(f.log().at(-1)).toBe('info 目標位置に到着: 90.00 deg');
  });

  it('an automatic reboot warns, writes the settings back and reads the state again', async () => {
    frame = await startFrame((b) => {
      b.held.add('resume_after_reboot');
    });
    const f = frame;
    await f.connectSim();
    await f.emit('zt://ack-error', { motor: SIM_PORT, id: 0, cmd: 255, code: 70, info: 0x85000000 });
    expect(f.toasts()[0]).toMatchObject({
      title: 'モーターが内部のエラーで自動的に再起動しました',
      className: 'toast toast-warn',
    });
    expect(f.log().at(-1)).toBe(
      'warn モーターが内部のエラーで自動的に再起動しました（ウォッチドッグ（本体の処理が約 1 秒止まった）、info=0x85000000）',
    );
    expect(f.calls('resume_after_reboot')).toHaveLength(1);
    const reads = f.calls('read_state').length;
    f.calls('resume_after_reboot')[0]!.err({ message: '自動の再起動のあと、接続中の設定を戻できませんでした', code: null });
    await f.advance();
    expect(f.calls('read_state').length).toBe(reads + 1);
    expect(f.log().at(-1)).toBe('warn 自動の再起動のあと、接続中の設定を戻できませんでした');
  });

  it('a minor radio-chip error is only logged', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    await f.emit('zt://ack-error', { motor: SIM_PORT, id: 0, cmd: 255, code: 70, info: 1 });
    expect(f.toasts()).toEqual([]);
    expect(f.calls('resume_after_reboot')).toEqual([]);
    expect(f.log().at(-1)).toBe(
      'warn モーター内部で軽いエラーがありました（動作は続いています。nRF エラーコード 0x1）',
    );
  });

  it('handles the notices of a connect like acknowledgement errors of the motor', async () => {
    frame = await startFrame((b) => {
      b.opened = usbMotor({
        notices: [
          { id: 0, cmd: 255, code: 70, info: 0x80000000 },
          { id: 0, cmd: 255, code: 64, info: 3 },
        ],
      });
    });
    const f = frame;
    await f.connectSim();
    expect(f.toasts().map((t) => t.title)).toEqual([
      'モーターが内部のエラーで自動的に再起動しました',
      'モーター本体に保存された設定が壊れています',
    ]);
    expect(f.log()).toContain('warn モーターが内部のエラーで自動的に再起動しました（種類 0、info=0x80000000）');
    expect(f.log()).toContain('warn モーター本体に保存された設定が壊れています (code=64, info=3)');
    expect(f.calls('resume_after_reboot')).toHaveLength(1);
  });

  // The back end tells of a motor as soon as it has it, before the connect answers: a warning it says
  // only once (a data folder that cannot keep the motor's interface byte), its first measurements.
  const FOLDER = 'データフォルダー「/home/u/.local/share/pelmora」に書き込めません（Not a directory）';
  const FOLDER_ADVICE =
    '接続のために切り替えたモーターの Bluetooth 設定を記録できないため、Pelmora が途中で終了すると、次の接続で元の設定に戻せません。フォルダーの権限と空き容量を確かめ、書き込めるようにしてください。';
  const whileConnecting = async (f: Frame): Promise<void> => {
    f.view.click(f.view.get('.bar button.primary'));
    await f.advance();
    await f.emit('zt://log', { motor: SIM_PORT, level: 'warn', text: `${FOLDER}\n${FOLDER_ADVICE}` });
    await f.emit('zt://measure', { motor: SIM_PORT, samples: [{ t: 1, pos: 12.5, vel: 3, trq: 0.1 }] });
  };

  it('shows a warning told while the motor connected once it has, once: in the log and as a toast', async () => {
    frame = await startFrame((b) => {
      b.held.add('connect');
    });
    const f = frame;
    await whileConnecting(f);
    expect(f.toasts()).toEqual([]);
    f.calls('connect')[0]!.ok(usbMotor());
    await f.advance();
    expect(f.toasts()).toEqual([{ title: FOLDER, detail: FOLDER_ADVICE, className: 'toast toast-warn sticky', badge: null }]);
    expect(f.log().filter((l) => l.includes('データフォルダー'))).toEqual([`warn ${FOLDER}`]);
    // After the connect's own line, as it came after the motor was there.
    expect(f.log().findIndex((l) => l.startsWith('info 接続:'))).toBeLessThan(f.log().indexOf(`warn ${FOLDER}`));
    // The measurement that came with it is the motor's first value (drawn at the next frames).
    await f.advance(100);
    expect(text(f, '#page-manual .values')).toContain('12.50');
  });

  it('shows a warning told while the motor connected also when the connect failed, and nothing else of it', async () => {
    frame = await startFrame((b) => {
      b.held.add('connect');
    });
    const f = frame;
    await whileConnecting(f);
    await f.emit('zt://disconnected', { motor: SIM_PORT, reason: 'input/output error' });
    f.calls('connect')[0]!.err('input/output error');
    await f.advance();
    expect(f.toasts().map((t) => t.title)).toEqual(['input/output error', FOLDER]);
    expect(text(f, '.device')).toBe('未接続');
    expect(f.calls('disconnect')).toEqual([]);
  });

  it('ignores the events of other motors', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    await f.emit('zt://disconnected', { motor: '/dev/ttyACM9', reason: 'gone' });
    await f.emit('zt://ack-error', { motor: '/dev/ttyACM9', id: 0, cmd: 0x66, code: 13, info: 0 });
    expect(f.toasts()).toEqual([]);
    expect(text(f, '.device')).toContain('VarnelMotor_A1#0F8');
  });
});

describe('the motor state', () => {
  it('marks the status strip stale after three failed reads in a row, and fresh after a good one', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    f.backend.answers.set('read_state', () => ({ err: 'no answer' }));
    await f.advance(2000);
    expect(f.view.container.querySelector('.stale-note')).toBeNull();
    await f.advance(1000);
    expect(text(f, '.stale-note')).toBe('状態を読み取れません（最後に取得した値を表示中）');
    f.backend.answers.delete('read_state');
    await f.advance(1000);
    expect(f.view.container.querySelector('.stale-note')).toBeNull();
  });

  it('drops a state answer that arrives after its motor was disconnected', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    f.backend.held.add('read_state');
    await f.advance(1000);
    await f.press('切断');
    f.calls('read_state').at(-1)!.ok(motorState({ flashState: 7 }));
    await f.advance();
    // Connected again, the strip waits for this motor's own state.
    await f.connectSim();
    expect(text(f, '.status-strip')).toBe('状態を読み込み中…');
  });
});

describe('the log button', () => {
  it('counts warnings and errors until the drawer is opened', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    await f.emit('zt://log', { motor: SIM_PORT, level: 'warn', text: '電圧が低下しています' });
    await f.emit('zt://log', { motor: SIM_PORT, level: 'info', text: '目標位置に到着' });
    await f.emit('zt://ack-error', { motor: SIM_PORT, id: 0, cmd: 0x66, code: 20, info: 0 });
    expect(text(f, '.tabs-log-count')).toBe('2');
    expect(f.view.get('.tabs-log').title).toBe('これまでのメッセージ・エラーを見る');
    f.view.click(f.view.get('.tabs-log'));
    expect(f.view.container.querySelector('.tabs-log-count')).toBeNull();
    expect(f.view.get('.drawer').getAttribute('aria-label')).toBe('ログ');
  });
});
