// Why the controls that would move or write the motor wait now (shared/motorActivity.ts), said where
// those controls stand, so that the reason is not only in their tooltips.

import type { ReactElement } from 'react';
import { Phrased } from './phrases';

export function WaitNote({ waits, className }: { waits: string | null; className?: string }): ReactElement | null {
  if (waits === null) return null;
  return (
    <p className={className ? `hint wait-note ${className}` : 'hint wait-note'} role="status">
      <Phrased text={waits} />
    </p>
  );
}
