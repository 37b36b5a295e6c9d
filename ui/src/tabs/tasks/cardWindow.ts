// Which cards of a long list the card list draws. A card costs its elements, its icons and its share
// of every frame the page paints, whether or not it is in sight; with hundreds of cards an edit would
// pay for all of them. So only the cards in sight in the card area and a margin around them are
// drawn, plus the few that must stay drawn wherever they are (the selected, the dragged and the
// flashed card); every run of cards left out is one gap as high as those cards, so the list scrolls
// as if all were there. Nothing here touches the DOM.

/** What a closed card without issues takes: its head, its borders and the gap below it. */
export const CARD_HEIGHT_ESTIMATE = 36;
/** How far above and below the area's visible part cards are drawn, so that scrolling shows no gap. */
export const MARGIN_PX = 200;

/** The visible part of the card list: `top` from the top of the list, both in CSS pixels. */
export interface ListView {
  top: number;
  height: number;
}

/** One piece of the drawn list: a card by its index, or the space of cards left out. */
export type ListPiece = { card: number } | { gap: number };

/**
 * The pieces to draw of a list whose cards are `heights` high, seen through `view`. `keep` names the
 * indices drawn wherever they are (indices outside the list are ignored). With no view (the list has
 * never been laid out, or is laid out nowhere) every card is drawn.
 */
export function listPieces(heights: readonly number[], view: ListView | null, keep: readonly number[]): ListPiece[] {
  if (view === null) return heights.map((_, card) => ({ card }));
  const from = view.top - MARGIN_PX;
  const to = view.top + view.height + MARGIN_PX;
  const kept = new Set(keep);
  const pieces: ListPiece[] = [];
  let top = 0;
  let gap = 0;
  for (let card = 0; card < heights.length; card++) {
    const height = heights[card]!;
    if (kept.has(card) || (top + height > from && top < to)) {
      if (gap > 0) pieces.push({ gap });
      gap = 0;
      pieces.push({ card });
    } else {
      gap += height;
    }
    top += height;
  }
  if (gap > 0) pieces.push({ gap });
  return pieces;
}
