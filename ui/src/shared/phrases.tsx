// Japanese running text that breaks between phrases only, in the window's engine as in Chromium.
//
// Both engines break Japanese between any two characters that their line-breaking rules allow, which
// splits words ("停/止", "タスクセッ/ト", "消えませ/ん。"); Chromium alone can break by phrase
// (word-break: auto-phrase), WebKitGTK cannot. So the text is cut into phrases here (a word with its
// hiragana ending and particles, and the marks that close it) and drawn with `word-break: keep-all`,
// which allows no break inside a phrase, and a <wbr> between phrases. A name such as ZT-7U is kept
// whole as well, and so is a number with the counter or unit after its blank (5 分, 1 回転, 20 rpm),
// and a compound verb (入れ直す, し直す). The text itself is unchanged: only where a line may end is
// marked. Never for text that is not running text (labels, values in fields), and never for a
// motor's or a file's data.

import { Fragment, type ReactElement } from 'react';

// Marks that close what comes before them, and marks no line may start with: a phrase never begins
// with one.
const CLOSING = /[、。，．・：；？！」』）］｝〕〉》】〙〗”’,;!?)\]}…]/u;
const NO_START = /[ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿーゝゞヽヾ々]/u;
const OPENING = /[「『（［｛〔〈《【〘〖“‘([{]/u;
const HIRAGANA = /\p{Script=Hiragana}/u;
const BLANK = /\s/u;
// A name with a hyphen inside (ZT-7U, VM-1): the engines break after a hyphen, which splits it. A path
// is no such name: kept whole, a long one would run past its box.
const HYPHENATED = /[A-Za-z0-9]-[A-Za-z0-9]/;
// A number, its blank and its counter or unit (not a particle: 3 を): a line may not break at that blank.
const COUNTER = /^(?!\p{Script=Hiragana})[\p{L}%°]/u;
const COUNTED = /[0-9][^\S\n]+(?!\p{Script=Hiragana})[\p{L}%°]/u;
const keptWhole = (phrase: string): boolean => (HYPHENATED.test(phrase) && !phrase.includes('/')) || COUNTED.test(phrase);
// The second half of a compound verb after the stem's last kana (入れ直す, 書き込む); after a particle
// such a kanji starts a word of its own (を直す).
const COMPOUND_SECOND = /^[直込]/u;
const PARTICLE = /[をにがはのもやとでかへ]$/u;

type Kind = 'blank' | 'open' | 'close' | 'kana' | 'word';

function kindOf(ch: string): Kind {
  if (BLANK.test(ch)) return 'blank';
  if (OPENING.test(ch)) return 'open';
  if (CLOSING.test(ch)) return 'close';
  if (HIRAGANA.test(ch)) return 'kana';
  return 'word';
}

const segmenter: { segment(text: string): Iterable<{ segment: string }> } | null =
  typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter('ja', { granularity: 'word' }) : null;

/**
 * The text cut into phrases, in order; joined they are the text. A phrase starts with a word of
 * kanji, katakana or Latin letters (or an opening mark before one) after hiragana or a closing mark,
 * or with hiragana after a closing mark; a blank ends one. Words next to each other (停止, タスク
 * and セット) stay in one phrase, as do the hiragana that follow a word and the marks that close it.
 */
export function phrases(text: string): string[] {
  const pieces = segmenter ? Array.from(segmenter.segment(text), (s) => s.segment) : Array.from(text);
  const out: string[] = [];
  let current = '';
  // The blank after a number: the phrase goes on when a counter or a unit follows it.
  let afterNumber = false;
  for (const piece of pieces) {
    const first = piece[0] ?? '';
    const kind = kindOf(first);
    if (afterNumber) {
      afterNumber = false;
      if (COUNTER.test(first)) {
        current += piece;
        continue;
      }
      out.push(current);
      current = '';
    }
    if (kind === 'blank') {
      current += piece;
      if (/[0-9][^\S\n]+$/.test(current) && !piece.includes('\n')) {
        afterNumber = true;
        continue;
      }
      out.push(current);
      current = '';
      continue;
    }
    if (current === '') {
      current = piece;
      continue;
    }
    const last = kindOf(current.at(-1) ?? '');
    const starts =
      NO_START.test(first) || kind === 'close' || last === 'open'
        ? false
        : kind === 'open'
          ? true
          : kind === 'kana'
            ? last === 'close'
            : (last === 'kana' && !(COMPOUND_SECOND.test(piece) && !PARTICLE.test(current))) || last === 'close';
    if (starts) {
      out.push(current);
      current = piece;
    } else current += piece;
  }
  if (current !== '') out.push(current);
  return out;
}

/**
 * Running Japanese text that breaks only between its phrases. Put in place of the text itself; the
 * element around it keeps its own styles.
 */
export function Phrased({ text }: { text: string }): ReactElement {
  return (
    <span className="phrased">
      {phrases(text).map((p, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {keptWhole(p) ? <span className="phrase-whole">{p}</span> : p}
        </Fragment>
      ))}
    </span>
  );
}
