// The workspace layout document: reading and writing it, taking windows out
// of the dock, putting windows away and back, re-keyed sessions.
import { describe, expect, it } from 'vitest';
import {
  closedWindows,
  dropWindows,
  emptyLayout,
  gridDocument,
  gridPlace,
  gridWindows,
  hiddenWindows,
  hideWindow,
  keepWindows,
  placeOf,
  readLayout,
  rekeyLayout,
  scrubDock,
  settlePlaces,
  shown,
  toStored,
  withGrid,
  type Json,
  type WorkspaceLayout,
} from './layout';

const leaf = (id: string, views: unknown[], size: unknown, activeView?: string): Json => ({
  type: 'leaf',
  size,
  data: activeView === undefined ? { id, views } : { id, views, activeView },
});
const branch = (data: unknown[], size = 100): Json => ({ type: 'branch', size, data });

// A dock as the grid writes it: two groups side by side, the second with two tabs.
function twoGroups(): Json {
  return {
    grid: {
      root: branch([leaf('1', ['session:a'], 40, 'session:a'), leaf('2', ['session:b', 'terminal:t'], 60, 'terminal:t')]),
      width: 1000,
      height: 600,
      orientation: 'HORIZONTAL',
    },
    panels: {
      'session:a': { id: 'session:a', contentComponent: 'window' },
      'session:b': { id: 'session:b', contentComponent: 'window' },
      'terminal:t': { id: 'terminal:t', contentComponent: 'window' },
    },
    activeGroup: '2',
  };
}

const withDock = (dock: Json | null, extra: Partial<WorkspaceLayout> = {}): WorkspaceLayout => ({ ...emptyLayout(), dock, ...extra });

describe('layout document', () => {
  it('round-trips a stored layout unchanged, unknown dock members included', () => {
    const stored = {
      version: 2,
      dock: { ...twoGroups(), closedWindows: ['session:c'], places: { 'session:c': { group: '1', index: 0 } }, floatingGroups: [] },
      overflow: true,
      minimized: ['terminal:u'],
      windowOverflow: { 'session:d': true },
    };
    const l = readLayout(JSON.parse(JSON.stringify(stored)));
    expect(toStored(l)).toEqual(stored);
    expect(gridWindows(l)).toEqual(['session:a', 'session:b', 'terminal:t']);
    expect(closedWindows(l)).toEqual(['session:c']);
    expect(placeOf(l, 'session:c')).toEqual({ group: '1', index: 0 });
    // The grid reads back only its own members.
    expect(Object.keys(gridDocument(l)!).sort()).toEqual(['activeGroup', 'floatingGroups', 'grid', 'panels']);
  });

  it.each([
    ['nothing stored', null, emptyLayout()],
    ['the fresh layout', { version: 2, dock: null, overflow: false, minimized: [], windowOverflow: {} }, emptyLayout()],
    ['a dock that is no object', { version: 2, dock: [1], overflow: 'yes', minimized: null, windowOverflow: null }, emptyLayout()],
    [
      'keys that do not parse, blanks, repeats and non-flags',
      { version: 2, dock: null, overflow: false, minimized: ['session:a', 'nonsense', '', 'session:a', 7, 'tab:nope:x'], windowOverflow: { 'session:b': true, bogus: true, 'terminal:t': 'yes', 'terminal:u': false } },
      { ...emptyLayout(), minimized: ['session:a'], windowOverflow: { 'session:b': true, 'terminal:u': false } },
    ],
  ])('reads %s', (_name, stored, want) => {
    expect(readLayout(stored)).toEqual(want);
  });

  it('never changes the document it is given', () => {
    const stored = { version: 2, dock: twoGroups(), overflow: false, minimized: [], windowOverflow: {} };
    const before = JSON.stringify(stored);
    const l = readLayout(stored);
    hideWindow(l, 'session:a', 'minimize');
    dropWindows(l, ['session:b']);
    rekeyLayout(l, 'a', 'z');
    expect(JSON.stringify(stored)).toBe(before);
    expect(JSON.stringify(toStored(l))).toBe(before);
  });
});

describe('scrubDock', () => {
  it.each([
    ['a middle group gives its size to the one before', branch([leaf('1', ['a'], 30), leaf('2', ['b'], 20), leaf('3', ['c'], 50)]), ['b'], branch([leaf('1', ['a'], 50), leaf('3', ['c'], 50)])],
    ['a first group gives its size to the one after', branch([leaf('1', ['a'], 30), leaf('2', ['b'], 20), leaf('3', ['c'], 50)]), ['a'], branch([leaf('2', ['b'], 50), leaf('3', ['c'], 50)])],
    ['two first groups are held for the next', branch([leaf('1', ['a'], 30), leaf('2', ['b'], 20), leaf('3', ['c'], 50)]), ['a', 'b'], branch([leaf('3', ['c'], 100)])],
    ['a group that keeps a tab stays', branch([leaf('1', ['a', 'x'], 30), leaf('2', ['b'], 70)]), ['a'], branch([leaf('1', ['x'], 30), leaf('2', ['b'], 70)])],
    ['an emptied branch is dropped by its parent', branch([leaf('1', ['a'], 40), branch([leaf('2', ['b'], 10), leaf('3', ['c'], 10)], 60)]), ['b', 'c'], branch([leaf('1', ['a'], 100)])],
    ['sizes that are no numbers are neither given nor grown', branch([leaf('1', ['a'], 'big'), 7, leaf('2', ['b'], 5)]), ['a'], branch([7, leaf('2', ['b'], 5)])],
    ['the active tab that goes makes the first left active', branch([leaf('1', ['a', 'b', 'c'], 100, 'b')]), ['b'], branch([leaf('1', ['a', 'c'], 100, 'a')])],
  ])('%s', (_name, root, ids, want) => {
    expect((scrubDock({ grid: { root } }, ids).grid as Json).root).toEqual(want);
  });

  it('keeps the maximised group where it went and forgets a lost one', () => {
    const root = branch([leaf('L1', ['a'], 20), branch([leaf('L2', ['b', 'c'], 50, 'b'), leaf('L3', ['d'], 50)], 80)]);
    const dock = { grid: { root, maximizedNode: { location: [1, 0.9] } }, activeGroup: 'L2' };
    const moved = scrubDock(dock, ['a', 'b']);
    expect((moved.grid as Json).maximizedNode).toEqual({ location: [0, 0] });
    expect(moved.activeGroup).toBe('L2');
    expect((scrubDock(dock, ['b', 'c']).grid as Json).maximizedNode).toBeUndefined();
    const empty = scrubDock(dock, ['a', 'b', 'c', 'd']);
    expect(((empty.grid as Json).root as Json).data).toEqual([]);
    expect((empty.grid as Json).maximizedNode).toBeUndefined();
    expect(empty.activeGroup).toBeUndefined();
  });

  it('takes windows out of panels, closed windows and places, deleting what empties', () => {
    const dock = { panels: { a: { id: 'a' }, b: { id: 'b' } }, closedWindows: ['a', 3, 'c'], places: { a: { group: '1', index: 0 } }, theme: 'kept' };
    expect(scrubDock(dock, ['a'])).toEqual({ panels: { b: { id: 'b' } }, closedWindows: [3, 'c'], theme: 'kept' });
    expect(scrubDock({ closedWindows: ['c'], places: {} }, ['c'])).toEqual({});
    expect(scrubDock(twoGroups(), ['session:zz'])).toEqual(twoGroups());
  });
});

describe('putting windows away', () => {
  it('minimises, moves to the overflow strip and closes a window, and brings it back to its place', () => {
    const l = readLayout({ version: 2, dock: twoGroups(), overflow: false, minimized: [], windowOverflow: {} });
    for (const how of ['minimize', 'overflow', 'close'] as const) {
      const away = hideWindow(l, 'session:b', how);
      expect(hiddenWindows(away)).toEqual(new Set(['session:b']));
      expect(placeOf(away, 'session:b')).toEqual({ group: '2', index: 0 });
      expect(away.minimized).toEqual(how === 'minimize' ? ['session:b'] : []);
      expect(away.windowOverflow).toEqual(how === 'overflow' ? { 'session:b': true } : {});
      expect(closedWindows(away)).toEqual(how === 'close' ? ['session:b'] : []);
      // The grid then drops the panel; the place outlives it.
      const gridLess = withGrid(away, scrubDock(gridDocument(away)!, ['session:b']));
      expect(gridWindows(gridLess)).toEqual(['session:a', 'terminal:t']);
      expect(placeOf(settlePlaces(gridLess), 'session:b')).toEqual({ group: '2', index: 0 });
      // Shown again: out of every list, the place kept until the grid has it.
      const back = shown(gridLess, 'session:b');
      expect(hiddenWindows(back).size).toBe(0);
      expect(placeOf(back, 'session:b')).toEqual({ group: '2', index: 0 });
      expect(placeOf(settlePlaces(withGrid(back, twoGroups())), 'session:b')).toBeNull();
      expect(toStored(settlePlaces(withGrid(back, twoGroups())))).toEqual(toStored(l));
    }
  });

  it('moves a window from one hidden list to another without repeats', () => {
    let l = withDock(twoGroups());
    l = hideWindow(l, 'session:a', 'minimize');
    l = hideWindow(l, 'session:a', 'close');
    l = hideWindow(l, 'session:a', 'close');
    expect(l.minimized).toEqual([]);
    expect(closedWindows(l)).toEqual(['session:a']);
    expect(placeOf(l, 'session:a')).toEqual({ group: '1', index: 0, beside: 'session:b', side: 'left' });
    // Keys that do not parse are not put anywhere.
    expect(hideWindow(l, 'nonsense', 'minimize')).toBe(l);
  });

  it('keeps its own members when the grid writes its document', () => {
    const l = hideWindow(withDock(twoGroups()), 'session:a', 'close');
    const next = withGrid(l, { grid: { root: branch([leaf('2', ['session:b'], 100)]) }, panels: { 'session:b': {} }, closedWindows: ['bogus'] });
    expect(closedWindows(next)).toEqual(['session:a']);
    expect(placeOf(next, 'session:a')).toEqual({ group: '1', index: 0, beside: 'session:b', side: 'left' });
    expect(gridWindows(next)).toEqual(['session:b']);
  });
});

describe('gridPlace', () => {
  // a | (b over c), the right column holding d below them when vertical.
  const root = branch([leaf('L1', ['a'], 30), branch([leaf('L2', ['b', 'x'], 50), leaf('L3', ['c'], 50)], 70)]);
  it.each([
    ['HORIZONTAL', 'a', { group: 'L1', index: 0, beside: 'b', side: 'left' }],
    ['HORIZONTAL', 'x', { group: 'L2', index: 1 }],
    ['HORIZONTAL', 'c', { group: 'L3', index: 0, beside: 'b', side: 'below' }],
    ['VERTICAL', 'a', { group: 'L1', index: 0, beside: 'b', side: 'above' }],
    ['VERTICAL', 'c', { group: 'L3', index: 0, beside: 'b', side: 'right' }],
    ['HORIZONTAL', 'nowhere', null],
  ])('in a %s grid, %s', (orientation, key, want) => {
    expect(gridPlace(withDock({ grid: { root, orientation } }), key)).toEqual(want);
  });

  it('names no neighbour for a window alone in the whole grid', () => {
    expect(gridPlace(withDock({ grid: { root: leaf('L', ['a'], 100), orientation: 'HORIZONTAL' } }), 'a')).toEqual({ group: 'L', index: 0 });
  });
});

describe('windows that come and go', () => {
  it('drops the windows the workspace no longer has from every place', () => {
    let l = withDock(twoGroups(), { minimized: ['session:m'], windowOverflow: { 'session:o': true, 'session:b': false } });
    l = hideWindow(l, 'session:a', 'close');
    const kept = keepWindows(l, ['session:b', 'session:o']);
    expect(gridWindows(kept)).toEqual(['session:b']);
    expect(Object.keys(kept.dock!.panels as Json)).toEqual(['session:b']);
    expect(kept.minimized).toEqual([]);
    expect(kept.windowOverflow).toEqual({ 'session:o': true, 'session:b': false });
    expect(closedWindows(kept)).toEqual([]);
    expect(kept.dock!.places).toBeUndefined();
    // Nothing gone: the very same layout.
    expect(keepWindows(kept, ['session:b', 'session:o', 'session:new'])).toBe(kept);
  });

  it('moves a re-keyed session\'s windows to the new id everywhere', () => {
    let l = withDock(twoGroups(), { minimized: ['diff:b'], windowOverflow: { 'tab:git:b': true } });
    l = hideWindow(l, 'session:b', 'close');
    const r = rekeyLayout(l, 'b', 'z');
    // (The grid drops the closed window's panel only when it next writes.)
    expect(gridWindows(r)).toEqual(['session:a', 'session:z', 'terminal:t']);
    expect(closedWindows(r)).toEqual(['session:z']);
    expect(placeOf(r, 'session:z')).toEqual({ group: '2', index: 0 });
    expect(r.minimized).toEqual(['diff:z']);
    expect(r.windowOverflow).toEqual({ 'tab:git:z': true });
    const shownAgain = rekeyLayout(withDock(twoGroups()), 'b', 'z');
    expect(gridWindows(shownAgain)).toEqual(['session:a', 'session:z', 'terminal:t']);
    expect(Object.keys(shownAgain.dock!.panels as Json)).toContain('session:z');
    expect((shownAgain.dock!.panels as Record<string, Json>)['session:z'].id).toBe('session:z');
    expect(rekeyLayout(l, 'nobody', 'z')).toBe(l);
  });
});
