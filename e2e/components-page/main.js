// The test entry for page components that no tab of the real page mounts yet, and for measuring the
// charts: the page's own modules, unchanged, with the page's style sheets, on window.pelmoraComponents.
import 'uplot/dist/uPlot.min.css';
import '../../ui/src/styles.css';
import { createElement, useCallback, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import * as api from '../../ui/src/api/index.ts';
import * as platform from '../../ui/src/api/platform.ts';
import { FrameContext } from '../../ui/src/app/frame.ts';
import { InterfacePanel } from '../../ui/src/shared/InterfacePanel.tsx';
import { closeReasons } from '../../ui/src/shared/closeGuard.ts';
import { FirmwareUpdatePanel } from '../../ui/src/tabs/maintenance/FirmwareUpdatePanel.tsx';
import { LiveChart } from '../../ui/src/shared/charts/liveChart.ts';
import { applyInterface, saveInterface } from '../../ui/src/shared/motorCommands.ts';
import { SampleBuffer } from '../../ui/src/shared/charts/samples.ts';

/** What the panel's handlers reported, as the frame's reporter would have received it. */
const reports = [];

/**
 * The interface panel for the current motor, wired to the back end the way the frame wires it:
 * apply and save through the shared commands, the state read again 150 ms after a change.
 */
function PanelHost({ transport }) {
  const [state, setState] = useState(null);
  const refresh = useCallback(
    () => api.readState().then(setState, (e) => reports.push({ kind: 'error', value: e })),
    [],
  );
  useEffect(() => void refresh(), [refresh]);
  const services = {
    reportError: (e) => reports.push({ kind: 'error', value: e }),
    addLog: (level, text) => reports.push({ kind: 'log', level, text }),
    info: (title) => reports.push({ kind: 'info', title }),
    // Settles once the read that follows the change has come back, as the frame's does.
    refreshStateSoon: () => new Promise((settled) => setTimeout(() => refresh().finally(settled), 150)),
  };
  return createElement(
    'div',
    { className: 'settings-single' },
    createElement(InterfacePanel, {
      current: state?.operatorInterface ?? null,
      preview: false,
      transport,
      onApply: (flags) => applyInterface(flags, services),
      onSave: () => saveInterface(services),
    }),
  );
}

function mountInterfacePanel(transport) {
  createRoot(document.getElementById('root')).render(createElement(PanelHost, { transport }));
}

/**
 * The firmware card as the maintenance tab places it: inside the frame, whose reporters and
 * disconnect are recorded in `reports`. No motor is connected.
 */
function mountFirmwareUpdatePanel() {
  const frame = {
    motor: null,
    motorKey: null,
    connected: false,
    transport: 'usb',
    disconnect: () => reports.push({ kind: 'disconnect' }),
    reportError: (e) => reports.push({ kind: 'error', value: e }),
    info: (title, detail) => reports.push({ kind: 'info', title, detail }),
  };
  createRoot(document.getElementById('root')).render(
    createElement(FrameContext.Provider, { value: frame }, createElement(FirmwareUpdatePanel)),
  );
}

window.pelmoraComponents = {
  api,
  platform,
  LiveChart,
  SampleBuffer,
  mountInterfacePanel,
  mountFirmwareUpdatePanel,
  closeReasons,
  reports,
};
