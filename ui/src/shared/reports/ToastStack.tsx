// The notices in the corner of the window. Errors (and whatever the caller marks sticky) stay until
// the user closes them; the others close by themselves after their level's time, which stands still
// while the pointer rests on the toast, so a notice being read does not vanish. The stack never lies
// over an open question or confirmation (shared/ConfirmBar.tsx): it moves up out of its way, so that
// the question's buttons stay where a click reaches them. Nor does it rise over the status strip or
// the shown tab's toolbar rows: what does not fit below them scrolls inside the stack, whose newest
// toast is shown. Titles and details are running text, broken between phrases.
//
// The stack lets the pointer through to the page around its toasts, except while it scrolls: then it
// takes the pointer itself, or WebKitGTK would neither scroll it by the wheel over a toast nor let its
// scroll bar be dragged (Chromium does both either way).

import { useEffect, useLayoutEffect, useRef, useState, type ReactElement, type RefObject } from 'react';
import { Phrased } from '../phrases';
import { TOAST_DURATION_MS, type Toast } from './reports';

export interface ToastStackProps {
  toasts: readonly Toast[];
  onClose: (id: number) => void;
}

export function ToastStack({ toasts, onClose }: ToastStackProps): ReactElement {
  const stack = useRef<HTMLDivElement>(null);
  useClearOfQuestions(stack, toasts);
  return (
    <div className="toasts" aria-live="polite" ref={stack}>
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onClose={onClose} />
      ))}
    </div>
  );
}

/** Room kept between the stack and what it keeps clear of, and to the window's bottom edge. */
const GAP_PX = 8;
const EDGE_PX = 16;

/** Sets a style property only when it changes, so that placing the stack again is no change. */
function setStyle(el: HTMLElement, property: 'bottom' | 'maxHeight' | 'overflowY' | 'pointerEvents', value: string): void {
  if (el.style[property] !== value) el.style[property] = value;
}

/** What the stack never rises over: the tab bar, and the status strip and toolbar rows of the shown tab. */
const CEILING = '.tabs, .tab-page:not([hidden]) :is(.status-strip, .te-bar)';

/** Limits the stack to this height; what does not fit scrolls inside it. */
function scrollWithin(el: HTMLElement, height: number): void {
  setStyle(el, 'maxHeight', `${Math.max(0, height)}px`);
  setStyle(el, 'overflowY', 'auto');
  setStyle(el, 'pointerEvents', 'auto');
}

/**
 * Places the stack in the corner, or else as near to it as it fits in the column it takes without
 * lying over an open question: the free stretches of that column between the tab bar (or the shown
 * tab's status strip and toolbar rows below it) and the window's bottom edge, lowest first; when none
 * is tall enough, the tallest, where the stack scrolls. In the corner too, the stack scrolls rather
 * than rise over the strip and the toolbar.
 */
function placeClear(el: HTMLElement): void {
  // Measured in its own place. A stack that scrolls keeps its distance from its end, where the newest
  // toast is, whatever room it has now; one that only now has to scroll shows its newest toast.
  const fromEnd = el.style.overflowY === 'auto' ? el.scrollHeight - el.clientHeight - el.scrollTop : 0;
  place(el);
  if (el.style.overflowY === 'auto') el.scrollTop = el.scrollHeight - el.clientHeight - fromEnd;
}

function place(el: HTMLElement): void {
  setStyle(el, 'bottom', '');
  setStyle(el, 'maxHeight', '');
  setStyle(el, 'overflowY', '');
  setStyle(el, 'pointerEvents', '');
  const box = el.getBoundingClientRect();
  const inColumn = (r: DOMRect): boolean => r.width > 0 && r.height > 0 && r.left < box.right && r.right > box.left;
  const ceiling = [...document.querySelectorAll(CEILING)].map((c) => c.getBoundingClientRect()).filter(inColumn);
  const top = Math.max(0, ...ceiling.map((c) => c.bottom)) + GAP_PX;
  const bottom = innerHeight - EDGE_PX;
  const questions = [...document.querySelectorAll('.te-confirm')].map((q) => q.getBoundingClientRect()).filter(inColumn);
  if (!questions.some((q) => q.top < box.bottom + GAP_PX && q.bottom > box.top - GAP_PX)) {
    if (box.top < top) scrollWithin(el, bottom - top);
    return;
  }

  // The free stretches, from the bottom up.
  const free: { top: number; bottom: number }[] = [];
  let below = bottom;
  for (const q of [...questions].sort((a, b) => b.bottom - a.bottom)) {
    if (q.bottom + GAP_PX < below) free.push({ top: Math.max(q.bottom + GAP_PX, top), bottom: below });
    below = Math.min(below, q.top - GAP_PX);
  }
  if (below > top) free.push({ top, bottom: below });
  const stretches = free.filter((f) => f.bottom > f.top);
  const fits = stretches.find((f) => f.bottom - f.top >= box.height);
  const chosen = fits ?? stretches.reduce<{ top: number; bottom: number } | null>(
    (tallest, f) => (tallest === null || f.bottom - f.top > tallest.bottom - tallest.top ? f : tallest),
    null,
  );
  if (!chosen) return;
  setStyle(el, 'bottom', `${innerHeight - chosen.bottom}px`);
  if (!fits) scrollWithin(el, chosen.bottom - chosen.top);
}

/**
 * Keeps the stack clear of open questions while it shows toasts: placed again before the next paint
 * whenever the toasts change, and at the next frame when the page changes (a question opens or
 * closes, a tab is shown, a page scrolls, the window is resized).
 */
function useClearOfQuestions(stack: RefObject<HTMLDivElement | null>, toasts: readonly Toast[]): void {
  const showing = toasts.length > 0;
  useLayoutEffect(() => {
    const el = stack.current;
    if (!el || !showing) return;
    placeClear(el);
    // A new toast comes last: a stack that scrolls shows it.
    if (el.style.overflowY === 'auto') el.scrollTop = el.scrollHeight;
  }, [stack, toasts, showing]);

  useEffect(() => {
    const el = stack.current;
    if (!el || !showing) return;
    let frame = 0;
    const schedule = (): void => {
      if (frame === 0) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          placeClear(el);
        });
      }
    };
    const changes = new MutationObserver(schedule);
    changes.observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ['hidden', 'class', 'open'],
    });
    const sizes = new ResizeObserver(schedule);
    sizes.observe(el);
    // The stack's own scrolling moves nothing it keeps clear of; placing it again meanwhile would
    // cut short the scrolling under way (WebKitGTK scrolls a wheel's turn smoothly, in steps).
    const scrolled = (e: Event): void => {
      if (e.target !== el) schedule();
    };
    window.addEventListener('resize', schedule);
    document.addEventListener('scroll', scrolled, true);
    return () => {
      cancelAnimationFrame(frame);
      changes.disconnect();
      sizes.disconnect();
      window.removeEventListener('resize', schedule);
      document.removeEventListener('scroll', scrolled, true);
      setStyle(el, 'bottom', '');
      setStyle(el, 'maxHeight', '');
      setStyle(el, 'overflowY', '');
      setStyle(el, 'pointerEvents', '');
    };
  }, [stack, showing]);
}

function ToastItem({ toast, onClose }: { toast: Toast; onClose: (id: number) => void }): ReactElement {
  const { id, level, title, detail, sticky, count, bump } = toast;
  const duration = TOAST_DURATION_MS[level];
  const [hovered, setHovered] = useState(false);
  // The time still to show, carried across pauses; a repeat or a new level starts it afresh.
  const remaining = useRef(duration);
  const round = `${bump}:${level}`;
  const timedRound = useRef(round);
  const closeRef = useRef(onClose);
  useEffect(() => {
    closeRef.current = onClose;
  });

  useEffect(() => {
    if (timedRound.current !== round) {
      timedRound.current = round;
      remaining.current = duration;
    }
    if (sticky || hovered) return;
    const started = Date.now();
    const timer = setTimeout(() => closeRef.current(id), Math.max(0, remaining.current));
    return () => {
      clearTimeout(timer);
      remaining.current -= Date.now() - started;
    };
  }, [id, round, duration, sticky, hovered]);

  return (
    <div
      className={`toast toast-${level}${sticky ? ' sticky' : ''}`}
      role={level === 'info' ? 'status' : 'alert'}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
    >
      <div className="toast-body">
        <strong>
          <Phrased text={title} />
        </strong>
        {count > 1 && <span className="badge off">×{count}</span>}
        {detail && (
          <div className="toast-detail">
            <Phrased text={detail} />
          </div>
        )}
      </div>
      <button
        type="button"
        className="toast-close"
        aria-label="閉じる"
        title={sticky ? '確認しました（ログに残ります）' : '閉じる'}
        onClick={() => onClose(id)}
      >
        ×
      </button>
      {!sticky && (
        // Keyed by the round, so the bar starts over on every repeat.
        <div
          key={round}
          className="toast-timer"
          style={{ animationDuration: `${duration}ms`, animationPlayState: hovered ? 'paused' : 'running' }}
        />
      )}
    </div>
  );
}
