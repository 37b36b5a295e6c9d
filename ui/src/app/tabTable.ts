// The tab pages of the frame, in the order of the tab bar. Adding a tab is a folder in ui/src/tabs
// and one row here; the frame draws the tab button and mounts the page from the row.
//
// A row:
//   { id, label, icon, Page }
//   id     one of TabId; names the tab's button (id "tab-" + id) and page (id "page-" + id). The
//          frame gives meaning to two ids: "manual" is shown at start, and while "tasks" is shown
//          the stop button disables the motor (ending a task set) instead of only stopping it, and
//          the first-run guide's last step offers to open its example there.
//   label  the text of the tab button.
//   icon   the role name of the tab button's icon (shared/Icon.tsx).
//   Page   the page component. The frame mounts every page once, with the frame, and only hides
//          the ones not shown, so a page keeps its state (inputs, loaded data) across tab changes.
//          It takes TabPageProps and reads the motor and the frame's services with useFrame()
//          (app/frame.ts).
// For example, the settings tab, its page in tabs/settings/SettingsTab.tsx:
//   { id: 'settings', label: '設定', icon: 'settings', Page: SettingsTab },

import type { ComponentType } from 'react';
import type { IconName } from '../shared/Icon';
import { MaintenanceTab } from '../tabs/maintenance/MaintenanceTab';
import { ManualTab } from '../tabs/manual/ManualTab';
import { SettingsTab } from '../tabs/settings/SettingsTab';
import { TaskEditorTab } from '../tabs/tasks/TaskEditorTab';

export type TabId = 'manual' | 'tasks' | 'settings' | 'maintenance';

export interface TabPageProps {
  /** True while this tab is the one shown. */
  visible: boolean;
}

export interface TabRow {
  id: TabId;
  label: string;
  icon: IconName;
  Page: ComponentType<TabPageProps>;
}

export const TABS: readonly TabRow[] = [
  { id: 'manual', label: '手動操作・グラフ', icon: 'graph', Page: ManualTab },
  { id: 'tasks', label: 'タスク編集', icon: 'memo', Page: TaskEditorTab },
  { id: 'settings', label: '設定', icon: 'settings', Page: SettingsTab },
  { id: 'maintenance', label: 'メンテナンス', icon: 'maintenance', Page: MaintenanceTab },
];
