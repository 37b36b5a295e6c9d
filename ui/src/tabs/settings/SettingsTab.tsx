// The settings tab page: the motor's control settings read into a form, tried on the motor, run
// in a trial beside the form, reverted and saved; the radio use and the behaviour on Bluetooth
// loss; and the interface switches. The frame keeps it mounted while other tabs are shown, so it
// loads as soon as a motor is connected.

import { useState, type ReactElement } from 'react';
import { InterfacePanel } from '../../shared/InterfacePanel';
import { useFrame } from '../../app/frame';
import { RadioPanel } from './RadioPanel';
import { SafetyPanel } from './SafetyPanel';
import { SettingsForm } from './SettingsForm';
import { PLACEHOLDER_SETTINGS, hasInvalid, type FormTab } from './settingsModel';
import { TuneTestPanel } from './TuneTestPanel';
import { useSettingsForm } from './useSettingsForm';
import './settings.css';

export type SettingsSubTab = 'radio' | FormTab | 'interface';

export const SETTINGS_SUB_TABS: readonly { id: SettingsSubTab; label: string }[] = [
  { id: 'radio', label: 'Bluetooth・モーター間無線' },
  { id: 'speed', label: '速度・加減速' },
  { id: 'position', label: '位置決め' },
  { id: 'interface', label: '通信の詳細' },
];

export const NOT_CONNECTED_NOTE = 'モーターを接続すると、今の値が入って設定できます。';

/** The page of the tab "設定"; it needs nothing of the tab table's properties. */
export function SettingsTab(): ReactElement {
  const frame = useFrame();
  const { connected, transport, reportError, info, motorKey, waits } = frame;
  const [subTab, setSubTab] = useState<SettingsSubTab>('radio');
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const settings = useSettingsForm(connected, frame, frame.motor);
  const { copies, busy } = settings;

  const formTab = (form: FormTab): ReactElement => {
    const loading = connected && copies === null;
    const shown = copies?.edited ?? PLACEHOLDER_SETTINGS;
    return (
      <div className="set-split">
        {loading ? (
          <div className="set-form" />
        ) : (
          <SettingsForm
            form={form}
            connected={connected}
            copies={copies}
            shown={shown}
            busy={busy}
            waits={waits}
            advancedOpen={advancedOpen}
            onAdvancedOpen={setAdvancedOpen}
            onEdit={settings.edit}
            onTry={() => void settings.tryEdited()}
            onRevert={() => void settings.revert()}
            onInitial={() => settings.fillInitial(form)}
            onSave={() => void settings.save()}
          />
        )}
        <TuneTestPanel
          key={form}
          kind={form}
          motorKey={motorKey}
          motorEnabled={frame.motorState?.enabled ?? null}
          connected={connected && copies !== null && busy === null && !hasInvalid(copies.edited)}
          waits={waits}
          buffer={frame.buffer}
          beforeRun={settings.beforeRun}
          arrivalToleranceDeg={shown.arrivalToleranceDeg}
          arrivalTimeMs={shown.arrivalTimeMs}
          onError={reportError}
        />
      </div>
    );
  };

  return (
    <div className="settings-tab">
      {frame.status}
      <div className="set-subtabs" role="tablist">
        {SETTINGS_SUB_TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={subTab === t.id}
            className={subTab === t.id ? 'on' : undefined}
            onClick={() => setSubTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {!connected && <p className="hint set-note">{NOT_CONNECTED_NOTE}</p>}
      <fieldset className="set-group" disabled={!connected}>
        {/* The radio, safety and interface panels stay mounted (hidden) when another sub-tab is
            shown: they load with the connection and keep what they loaded. The trial run starts
            afresh with each showing of its sub-tab. */}
        <div className="set-stack" hidden={subTab !== 'radio'}>
          <RadioPanel
            connected={connected}
            transport={transport}
            onError={reportError}
            onInfo={info}
            onExpectDisconnect={frame.expectDisconnect}
            motorKey={motorKey}
            waits={waits}
          />
          <SafetyPanel connected={connected} onError={reportError} onInfo={info} motorKey={motorKey} waits={waits} />
        </div>
        {subTab === 'speed' && formTab('speed')}
        {subTab === 'position' && formTab('position')}
        <div className="settings-single" hidden={subTab !== 'interface'}>
          <InterfacePanel
            current={connected ? (frame.motorState?.operatorInterface ?? null) : null}
            preview={!connected}
            transport={transport}
            onApply={frame.applyInterface}
            onSave={frame.saveInterface}
            waits={waits}
          />
        </div>
      </fieldset>
    </div>
  );
}
