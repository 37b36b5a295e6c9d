// The pages of the tabs not shown at start, in a chunk of their own (assets/laterTabs.js, with their
// style sheets in assets/laterTabs.css): the window draws its first usable frame without parsing or
// mounting them, and loads them right after it (app/tabTable.ts).

export { MaintenanceTab } from './maintenance/MaintenanceTab';
export { SettingsTab } from './settings/SettingsTab';
export { TaskEditorTab } from './tasks/TaskEditorTab';
