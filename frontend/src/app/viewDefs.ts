// The views the shell offers in its sidebar and palette, each with its icon,
// the feature area whose calls it needs, and the key action that opens it.
// A view whose area answered not_implemented is not offered; the other
// views of the store's list are not built in this page yet and are never
// offered.
import { Database, FolderGit2, LayoutGrid, LayoutTemplate, ListTodo, Rocket, Settings as SettingsIcon, Folder, type LucideIcon } from 'lucide-react';
import type { Area } from '../store/store';
import type { View } from '../store/views';

export interface ViewDef {
  view: View;
  icon: LucideIcon;
  area: Area | null;
  action?: string;
}

export const SHELL_VIEWS: readonly ViewDef[] = [
  { view: 'workspace', icon: LayoutGrid, area: null },
  { view: 'start', icon: Rocket, area: 'health' },
  { view: 'projects', icon: Folder, area: 'projects', action: 'projects' },
  { view: 'tasks', icon: ListTodo, area: 'tasks', action: 'tasks' },
  { view: 'worktrees', icon: FolderGit2, area: 'worktrees' },
  { view: 'templates', icon: LayoutTemplate, area: 'templates' },
  { view: 'databases', icon: Database, area: 'databases', action: 'databases' },
  { view: 'settings', icon: SettingsIcon, area: 'settings', action: 'settings' },
];

export function reachableViews(available: Record<Area, boolean>): ViewDef[] {
  return SHELL_VIEWS.filter((d) => d.area === null || available[d.area]);
}

// The view shown: the chosen one while it is reachable, else the workspace.
export function shownView(view: View, available: Record<Area, boolean>): View {
  return reachableViews(available).some((d) => d.view === view) ? view : 'workspace';
}
