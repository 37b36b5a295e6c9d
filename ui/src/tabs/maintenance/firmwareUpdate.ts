// The firmware panel's fixed texts and its arithmetic: the remaining-time estimate, the percentage,
// the chosen file's name and size, and telling the back end's cancel from a failure. Pure: no state,
// no clock of its own (the caller passes the time).

export const FIRMWARE_FILE_FILTER = 'ファームウェア更新ファイル';
export const FIRMWARE_CLOSE_KEY = 'firmware';
export const FIRMWARE_CLOSE_REASON =
  'ファームウェアの更新中です。閉じると更新が中断されます（もう一度更新すると、続きから再開します）。';
export const FIRMWARE_UPDATED = 'ファームウェアを更新しました';
export const FIRMWARE_UPDATED_DETAIL =
  'モーターは新しいファームウェアで起動しています。接続すると「本体の情報」でバージョンを確かめられます。2.80B 以前から 2.84B 以降へ更新したときは、最初の起動で 1 回だけ再起動し直すため、接続できるまで少しかかります。';

/** The starting point of the estimate: the wall clock in milliseconds and the bytes written by then. */
export interface RateAnchor {
  t: number;
  sent: number;
}

/** Below this many bytes since the anchor the rate says too little to estimate from. */
export const LEAST_BYTES_FOR_ESTIMATE = 4096;
const ONE_MINUTE_MS = 60_000;

/**
 * "残り 1 分以内" or "残り約 N 分" for the bytes still to write at the rate seen since the anchor; an
 * empty text without an anchor or before 4096 bytes have been written since it.
 */
export function remainingTimeText(anchor: RateAnchor | null, now: number, sent: number, total: number): string {
  if (!anchor || sent - anchor.sent < LEAST_BYTES_FOR_ESTIMATE) return '';
  const bytesPerMs = (sent - anchor.sent) / (now - anchor.t);
  const minutes = Math.ceil((total - sent) / bytesPerMs / ONE_MINUTE_MS);
  return minutes <= 1 ? '残り 1 分以内' : `残り約 ${minutes} 分`;
}

/** Whole percent written, rounded down. */
export function percentWritten(sent: number, total: number): number {
  return total > 0 ? Math.floor((sent / total) * 100) : 0;
}

/** The part of a path after its last "/" or "\". */
export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** Bytes as whole KB, halves rounded up. */
export function kilobytes(size: number): number {
  return Math.round(size / 1024);
}

/**
 * When a failure of firmware_update is the cancel, its text (reported as information, not as an
 * error); else null. The back end marks the cancel with the field "cancelled" (app/firmware).
 */
export function cancelledText(error: unknown): string | null {
  if (error === null || typeof error !== 'object' || !('cancelled' in error) || error.cancelled !== true) return null;
  return 'message' in error && typeof error.message === 'string' ? error.message : null;
}
