// The task editor's confirmation panel: what writing, reading back, opening, erasing, saving as
// Python or setting the automatic start is about to do, the button that goes ahead and "やめる".
// The texts are worked out from what the tab hands over; the tab runs the action.

import type { ReactElement, ReactNode } from 'react';
import type { TaskSetInfo, Transport } from '../../api/types';
import { ConfirmBar } from '../../shared/ConfirmBar';
import { AutomationPanel } from './AutomationPanel';
import { slotKnownEmpty, type Unwritten } from './editorRules';
import type { AutomationChoice } from './useAutomation';
import { RadioList } from './widgets';

export type ConfirmKind = 'write' | 'read' | 'erase' | 'open' | 'python' | 'auto';

export interface TaskConfirmProps {
  kind: ConfirmKind;
  /** The id the panel's text takes, naming the panel. */
  textId: string;
  slot: number;
  slotInfo: TaskSetInfo | null;
  name: string;
  /** How many steps have a number. */
  n: number;
  repeat: number;
  /** How the list differs from what the connected motor holds. */
  unwritten: Unwritten;
  /** Why what would move or write the motor waits now, or null when it can go ahead. */
  waits: string | null;
  transport: Transport;
  /** What the Python panel says of the port the script names, if anything. */
  portNote: string | null;
  pythonRecord: boolean;
  onPythonRecord(on: boolean): void;
  automation: AutomationChoice;
  onAction(kind: ConfirmKind): void;
  onCancel(): void;
}

export function TaskConfirm(p: TaskConfirmProps): ReactElement {
  const { kind, textId, slot, slotInfo } = p;
  const slotName = slotInfo?.name ?? '';
  let text: ReactNode;
  let action: string;
  let actionDisabled = false;
  // Writing, reading back, erasing and the automatic start reach the motor; opening a file and saving
  // a script do not.
  const motorWaits = kind === 'open' || kind === 'python' ? null : p.waits;
  switch (kind) {
    case 'write':
      text = (
        <p id={textId}>
          {`${slot} 番「${p.name || 'Untitled'}」に ${p.n} 個のタスクを書き込みます。`}
          {slotInfo !== null && slotInfo.size > 0 && <strong>{` 今入っている「${slotInfo.name}」は消えます。`}</strong>}
          書き込み中はモーターが動作不許可になります。
        </p>
      );
      action = '書き込む';
      break;
    case 'read':
      text = <p id={textId}>{`編集中の内容（未書き込み）は、${slot} 番の内容で置き換わります。`}</p>;
      action = '読み込む';
      break;
    case 'open':
      text = <p id={textId}>編集中の内容（未書き込み）は、開いたファイルの内容で置き換わります。</p>;
      action = '開く';
      break;
    case 'erase':
      text = <p id={textId}>{`本体の ${slot} 番「${slotName}」を消去します。元に戻せません。`}</p>;
      action = '消去する';
      break;
    case 'python':
      text = (
        <>
          <p id={textId}>Python コードの内容:</p>
          <RadioList
            value={p.pythonRecord ? 'record' : 'run'}
            options={[
              { value: 'run', label: ' タスクをそのまま実行する' },
              { value: 'record', label: ` 本体の ${slot} 番に記録する` },
            ]}
            onChange={(v) => p.onPythonRecord(v === 'record')}
          />
          {p.portNote !== null && (
            <p>
              <small>{p.portNote}</small>
            </p>
          )}
        </>
      );
      action = '保存先を選ぶ…';
      break;
    case 'auto':
      text = (
        <AutomationPanel
          textId={textId}
          slot={slot}
          slotInfo={slotInfo}
          repeat={p.repeat}
          choice={p.automation.choice}
          onChoice={p.automation.setChoice}
          unwritten={p.unwritten}
          transport={p.transport}
          reading={p.automation.reading}
        />
      );
      action = '設定して再起動';
      actionDisabled = p.automation.choice !== 'off' && slotKnownEmpty(slotInfo);
      break;
  }
  return (
    <ConfirmBar
      labelledBy={textId}
      action={action}
      actionDisabled={actionDisabled || motorWaits !== null}
      actionTitle={motorWaits ?? undefined}
      onAction={() => p.onAction(kind)}
      onCancel={p.onCancel}
      {...(kind === 'auto' ? { className: 'te-confirm-auto' } : {})}
    >
      {text}
    </ConfirmBar>
  );
}
