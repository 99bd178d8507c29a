// The shell's pieces: which views are offered, the sidebar's width and
// counts, the keys of a request's answers, and the shell's key actions.
import { describe, expect, it } from 'vitest';
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { Transport } from '../core/transport';
import { AREAS, createPageStore, sidebarWidth, type Area } from '../store/store';
import { choiceKeys } from '../sessions/SessionWindow';
import { fenrowCounts } from './Sidebar';
import { runShellAction } from './shellKeys';
import { reachableViews, shownView } from './viewDefs';

const all = (over: Partial<Record<Area, boolean>> = {}) => ({ ...(Object.fromEntries(AREAS.map((a) => [a, true])) as Record<Area, boolean>), ...over });

describe('views offered', () => {
  it('hides a view whose area answered not_implemented, and never the workspace', () => {
    expect(reachableViews(all()).map((d) => d.view)).toEqual(['workspace', 'start', 'projects', 'tasks', 'worktrees', 'templates', 'databases', 'settings']);
    expect(reachableViews(all({ health: false, settings: false, worktrees: false, projects: false, fenrows: false, templates: false, databases: false, tasks: false })).map((d) => d.view)).toEqual(['workspace']);
    // A chosen view that is not offered shows as the workspace.
    expect(shownView('settings', all({ settings: false }))).toBe('workspace');
    expect(shownView('history', all())).toBe('workspace');
    expect(shownView('tasks', all({ tasks: false }))).toBe('workspace');
    expect(shownView('projects', all())).toBe('projects');
  });
});

describe('sidebar', () => {
  it.each([
    [null, 248],
    ['', 248],
    ['abc', 248],
    ['300', 300],
    ['299.6', 300],
    ['12', 180],
    ['9000', 420],
  ])('width from %j is %d', (text, want) => expect(sidebarWidth(text)).toBe(want));

  it('counts a fenrow by the back end when it carries counts, else by the sessions', () => {
    const sessions = {
      a: { fenrowId: 'f', badge: { kind: 'waiting' } },
      b: { fenrowId: 'f', badge: { kind: 'running' } },
      c: { fenrowId: 'f', archived: true, badge: { kind: 'waiting' } },
      d: { fenrowId: 'g', badge: { kind: 'waiting' } },
    };
    const f = { id: 'f', name: 'F', color: 'neutral', position: 0, isDefault: false };
    expect(fenrowCounts(f, sessions)).toEqual({ total: 2, waiting: 1 });
    expect(fenrowCounts({ ...f, counts: { running: 1, waiting: 3, done: 0, idle: 2, error: 0 } }, sessions)).toEqual({ total: 6, waiting: 3 });
  });
});

describe('answer keys', () => {
  const c = (key: string, kind = 'approve') => ({ key, label: key, kind });
  it.each([
    // The agent's screen: its numbers, its Escape.
    ['screen', [c('1'), c('2'), c('3', 'reject'), c('1:amend', 'feedback-approve'), c('esc', 'reject')], { 1: '1', 2: '2', 3: '3', Escape: 'esc' }],
    // Hook choices: numbered in order; Escape is the refusal.
    ['hook', [c('allow'), c('deny', 'reject'), c('deny:message', 'feedback')], { 1: 'allow', 2: 'deny', 3: 'deny:message', Escape: 'deny' }],
    // No refusal: no Escape.
    ['plan', [c('approve'), c('edit', 'feedback')], { 1: 'approve', 2: 'edit' }],
  ])('%s', (_, choices, want) => expect(Object.fromEntries(choiceKeys(choices))).toEqual(want));
});

describe('shell key actions', () => {
  function store(failing: string[] = []) {
    const t: Transport = {
      kind: 'demo',
      call: async (m) => {
        if (failing.includes(m)) throw new CoreError('not_implemented', m);
        return null;
      },
      on: () => () => {},
    };
    return createPageStore({ core: createClient(t), log: () => {}, doc: null, storage: null, visible: () => true, hasFocus: () => true });
  }

  it('opens views that are offered and leaves the others to the page', () => {
    const s = store();
    expect(runShellAction(s, 'projects')).toBe(true);
    expect(s.getState().view).toBe('projects');
    s.setState((st) => ({ available: { ...st.available, settings: false } }));
    expect(runShellAction(s, 'settings')).toBe(false);
    expect(runShellAction(s, 'history')).toBe(false);
    expect(s.getState().view).toBe('projects');
    expect(runShellAction(s, 'close-window')).toBe(false);
  });

  it('toggles the palette, and keeps other actions out while a dialog is open', () => {
    const s = store();
    runShellAction(s, 'search');
    expect(s.getState().dialog?.kind).toBe('palette');
    expect(runShellAction(s, 'sidebar')).toBe(false);
    expect(s.getState().sidebar.collapsed).toBe(false);
    runShellAction(s, 'search');
    expect(s.getState().dialog).toBeNull();
    s.getState().openDialog({ kind: 'new-session' });
    runShellAction(s, 'search');
    expect(s.getState().dialog?.kind).toBe('new-session');
  });

  it('collapses the sidebar and steps the interface size, stopping at the ends', async () => {
    const s = store(['UpdateSettings']);
    runShellAction(s, 'sidebar');
    expect(s.getState().sidebar.collapsed).toBe(true);
    const sizes: unknown[] = [];
    for (const a of ['zoom-in', 'zoom-in', 'zoom-in', 'zoom-in', 'zoom-out', 'zoom-reset', 'zoom-out', 'zoom-out', 'zoom-out']) {
      runShellAction(s, a);
      await Promise.resolve();
      sizes.push(s.getState().settings.uiScale);
    }
    expect(sizes).toEqual([110, 125, 150, 150, 125, 100, 90, 90, 90]);
  });

  it('goes to the next session that needs the user, in its fenrow', () => {
    const s = store();
    s.setState({
      fenrows: [
        { id: 'u', name: 'U', color: 'neutral', position: 0, isDefault: true },
        { id: 'f', name: 'F', color: 'group-1', position: 1, isDefault: false },
      ],
      selectedFenrowId: 'u',
      view: 'projects',
      sessions: {
        a: { id: 'a', fenrowId: 'f', since: '2', badge: { kind: 'waiting' } },
        b: { id: 'b', fenrowId: 'u', since: '3', badge: { kind: 'waiting' } },
        c: { id: 'c', fenrowId: 'u', since: '1', badge: { kind: 'running' } },
      },
    });
    const visit = () => {
      runShellAction(s, 'next-waiting');
      return [s.getState().focused?.id, s.getState().selectedFenrowId, s.getState().view];
    };
    expect(visit()).toEqual(['b', 'u', 'workspace']);
    expect(visit()).toEqual(['a', 'f', 'workspace']);
    expect(visit()).toEqual(['b', 'u', 'workspace']);
  });
});
