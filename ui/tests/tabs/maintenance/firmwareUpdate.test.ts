import { describe, expect, it } from 'vitest';
import {
  fileNameOf,
  cancelledText,
  kilobytes,
  percentWritten,
  remainingTimeText,
} from '../../../src/tabs/maintenance/firmwareUpdate';

describe('the remaining-time estimate', () => {
  const anchor = { t: 0, sent: 0 };
  it.each([
    // 4 bytes per ms: 240000 bytes left take exactly one minute; four more bytes make it two.
    ['exactly one minute left', anchor, 1024, 4096, 244096, '残り 1 分以内'],
    ['a little over one minute', anchor, 1024, 4096, 244100, '残り約 2 分'],
    ['too little written since the anchor', anchor, 1024, 4095, 244096, ''],
    ['no anchor yet', null, 1024, 4096, 244096, ''],
    ['counted from the anchor, not from 0', { t: 1000, sent: 100_000 }, 2024, 104_096, 104_096 + 1_680_004, '残り約 8 分'],
    ['nothing left', anchor, 1024, 5000, 5000, '残り 1 分以内'],
  ])('%s', (_what, a, now, sent, total, text) => {
    expect(remainingTimeText(a, now, sent, total)).toBe(text);
  });
});

describe('the numbers shown', () => {
  it('rounds the percentage down and the size in KB half up', () => {
    expect([percentWritten(0, 5000), percentWritten(49, 5000), percentWritten(50, 5000), percentWritten(4999, 5000)]).toEqual([
      0, 0, 1, 99,
    ]);
    expect(percentWritten(5000, 5000)).toBe(100);
    expect([kilobytes(511), kilobytes(512), kilobytes(262_144), kilobytes(5000)]).toEqual([0, 1, 256, 5]);
  });

  it('names the file by the part after the last slash or backslash', () => {
    expect(fileNameOf('/home/u/fw/ZT7_2.85.zip')).toBe('ZT7_2.85.zip');
    expect(fileNameOf('C:\\fw\\ZT7.zip')).toBe('ZT7.zip');
    expect(fileNameOf('/a\\b/c.zip')).toBe('c.zip');
    expect(fileNameOf('plain.zip')).toBe('plain.zip');
  });

  it('tells the cancel from failures by its field, never by its wording', () => {
    const cancel = { message: 'ファームウェアの更新をやめました', code: null, cancelled: true };
    expect(cancelledText(cancel)).toBe('ファームウェアの更新をやめました');
    // The same words without the field are a failure like any other.
    expect(cancelledText('ファームウェアの更新をやめました')).toBeNull();
    expect(cancelledText({ message: 'ファームウェアの更新をやめました', code: null })).toBeNull();
    expect(cancelledText('接続した機器は更新モードの VarnelMotor ではありません')).toBeNull();
    expect(cancelledText(null)).toBeNull();
  });
});
