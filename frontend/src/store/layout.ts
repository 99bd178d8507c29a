// The saved layout of a fenrow's workspace and the rules that keep it in step
// with the windows the workspace has.
//
// The document crosses to the back end as `Layout`: `version`, `dock`,
// `overflow`, `minimized` and `windowOverflow`. `dock` is the docking grid's
// own serialised form (its `toJSON()`: `grid`, `panels`, `activeGroup`, ...)
// plus two members of the page's own: `closedWindows` (windows the user
// closed, so they are not shown again by themselves) and `places` (where a
// window sat in the grid before it was minimised, moved to the overflow
// strip or closed, so it comes back there). Window ids are window keys
// ("session:<id>", "terminal:<id>", ...). `minimized` lists the minimised
// windows in the order they were minimised; `windowOverflow` marks the
// windows that sit in the overflow strip; `overflow` is whether that strip is
// open.
//
// Every function here is pure: it returns a new layout and never changes the
// one it is given.
import type { Layout } from '../core/apiTypes';
import { parseWindowKey, rekeyWindow } from './windows';

export const LAYOUT_VERSION = 2;
// Layout changes are saved this long after the last one.
export const LAYOUT_SAVE_MS = 500;

export type Side = 'left' | 'right' | 'above' | 'below';

export interface Place {
  group: string; // the id of the grid leaf (tab group) the window sat in
  index: number; // its tab position there
  // When it sat alone in its group (which goes with it): a window of the
  // neighbouring group and the side of it the window sat on.
  beside?: string;
  side?: Side;
}

export type Json = Record<string, unknown>;

export interface WorkspaceLayout {
  version: number;
  dock: Json | null;
  overflow: boolean;
  minimized: string[];
  windowOverflow: Record<string, boolean>;
}

export function emptyLayout(): WorkspaceLayout {
  return { version: LAYOUT_VERSION, dock: null, overflow: false, minimized: [], windowOverflow: {} };
}

const isObj = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const clone = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T));
const validKey = (k: unknown): k is string => typeof k === 'string' && k.trim() !== '' && parseWindowKey(k) !== null;

// The stored layout as the page uses it: a dock that is not an object reads
// as none, window keys that do not parse are left out, repeats dropped.
export function readLayout(stored: unknown): WorkspaceLayout {
  const l = isObj(stored) ? stored : {};
  const minimized = [...new Set(Array.isArray(l.minimized) ? l.minimized.filter(validKey) : [])];
  const windowOverflow: Record<string, boolean> = {};
  if (isObj(l.windowOverflow)) {
    for (const [k, v] of Object.entries(l.windowOverflow)) if (validKey(k) && typeof v === 'boolean') windowOverflow[k] = v;
  }
  return {
    version: LAYOUT_VERSION,
    dock: isObj(l.dock) ? clone(l.dock) : null,
    overflow: l.overflow === true,
    minimized,
    windowOverflow,
  };
}

// The layout in the shape SaveLayout takes.
export function toStored(l: WorkspaceLayout): Layout {
  return {
    version: LAYOUT_VERSION,
    dock: l.dock ? clone(l.dock) : null,
    overflow: l.overflow,
    minimized: [...l.minimized],
    windowOverflow: { ...l.windowOverflow },
  };
}

export function closedWindows(l: WorkspaceLayout): string[] {
  const c = l.dock?.closedWindows;
  return Array.isArray(c) ? c.filter((k): k is string => typeof k === 'string') : [];
}

export function placeOf(l: WorkspaceLayout, key: string): Place | null {
  const places = l.dock?.places;
  const p = isObj(places) ? places[key] : undefined;
  if (!isObj(p) || typeof p.group !== 'string' || typeof p.index !== 'number') return null;
  const out: Place = { group: p.group, index: p.index };
  if (typeof p.beside === 'string' && ['left', 'right', 'above', 'below'].includes(p.side as string)) {
    out.beside = p.beside;
    out.side = p.side as Side;
  }
  return out;
}

// The part of the dock the docking grid reads back (without the page's own
// members); null when there is no grid.
export function gridDocument(l: WorkspaceLayout): Json | null {
  if (!l.dock || !isObj(l.dock.grid) || !isObj((l.dock.grid as Json).root)) return null;
  const { closedWindows: _c, places: _p, ...rest } = l.dock;
  return clone(rest);
}

function leaves(node: unknown, out: Json[] = []): Json[] {
  if (!isObj(node)) return out;
  if (node.type === 'leaf' && isObj(node.data)) out.push(node.data);
  else if (node.type === 'branch' && Array.isArray(node.data)) for (const c of node.data) leaves(c, out);
  return out;
}

// The window keys the grid shows, group by group in grid order.
export function gridWindows(l: WorkspaceLayout): string[] {
  const grid = l.dock?.grid;
  if (!isObj(grid)) return [];
  return leaves(grid.root).flatMap((d) => (Array.isArray(d.views) ? d.views.filter((v): v is string => typeof v === 'string') : []));
}

function firstView(node: unknown): string | null {
  for (const d of leaves(node)) {
    const v = Array.isArray(d.views) ? d.views.find((x): x is string => typeof x === 'string') : undefined;
    if (v) return v;
  }
  return null;
}

// Where the window sits in the grid now, or null. The root's children run
// side by side when the grid is horizontal, one above the other when it is
// vertical; each level below turns the other way.
export function gridPlace(l: WorkspaceLayout, key: string): Place | null {
  const grid = l.dock?.grid;
  if (!isObj(grid)) return null;
  // `sideways`: whether the children of `siblings` run side by side.
  const walk = (node: unknown, siblings: unknown[] | null, at: number, sideways: boolean): Place | null => {
    if (!isObj(node)) return null;
    if (node.type === 'branch' && Array.isArray(node.data)) {
      const inner = siblings ? !sideways : sideways;
      for (let i = 0; i < node.data.length; i++) {
        const p = walk(node.data[i], node.data, i, inner);
        if (p) return p;
      }
      return null;
    }
    if (node.type !== 'leaf' || !isObj(node.data) || typeof node.data.id !== 'string' || !Array.isArray(node.data.views)) return null;
    const i = node.data.views.indexOf(key);
    if (i < 0) return null;
    const place: Place = { group: node.data.id, index: i };
    if (node.data.views.length === 1 && siblings) {
      const next = siblings.slice(at + 1).map(firstView).find((v) => v);
      const prev = siblings.slice(0, at).map(firstView).reverse().find((v) => v);
      if (next) Object.assign(place, { beside: next, side: sideways ? 'left' : 'above' });
      else if (prev) Object.assign(place, { beside: prev, side: sideways ? 'right' : 'below' });
    }
    return place;
  };
  return walk(grid.root, null, 0, grid.orientation !== 'VERTICAL');
}

// The windows not drawn in the grid: closed, minimised or in the overflow strip.
export function hiddenWindows(l: WorkspaceLayout): Set<string> {
  const out = new Set([...closedWindows(l), ...l.minimized]);
  for (const [k, v] of Object.entries(l.windowOverflow)) if (v) out.add(k);
  return out;
}

// The windows in the overflow strip, in the given window order.
export function overflowWindows(l: WorkspaceLayout, windows: string[]): string[] {
  return windows.filter((k) => l.windowOverflow[k] === true);
}

// ---- Removing windows from the dock document

function scrubNode(node: Json, ids: Set<string>): boolean {
  if (node.type === 'leaf' && isObj(node.data)) {
    const d = node.data;
    if (!Array.isArray(d.views)) return false;
    const kept = d.views.filter((v) => !(typeof v === 'string' && ids.has(v)));
    if (kept.length === d.views.length) return false;
    d.views = kept;
    if (typeof d.activeView === 'string' && ids.has(d.activeView)) {
      const first = kept.find((v) => typeof v === 'string');
      if (first !== undefined) d.activeView = first;
      else delete d.activeView;
    }
    return true;
  }
  if (node.type !== 'branch' || !Array.isArray(node.data)) return false;
  let changed = false;
  for (const c of node.data) if (isObj(c) && scrubNode(c, ids)) changed = true;
  if (!changed) return false;
  const empty = (c: unknown) =>
    isObj(c) &&
    ((c.type === 'leaf' && !(isObj(c.data) && Array.isArray(c.data.views) && c.data.views.length > 0)) ||
      (c.type === 'branch' && !(Array.isArray(c.data) && c.data.length > 0)));
  const kept: unknown[] = [];
  let held = 0;
  for (const c of node.data) {
    if (!empty(c)) {
      if (held !== 0 && isObj(c) && typeof c.size === 'number') c.size += held;
      held = 0;
      kept.push(c);
      continue;
    }
    const size = isObj(c) && typeof c.size === 'number' ? c.size : 0;
    const last = kept[kept.length - 1];
    if (isObj(last)) {
      if (typeof last.size === 'number') last.size += size;
    } else held += size;
  }
  node.data = kept;
  return true;
}

function pathOf(node: unknown, id: string, path: number[]): number[] | null {
  if (!isObj(node)) return null;
  if (node.type === 'leaf') return isObj(node.data) && node.data.id === id ? path : null;
  if (node.type !== 'branch' || !Array.isArray(node.data)) return null;
  for (let i = 0; i < node.data.length; i++) {
    const p = pathOf(node.data[i], id, [...path, i]);
    if (p) return p;
  }
  return null;
}

function maximizedId(grid: Json): string | null {
  const m = grid.maximizedNode;
  if (!isObj(m) || !Array.isArray(m.location)) return null;
  let node: unknown = grid.root;
  for (const step of m.location) {
    if (typeof step !== 'number' || !isObj(node) || node.type !== 'branch' || !Array.isArray(node.data)) return null;
    const i = Math.trunc(step);
    if (i < 0 || i >= node.data.length || !isObj(node.data[i])) return null;
    node = node.data[i];
  }
  return isObj(node) && node.type === 'leaf' && isObj(node.data) && typeof node.data.id === 'string' ? node.data.id : null;
}

// The dock without the windows: out of `panels`, `closedWindows`, `places`
// and the grid's groups; emptied groups leave the grid and give their size to
// a neighbour, the maximised group keeps its place. The same rules the back
// end applies when it takes windows out of a stored layout.
export function scrubDock(dock: Json, ids: Iterable<string>): Json {
  const drop = new Set(ids);
  const d = clone(dock);
  if (isObj(d.panels)) for (const id of drop) delete d.panels[id];
  if (Array.isArray(d.closedWindows)) {
    const kept = d.closedWindows.filter((k) => !(typeof k === 'string' && drop.has(k)));
    if (kept.length > 0) d.closedWindows = kept;
    else delete d.closedWindows;
  }
  if (isObj(d.places)) {
    for (const id of drop) delete d.places[id];
    if (Object.keys(d.places).length === 0) delete d.places;
  }
  const grid = d.grid;
  if (isObj(grid) && isObj(grid.root)) {
    const maxId = maximizedId(grid);
    if (scrubNode(grid.root, drop)) {
      if ('maximizedNode' in grid) {
        const p = maxId ? pathOf(grid.root, maxId, []) : null;
        if (p && p.length > 0) grid.maximizedNode = { location: p };
        else delete grid.maximizedNode;
      }
      if (!(Array.isArray(grid.root.data) && grid.root.data.length > 0)) {
        delete grid.maximizedNode;
        delete d.activeGroup;
      }
    }
  }
  return d;
}

// Every window the layout names anywhere.
export function layoutWindows(l: WorkspaceLayout): Set<string> {
  const out = new Set<string>([...l.minimized, ...Object.keys(l.windowOverflow), ...gridWindows(l), ...closedWindows(l)]);
  if (isObj(l.dock?.panels)) for (const k of Object.keys(l.dock.panels)) out.add(k);
  if (isObj(l.dock?.places)) for (const k of Object.keys(l.dock.places)) out.add(k);
  return out;
}

// The layout without the windows, wherever it names them.
export function dropWindows(l: WorkspaceLayout, ids: Iterable<string>): WorkspaceLayout {
  const drop = new Set(ids);
  if (drop.size === 0) return l;
  const windowOverflow = { ...l.windowOverflow };
  for (const id of drop) delete windowOverflow[id];
  return {
    ...l,
    dock: l.dock ? scrubDock(l.dock, drop) : null,
    minimized: l.minimized.filter((k) => !drop.has(k)),
    windowOverflow,
  };
}

// The layout of the workspace that has these windows: windows that went
// leave it.
export function keepWindows(l: WorkspaceLayout, windows: Iterable<string>): WorkspaceLayout {
  const keep = new Set(windows);
  const gone = [...layoutWindows(l)].filter((k) => !keep.has(k));
  return gone.length ? dropWindows(l, gone) : l;
}

// ---- Changes the user makes

function setPage(l: WorkspaceLayout, closed: string[], places: Record<string, Place>): WorkspaceLayout {
  const dock: Json = { ...(l.dock ?? {}) };
  if (closed.length) dock.closedWindows = closed;
  else delete dock.closedWindows;
  if (Object.keys(places).length) dock.places = places;
  else delete dock.places;
  return { ...l, dock: Object.keys(dock).length ? dock : null };
}

function placesOf(l: WorkspaceLayout): Record<string, Place> {
  const out: Record<string, Place> = {};
  const places = l.dock?.places;
  if (isObj(places)) for (const [k, v] of Object.entries(places)) if (isObj(v)) out[k] = v as unknown as Place;
  return out;
}

// The dock as the grid serialised it, with the page's own members kept.
export function withGrid(l: WorkspaceLayout, grid: Json): WorkspaceLayout {
  const dock: Json = clone(grid);
  delete dock.closedWindows;
  delete dock.places;
  return setPage({ ...l, dock }, closedWindows(l), placesOf(l));
}

type Hide = 'minimize' | 'overflow' | 'close';

// Takes the window out of the grid, remembering where it sat: into the
// minimised list, the overflow strip or the closed windows.
export function hideWindow(l: WorkspaceLayout, key: string, how: Hide): WorkspaceLayout {
  if (!validKey(key)) return l;
  const place = gridPlace(l, key) ?? placeOf(l, key);
  let next = shown(l, key); // out of every hidden list first
  const places = placesOf(next);
  if (place) places[key] = place;
  const closed = closedWindows(next);
  if (how === 'close') closed.push(key);
  next = setPage(next, closed, places);
  if (how === 'minimize') next = { ...next, minimized: [...next.minimized, key] };
  if (how === 'overflow') next = { ...next, windowOverflow: { ...next.windowOverflow, [key]: true } };
  return next;
}

// The window out of the minimised, overflow and closed lists: it goes back to
// the grid (at its remembered place, which stays until the grid has it).
export function shown(l: WorkspaceLayout, key: string): WorkspaceLayout {
  const closed = closedWindows(l);
  if (!l.minimized.includes(key) && !(key in l.windowOverflow) && !closed.includes(key)) return l;
  const windowOverflow = { ...l.windowOverflow };
  delete windowOverflow[key];
  const next = { ...l, minimized: l.minimized.filter((k) => k !== key), windowOverflow };
  return setPage(next, closed.filter((k) => k !== key), placesOf(l));
}

// Forgets the remembered places of windows the grid shows again.
export function settlePlaces(l: WorkspaceLayout): WorkspaceLayout {
  const places = placesOf(l);
  const inGrid = new Set(gridWindows(l));
  let changed = false;
  for (const k of Object.keys(places)) {
    if (inGrid.has(k)) {
      delete places[k];
      changed = true;
    }
  }
  return changed ? setPage(l, closedWindows(l), places) : l;
}

// The layout with a session's windows under its new id.
export function rekeyLayout(l: WorkspaceLayout, from: string, to: string): WorkspaceLayout {
  const names = layoutWindows(l);
  const map = new Map<string, string>();
  for (const k of names) {
    const r = rekeyWindow(k, from, to);
    if (r !== k) map.set(k, r);
  }
  if (map.size === 0) return l;
  const fix = (k: string) => map.get(k) ?? k;
  const fixAny = (v: unknown) => (typeof v === 'string' ? fix(v) : v);
  const windowOverflow: Record<string, boolean> = {};
  for (const [k, v] of Object.entries(l.windowOverflow)) windowOverflow[fix(k)] = v;
  let dock = l.dock ? clone(l.dock) : null;
  if (dock) {
    if (isObj(dock.panels)) {
      const panels: Json = {};
      for (const [k, v] of Object.entries(dock.panels)) {
        panels[fix(k)] = isObj(v) && typeof v.id === 'string' ? { ...v, id: fix(v.id) } : v;
      }
      dock.panels = panels;
    }
    if (Array.isArray(dock.closedWindows)) dock.closedWindows = [...new Set(dock.closedWindows.map(fixAny))];
    if (isObj(dock.places)) {
      const places: Json = {};
      for (const [k, v] of Object.entries(dock.places)) places[fix(k)] = v;
      dock.places = places;
    }
    if (isObj(dock.grid)) {
      for (const d of leaves(dock.grid.root)) {
        if (Array.isArray(d.views)) d.views = d.views.map(fixAny);
        d.activeView = fixAny(d.activeView);
      }
    }
  }
  return { ...l, dock, minimized: [...new Set(l.minimized.map(fix))], windowOverflow };
}
