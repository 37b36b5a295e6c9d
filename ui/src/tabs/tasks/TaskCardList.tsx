// The editing surface of the task editor: the palette that adds steps and the list of step cards,
// with selection, open bodies, reordering by buttons, keys and dragging, duplication, removal and
// undo. The list itself is held by the tab (useTaskCards); this component shows it and turns the
// user's gestures into card-list changes. It never calls the back end.

import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactElement,
} from 'react';
import { Icon, IconImage } from '../../shared/Icon';
import { Phrased } from '../../shared/phrases';
import {
  PALETTE_GROUPS,
  RADIO_STEP_TYPES,
  RADIO_UNUSABLE_TEXT,
  catalogueEntry,
  sampleSteps,
  stepLed,
  type StepType,
} from './catalogue';
import type { Card, CardAction, CardList } from './cardList';
import { CARD_HEIGHT_ESTIMATE, MARGIN_PX, listPieces, type ListView } from './cardWindow';
import type { RunMode } from './editorRules';
import { worstLevel, type StepIssue } from './issues';
import { StepEditor } from './StepEditor';
import { stepSummary } from './summary';
import type { TaskCards } from './useTaskCards';

/** How long an added, duplicated or moved card stays marked. */
export const FLASH_MS = 700;
/** Dragging this close to the top or bottom of the card area scrolls it by SCROLL_STEP_PX. */
const SCROLL_EDGE_PX = 32;
const SCROLL_STEP_PX = 12;

const DIGITAL_INPUT_FIX_TEXT = '有効にする（設定を保存して再起動）';

export interface TaskCardListProps {
  cards: TaskCards;
  /** Whether the motor's radio may be used; null when no motor state is known. */
  radioUsable: boolean | null;
  runMode: RunMode | null;
  activeStep: number | null;
  /**
   * Why the cards' fixes that write the motor (switching the digital inputs on) wait: no motor, an
   * operation of the tab, or something else the motor is doing; null when they can run.
   */
  fixWaits: string | null;
  /** The tab is the one shown: only then does Ctrl+Z undo. */
  visible: boolean;
  onEnableDigitalInput: () => void;
}

/** Keys typed into these are the control's own, never the card's or the list's. */
function isOwnKeyTarget(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'].includes(target.tagName);
}

function isTextEntry(element: Element | null): boolean {
  return element instanceof HTMLElement && ['INPUT', 'TEXTAREA', 'SELECT'].includes(element.tagName);
}

/**
 * The element of the card with this key, when it is drawn. Only the cards in sight and a few more are
 * drawn (cardWindow.ts), so the list's items are a few dozen cards, gaps and at most one drop line.
 */
function cardElement(list: HTMLOListElement | null, key: number): HTMLElement | null {
  if (list === null) return null;
  const wanted = String(key);
  for (const item of list.children) {
    if (item instanceof HTMLElement && item.getAttribute('data-key') === wanted) return item;
  }
  return null;
}

/** The part of the list in sight in its area, or null while the area is laid out nowhere. */
function visiblePart(box: HTMLElement | null, list: HTMLElement | null): ListView | null {
  if (box === null || box.clientHeight <= 0) return null;
  const listTop =
    list === null ? 0 : list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
  return { top: box.scrollTop - listTop, height: box.clientHeight };
}

interface DragState {
  key: number;
  /** The gap the card would be dropped into (0 before the first card). */
  drop: number;
}

interface GripHandlers {
  down(key: number, e: ReactPointerEvent<HTMLElement>): void;
  move(e: ReactPointerEvent<HTMLElement>): void;
  up(): void;
  cancel(): void;
}

export function TaskCardList({
  cards,
  radioUsable,
  runMode,
  activeStep,
  fixWaits,
  visible,
  onEnableDigitalInput,
}: TaskCardListProps): ReactElement {
  const { state, facts, apply, current } = cards;
  const area = useRef<HTMLDivElement>(null);
  const listElement = useRef<HTMLOListElement>(null);
  const [drag, setDrag] = useState<DragState | null>(null);
  const dragRef = useRef<DragState | null>(null);
  // The part of the list in sight, as last drawn: it is taken anew when the area scrolls or changes
  // size, and kept while the area is not laid out (the tab hidden). Null until first laid out: then
  // every card is drawn.
  const [view, setView] = useState<ListView | null>(null);
  const viewRef = useRef<ListView | null>(null);
  // The measured height of each card drawn so far (its gap below included), by key.
  const heights = useRef(new Map<number, number>());
  // The card to give the focus back to once a move by key has re-ordered the elements.
  const refocus = useRef<number | null>(null);
  const fix = useRef(onEnableDigitalInput);
  fix.current = onEnableDigitalInput;
  const onFix = useCallback(() => fix.current(), []);

  const setDragBoth = (next: DragState | null): void => {
    dragRef.current = next;
    setDrag(next);
  };

  // ---- Undo by key --------------------------------------------------------------------------------

  // Only while the tab is shown: on another tab the list is out of sight, and an undo there would
  // silently throw away edits that cannot be redone.
  useEffect(() => {
    if (!visible) return;
    const onKey = (e: KeyboardEvent): void => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || e.key.toLowerCase() !== 'z') return;
      if (isTextEntry(document.activeElement) || isTextEntry(e.target as Element | null)) return;
      e.preventDefault();
      apply({ type: 'undo' });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [visible, apply]);

  // ---- Flash --------------------------------------------------------------------------------------

  useEffect(() => {
    const key = state.flashed;
    if (key === null) return;
    cardElement(listElement.current, key)?.scrollIntoView?.({ block: 'nearest' });
    const timer = setTimeout(() => apply({ type: 'unflash', key }), FLASH_MS);
    return () => clearTimeout(timer);
  }, [state.flashed, state.cards, apply]);

  useLayoutEffect(() => {
    const key = refocus.current;
    if (key === null) return;
    refocus.current = null;
    cardElement(listElement.current, key)?.focus();
  });

  // ---- The cards drawn --------------------------------------------------------------------------

  /**
   * Keeps the height of every drawn card for the gap it will stand in once it is out of sight.
   * Returns how much higher the cards above the part in sight turned out than their gaps assumed.
   */
  const measure = useCallback((): number => {
    const box = area.current;
    const ol = listElement.current;
    if (box === null || ol === null || box.clientHeight <= 0) return 0;
    const seen = box.getBoundingClientRect().top;
    let moved = 0;
    let gap: number | null = null;
    for (const item of ol.children) {
      const key = item.getAttribute('data-key');
      if (key === null || !item.classList.contains('tc-card')) continue;
      gap ??= parseFloat(getComputedStyle(item).marginBottom) || 0;
      const r = item.getBoundingClientRect();
      const height = r.height + gap;
      const assumed = heights.current.get(Number(key)) ?? CARD_HEIGHT_ESTIMATE;
      if (height === assumed) continue;
      heights.current.set(Number(key), height);
      if (r.bottom <= seen) moved += height - assumed;
    }
    return moved;
  }, []);

  /**
   * Takes the part in sight anew when the area scrolls or changes size; the cards drawn change only
   * once it has moved by half the margin. An edit never measures anything: the cards' heights are
   * taken here, before they may leave the drawn part, and right after the drawn part changed.
   */
  const follow = useCallback((): void => {
    const next = visiblePart(area.current, listElement.current);
    const last = viewRef.current;
    if (next === null) return;
    if (last !== null && Math.abs(next.top - last.top) < MARGIN_PX / 2 && next.height === last.height) return;
    measure();
    viewRef.current = next;
    setView(next);
  }, [measure]);

  useLayoutEffect(() => {
    const box = area.current;
    follow();
    if (box === null || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(follow);
    watch.observe(box);
    return () => watch.disconnect();
  }, [follow]);

  // Cards drawn anew above the part in sight that are higher or lower than their gap assumed would
  // move what is in sight: the area scrolls by the difference instead (the browser's own anchoring is
  // off, as not every browser has it).
  useLayoutEffect(() => {
    const moved = measure();
    if (moved !== 0 && area.current) area.current.scrollTop += moved;
  }, [view, measure]);

  // ---- Dragging -----------------------------------------------------------------------------------

  const grip = useRef<GripHandlers>({
    down(key, e) {
      e.preventDefault();
      e.currentTarget.setPointerCapture?.(e.pointerId);
      apply({ type: 'select', key });
      setDragBoth({ key, drop: current().findIndex((c) => c.key === key) });
    },
    move(e) {
      const dragging = dragRef.current;
      const box = area.current;
      if (!dragging || !box) return;
      const edges = box.getBoundingClientRect();
      if (e.clientY < edges.top + SCROLL_EDGE_PX) box.scrollTop -= SCROLL_STEP_PX;
      else if (e.clientY > edges.bottom - SCROLL_EDGE_PX) box.scrollTop += SCROLL_STEP_PX;
      // Only the drawn cards are there to be seen: the drop goes after the last one whose middle lies
      // above the pointer (the pointer is always among drawn cards), or before the first.
      const index = new Map(current().map((c, i) => [c.key, i]));
      let drop = -1;
      for (const el of box.querySelectorAll('.tc-card')) {
        const at = index.get(Number(el.getAttribute('data-key'))) ?? -1;
        const r = el.getBoundingClientRect();
        if (drop < 0) drop = at;
        if (r.top + r.height / 2 < e.clientY) drop = at + 1;
      }
      if (drop < 0) return;
      if (drop !== dragging.drop) setDragBoth({ ...dragging, drop });
    },
    up() {
      const dragging = dragRef.current;
      if (!dragging) return;
      setDragBoth(null);
      apply({ type: 'moveTo', key: dragging.key, position: dragging.drop });
    },
    cancel() {
      setDragBoth(null);
    },
  }).current;

  // ---- Keys on a card -----------------------------------------------------------------------------

  const onCardKey = useCallback(
    (key: number, e: ReactKeyboardEvent<HTMLElement>): void => {
      if (isOwnKeyTarget(e.target)) return;
      let action: CardAction | null = null;
      if (e.altKey && e.key === 'ArrowUp') action = { type: 'up', key };
      else if (e.altKey && e.key === 'ArrowDown') action = { type: 'down', key };
      else if (e.key === 'Delete') action = { type: 'remove', key };
      else if (e.key === 'Enter' || e.key === ' ') action = { type: 'toggle', key };
      if (action === null) return;
      e.preventDefault();
      if (action.type === 'up' || action.type === 'down') refocus.current = key;
      apply(action);
    },
    [apply],
  );

  // ---- Rendering ----------------------------------------------------------------------------------

  const list = state.cards;
  const count = list.length;
  const dropLine = (position: number): ReactElement | null => {
    if (drag === null || drag.drop !== position) return null;
    // No line right above the dragged card: dropping there leaves it where it is.
    if (position < count && list[position]!.key === drag.key) return null;
    return <li key={`drop-${position}`} className="tc-drop" aria-hidden="true" />;
  };
  // The selected, the dragged and the flashed card stay drawn wherever they are: the one keeps the
  // focus, the next keeps the pointer, the last is about to be scrolled into view.
  const keep = [state.selected, drag?.key ?? null, state.flashed]
    .filter((key) => key !== null)
    .map((key) => list.findIndex((c) => c.key === key));
  const pieces = listPieces(
    list.map((c) => heights.current.get(c.key) ?? CARD_HEIGHT_ESTIMATE),
    view,
    keep,
  );

  return (
    <div className="tc-body">
      <Palette radioUsable={radioUsable} anySelected={state.selected !== null} apply={apply} />
      <div
        className="tc-area"
        ref={area}
        onScroll={follow}
        onClick={(e) => {
          const target = e.target as Element;
          // The area itself, or the list between and around the cards.
          const between = target.classList.contains('tc-list') || target.classList.contains('tc-gap');
          if (target === e.currentTarget || between) {
            apply({ type: 'select', key: null });
          }
        }}
      >
        {count === 0 ? (
          <div className="tc-empty">
            <p>
              <Phrased text="左のタスクをクリックすると、ここに追加されます。" />
            </p>
            <p>上から順に実行されます。</p>
            <button type="button" onClick={() => apply({ type: 'load', steps: sampleSteps() })}>
              お手本を入れてみる
            </button>
          </div>
        ) : (
          <ol className="tc-list" ref={listElement}>
            {pieces.flatMap((piece, p) => {
              if ('gap' in piece) {
                const gap = <li key={`gap-${p}`} className="tc-gap" aria-hidden="true" style={{ height: piece.gap }} />;
                return [gap];
              }
              const i = piece.card;
              const card = list[i]!;
              const number = facts.numbers[i] ?? null;
              const line = dropLine(i);
              const shown = (
                <CardView
                  key={card.key}
                  card={card}
                  number={number}
                  issues={facts.issues[i] ?? []}
                  selected={state.selected === card.key}
                  expanded={state.expanded.has(card.key)}
                  flashed={state.flashed === card.key}
                  dragged={drag?.key === card.key}
                  active={runMode !== null && activeStep !== null && number === activeStep}
                  first={i === 0}
                  last={i === count - 1}
                  fixWaits={fixWaits}
                  apply={apply}
                  grip={grip}
                  onKey={onCardKey}
                  onFix={onFix}
                />
              );
              return line === null ? [shown] : [line, shown];
            })}
            {dropLine(count)}
          </ol>
        )}
        {state.undo.length > 0 && (
          <button type="button" className="tc-undo" title="Ctrl+Z" onClick={() => apply({ type: 'undo' })}>
            元に戻す
          </button>
        )}
      </div>
    </div>
  );
}

// ---- The palette ------------------------------------------------------------------------------------

interface PaletteProps {
  radioUsable: boolean | null;
  anySelected: boolean;
  apply: (action: CardAction) => void;
}

const Palette = memo(function Palette({ radioUsable, anySelected, apply }: PaletteProps): ReactElement {
  const radioOff = radioUsable === false;
  return (
    <nav className="tc-palette" aria-label="タスクを追加">
      {PALETTE_GROUPS.map((group) => {
        const hasRadio = group.types.some((t) => RADIO_STEP_TYPES.includes(t));
        return (
          <section key={group.title} className="tc-group">
            <h3>{group.title}</h3>
            <div className="tc-tiles">
              {group.types.map((type) => (
                <Tile key={type} type={type} disabled={radioOff && RADIO_STEP_TYPES.includes(type)} apply={apply} />
              ))}
            </div>
            {radioOff && hasRadio && (
              <p className="tc-note">
                <Phrased text="モーター間無線は、「設定」で「モーター間無線」を選ぶと使えます。" />
              </p>
            )}
          </section>
        );
      })}
      <p className="tc-note">
        <Phrased text={anySelected ? '選んでいるタスクの次に追加します' : 'いちばん下に追加します'} />
      </p>
    </nav>
  );
});

function Tile({
  type,
  disabled,
  apply,
}: {
  type: StepType;
  disabled: boolean;
  apply: (action: CardAction) => void;
}): ReactElement {
  const entry = catalogueEntry(type);
  return (
    <button
      type="button"
      className="tc-tile"
      title={disabled ? RADIO_UNUSABLE_TEXT : entry.hint}
      disabled={disabled}
      onClick={() => apply({ type: 'add', step: entry.make() })}
    >
      <Icon name={entry.icon} size={26} />
      <span className="tc-tile-label">
        {entry.tileLabel ? (
          <>
            {entry.tileLabel[0]}
            <br />
            {entry.tileLabel[1]}
          </>
        ) : (
          entry.label
        )}
      </span>
    </button>
  );
}

// ---- One card ---------------------------------------------------------------------------------------

interface CardViewProps {
  card: Card;
  number: number | null;
  issues: readonly StepIssue[];
  selected: boolean;
  expanded: boolean;
  flashed: boolean;
  dragged: boolean;
  active: boolean;
  first: boolean;
  last: boolean;
  fixWaits: string | null;
  apply: (action: CardAction) => void;
  grip: GripHandlers;
  onKey: (key: number, e: ReactKeyboardEvent<HTMLElement>) => void;
  onFix: () => void;
}

// Memoised: with hundreds of cards, an edit re-renders the edited card and no other. A card added
// or removed above renumbers every card below it; such a card renders only its own element and its
// number, while its head and body, which do not show the number, are memoised parts of their own.
const CardView = memo(function CardView({
  card,
  number,
  issues,
  selected,
  expanded,
  flashed,
  dragged,
  active,
  first,
  last,
  fixWaits,
  apply,
  grip,
  onKey,
  onFix,
}: CardViewProps): ReactElement {
  const { key, step } = card;
  const level = worstLevel(issues);
  const classes = ['tc-card'];
  if (step.type === 'memo') classes.push('memo');
  if (selected) classes.push('selected');
  if (active) classes.push('active');
  if (flashed) classes.push('flashed');
  if (dragged) classes.push('dragged');
  if (level !== null) classes.push(level);

  // Kept from render to render, so that a card drawn again for its number alone changes nothing else
  // in its element. Selecting the card that is already selected changes nothing.
  const onFocus = useCallback(() => apply({ type: 'select', key }), [apply, key]);
  const onKeyDown = useCallback((e: ReactKeyboardEvent<HTMLElement>) => onKey(key, e), [onKey, key]);
  const onHeadClick = useCallback(() => apply({ type: 'toggle', key }), [apply, key]);

  return (
    <li
      className={classes.join(' ')}
      tabIndex={0}
      data-key={key}
      data-step={number ?? undefined}
      data-active={active ? 'true' : undefined}
      onFocus={onFocus}
      onKeyDown={onKeyDown}
    >
      <div className="tc-head" onClick={onHeadClick}>
        <CardGrip cardKey={key} grip={grip} />
        <span className="tc-num">{number ?? ''}</span>
        <CardHeadRest cardKey={key} step={step} level={level} first={first} last={last} apply={apply} />
      </div>
      {(expanded || issues.length > 0) && (
        <CardBody
          cardKey={key}
          step={step}
          issues={issues}
          expanded={expanded}
          fixWaits={fixWaits}
          apply={apply}
          onFix={onFix}
        />
      )}
    </li>
  );
});

const CardGrip = memo(function CardGrip({ cardKey, grip }: { cardKey: number; grip: GripHandlers }): ReactElement {
  return (
    <span
      className="tc-grip"
      title="ドラッグで並べ替え（Alt+↑↓ でも移動できます）"
      onPointerDown={(e) => grip.down(cardKey, e)}
      onPointerMove={grip.move}
      onPointerUp={grip.up}
      onPointerCancel={grip.cancel}
      onClick={(e) => e.stopPropagation()}
    >
      <IconImage name="grip" size={13} colour="--muted" />
    </span>
  );
});

interface CardHeadRestProps {
  cardKey: number;
  step: Card['step'];
  level: StepIssue['level'] | null;
  first: boolean;
  last: boolean;
  apply: (action: CardAction) => void;
}

/** The head after the number: what the step is, its summary, its flag and its buttons. */
const CardHeadRest = memo(function CardHeadRest({
  cardKey: key,
  step,
  level,
  first,
  last,
  apply,
}: CardHeadRestProps): ReactElement {
  const entry = catalogueEntry(step.type);
  const led = stepLed(step);

  /** A click on a head button does its own thing and leaves the body as it is. */
  const headButton = (action: CardAction) => (e: { stopPropagation(): void }) => {
    e.stopPropagation();
    apply(action);
  };

  return (
    <>
      <IconImage name={entry.icon} size={22} colour="--text" />
      <span className="tc-label">{entry.label}</span>
      <span className="tc-summary">
        {led !== null && led.state !== 0 && (
          <span className="tc-swatch" style={{ background: `rgb(${led.r}, ${led.g}, ${led.b})` }} />
        )}
        {stepSummary(step)}
      </span>
      {level !== null && <span className={`tc-flag ${level}`}>{level === 'error' ? '要修正' : '注意'}</span>}
      <span className="tc-actions">
        <button type="button" title="上へ（Alt+↑）" disabled={first} onClick={headButton({ type: 'up', key })}>
          <IconImage name="up" size={13} colour="--text" />
        </button>
        <button type="button" title="下へ（Alt+↓）" disabled={last} onClick={headButton({ type: 'down', key })}>
          <IconImage name="down" size={13} colour="--text" />
        </button>
        <button type="button" title="複製" onClick={headButton({ type: 'duplicate', key })}>
          <IconImage name="duplicate" size={13} colour="--text" />
        </button>
        <button
          type="button"
          title="削除（Delete）。Ctrl+Z で元に戻せます"
          onClick={headButton({ type: 'remove', key })}
        >
          <IconImage name="remove" size={13} colour="--text" />
        </button>
      </span>
    </>
  );
});

interface CardBodyProps {
  cardKey: number;
  step: Card['step'];
  issues: readonly StepIssue[];
  expanded: boolean;
  fixWaits: string | null;
  apply: (action: CardAction) => void;
  onFix: () => void;
}

/** The open body with the step's editor, and the step's issues (shown even when it is closed). */
const CardBody = memo(function CardBody({
  cardKey: key,
  step,
  issues,
  expanded,
  fixWaits,
  apply,
  onFix,
}: CardBodyProps): ReactElement {
  const entry = catalogueEntry(step.type);
  return (
    <div className="tc-card-body">
      {expanded && (
        <>
          <p className="hint">
            <Phrased text={entry.hint} />
          </p>
          <StepEditor step={step} onChange={(next) => apply({ type: 'edit', key, step: next })} />
        </>
      )}
      {issues.map((issue) => (
        <p key={issue.text} className={`tc-issue ${issue.level}`}>
          <Phrased text={issue.text} />
          {issue.fix === 'enableDigitalInput' && (
            <button type="button" disabled={fixWaits !== null} title={fixWaits ?? undefined} onClick={onFix}>
              {DIGITAL_INPUT_FIX_TEXT}
            </button>
          )}
        </p>
      ))}
    </div>
  );
});
