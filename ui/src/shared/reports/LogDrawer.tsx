// The log drawer: every notice, back-end log line and operation of the session, newest first, with
// a filter and a copy of the whole log for reports to the developers.

import { useEffect, useRef, useState, type ReactElement } from 'react';
import { LOG_LEVEL_LABELS, type LogEntry } from './reports';

export interface LogDrawerProps {
  log: readonly LogEntry[];
  onClose: () => void;
  onClear: () => void;
}

type Filter = 'all' | 'op' | 'problems';

const FILTERS: readonly { key: Filter; label: string; title?: string }[] = [
  { key: 'all', label: 'すべて' },
  { key: 'op', label: '操作', title: 'モーターにした操作だけ' },
  { key: 'problems', label: 'エラー・注意のみ' },
];

function passes(entry: LogEntry, filter: Filter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'op':
      return entry.level === 'op';
    case 'problems':
      return entry.level === 'warn' || entry.level === 'error';
  }
}

/** The whole log as text, oldest first, one line per entry, whatever the drawer's filter. */
export function logText(log: readonly LogEntry[]): string {
  return log
    .map((e) => `${e.at} [${LOG_LEVEL_LABELS[e.level]}] ${e.text}${e.detail ? ` — ${e.detail}` : ''}`)
    .join('\n');
}

const COPIED_MS = 1500;

export function LogDrawer({ log, onClose, onClear }: LogDrawerProps): ReactElement {
  const [filter, setFilter] = useState<Filter>('all');
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(copiedTimer.current);
    };
  }, []);

  const copy = (): void => {
    const text = logText(log);
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(text);
    } catch {
      return; // no clipboard here: nothing to say, the log itself stays
    }
    writing.then(
      () => {
        if (!mounted.current) return;
        clearTimeout(copiedTimer.current);
        setCopied(true);
        copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };

  const shown = log.filter((e) => passes(e, filter)).reverse();
  const empty = log.length === 0;

  return (
    <div className="drawer-backdrop" onClick={onClose}>
      <div className="drawer" role="dialog" aria-label="ログ" onClick={(e) => e.stopPropagation()}>
        <div className="drawer-head">
          <strong>ログ</strong>
          <div className="segmented">
            {FILTERS.map((f) => (
              <button
                key={f.key}
                type="button"
                className={filter === f.key ? 'on' : undefined}
                title={f.title}
                aria-pressed={filter === f.key}
                onClick={() => setFilter(f.key)}
              >
                {f.label}
              </button>
            ))}
          </div>
          <button type="button" disabled={empty} onClick={copy}>
            {copied ? 'コピーしました' : 'コピー'}
          </button>
          <button type="button" disabled={empty} onClick={onClear}>
            消去
          </button>
          <button type="button" className="drawer-close" aria-label="閉じる" onClick={onClose}>
            ×
          </button>
        </div>
        <ul className="drawer-list">
          {shown.length === 0 ? (
            <li className="muted">記録はまだありません。</li>
          ) : (
            shown.map((e) => (
              <li key={e.id} className={`log-item log-item-${e.level}`}>
                <span className="log-at">{e.at}</span>
                <span className={`log-level ${e.level}`}>{LOG_LEVEL_LABELS[e.level]}</span>
                <span className="log-text">
                  {e.text}
                  {e.detail && <small>{e.detail}</small>}
                </span>
              </li>
            ))
          )}
        </ul>
      </div>
    </div>
  );
}
