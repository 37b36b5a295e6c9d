// The confirmation that stands in place before an action that cannot be taken back or that
// interrupts the motor: the question, the action's button and "やめる". One shape for every tab, so
// that a confirmation looks and reads the same wherever it is asked.
//
// The keyboard goes where the question is: when it opens, the focus moves into it (to its first
// choice, else to the button that goes ahead, or to "やめる" when that button is dangerous or
// disabled), and when it closes, back to the control that had it before, such as the button that
// opened the question.

import { useLayoutEffect, useRef, type ReactElement, type ReactNode } from 'react';

export interface ConfirmBarProps {
  /** The question, with any detail the user needs to decide. */
  children: ReactNode;
  /** The text of the button that goes ahead. */
  action: string;
  onAction: () => void;
  /** How the button that goes ahead is drawn: "danger" for what cannot be taken back. */
  actionStyle?: 'primary' | 'danger';
  actionDisabled?: boolean;
  /** The button's tooltip: why it is disabled, when it is. */
  actionTitle?: string | undefined;
  onCancel: () => void;
  /** A class beside "te-confirm", for a tab's own placement. */
  className?: string;
  /** The bar's name for assistive technology, given as a text or as the id of the element holding it. */
  label?: string;
  labelledBy?: string;
}

export function ConfirmBar({
  children,
  action,
  onAction,
  actionStyle = 'primary',
  actionDisabled,
  actionTitle,
  onCancel,
  className,
  label,
  labelledBy,
}: ConfirmBarProps): ReactElement {
  const bar = useRef<HTMLDivElement>(null);
  const go = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  // Where the focus lands is decided once, when the question opens: the flags it reads are not deps.
  const opening = useRef({ actionStyle, actionDisabled });

  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const choice = bar.current?.querySelector<HTMLElement>(
      'input:checked:not(:disabled), input:not(:disabled), select:not(:disabled)',
    );
    const { actionStyle: style, actionDisabled: disabled } = opening.current;
    (choice ?? (style === 'danger' || disabled ? cancel.current : go.current))?.focus();
    return () => {
      // Back to where the user was, unless the user has gone elsewhere meanwhile.
      const now = document.activeElement;
      const left = now === null || now === document.body || (bar.current?.contains(now) ?? false);
      if (left && before?.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      ref={bar}
      className={className ? `te-confirm ${className}` : 'te-confirm'}
      role="alertdialog"
      aria-label={label}
      aria-labelledby={labelledBy}
    >
      {children}
      <button ref={go} type="button" className={actionStyle} disabled={actionDisabled} title={actionTitle} onClick={onAction}>
        {action}
      </button>
      <button ref={cancel} type="button" onClick={onCancel}>
        やめる
      </button>
    </div>
  );
}
