// The views of the main area (the store's `view`) with their labels, and the
// view the page opens on.

export const VIEWS = {
  workspace: 'Workspace',
  overview: 'Overview',
  start: 'Round up',
  history: 'History',
  settings: 'Settings',
  projects: 'Projects',
  worktrees: 'Worktrees',
  templates: 'Templates',
  'new-fenrow': 'New fenrow',
  'template-edit': 'Template editor',
  notifications: 'Notifications',
  tasks: 'Tasks',
  task: 'Task',
  scheduler: 'Scheduler',
  databases: 'Databases',
} as const;

export type View = keyof typeof VIEWS;

export function isView(v: unknown): v is View {
  return typeof v === 'string' && Object.prototype.hasOwnProperty.call(VIEWS, v);
}

// "start" until the first-run guide is done or skipped; then the overview
// when the home screen setting asks for it; else the workspace.
export function startView(globalState: Record<string, string> | undefined, homeScreen: unknown): View {
  const flag = (k: string) => {
    try {
      return JSON.parse(globalState?.[k] ?? 'false') === true;
    } catch {
      return false;
    }
  };
  if (!flag('welcome.done') && !flag('welcome.skipped') && !flag('start.done')) return 'start';
  return homeScreen === 'overview' ? 'overview' : 'workspace';
}
