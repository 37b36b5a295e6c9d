// The task editor's file menu "ファイル ▾": open, save as CSV, save as Python. It closes when the
// pointer goes down outside it, on Esc (which still stops the motor, as everywhere in the window) and
// whenever one of its items is chosen.

import { useEffect, useRef, useState, type ReactElement } from 'react';
import { Icon } from '../../shared/Icon';
import type { Control } from './editorRules';

export interface FileMenuProps {
  open: Control;
  saveCsv: Control;
  savePython: Control;
  onOpen(): void;
  onSaveCsv(): void;
  onSavePython(): void;
}

export function FileMenu({ open, saveCsv, savePython, onOpen, onSaveCsv, onSavePython }: FileMenuProps): ReactElement {
  const [shown, setShown] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onPointerDown = (e: PointerEvent): void => {
      if (!box.current?.contains(e.target as Node | null)) setShown(false);
    };
    const onKeyDown = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') setShown(false);
    };
    window.addEventListener('pointerdown', onPointerDown);
    window.addEventListener('keydown', onKeyDown);
    return () => {
      window.removeEventListener('pointerdown', onPointerDown);
      window.removeEventListener('keydown', onKeyDown);
    };
  }, []);

  const choose = (action: () => void): void => {
    setShown(false);
    action();
  };

  return (
    <div className="te-menu" ref={box}>
      <button type="button" aria-expanded={shown} onClick={() => setShown((s) => !s)}>
        <Icon name="open" size={14} />
        ファイル ▾
      </button>
      {shown && (
        <div className="te-menu-pop">
          <button type="button" disabled={open.disabled} title={open.title} onClick={() => choose(onOpen)}>
            <Icon name="open" size={14} />
            開く…
          </button>
          <button type="button" disabled={saveCsv.disabled} title={saveCsv.title} onClick={() => choose(onSaveCsv)}>
            <Icon name="save" size={14} />
            CSV で保存…
          </button>
          <button
            type="button"
            disabled={savePython.disabled}
            title={savePython.title}
            onClick={() => choose(onSavePython)}
          >
            <Icon name="python" size={14} />
            Python で保存…
          </button>
        </div>
      )}
    </div>
  );
}
