// The fields of one step, inside its open card. Every edit hands a new step to onChange; the step
// it was given is never changed, since the card list compares lists by identity.

import type { ReactElement } from 'react';
import { NO_PIN } from '../../shared/constants';
import type { Step } from '../../api/types';
import {
  EDGE_CHOICES,
  FIRST_PULSE_STATE,
  MOTION_OPTION_CHOICES,
  OPTIONAL_PIN_CHOICES,
  OUTPUT_STATE_CHOICES,
  PIN_CHOICES,
  STOP_KINDS,
  type Choice,
} from './catalogue';
import { CheckField, LedEditor, NumberField, OptionalLedEditor, RadioList, SegmentedChoice, SelectField } from './widgets';

const U32_MAX = 4294967295;
const EVENT_MAX = 65535;
const MOTION_INDEX_MAX = 19;

/**
 * The condition that goes with a second pin: none when the pin is left out, else the one it had,
 * or the first condition when it had none yet.
 */
export function pairedCode(pin: number, code: number): number {
  if (pin === NO_PIN) return 0;
  return code === 0 ? 1 : code;
}

/** Two pins, each with its condition (an edge to wait for, a state to output); the second may be left out. */
interface PinPair {
  pin: number;
  code: number;
  secondPin: number;
  secondCode: number;
}

interface PinPairFieldsProps {
  /** The labels of the first pin, of either pin's condition, and of the second pin. */
  labels: { pin: string; code: string; secondPin: string };
  codes: readonly Choice<number>[];
  value: PinPair;
  onChange: (value: PinPair) => void;
}

/** A pin and its condition on one row, the second pin and its condition on the next. */
function PinPairFields({ labels, codes, value, onChange }: PinPairFieldsProps): ReactElement {
  const set = (fields: Partial<PinPair>): void => onChange({ ...value, ...fields });
  return (
    <>
      <div className="tc-row">
        <SelectField label={labels.pin} value={value.pin} options={PIN_CHOICES} onChange={(pin) => set({ pin })} />
        <SelectField label={labels.code} value={value.code} options={codes} onChange={(code) => set({ code })} />
      </div>
      <div className="tc-row">
        <SelectField
          label={labels.secondPin}
          value={value.secondPin}
          options={OPTIONAL_PIN_CHOICES}
          onChange={(secondPin) => set({ secondPin, secondCode: pairedCode(secondPin, value.secondCode) })}
        />
        {value.secondPin !== NO_PIN && (
          <SelectField label={labels.code} value={value.secondCode} options={codes} onChange={(secondCode) => set({ secondCode })} />
        )}
      </div>
    </>
  );
}

export interface StepEditorProps {
  step: Step;
  onChange: (step: Step) => void;
}

export function StepEditor({ step, onChange }: StepEditorProps): ReactElement | null {
  /** The step with some fields replaced, as a new object. */
  const patch = <S extends Step>(current: S, fields: Partial<S>): void => onChange({ ...current, ...fields });

  switch (step.type) {
    case 'memo':
      return (
        <textarea
          className="tc-memo"
          rows={2}
          placeholder="メモを入力"
          value={step.text}
          onChange={(e) => patch(step, { text: e.currentTarget.value })}
        />
      );
    case 'speed':
      return (
        <NumberField label="回転数" unit="rpm" min={0} max={10000} step={1} value={step.rpm} onChange={(rpm) => patch(step, { rpm })} />
      );
    case 'run':
      return (
        <>
          <SegmentedChoice
            value={step.forward}
            options={[
              { value: true, label: '正転（時計回り）' },
              { value: false, label: '逆転（反時計回り）' },
            ]}
            onChange={(forward) => patch(step, { forward })}
          />
          <OptionalLedEditor led={step.led} onChange={(led) => patch(step, { led })} />
        </>
      );
    case 'move':
      return (
        <>
          <div className="tc-row">
            <SegmentedChoice
              value={step.relative}
              options={[
                { value: false, label: '原点から（その角度の位置へ）' },
                { value: true, label: '今の位置から（その角度だけ回る）' },
              ]}
              onChange={(relative) => patch(step, { relative })}
            />
            <NumberField label="角度" unit="°" step={1} value={step.deg} onChange={(deg) => patch(step, { deg })} />
          </div>
          <CheckField label="到着するまで次のタスクに進まない" checked={step.wait} onChange={(wait) => patch(step, { wait })} />
          <OptionalLedEditor led={step.led} onChange={(led) => patch(step, { led })} />
        </>
      );
    case 'stop':
      return (
        <>
          <RadioList
            value={step.kind}
            options={STOP_KINDS.map((k) => ({ value: k.kind, label: k.label, description: k.description }))}
            onChange={(kind) => patch(step, { kind })}
          />
          <OptionalLedEditor led={step.led} onChange={(led) => patch(step, { led })} />
        </>
      );
    case 'led':
      return <LedEditor led={step.led} onChange={(led) => patch(step, { led })} />;
    case 'acc':
    case 'dec':
      return (
        <NumberField
          label="値"
          unit="rad/s²"
          min={0}
          step={1}
          value={step.value}
          onChange={(value) => onChange({ ...step, value })}
        />
      );
    case 'maxTorque':
      return (
        <NumberField label="最大トルク" unit="N·m" min={0} max={10} step={0.01} value={step.nm} onChange={(nm) => patch(step, { nm })} />
      );
    case 'presetPosition':
      return <NumberField label="今の位置を" unit="° とする" step={1} value={step.deg} onChange={(deg) => patch(step, { deg })} />;
    case 'wait':
      return (
        <NumberField label="待ち時間" unit="ms" min={0} max={U32_MAX} step={100} int value={step.ms} onChange={(ms) => patch(step, { ms })} />
      );
    case 'waitInput':
      return (
        <>
          <PinPairFields
            labels={{ pin: '端子', code: '条件', secondPin: 'かつ' }}
            codes={EDGE_CHOICES}
            value={{ pin: step.pin, code: step.edge, secondPin: step.subPin, secondCode: step.subEdge }}
            onChange={(p) => patch(step, { pin: p.pin, edge: p.code, subPin: p.secondPin, subEdge: p.secondCode })}
          />
          <NumberField
            label="タイムアウト"
            unit="ms（0 = 無制限）"
            min={0}
            max={U32_MAX}
            step={100}
            int
            value={step.timeoutMs}
            onChange={(timeoutMs) => patch(step, { timeoutMs })}
          />
        </>
      );
    case 'output': {
      const pulse =
        step.state0 >= FIRST_PULSE_STATE || (step.pin1 !== NO_PIN && step.state1 >= FIRST_PULSE_STATE);
      return (
        <>
          <PinPairFields
            labels={{ pin: '端子', code: '出力', secondPin: '端子 2' }}
            codes={OUTPUT_STATE_CHOICES}
            value={{ pin: step.pin0, code: step.state0, secondPin: step.pin1, secondCode: step.state1 }}
            onChange={(p) => patch(step, { pin0: p.pin, state0: p.code, pin1: p.secondPin, state1: p.secondCode })}
          />
          {pulse && (
            <NumberField
              label="パルス幅"
              unit="ms"
              min={0}
              max={U32_MAX}
              step={10}
              int
              value={step.pulseMs}
              onChange={(pulseMs) => patch(step, { pulseMs })}
            />
          )}
        </>
      );
    }
    case 'radioTx':
      return (
        <>
          <NumberField label="イベント" min={0} max={EVENT_MAX} int value={step.event} onChange={(event) => patch(step, { event })} />
          <CheckField label="相手の応答を待つ" checked={step.withResp} onChange={(withResp) => patch(step, { withResp })} />
          {step.withResp && (
            <NumberField
              label="タイムアウト"
              unit="ms"
              min={0}
              max={U32_MAX}
              step={100}
              int
              value={step.timeoutMs}
              onChange={(timeoutMs) => patch(step, { timeoutMs })}
            />
          )}
        </>
      );
    case 'radioRx':
      return (
        <>
          <NumberField label="イベント" min={0} max={EVENT_MAX} int value={step.event} onChange={(event) => patch(step, { event })} />
          <NumberField
            label="タイムアウト"
            unit="ms（0 = 無制限）"
            min={0}
            max={U32_MAX}
            step={100}
            int
            value={step.timeoutMs}
            onChange={(timeoutMs) => patch(step, { timeoutMs })}
          />
        </>
      );
    case 'playMotion':
      return (
        <>
          <div className="tc-row">
            <NumberField
              label="モーション番号"
              min={0}
              max={MOTION_INDEX_MAX}
              int
              value={step.index}
              onChange={(index) => patch(step, { index })}
            />
            <NumberField
              label="回数"
              unit="回（0 = 繰り返し）"
              min={0}
              max={U32_MAX}
              int
              value={step.repeat}
              onChange={(repeat) => patch(step, { repeat })}
            />
          </div>
          <SelectField label="開始位置" value={step.option} options={MOTION_OPTION_CHOICES} onChange={(option) => patch(step, { option })} />
        </>
      );
    case 'raw':
      return null;
  }
}
