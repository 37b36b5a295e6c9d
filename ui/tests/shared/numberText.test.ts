// The page's one way of writing numbers: the same rounding and digit groups wherever a number shows.
import { describe, expect, it } from 'vitest';
import { fixedText, shortText, signedText } from '../../src/shared/numberText';

describe('the numbers the page shows', () => {
  it.each<[number, number, string]>([
    [90, 2, '90'],
    [12.346, 2, '12.35'],
    [0.5, 2, '0.5'],
    [-0.125, 2, '-0.13'],
    [-12.345, 2, '-12.35'],
    [0.125, 2, '0.13'],
    [-0.001, 2, '0'],
    [1e-7, 2, '0'],
    [1.9999, 3, '2'],
    [0.12345, 3, '0.123'],
    [2.999, 1, '3'],
    [3600.5, 2, '3,600.5'],
  ])('shortText(%d, %d) is %s', (value, decimals, text) => {
    expect(shortText(value, decimals)).toBe(text);
  });

  it.each<[number, number, string]>([
    [1.4, 2, '1.40'],
    [0.005, 2, '0.01'],
    [-0, 2, '0.00'],
    [-0.001, 2, '0.00'],
    [3600.5, 2, '3,600.50'],
    [0.1234, 3, '0.123'],
  ])('fixedText(%d, %d) is %s', (value, decimals, text) => {
    expect(fixedText(value, decimals)).toBe(text);
  });

  it.each<[number, string]>([
    [3600.5, '+3,600.50'],
    [0, '+0.00'],
    [-0.001, '+0.00'],
    [-12.5, '-12.50'],
    [0.04, '+0.04'],
  ])('signedText(%d, 2) is %s', (value, text) => {
    expect(signedText(value, 2)).toBe(text);
  });

  it('writes one position the same way in the manual tab, the status strip and a task card', () => {
    // The manual tab's value, the strip's offset and a card's angle of the same 3600.5°.
    expect(fixedText(3600.5, 2)).toBe('3,600.50');
    expect(signedText(3600.5, 2)).toBe(`+${fixedText(3600.5, 2)}`);
    expect(shortText(3600.5)).toBe('3,600.5');
  });
});
