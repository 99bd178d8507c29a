// The shell's key actions: what each bound action of the keymap does at the
// level of the whole page. Window actions (close, maximise, tabs, moving
// between windows) belong to the workspace's grid.
import type { PageStore } from '../store/store';
import { reachableViews } from './viewDefs';
import type { View } from '../store/views';

const GO: Record<string, View> = { overview: 'overview', tasks: 'tasks', databases: 'databases', projects: 'projects', history: 'history', settings: 'settings' };

// Runs the action; false when the shell has nothing to do for it (the key
// then goes on to whoever else wants it).
export function runShellAction(store: PageStore, action: string): boolean {
  const s = store.getState();
  const dialog = s.dialog?.kind;
  if (action === 'search' || action === 'go-to-session') {
    if (dialog === 'palette') s.closeDialog();
    else if (!dialog) s.openDialog({ kind: 'palette', data: action === 'go-to-session' ? 'sessions' : undefined });
    return true;
  }
  // With a dialog open, its own keys rule.
  if (dialog) return false;
  const view = GO[action];
  if (view) {
    if (!reachableViews(s.available).some((d) => d.view === view)) return false;
    s.setView(view);
    return true;
  }
  switch (action) {
    case 'sidebar':
      s.toggleSidebar();
      return true;
    case 'zoom-in':
      void s.zoomBy(1);
      return true;
    case 'zoom-out':
      void s.zoomBy(-1);
      return true;
    case 'zoom-reset':
      void s.zoomBy(0);
      return true;
    case 'new-session':
      s.openDialog({ kind: 'new-session' });
      return true;
    case 'new-terminal':
      void s.openTerminal();
      return true;
    case 'next-waiting':
      s.nextWaiting();
      return true;
    default:
      return false;
  }
}
