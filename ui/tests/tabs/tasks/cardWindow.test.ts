import { describe, expect, it } from 'vitest';
import { MARGIN_PX, listPieces, type ListPiece, type ListView } from '../../../src/tabs/tasks/cardWindow';

/** The pieces as a short text: card indices, and gaps as "~height". */
const text = (pieces: ListPiece[]): string =>
  pieces.map((p) => ('gap' in p ? `~${p.gap}` : String(p.card))).join(' ');

// 100 cards of 40 px: card i spans [40 i, 40 i + 40).
const even = Array.from({ length: 100 }, () => 40);
const at = (top: number, height = 400): ListView => ({ top, height });

describe('the cards a long list draws', () => {
  it('draws a margin of 200 px above and below, as the table below assumes', () => {
    expect(MARGIN_PX).toBe(200);
  });

  it.each<[string, readonly number[], ListView | null, number[], string]>([
    ['every card while the list has never been laid out', [40, 40, 40], null, [], '0 1 2'],
    ['none of an empty list', [], at(0), [], ''],
    // In sight: [0, 400); with the margin [0, 400 + MARGIN_PX): cards 0 to 14 (card 14 ends at 600).
    ['those in sight at the top and the margin below', even, at(0), [], `${range(0, 15)} ~${85 * 40}`],
    // In sight [2000, 2400); with the margin [1800, 2600): cards 45 to 64.
    ['those in sight in the middle, a gap above and below', even, at(2000), [], `~1800 ${range(45, 65)} ~1400`],
    // A card that only touches the margin's edge is left out.
    ['not a card ending where the margin begins', even, at(2000 + 40), [], `~1840 ${range(46, 66)} ~1360`],
    ['a kept card far above, between gaps of its own', even, at(2000), [3], `~120 3 ~1640 ${range(45, 65)} ~1400`],
    ['a kept card right after those in sight, no gap between', even, at(2000), [65], `~1800 ${range(45, 66)} ~1360`],
    ['no gap after the last card when it is in sight', even, at(3800), [], `~3600 ${range(90, 100)}`],
    ['a kept index outside the list, ignored', [40, 40], at(0), [-1, 7], '0 1'],
    ['uneven heights by their sums', [500, 500, 500, 500], at(1600, 100), [], '~1000 2 3'],
  ])('%s', (_, heights, view, keep, expected) => {
    expect(text(listPieces(heights, view, keep))).toBe(expected);
  });

  it('keeps the height of the whole list in cards and gaps', () => {
    const heights = Array.from({ length: 500 }, (_, i) => 30 + (i % 7) * 10);
    const total = heights.reduce((a, b) => a + b, 0);
    for (const top of [0, 1234, 9000, total - 300]) {
      const pieces = listPieces(heights, at(top, 300), [0, 499]);
      expect(pieces.reduce((sum, p) => sum + ('gap' in p ? p.gap : heights[p.card]!), 0)).toBe(total);
      expect(pieces.filter((p) => 'card' in p).length).toBeLessThan(40);
    }
  });
});

function range(from: number, to: number): string {
  return Array.from({ length: to - from }, (_, i) => from + i).join(' ');
}
