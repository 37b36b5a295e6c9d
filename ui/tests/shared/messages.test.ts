import { describe, expect, it } from 'vitest';
import type { Action, InterfaceDto } from '../../src/api/types';
import {
  INTERFACE_FLAGS,
  actionSummary,
  formatNumber,
  notSentTitle,
  commandLabel,
  controlModeLabel,
  errorInfo,
  measurementRoute,
  motorStateLabel,
  rebootReasonLabel,
} from '../../src/shared/messages';
import { interfaceOf } from '../support/records';

describe('errorInfo', () => {
  it('gives title and hint where the table has both', () => {
    expect(errorInfo(13)).toEqual({
      title: '「到着まで待つ」移動が、時間内に目標に着きませんでした',
      hint: 'ぶつかっていないか、負荷が大きすぎないか確かめてください。時間は設定ページの「位置決め」の「到着待ちの時間切れ」で変えられます。',
    });
  });

  it.each([2, 9, 16, 18, 61, 62, 63, 70])('has a title and no hint for %i', (code) => {
    const info = errorInfo(code);
    expect(info.title).not.toMatch(/コード/);
    expect(info.hint).toBeUndefined();
  });

  it.each([0, 11, 12, 14, 21, 82, 100, 255])('names unknown code %i in the title', (code) => {
    expect(errorInfo(code)).toEqual({ title: `エラー（コード ${code}）が返されました` });
  });
});

describe('lookups with fallbacks', () => {
  it.each([
    [commandLabel, 0x76, '移動（原点から・到着まで待つ）'],
    [commandLabel, 0xe6, '計測の開始'],
    [commandLabel, 0xf0, '再起動'],
    [commandLabel, 0x85, 'コマンド 0x85'],
    [commandLabel, 5, 'コマンド 0x05'],
    [commandLabel, 0xab, 'コマンド 0xAB'],
    [commandLabel, 0x1ab, 'コマンド 0x1AB'],
    [motorStateLabel, 0, '待機中'],
    [motorStateLabel, 8, 'タスクセット一時停止中'],
    [motorStateLabel, 9, '不明 (9)'],
    [motorStateLabel, 10, '消去中'],
    [controlModeLabel, 5, '速度制御（位置ベース）'],
    [controlModeLabel, 6, '不明 (6)'],
    [rebootReasonLabel, 4, 'SoftDevice の assert'],
    [rebootReasonLabel, 5, 'ウォッチドッグ（本体の処理が約 1 秒止まった）'],
    [rebootReasonLabel, 0, '種類 0'],
  ] as const)('%o(%i) is %s', (lookup, value, text) => {
    expect(lookup(value)).toBe(text);
  });
});

describe('commandLabel', () => {
  // Every command the motor may name in a refusal, in the user's words; every other code is shown
  // by its number.
  const NAMED: [number, string][] = [
    [0x07, '加速度の設定'],
    [0x08, '減速度の設定'],
    [0x2a, '到着待ちの時間切れの設定'],
    [0x2b, '到達判定の設定'],
    [0x2c, '計測間隔の設定'],
    [0x2e, 'インターフェイス設定'],
    [0x40, 'レジスタの読み出し'],
    [0x41, '設定の保存'],
    [0x4f, '設定の初期化'],
    [0x50, '無効化'],
    [0x51, '有効化'],
    [0x58, '速度の設定'],
    [0x5a, '原点設定'],
    [0x5b, 'オフセットの読み出し'],
    [0x60, '正転'],
    [0x61, '逆転'],
    [0x62, '回転'],
    [0x66, '移動（原点から）'],
    [0x68, '移動（今の位置から）'],
    [0x6c, '力を抜く（フリー）'],
    [0x6d, '停止'],
    [0x72, 'トルク保持'],
    [0x75, '移動（原点から・速さ指定・到着まで待つ）'],
    [0x76, '移動（原点から・到着まで待つ）'],
    [0x77, '移動（今の位置から・速さ指定・到着まで待つ）'],
    [0x78, '移動（今の位置から・到着まで待つ）'],
    [0x9a, '状態の読み出し'],
    [0xe0, 'LED'],
    [0xe6, '計測の開始'],
    [0xe7, '計測の停止'],
    [0xf0, '再起動'],
  ];

  it('names the 31 operations and gives every other code its number', () => {
    const names = new Map(NAMED);
    for (let code = 0; code <= 0xff; code++) {
      const hex = code.toString(16).toUpperCase().padStart(2, '0');
      expect([code, commandLabel(code)]).toEqual([code, names.get(code) ?? `コマンド 0x${hex}`]);
    }
  });
});

describe('interface flags', () => {
  it('are shown in their fixed order, without linkage and uart2', () => {
    expect(INTERFACE_FLAGS.map((f) => [f.key, f.label])).toEqual([
      ['uart', 'USB（UART）'],
      ['ble', 'Bluetooth'],
      ['button', '本体ボタン'],
      ['i2c', 'I2C'],
      ['digitalIo', 'デジタル IO'],
      ['radio', 'モーター間無線'],
    ]);
  });

  const flags = interfaceOf;

  it.each([
    [{ ble: true, uart: true }, 'ble'],
    [{ ble: true }, 'ble'],
    [{ uart: true, i2c: true }, 'usb'],
    [{ i2c: true, radio: true }, 'none'],
    [{}, 'none'],
  ] as const)('route of %o is %s', (on, route) => {
    expect(measurementRoute(flags(on))).toBe(route);
  });
});

describe('formatNumber', () => {
  // The operation log rounds its halves upwards, where the page's other numbers round them away from 0.
  it.each([
    [90, '90'],
    [12.346, '12.35'],
    [0.5, '0.5'],
    [-0.125, '-0.12'],
    [0.125, '0.13'],
    [-0.001, '0'],
    [-12.5, '-12.5'],
    [1e-7, '0'],
    [30.0, '30'],
    [3600.5, '3,600.5'],
  ])('%d is written %s', (n, text) => {
    expect(formatNumber(n)).toBe(text);
  });
});

describe('actionSummary', () => {
  it.each<[Action[], string]>([
    [[{ type: 'enable' }, { type: 'speedRpm', rpm: 30 }, { type: 'moveTo', deg: 90 }], '原点から 90° の位置へ移動（30 rpm）'],
    [[{ type: 'enable' }], '動作許可にする'],
    [[{ type: 'disable' }], '動作不許可にする'],
    [[{ type: 'stop' }], '停止'],
    [[{ type: 'free' }], '力を抜く'],
    [[{ type: 'enable' }, { type: 'runRpm', rpm: -12.345 }], '回転 -12.34 rpm'],
    [[{ type: 'speedRpm', rpm: 7.5 }], '速度を 7.5 rpm に設定'],
    [[{ type: 'moveBy', deg: -45 }], '今の位置から -45° 回す'],
    [
      [{ type: 'speedRpm', rpm: 10 }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 15.5 }],
      '今の位置から 15.5° 回す（10 rpm）',
    ],
    [[{ type: 'presetPosition', deg: 112.5 }], '原点設定（今の位置を 112.5° とする）'],
    [[{ type: 'led', state: 'off' }], 'LED 消灯'],
    [[{ type: 'led', state: 'solid', rgb: [255, 0, 0] }], 'LED 点灯'],
    [[{ type: 'led', state: 'flash' }], 'LED 点滅'],
    [[{ type: 'led', state: 'dim' }], 'LED 薄く点灯'],
    [[], ''],
    [[{ type: 'beep' } as unknown as Action], ''],
  ])('%j gives %s', (actions, text) => {
    expect(actionSummary(actions)).toBe(text);
  });
});

describe('notSentTitle', () => {
  it('names what was not sent', () => {
    expect(notSentTitle([{ type: 'enable' }, { type: 'runRpm', rpm: 10 }])).toBe('「回転 10 rpm」を送りませんでした');
    expect(notSentTitle([{ type: 'presetPosition', deg: 0 }])).toBe('「原点設定（今の位置を 0° とする）」を送りませんでした');
    expect(notSentTitle([])).toBe('操作を送りませんでした');
  });
});
