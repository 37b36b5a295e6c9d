// The notices in the corner of the window. Errors (and whatever the caller marks sticky) stay until
// the user closes them; the others close by themselves after their level's time, which stands still
// while the pointer rests on the toast, so a notice being read does not vanish.

import { useEffect, useRef, useState, type ReactElement } from 'react';
import { TOAST_DURATION_MS, type Toast } from './reports';

export interface ToastStackProps {
  toasts: readonly Toast[];
  onClose: (id: number) => void;
}

export function ToastStack({ toasts, onClose }: ToastStackProps): ReactElement {
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onClose={onClose} />
      ))}
    </div>
  );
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
        <strong>{title}</strong>
        {count > 1 && <span className="badge off">×{count}</span>}
        {detail && <div className="toast-detail">{detail}</div>}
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
