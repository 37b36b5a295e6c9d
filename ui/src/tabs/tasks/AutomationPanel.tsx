// The automatic-start panel ("PC なしで自動実行…"): which slot the motor will play on its own and how
// often, the start to choose, what the choice will do, and what the motor holds now. It only shows
// and chooses; the tab sets the motor when the panel's button is pressed.

import type { ReactElement } from 'react';
import type { AutomationStart, AutomationState, TaskSetInfo, Transport } from '../../api/types';
import { AUTOMATION_CHOICES, automationStartText, automationUnwrittenNote, slotKnownEmpty, type Unwritten } from './editorRules';
import { repeatText } from './summary';
import { RadioList } from './widgets';

export interface AutomationPanelProps {
  /** The id of the text that names the panel. */
  textId: string;
  slot: number;
  slotInfo: TaskSetInfo | null;
  repeat: number;
  choice: AutomationStart;
  onChoice: (choice: AutomationStart) => void;
  /** How the list differs from what the connected motor holds. */
  unwritten: Unwritten;
  transport: Transport;
  /** What the motor holds now, once read. */
  reading: AutomationState | null;
}

export function AutomationPanel({
  textId,
  slot,
  slotInfo,
  repeat,
  choice,
  onChoice,
  unwritten,
  transport,
  reading,
}: AutomationPanelProps): ReactElement {
  const on = choice !== 'off';
  return (
    <>
      <p id={textId}>
        <strong>PC なしで自動実行</strong>
        {`: 本体の ${slot} 番「${slotInfo?.name || '（空き）'}」を${repeat === 0 ? '繰り返し' : ` ${repeat} 回`}実行します。`}
      </p>
      <RadioList value={choice} options={AUTOMATION_CHOICES} onChange={onChoice} />
      {on && slotKnownEmpty(slotInfo) && (
        <p>
          <strong>{`${slot} 番は空です。先に書き込んでください。`}</strong>
        </p>
      )}
      {choice === 'powerOn' && (
        <p>
          <strong>再起動の約 1 秒後に、モーターが動き出します。</strong>
        </p>
      )}
      {on && unwritten !== null && (
        <p>
          <small>{automationUnwrittenNote(unwritten)}</small>
        </p>
      )}
      <p>
        <small>
          設定を本体に保存して、モーターを再起動します。
          {transport === 'ble' && 'Bluetooth の接続は再起動で切れるので、終わったらもう一度接続してください。'}
        </small>
      </p>
      {reading !== null && (
        <p>
          <small>
            {`いま本体に入っている設定: ${reading.index} 番・${repeatText(reading.repeat)}`}
            {reading.start === null
              ? '（開始のしかたはファームウェアから読み出せません）'
              : `・${automationStartText(reading.start)}`}
          </small>
        </p>
      )}
    </>
  );
}
