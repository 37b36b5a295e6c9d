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
//   Page   the page component. The frame mounts every page once and only hides the ones not shown,
//          so a page keeps its state (inputs, loaded data) across tab changes. It takes
//          TabPageProps and reads the motor and the frame's services with useFrame() (app/frame.ts).
//          The tab shown at start is part of the frame's code; the others come from
//          tabs/laterTabs.ts, a chunk the page loads once the frame is drawn (loadLaterTabs), and
//          each of them mounts as soon as that chunk is there.
// For example, the settings tab, its page in tabs/settings/SettingsTab.tsx, exported by laterTabs.ts:
//   { id: 'settings', label: '設定', icon: 'settings', Page: laterPage('SettingsTab') },

import { createElement, useEffect, useSyncExternalStore, type ComponentType, type ReactElement } from 'react';
import type { IconName } from '../shared/Icon';
import type { TabPageProps } from './frame';
import { ManualTab } from '../tabs/manual/ManualTab';

export type TabId = 'manual' | 'tasks' | 'settings' | 'maintenance';

export interface TabRow {
  id: TabId;
  label: string;
  icon: IconName;
  Page: ComponentType<TabPageProps>;
}

type LaterTabs = typeof import('../tabs/laterTabs');

let laterTabs: LaterTabs | null = null;
let laterTabsLoading: Promise<void> | null = null;
const laterTabsListeners = new Set<() => void>();

/**
 * Loads the chunk of the tabs not shown at start, once; resolves when their pages can be drawn.
 * The page's start asks for it once the frame is drawn; a page shown before that asks itself.
 */
export function loadLaterTabs(): Promise<void> {
  laterTabsLoading ??= import('../tabs/laterTabs').then((pages) => {
    laterTabs = pages;
    for (const listener of laterTabsListeners) listener();
  });
  return laterTabsLoading;
}

function onLaterTabs(listener: () => void): () => void {
  laterTabsListeners.add(listener);
  return () => laterTabsListeners.delete(listener);
}

/** A page of tabs/laterTabs.ts: nothing until its chunk is there, then the page itself. */
function laterPage(name: keyof LaterTabs): ComponentType<TabPageProps> {
  function LaterPage(props: TabPageProps): ReactElement | null {
    const pages = useSyncExternalStore(onLaterTabs, () => laterTabs);
    const { visible } = props;
    useEffect(() => {
      // A tab chosen before the chunk came asks for it at once. Failing to load one of the program's
      // own files is a broken build: said where it is seen.
      if (!pages && visible) loadLaterTabs().catch((e: unknown) => console.error('tabs', e));
    }, [pages, visible]);
    return pages ? createElement(pages[name], props) : null;
  }
  LaterPage.displayName = name;
  return LaterPage;
}

export const TABS: readonly TabRow[] = [
  { id: 'manual', label: '手動操作・グラフ', icon: 'graph', Page: ManualTab },
  { id: 'tasks', label: 'タスク編集', icon: 'memo', Page: laterPage('TaskEditorTab') },
  { id: 'settings', label: '設定', icon: 'settings', Page: laterPage('SettingsTab') },
  { id: 'maintenance', label: 'メンテナンス', icon: 'maintenance', Page: laterPage('MaintenanceTab') },
];
