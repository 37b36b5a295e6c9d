// The task editor's two bars: the set's bar (the slot, the name with its counter, the unwritten mark
// and the file menu) and the run bar (test, write, play with its repeat count, stop, read back, erase,
// the automatic start and the graph toggle). Each control takes its state and its reason from the
// tab's rules (editorRules.controls); the tab runs what they start.

import type { ReactElement } from 'react';
import type { TaskSetInfo } from '../../api/types';
import { Icon, type IconName } from '../../shared/Icon';
import { NumberInput } from '../../shared/NumberInput';
import {
  SLOT_COUNT,
  nameCounter,
  parseRepeat,
  slotOptionLabel,
  unwrittenMark,
  type Control,
  type Controls,
  type Unwritten,
} from './editorRules';
import { FileMenu } from './FileMenu';

export interface SetBarProps {
  ctl: Controls;
  slot: number;
  slots: readonly TaskSetInfo[] | null;
  onSlot(slot: number): void;
  name: string;
  onName(name: string): void;
  /** How the list differs from the connected motor's, shown while it has numbered steps. */
  unwritten: Unwritten;
  onOpen(): void;
  onSaveCsv(): void;
  onSavePython(): void;
}

export function SetBar(p: SetBarProps): ReactElement {
  const counter = nameCounter(p.name);
  return (
    <div className="te-bar">
      <label className="te-slot" title="モーター本体には 0〜49 番の 50 個まで、タスクの並び（タスクセット）を入れておけます">
        本体の番号
        <select
          value={p.slot}
          disabled={p.ctl.slotSelector.disabled}
          onChange={(e) => p.onSlot(Number(e.currentTarget.value))}
        >
          {Array.from({ length: SLOT_COUNT }, (_, i) => (
            <option key={i} value={i}>
              {slotOptionLabel(i, p.slots)}
            </option>
          ))}
        </select>
      </label>
      <label className="te-name">
        名前
        <input
          type="text"
          value={p.name}
          placeholder="（未入力なら Untitled）"
          onChange={(e) => p.onName(e.currentTarget.value)}
        />
      </label>
      <span
        className={`te-count${counter?.over ? ' over' : ''}`}
        title="本体には 15 バイト（半角 15 文字・全角 5 文字）まで保存されます"
      >
        {counter?.text}
      </span>
      {p.unwritten !== null && <span className="te-dirty">{unwrittenMark(p.unwritten)}</span>}
      <FileMenu
        open={p.ctl.open}
        saveCsv={p.ctl.saveCsv}
        savePython={p.ctl.savePython}
        onOpen={p.onOpen}
        onSaveCsv={p.onSaveCsv}
        onSavePython={p.onSavePython}
      />
    </div>
  );
}

export interface RunBarProps {
  ctl: Controls;
  repeat: number;
  onRepeat(repeat: number): void;
  graph: boolean;
  onGraph(): void;
  onTest(): void;
  onWrite(): void;
  onPlay(): void;
  onStop(): void;
  onReadBack(): void;
  onErase(): void;
  onAutomation(): void;
}

function BarButton({
  control,
  icon,
  label,
  className,
  onClick,
}: {
  control: Control;
  icon: IconName;
  label: string;
  className?: string;
  onClick(): void;
}): ReactElement {
  return (
    <button type="button" className={className} disabled={control.disabled} title={control.title} onClick={onClick}>
      <Icon name={icon} size={14} />
      {label}
    </button>
  );
}

export function RunBar(p: RunBarProps): ReactElement {
  const { ctl } = p;
  return (
    <div className="te-bar">
      <BarButton control={ctl.test} icon="play" label="1. テスト実行" onClick={p.onTest} />
      <BarButton control={ctl.write} icon="record" label="2. モーターに書き込む" className="primary" onClick={p.onWrite} />
      <BarButton control={ctl.play} icon="play" label="3. 再生" onClick={p.onPlay} />
      <label className="te-repeat" title="0 にすると止めるまで繰り返します">
        回数
        <NumberInput min={0} step={1} value={p.repeat} read={parseRepeat} onValue={p.onRepeat} />
        {p.repeat === 0 && <span>（無限）</span>}
      </label>
      <BarButton control={ctl.stop} icon="halt" label="停止" className="danger" onClick={p.onStop} />
      <span className="te-gap" />
      <BarButton control={ctl.readBack} icon="readBack" label="本体から読み込む" onClick={p.onReadBack} />
      <BarButton control={ctl.erase} icon="erase" label="消去" onClick={p.onErase} />
      <BarButton control={ctl.automation} icon="automation" label="PC なしで自動実行…" onClick={p.onAutomation} />
      <button
        type="button"
        aria-pressed={p.graph}
        className={p.graph ? 'on' : undefined}
        title="テスト実行・再生の動きを見るグラフ（位置・速度・トルク）を、一覧の下に出します"
        onClick={p.onGraph}
      >
        <Icon name="graph" size={14} />
        グラフ
      </button>
    </div>
  );
}
