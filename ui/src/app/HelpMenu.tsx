// The help button at the right end of the header: the usage article in the user's browser, and a
// small box with the program's and the connected motor's versions for reports to the developers.

import { useEffect, useRef, useState, type ReactElement } from 'react';
import { openHelp } from '../api';
import { appVersion } from '../api/platform';
import type { ConnectedMotor } from '../api/types';
import { Icon } from '../shared/Icon';

export interface HelpMenuProps {
  /** The current motor, or null when none is connected. */
  device: ConnectedMotor | null;
  reportError: (err: unknown) => void;
}

type Open = 'menu' | 'about' | null;

export function HelpMenu({ device, reportError }: HelpMenuProps): ReactElement {
  const [open, setOpen] = useState<Open>(null);
  const [version, setVersion] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => {
        if (live) setVersion(v);
      },
      () => {
        if (live) setVersion('?');
      },
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent): void => {
      if (root.current && e.target instanceof Node && !root.current.contains(e.target)) setOpen(null);
    };
    // Escape also reaches the frame, which stops the motor: closing the menu does not swallow it.
    const onKey = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') setOpen(null);
    };
    document.addEventListener('mousedown', onPress);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const showHelp = (): void => {
    setOpen(null);
    openHelp().catch(reportError);
  };

  return (
    <div className="help" ref={root}>
      <button
        type="button"
        className="help-btn muted"
        title="使い方・バージョン情報"
        aria-haspopup="menu"
        aria-expanded={open !== null}
        onClick={() => setOpen(open ? null : 'menu')}
      >
        <Icon name="help" size={16} />
      </button>
      {open === 'menu' && (
        <div className="help-pop" role="menu">
          <button type="button" role="menuitem" onClick={showHelp}>
            使い方（ブラウザーで開く）
          </button>
          <button type="button" role="menuitem" onClick={() => setOpen('about')}>
            バージョン情報
          </button>
        </div>
      )}
      {open === 'about' && (
        <div className="help-pop help-about" role="dialog" aria-label="バージョン情報">
          <img className="help-logo" src="./pelmora-logo.svg" alt="Pelmora" />
          <dl>
            <dt>アプリ</dt>
            <dd>Pelmora ver. {version ?? ''}</dd>
            <dt>モーター</dt>
            <dd>{device ? `${device.name}（ファームウェア ${device.firmware || '?'}）` : '未接続'}</dd>
          </dl>
          <button type="button" onClick={() => setOpen(null)}>
            閉じる
          </button>
        </div>
      )}
    </div>
  );
}
