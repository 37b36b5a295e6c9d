// The form of the "速度・加減速" and "位置決め" sub-tabs: the speed curve (speed only), the
// everyday fields, the gains in a collapsible section, then the status line and the four buttons.
// It only shows and forwards; the state and the actions are the settings form's (useSettingsForm).

import type { ReactElement } from 'react';
import type { MotorSettings } from '../../api/types';
import { NumberInput } from '../../shared/NumberInput';
import { Phrased } from '../../shared/phrases';
import {
  CURVE_DESCRIPTION,
  CURVE_LABEL,
  CURVE_OPTIONS,
  CURVE_TRAPEZOID,
  CURVE_UNUSED_TEXT,
  FORM_FIELDS,
  differ,
  fieldShown,
  hasInvalid,
  invalid,
  recordsDiffer,
  statusLine,
  type FormTab,
  type SettingsCopies,
  type SettingsField,
  type SettingsKey,
} from './settingsModel';

export interface SettingsFormProps {
  form: FormTab;
  connected: boolean;
  /** The loaded copies, or null while not connected (the placeholder is shown). */
  copies: SettingsCopies | null;
  /** What the form shows: the edited copy, or the placeholder while not connected. */
  shown: MotorSettings;
  busy: string | null;
  /** Why what would write the motor waits now (the motor is doing something else for the user), or null. */
  waits: string | null;
  advancedOpen: boolean;
  onAdvancedOpen: (open: boolean) => void;
  onEdit: (key: SettingsKey, value: number) => void;
  onTry: () => void;
  onRevert: () => void;
  onInitial: () => void;
  onSave: () => void;
}

export const ADVANCED_TITLE = '詳しい設定（ゲイン）';
export const ADVANCED_DESCRIPTION =
  'ふだんは初期値のままで使えます。動きが振動する・止まりきらないときに、右の試し運転で比べながら調整します。';

export function SettingsForm({
  form,
  connected,
  copies,
  shown,
  busy,
  waits,
  advancedOpen,
  onAdvancedOpen,
  onEdit,
  onTry,
  onRevert,
  onInitial,
  onSave,
}: SettingsFormProps): ReactElement {
  const idle = busy === null;
  const bad = copies !== null && hasInvalid(copies.edited);
  const unapplied = copies !== null && recordsDiffer(copies.edited, copies.applied);
  const unsaved = copies !== null && recordsDiffer(copies.applied, copies.saved);
  const line = statusLine(connected ? copies : null, busy);
  // Acceleration and deceleration only act on the trapezoid curve.
  const curveUnused = connected && shown.curve !== CURVE_TRAPEZOID;

  const row = (field: SettingsField): ReactElement | null => {
    const value = shown[field.key];
    if (!fieldShown(field.key, value)) return null;
    const saved = copies?.saved[field.key] ?? null;
    const dim = curveUnused && (field.key === 'acc' || field.key === 'dec');
    return (
      <FieldRow
        key={field.key}
        field={field}
        value={value}
        changed={copies !== null && value !== null && Number.isFinite(value) && differ(value, saved)}
        bad={copies !== null && invalid(field.key, value)}
        dim={dim}
        onEdit={onEdit}
      />
    );
  };

  const fields = FORM_FIELDS[form];
  return (
    <div className="set-form">
      {form === 'speed' && (
        <div className="set-field">
          <span className="set-label">{CURVE_LABEL}</span>
          <div className="segmented set-curve">
            {CURVE_OPTIONS.map((option) => (
              <button
                key={option.value}
                type="button"
                className={shown.curve === option.value ? 'on' : undefined}
                aria-pressed={shown.curve === option.value}
                onClick={() => onEdit('curve', option.value)}
              >
                {option.label}
              </button>
            ))}
          </div>
          <p className="set-desc">
            <Phrased text={CURVE_DESCRIPTION} />
          </p>
        </div>
      )}
      {fields.filter((f) => !f.gain).map(row)}
      <details className="set-advanced" open={advancedOpen} onToggle={(e) => onAdvancedOpen(e.currentTarget.open)}>
        <summary>{ADVANCED_TITLE}</summary>
        <p className="set-desc">
          <Phrased text={ADVANCED_DESCRIPTION} />
        </p>
        {fields.filter((f) => f.gain).map(row)}
      </details>
      <p className={`set-status ${line.style}`} role="status">
        <Phrased text={line.text} />
      </p>
      <div className="row set-buttons">
        <button
          type="button"
          title={waits ?? 'モーターに反映します（本体には保存しません）'}
          disabled={!unapplied || bad || !idle || waits !== null}
          onClick={onTry}
        >
          試す
        </button>
        <button
          type="button"
          title={waits ?? 'このページを開いたとき（または最後に保存したとき）の値に戻します'}
          disabled={!(unapplied || unsaved) || !idle || waits !== null}
          onClick={onRevert}
        >
          元に戻す
        </button>
        <button
          type="button"
          title="このページの項目に初期値を入れます（まだ反映しません）"
          disabled={!idle}
          onClick={onInitial}
        >
          初期値を入れる
        </button>
        <button
          type="button"
          className="primary"
          disabled={!(unapplied || unsaved) || bad || !idle || waits !== null}
          title={waits ?? undefined}
          onClick={onSave}
        >
          本体に保存
        </button>
      </div>
    </div>
  );
}

interface FieldRowProps {
  field: SettingsField;
  value: number | null;
  /** Differs from the value in the motor's flash. */
  changed: boolean;
  /** Empty or a value the motor would refuse. */
  bad: boolean;
  /** Shown but not in use now (acceleration and deceleration without the trapezoid curve). */
  dim: boolean;
  onEdit: (key: SettingsKey, value: number) => void;
}

function FieldRow({ field, value, changed, bad, dim, onEdit }: FieldRowProps): ReactElement {
  return (
    <div className={`set-field${dim ? ' dim' : ''}`} data-key={field.key}>
      <label>
        <span className="set-label">{field.label}</span>
        {changed && <span className="badge warn">変更</span>}
        <span className="set-input">
          <NumberInput
            min={0}
            step={field.step}
            value={value ?? NaN}
            className={bad ? 'bad' : undefined}
            aria-invalid={bad}
            onValue={(typed) => onEdit(field.key, typed)}
          />
          {field.unit && <span className="set-unit">{field.unit}</span>}
          <span className="set-initial">初期値 {field.initialText ?? field.initial}</span>
        </span>
      </label>
      <p className="set-desc">
        <Phrased text={dim ? CURVE_UNUSED_TEXT : field.description} />
      </p>
    </div>
  );
}
