// The docking grid kept in step with the workspace's windows: the real grid
// (in jsdom), its own serialised document and the page's layout rules.
import { beforeAll, describe, expect, it } from 'vitest';
import { createDockview, type DockviewApi } from 'dockview-react';
import { closedWindows, emptyLayout, gridWindows, hideWindow, placeOf, readLayout, rekeyLayout, scrubDock, settlePlaces, shown, withGrid, type WorkspaceLayout } from '../store/layout';
import { boxToward, dockAction, syncDock } from './Workspace';

beforeAll(() => {
  // jsdom has no ResizeObserver; the grid only needs it to exist.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

function grid(): DockviewApi {
  const el = document.createElement('div');
  document.body.append(el);
  const api = createDockview(el, { createComponent: () => ({ element: document.createElement('div'), init: () => {} }) });
  api.layout(1200, 800);
  return api;
}

// The layout as the grid writes it after a change.
const written = (api: DockviewApi, l: WorkspaceLayout) => settlePlaces(withGrid(l, api.toJSON() as unknown as Record<string, unknown>));
// The groups in grid order (left to right, top to bottom), each with its tabs.
function groups(api: DockviewApi): string[][] {
  const out: string[][] = [];
  const walk = (n: { type: string; data: unknown }) => {
    if (n.type === 'leaf') out.push((n.data as { views: string[] }).views);
    else for (const c of n.data as { type: string; data: unknown }[]) walk(c);
  };
  walk(api.toJSON().grid.root as { type: string; data: unknown });
  return out;
}

describe('syncDock', () => {
  it('adds new windows beside the others, then as tabs, and drops windows that went', () => {
    const api = grid();
    const windows = ['session:a', 'session:b', 'terminal:t', 'session:c'];
    syncDock(api, emptyLayout(), windows, {});
    expect(groups(api)).toEqual([['session:a'], ['session:b'], ['terminal:t', 'session:c']]);
    syncDock(api, emptyLayout(), ['session:a', 'terminal:t', 'session:c'], {});
    expect(groups(api)).toEqual([['session:a'], ['terminal:t', 'session:c']]);
  });

  it('puts a window away and brings it back where it sat', () => {
    const api = grid();
    const windows = ['session:a', 'session:b', 'terminal:t'];
    let l = emptyLayout();
    syncDock(api, l, windows, {});
    l = written(api, l);
    const before = groups(api);
    for (const key of windows) {
      for (const how of ['minimize', 'overflow', 'close'] as const) {
        l = hideWindow(l, key, how);
        syncDock(api, l, windows, {});
        l = written(api, l);
        expect(gridWindows(l)).not.toContain(key);
        expect(placeOf(l, key)).not.toBeNull();
        l = shown(l, key);
        syncDock(api, l, windows, {});
        l = written(api, l);
        expect(groups(api)).toEqual(before);
        expect(placeOf(l, key)).toBeNull();
      }
    }
    // A tab of a group comes back at its tab position.
    const tabs = grid();
    let t = emptyLayout();
    const four = ['session:a', 'session:b', 'session:c', 'session:d', 'session:e'];
    syncDock(tabs, t, four, {});
    t = written(tabs, t);
    expect(groups(tabs)).toEqual([['session:a'], ['session:b'], ['session:c', 'session:d', 'session:e']]);
    t = hideWindow(t, 'session:d', 'minimize');
    syncDock(tabs, t, four, {});
    t = written(tabs, t);
    expect(groups(tabs)).toEqual([['session:a'], ['session:b'], ['session:c', 'session:e']]);
    t = shown(t, 'session:d');
    syncDock(tabs, t, four, {});
    expect(groups(tabs)).toEqual([['session:a'], ['session:b'], ['session:c', 'session:d', 'session:e']]);
  });

  it('opens a window nobody asked for behind the shown ones, and the one asked for in front', () => {
    const api = grid();
    const shownTabs = () => api.groups.map((g) => g.activePanel?.id);
    let windows = ['session:a', 'session:b', 'session:c'];
    syncDock(api, emptyLayout(), windows, {});
    expect(shownTabs()).toEqual(['session:a', 'session:b', 'session:c']);
    // The user starts a session: a tab of the group they are in, shown.
    windows = [...windows, 'session:mine'];
    syncDock(api, emptyLayout(), windows, {}, 'session:mine');
    expect(groups(api)).toEqual([['session:a', 'session:mine'], ['session:b'], ['session:c']]);
    expect(api.activePanel?.id).toBe('session:mine');
    // A session found outside Keplo and a second one: behind the last
    // group's tab, never in front of the user's window or in a new group.
    for (const outside of ['session:outside1', 'session:outside2']) {
      windows = [...windows, outside];
      syncDock(api, emptyLayout(), windows, {});
      expect(api.activePanel?.id).toBe('session:mine');
      expect(shownTabs()).toEqual(['session:mine', 'session:b', 'session:c']);
    }
    expect(groups(api)).toEqual([['session:a', 'session:mine'], ['session:b'], ['session:c', 'session:outside1', 'session:outside2']]);
    // With fewer groups a new one opens to the right without taking the focus.
    const few = grid();
    syncDock(few, emptyLayout(), ['session:mine'], {}, 'session:mine');
    syncDock(few, emptyLayout(), ['session:mine', 'session:outside'], {});
    expect(groups(few)).toEqual([['session:mine'], ['session:outside']]);
    expect(few.activePanel?.id).toBe('session:mine');
  });

  it('restores a saved grid and keeps a re-keyed session in its old place', () => {
    const first = grid();
    let l = emptyLayout();
    syncDock(first, l, ['session:a', 'session:b', 'terminal:t'], {});
    l = written(first, l);
    l = hideWindow(l, 'terminal:t', 'close');
    syncDock(first, l, ['session:a', 'session:b', 'terminal:t'], {});
    l = written(first, l);
    // Through the stored form, into a new grid.
    const stored = JSON.parse(JSON.stringify(l));
    const again = grid();
    const back = readLayout(stored);
    again.fromJSON(back.dock as never);
    expect(groups(again)).toEqual([['session:a'], ['session:b']]);
    expect(closedWindows(back)).toEqual(['terminal:t']);

    // A grid the back end emptied (its windows went) reads back as empty.
    const emptied = grid();
    emptied.fromJSON(scrubDock(back.dock!, ['session:a', 'session:b']) as never);
    expect(groups(emptied)).toEqual([]);
    syncDock(emptied, back, ['session:b'], {});
    expect(groups(emptied)).toEqual([['session:b']]);

    // session:a becomes session:z: same place, the old panel gone.
    const rekeyed = rekeyLayout(back, 'a', 'z');
    syncDock(again, rekeyed, ['session:z', 'session:b', 'terminal:t'], { a: 'z' });
    expect(groups(again)).toEqual([['session:z'], ['session:b']]);
  });

  it('runs the window keys on the active window', () => {
    const api = grid();
    syncDock(api, emptyLayout(), ['session:a', 'session:b', 'session:c', 'session:d', 'session:e'], {});
    const closed: string[] = [];
    const close = (k: string) => closed.push(k);
    api.getPanel('session:d')!.api.setActive();
    expect(dockAction(api, 'next-tab', close)).toBe(true);
    expect(api.activePanel!.id).toBe('session:e');
    expect(dockAction(api, 'next-tab', close)).toBe(true);
    expect(api.activePanel!.id).toBe('session:c');
    expect(dockAction(api, 'prev-tab', close)).toBe(true);
    expect(api.activePanel!.id).toBe('session:e');
    expect(dockAction(api, 'maximize', close)).toBe(true);
    expect(api.hasMaximizedGroup()).toBe(true);
    expect(dockAction(api, 'maximize', close)).toBe(true);
    expect(api.hasMaximizedGroup()).toBe(false);
    expect(dockAction(api, 'close-window', close)).toBe(true);
    expect(closed).toEqual(['session:e']);
    expect(dockAction(api, 'zoom-in', close)).toBe(false);
    expect(dockAction(grid(), 'close-window', close)).toBe(false);
  });

  it('finds the window toward a side by the boxes of the groups', () => {
    // a | b over c | d, a and d full height.
    const boxes = [
      { x: 0, y: 0, width: 100, height: 200 },
      { x: 100, y: 0, width: 100, height: 100 },
      { x: 100, y: 100, width: 100, height: 100 },
      { x: 200, y: 0, width: 100, height: 200 },
    ];
    expect(boxToward(boxes, 0, 'right')).toBe(1);
    expect(boxToward(boxes, 1, 'down')).toBe(2);
    expect(boxToward(boxes, 2, 'up')).toBe(1);
    expect(boxToward(boxes, 2, 'right')).toBe(3);
    expect(boxToward(boxes, 3, 'left')).toBe(1);
    expect(boxToward(boxes, 0, 'left')).toBe(-1);
    expect(boxToward(boxes, 0, 'up')).toBe(-1);
    expect(boxToward([], 0, 'up')).toBe(-1);
  });
});
