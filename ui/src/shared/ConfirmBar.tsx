// The confirmation that stands in place before an action that cannot be taken back or that
// interrupts the motor: the question, the action's button and "やめる". One shape for every tab, so
// that a confirmation looks and reads the same wherever it is asked.

import type { ReactElement, ReactNode } from 'react';

export interface ConfirmBarProps {
  /** The question, with any detail the user needs to decide. */
  children: ReactNode;
  /** The text of the button that goes ahead. */
  action: string;
  onAction: () => void;
  /** How the button that goes ahead is drawn: "danger" for what cannot be taken back. */
  actionStyle?: 'primary' | 'danger';
  actionDisabled?: boolean;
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
  onCancel,
  className,
  label,
  labelledBy,
}: ConfirmBarProps): ReactElement {
  return (
    <div
      className={className ? `te-confirm ${className}` : 'te-confirm'}
      role="alertdialog"
      aria-label={label}
      aria-labelledby={labelledBy}
    >
      {children}
      <button type="button" className={actionStyle} disabled={actionDisabled} onClick={onAction}>
        {action}
      </button>
      <button type="button" onClick={onCancel}>
        やめる
      </button>
    </div>
  );
}
