// The close guard: reasons not to close the window yet (a firmware update in progress, unsaved task
// edits). Each reason has a key, so a screen can set and remove its own without touching others.

import { closeWindow, messageBox } from '../api/platform';
import { PRODUCT_NAME } from './constants';

const reasons = new Map<string, string>();

/** A non-empty reason sets the key; null or an empty text removes it. */
export function setCloseReason(key: string, reason: string | null): void {
  if (reason) {
    reasons.set(key, reason);
  } else {
    reasons.delete(key);
  }
}

/** The current reasons, in the order their keys were first set. */
export function closeReasons(): string[] {
  return [...reasons.values()];
}

export const CLOSE_QUESTION = 'このまま閉じますか？';
export const CLOSE_BUTTON = '閉じる';
export const STAY_BUTTON = '戻る';

let asking = false;

/**
 * Answers the user's request to close the window: closes at once when nothing holds it, otherwise
 * asks first and closes only when the user confirms. Resolves with whether the window was closed.
 */
export async function requestClose(): Promise<boolean> {
  // A second request while the question is open (the close button pressed again) must not stack a
  // second dialog; the open one decides.
  if (asking) return false;
  const current = closeReasons();
  if (current.length > 0) {
    asking = true;
    let answer: string | null;
    try {
      answer = await messageBox({
        title: PRODUCT_NAME,
        message: `${current.join('\n')}\n\n${CLOSE_QUESTION}`,
        kind: 'warning',
        buttons: [CLOSE_BUTTON, STAY_BUTTON],
      });
    } catch (e) {
      // Without an answer the window stays: closing now could break off a firmware update.
      console.error('shell.message', e);
      return false;
    } finally {
      asking = false;
    }
    if (answer !== CLOSE_BUTTON) return false;
  }
  await closeWindow();
  return true;
}
