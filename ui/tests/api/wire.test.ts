import { describe, expect, it } from 'vitest';
import { crc16Kermit, isWholeFrame, rawFrameFault } from '../../src/api/wire';

const bytesOf = (hex: string): number[] => hex.split(' ').map((b) => Number.parseInt(b, 16));

describe('the frame check', () => {
  it('is CRC-16/KERMIT', () => {
    expect(crc16Kermit([...'123456789'].map((c) => c.charCodeAt(0)))).toBe(0x2189);
    expect(crc16Kermit([])).toBe(0);
  });

  // Frames the back end sends as they are; each must pass as one whole frame.
  it.each([
    '41 00 00 AA 5C',
    'F0 00 00 34 8C',
    'E6 00 00 78 DF',
    'E7 00 00 A4 85',
    '49 00 00 68 9A',
    '51 00 00 3F D9',
    '50 00 00 E3 83',
    '6D 00 00 32 FA',
    '2E 00 00 01 98 30',
    '40 00 00 2E CB DE',
  ])('takes %s as a whole frame', (hex) => {
    expect(isWholeFrame(bytesOf(hex))).toBe(true);
  });

  it.each([
    ['its CRC bytes swapped', '6D 00 00 FA 32'],
    ['a changed id', '6D 00 01 32 FA'],
    ['no CRC at all', '6D 00 00'],
    ['a CRC of nothing but itself', '00 00'],
    ['four bytes whose last two fit', '00 00 00 00'],
  ])('refuses a frame with %s', (_, hex) => {
    expect(isWholeFrame(bytesOf(hex))).toBe(false);
  });

  // A command of a fixed length is read whole: a shorter frame, however well its CRC fits, would take
  // the next frame's head in as its own tail.
  it.each([
    ['a speed code with five bytes', '58 00 00 21 45', 9],
    ['a wait of eight bytes', '92 00 01 00 00 05 52 04', 9],
  ])('reads %s as cut short', (_, hex, length) => {
    const bytes = bytesOf(hex);
    expect(isWholeFrame(bytes)).toBe(false);
    expect(rawFrameFault(bytes)).toEqual({ kind: 'cutShort', length });
  });
});
