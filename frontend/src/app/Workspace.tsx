// The selected fenrow's workspace: a docking grid of windows (each keyed by
// kind and ids: "session:<id>", "terminal:<id>", ...), the fenrow's saved
// layout. The grid shows one window per session and terminal of the fenrow
// and the other windows opened in it, less those the user minimised, moved
// to the overflow strip or closed. The layout is read with GetLayout when
// the workspace opens and saved after each change of the grid.
import { lazy, Suspense, useEffect, useRef, useState, type MouseEvent, type PointerEvent } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { DockviewReact, themeDark, themeLight, type DockviewApi, type DockviewReadyEvent, type IDockviewHeaderActionsProps, type IDockviewPanelHeaderProps, type IDockviewPanelProps } from 'dockview-react';
import 'dockview-react/dist/styles/dockview.css';
import { t } from '../i18n/i18n';
import { actionFor } from '../store/keymap';
import { parseWindowKey, rekeyWindow } from '../store/windows';
import {
  dropWindows,
  gridDocument,
  hiddenWindows,
  keepWindows,
  overflowWindows,
  placeOf,
  settlePlaces,
  withGrid,
  type WorkspaceLayout,
} from '../store/layout';
import { mayRunProgram, type PageState } from '../store/store';
import { SessionWindow } from '../sessions/SessionWindow';
import { DiffView } from '../views/DiffView';
import { sessionLabel } from '../sessions/labels';
import type { SessionView } from '../generated/api';
import { ChevronsRight, History, LayoutGrid, Minus, Plus, RotateCcw, ScrollText, SquareTerminal, X } from 'lucide-react';
import { Button, EmptyState, IconButton, Menu } from '../ui';
import { useServices } from './services';

const NO_WINDOWS: string[] = [];
// New windows split the grid up to this many groups, then open as tabs.
const MAX_SPLITS = 3;

// The emulator is a chunk of its own, loaded with the first terminal window.
const TerminalTile = lazy(() => import('../terminals/TerminalTile').then((m) => ({ default: m.TerminalTile })));

// The window keys the workspace of a fenrow has: its sessions (oldest first,
// archived ones left out), its terminals, then the windows opened in it.
export function workspaceWindows(s: Pick<PageState, 'sessions' | 'windows'> & Partial<Pick<PageState, 'terminals'>>, fenrowId: string | null): string[] {
  if (!fenrowId) return NO_WINDOWS;
  const sessions = Object.values(s.sessions)
    .filter((v) => v.fenrowId === fenrowId && v.archived !== true)
    .sort((a, b) => String(a.since ?? '').localeCompare(String(b.since ?? '')) || a.id.localeCompare(b.id))
    .map((v) => `session:${v.id}`);
  // A terminal the user closed has ended with its window.
  const terminals = Object.values(s.terminals ?? {})
    .filter((v) => v.fenrowId === fenrowId && v.closedByUser !== true)
    .map((v) => `terminal:${v.id}`);
  const own = new Set([...sessions, ...terminals]);
  const opened = (s.windows[fenrowId] ?? NO_WINDOWS).filter((k) => parseWindowKey(k) !== null && !own.has(k) && !(k.startsWith('session:') && s.sessions[k.slice(8)]?.fenrowId === fenrowId));
  const out = [...sessions, ...terminals, ...opened];
  return out.length ? out : NO_WINDOWS;
}

// The name of a window, as its tab and its strip entry show it.
export function windowTitle(s: Pick<PageState, 'sessions' | 'terminals' | 'projects'>, key: string): string {
  const w = parseWindowKey(key);
  if (w?.kind === 'session') {
    const v = s.sessions[w.id] as unknown as SessionView | undefined;
    if (!v) return key;
    const p = s.projects.find((x) => x.id === v.projectId);
    return sessionLabel('', (p?.displayName as string | undefined) ?? '', v);
  }
  if (w?.kind === 'terminal') return (s.terminals[w.id]?.title as string | undefined) || t('Terminal');
  if (w?.kind === 'diff') {
    const v = s.sessions[w.id] as unknown as SessionView | undefined;
    const p = v ? s.projects.find((x) => x.id === v.projectId) : undefined;
    return t('Changes · {name}', { name: v ? sessionLabel('', (p?.displayName as string | undefined) ?? '', v) : w.id });
  }
  return key;
}

// The layout pruned to the windows the workspace has. While a list failed to
// load, windows of its kind are kept: they may well still exist.
export function prunedLayout(l: WorkspaceLayout, windows: string[], failed: { sessions: boolean; terminals: boolean }): WorkspaceLayout {
  const keep = (k: string) => {
    if (failed.sessions && k.startsWith('session:')) return true;
    if (failed.terminals && k.startsWith('terminal:')) return true;
    return false;
  };
  const have = new Set(windows);
  const names = [...new Set([...windows, ...allNames(l)])].filter((k) => have.has(k) || keep(k));
  return keepWindows(l, names);
}

function allNames(l: WorkspaceLayout): string[] {
  return [...hiddenWindows(l), ...Object.keys((l.dock?.panels as Record<string, unknown> | undefined) ?? {})];
}

// Brings the grid in step with the windows that should show: panels of
// windows that went or were put away leave, new ones come (at their
// remembered place, else beside the others); a re-keyed session's window
// takes the place of its old one. A new window opens behind the shown one of
// its group unless it is `front`, the window the user asked for: a window
// that appears by itself (a session found outside Keplo) never hides the one
// the user works in.
export function syncDock(api: DockviewApi, layout: WorkspaceLayout, windows: string[], replaced: Record<string, string>, front: string | null = null): void {
  const hidden = hiddenWindows(layout);
  const show = windows.filter((k) => !hidden.has(k));
  const want = new Set(show);
  const have = new Set(api.panels.map((p) => p.id));
  const rekeyed = (old: string): string | null => {
    for (const [from, to] of Object.entries(replaced)) {
      const k = rekeyWindow(old, from, to);
      if (k !== old && want.has(k) && !have.has(k)) return k;
    }
    return null;
  };
  for (const panel of [...api.panels]) {
    if (want.has(panel.id)) continue;
    const next = rekeyed(panel.id);
    if (next) {
      api.addPanel({ id: next, component: 'window', position: { referencePanel: panel.id, direction: 'within' }, inactive: !panel.api.isActive });
      have.add(next);
    }
    api.removePanel(panel);
  }
  for (const key of show) {
    if (api.getPanel(key)) continue;
    // The first window of an empty grid hides nothing.
    const inactive = key !== front && api.groups.length > 0;
    const place = placeOf(layout, key);
    const group = place && !place.beside ? api.groups.find((g) => g.id === place.group) : undefined;
    // A window that sat alone in its group took the group with it: it goes
    // back beside its neighbour; otherwise into its group at its tab.
    const beside = place?.beside && place.side ? api.getPanel(place.beside) : undefined;
    if (beside) {
      api.addPanel({ id: key, component: 'window', position: { referencePanel: beside, direction: place!.side! }, inactive });
    } else if (group) {
      api.addPanel({ id: key, component: 'window', position: { referenceGroup: group, direction: 'within', index: place!.index }, inactive });
    } else if (api.groups.length === 0) {
      api.addPanel({ id: key, component: 'window', inactive });
    } else if (api.groups.length < MAX_SPLITS) {
      api.addPanel({ id: key, component: 'window', position: { direction: 'right' }, inactive });
    } else {
      // A tab: the window asked for into the group the user is in; another
      // behind the last group's shown tab (never a new group in front).
      const into = (!inactive && api.activeGroup) || api.groups[api.groups.length - 1];
      api.addPanel({ id: key, component: 'window', position: { referenceGroup: into, direction: 'within' }, inactive });
    }
  }
}

// Controls that keep the window keys for themselves.
const KEEPS_KEYS = '.kp-terminal, .xterm, textarea, input, select, [contenteditable]';

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The box nearest to `from` in the direction among those that lie wholly on
// that side of it (by the distance between their centres), or -1.
export function boxToward(boxes: Box[], from: number, dir: 'left' | 'right' | 'up' | 'down'): number {
  const f = boxes[from];
  if (!f) return -1;
  const cx = (b: Box) => b.x + b.width / 2;
  const cy = (b: Box) => b.y + b.height / 2;
  let best = -1;
  let bestDist = Infinity;
  boxes.forEach((b, i) => {
    if (i === from) return;
    const side =
      dir === 'left' ? b.x + b.width <= f.x + 1 : dir === 'right' ? b.x >= f.x + f.width - 1 : dir === 'up' ? b.y + b.height <= f.y + 1 : b.y >= f.y + f.height - 1;
    if (!side) return;
    const d = Math.hypot(cx(b) - cx(f), cy(b) - cy(f));
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  });
  return best;
}

const FOCUS: Record<string, 'left' | 'right' | 'up' | 'down'> = { 'focus-left': 'left', 'focus-right': 'right', 'focus-up': 'up', 'focus-down': 'down' };

// Runs a window key's action on the grid; false when it is not one of them
// or there is no window to act on.
export function dockAction(api: DockviewApi, action: string | null, close: (key: string) => void): boolean {
  const panel = api.activePanel;
  if (!panel) return false;
  if (action && FOCUS[action]) {
    const groups = api.groups;
    const i = boxToward(
      groups.map((g) => g.element.getBoundingClientRect()),
      groups.indexOf(panel.group),
      FOCUS[action],
    );
    groups[i]?.activePanel?.api.setActive();
    return true;
  }
  switch (action) {
    case 'close-window':
      close(panel.id);
      return true;
    case 'maximize':
      if (api.hasMaximizedGroup()) api.exitMaximizedGroup();
      else api.maximizeGroup(panel);
      return true;
    case 'next-tab':
    case 'prev-tab': {
      const tabs = panel.group.panels;
      if (tabs.length < 2) return true;
      const i = tabs.indexOf(panel);
      tabs[(i + (action === 'next-tab' ? 1 : tabs.length - 1)) % tabs.length].api.setActive();
      return true;
    }
    default:
      return false;
  }
}

export function Workspace() {
  const { store } = useServices();
  const fenrowId = useStore(store, (s) => s.selectedFenrowId);
  const fenrow = useStore(store, (s) => s.fenrows.find((f) => f.id === fenrowId) ?? null);
  const windows = useStore(store, useShallow((s) => workspaceWindows(s, fenrowId)));
  const layout = useStore(store, (s) => (fenrowId ? s.layouts[fenrowId] : undefined));
  const fenrowsListed = useStore(store, (s) => s.available.fenrows);
  const minimized = layout?.minimized ?? NO_WINDOWS;
  const overflow = layout ? overflowWindows(layout, windows) : NO_WINDOWS;
  const hidden = layout ? hiddenWindows(layout) : null;
  const closed = hidden ? windows.filter((k) => hidden.has(k) && !minimized.includes(k) && !overflow.includes(k)) : NO_WINDOWS;
  const newSession = () => store.getState().openDialog({ kind: 'new-session' });
  const newTerminal = () => void store.getState().openTerminal();

  return (
    <section className="kp-workspace" aria-labelledby="kp-workspace-title">
      <header className="kp-workspace-bar">
        <h1 id="kp-workspace-title" className="kp-workspace-title">
          {fenrow ? <span className="kp-swatch" data-kp-color={fenrow.color} aria-hidden /> : null}
          {fenrow?.name ?? t('Workspace')}
        </h1>
        <div className="kp-workspace-actions">
          {closed.length > 0 ? (
            <Menu
              label={t('Closed windows')}
              trigger={
                <Button size="sm" variant="ghost" data-kp-closed-windows icon={<History size={14} aria-hidden />}>
                  {t('Closed windows ({count})', { count: closed.length })}
                </Button>
              }
              items={closed.map((k) => ({ key: k, label: windowTitle(store.getState(), k), onSelect: () => store.getState().openWindow(k) }))}
            />
          ) : null}
          {overflow.length > 0 ? (
            <Button size="sm" variant="ghost" data-kp-action="overflow" aria-expanded={layout?.overflow === true} icon={<ChevronsRight size={14} aria-hidden />} onClick={() => store.getState().setOverflowOpen(!layout?.overflow)}>
              {t('More windows ({count})', { count: overflow.length })}
            </Button>
          ) : null}
          {fenrow ? (
            <Button
              size="sm"
              variant="ghost"
              data-kp-action="fenrow-instructions"
              data-kp-has-instructions={fenrow.hasInstructions === true ? 'true' : 'false'}
              icon={<ScrollText size={14} aria-hidden />}
              onClick={() => store.getState().openDialog({ kind: 'fenrow-instructions', data: { fenrowId: fenrow.id } })}
            >
              {fenrow.hasInstructions === true ? t('Instructions') : t('Add instructions')}
            </Button>
          ) : null}
          <Button size="sm" data-kp-action="new-terminal" icon={<SquareTerminal size={14} aria-hidden />} onClick={newTerminal}>
            {t('New terminal')}
          </Button>
          <Button size="sm" variant="primary" data-kp-action="new-session" icon={<Plus size={14} aria-hidden />} onClick={newSession}>
            {t('New agent session')}
          </Button>
        </div>
      </header>
      {layout?.overflow && overflow.length > 0 ? <WindowStrip label={t('More windows')} keys={overflow} kind="overflow" /> : null}
      <div className="kp-workspace-body">
        {fenrowId ? <Dock key={fenrowId} fenrowId={fenrowId} /> : null}
        {windows.length === 0 ? (
          <div className="kp-workspace-empty">
            {fenrowsListed ? (
              <EmptyState
                icon={<LayoutGrid size={22} />}
                title={t('No sessions in this fenrow yet.')}
                actions={
                  <>
                    <Button variant="primary" icon={<Plus size={16} aria-hidden />} onClick={newSession}>
                      {t('Start an agent session')}
                    </Button>
                    <Button icon={<SquareTerminal size={16} aria-hidden />} onClick={newTerminal}>
                      {t('Open a terminal')}
                    </Button>
                  </>
                }
              >
                {t('Start an agent in one of your projects, or open a terminal. Each one gets a window here that you can split, tab and move.')}
              </EmptyState>
            ) : (
              <EmptyState icon={<LayoutGrid size={22} />} title={t('This core does not list fenrows')}>
                {t('The back end this page talks to has no fenrows to show. Start Keplo itself, or a newer development server.')}
              </EmptyState>
            )}
          </div>
        ) : null}
      </div>
      {minimized.length > 0 ? <WindowStrip label={t('Minimised windows')} keys={minimized} kind="minimized" /> : null}
    </section>
  );
}

// A strip of windows put away: pressing one brings it back to the grid.
function WindowStrip({ label, keys, kind }: { label: string; keys: string[]; kind: string }) {
  const { store } = useServices();
  const titles = useStore(store, useShallow((s) => keys.map((k) => windowTitle(s, k))));
  return (
    <nav className="kp-window-strip" aria-label={label} data-kp-strip={kind}>
      {keys.map((k, i) => (
        <Button key={k} size="sm" data-kp-strip-window={k} title={t('Show {name}', { name: titles[i] })} onClick={() => store.getState().openWindow(k)}>
          {titles[i]}
        </Button>
      ))}
    </nav>
  );
}

function Dock({ fenrowId }: { fenrowId: string }) {
  const { store } = useServices();
  const [api, setApi] = useState<DockviewApi | null>(null);
  const restored = useRef(false);
  // Shown on the grid once the saved layout is drawn (tests wait for it).
  const [drawn, setDrawn] = useState(false);
  const load = useStore(store, (s) => s.layoutLoad[fenrowId]);
  const layout = useStore(store, (s) => s.layouts[fenrowId]);
  const windows = useStore(store, useShallow((s) => workspaceWindows(s, fenrowId)));
  const replaced = useStore(store, (s) => s.replacedSessions);
  const focused = useStore(store, (s) => s.focused);
  const front = useStore(store, (s) => s.windowFront);
  // The last front request shown (a request for a window the grid does not
  // have yet waits for it).
  const frontShown = useRef(0);
  const light = useStore(store, (s) => s.settings.theme === 'light');

  useEffect(() => {
    void store.getState().loadLayout(fenrowId);
  }, [store, fenrowId]);

  // The grid's own changes (moves, splits, sizes, tabs) become the layout.
  useEffect(() => {
    if (!api) return;
    const sub = api.onDidLayoutChange(() => {
      if (!restored.current) return;
      const cur = store.getState().layouts[fenrowId];
      if (cur) store.getState().setLayout(fenrowId, settlePlaces(withGrid(cur, api.toJSON() as unknown as Record<string, unknown>)));
    });
    return () => sub.dispose();
  }, [api, store, fenrowId]);

  // Once the layout is loaded: the saved grid, then the windows in step.
  useEffect(() => {
    if (!api || !layout || (load !== 'ready' && load !== 'failed')) return;
    const s = store.getState();
    if (!restored.current) {
      const pruned = prunedLayout(layout, windows, { sessions: s.sessionsFailed, terminals: s.terminalsFailed });
      const hidden = [...hiddenWindows(pruned)];
      const grid = gridDocument(dropWindows(pruned, hidden));
      if (grid) {
        try {
          api.fromJSON(grid as never);
        } catch (err) {
          // A grid this page cannot read is started afresh.
          api.clear();
          s.toast(t('Keplo could not restore the layout of this fenrow ({reason}).', { reason: err instanceof Error ? err.message : String(err) }));
        }
      }
      restored.current = true;
      setDrawn(true);
      syncDock(api, pruned, windows, replaced, frontKey(front, frontShown));
      bringToFront(api, front, frontShown);
      s.setLayout(fenrowId, settlePlaces(withGrid(pruned, api.toJSON() as unknown as Record<string, unknown>)));
      return;
    }
    const pruned = prunedLayout(layout, windows, { sessions: s.sessionsFailed, terminals: s.terminalsFailed });
    if (pruned !== layout) s.setLayout(fenrowId, pruned);
    syncDock(api, pruned, windows, replaced, frontKey(front, frontShown));
    bringToFront(api, front, frontShown);
  }, [api, load, layout, windows, replaced, store, fenrowId, front]);

  // The window keys: close, maximise or restore, next and previous tab, the
  // window to the left, right, above or below.
  useEffect(() => {
    if (!api) return;
    const onKey = (e: KeyboardEvent) => {
      // A terminal or a text field keeps its keys (Control+W deletes a word).
      if (e.target instanceof Element && e.target.closest(KEEPS_KEYS)) return;
      const action = actionFor(e, store.getState().settings.keymapOverrides);
      if (!dockAction(api, action, (key) => store.getState().requestCloseWindow(key))) return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [api, store]);

  // The focused item's window comes to the front of its group.
  useEffect(() => {
    if (!api || !focused) return;
    const panel = api.getPanel(`${focused.type}:${focused.id}`);
    if (panel && !panel.api.isActive) panel.api.setActive();
  }, [api, focused]);

  return (
    <div className="kp-dock" data-kp-dock={fenrowId} data-kp-restored={drawn ? 'true' : 'false'}>
      <DockviewReact
        components={COMPONENTS}
        defaultTabComponent={WindowTab}
        rightHeaderActionsComponent={GroupActions}
        theme={light ? themeLight : themeDark}
        onReady={(e: DockviewReadyEvent) => setApi(e.api)}
      />
    </div>
  );
}

// The key of a front request not shown yet.
function frontKey(front: { key: string; seq: number } | null, shown: { current: number }): string | null {
  return front && front.seq !== shown.current ? front.key : null;
}

// Shows the window of a front request once the grid has it.
function bringToFront(api: DockviewApi, front: { key: string; seq: number } | null, shown: { current: number }) {
  if (!front || front.seq === shown.current) return;
  const panel = api.getPanel(front.key);
  if (!panel) return;
  shown.current = front.seq;
  if (!panel.api.isActive) panel.api.setActive();
}

// Scrolls a group's tab strip so that its shown tab lies wholly inside it.
export function revealActiveTab(strip: HTMLElement) {
  const tab = strip.querySelector<HTMLElement>(':scope > .dv-tab.dv-active-tab');
  if (!tab) return;
  const start = tab.offsetLeft;
  const end = start + tab.offsetWidth;
  if (start < strip.scrollLeft) strip.scrollLeft = start;
  else if (end > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = Math.min(start, end - strip.clientWidth);
}

function WindowPanel({ api }: IDockviewPanelProps) {
  const key = api.id;
  return key.startsWith('session:') ? <SessionWindow id={key.slice(8)} /> : <WorkspaceWindow windowKey={key} />;
}
const COMPONENTS = { window: WindowPanel };

// A window's tab: its name. (Controls inside a tab would nest one control
// in another; the buttons that put a window away sit in its group's header.)
function WindowTab({ api }: IDockviewPanelHeaderProps) {
  const { store } = useServices();
  const key = api.id;
  const title = useStore(store, (s) => windowTitle(s, key));
  const ref = useRef<HTMLDivElement>(null);
  // The grid names its tab by the panel's title.
  useEffect(() => {
    if (api.title !== title) api.setTitle(title);
  }, [api, title]);
  // The grid scrolls a tab into view when it becomes the shown one, before
  // its name is drawn; names drawn later, tabs added or closed and a
  // narrower strip move it again. Whenever a tab or the strip changes size,
  // or the shown tab changes, the shown tab is brought back into view.
  useEffect(() => {
    const tab = ref.current?.closest<HTMLElement>('.dv-tab');
    const strip = tab?.parentElement;
    if (!tab || !strip) return;
    const reveal = () => revealActiveTab(strip);
    const watch = new ResizeObserver(reveal);
    watch.observe(tab);
    watch.observe(strip);
    const sub = api.onDidActiveChange(() => requestAnimationFrame(reveal));
    reveal();
    return () => {
      watch.disconnect();
      sub.dispose();
    };
  }, [api]);
  return (
    <div ref={ref} className="kp-tab" data-kp-tab={key} title={title}>
      <span className="kp-tab-title">{title}</span>
    </div>
  );
}

// The header of a group: minimise, move to the overflow strip and close its
// shown window.
function GroupActions({ group }: IDockviewHeaderActionsProps) {
  const { store } = useServices();
  const [key, setKey] = useState<string | null>(group.activePanel?.id ?? null);
  useEffect(() => {
    setKey(group.activePanel?.id ?? null);
    const sub = group.api.onDidActivePanelChange(() => setKey(group.activePanel?.id ?? null));
    return () => sub.dispose();
  }, [group]);
  const title = useStore(store, (s) => (key ? windowTitle(s, key) : ''));
  if (!key) return null;
  const put = (how: 'minimize' | 'overflow' | 'close') => (e: MouseEvent) => {
    e.stopPropagation();
    if (how === 'close') store.getState().requestCloseWindow(key);
    else store.getState().hideWindow(key, how);
  };
  // The buttons must not start a drag of the group.
  const hold = (e: PointerEvent) => e.stopPropagation();
  return (
    <div className="kp-group-actions" data-kp-group-actions={key}>
      <IconButton size="sm" label={t('Minimise {name}', { name: title })} data-kp-tab-action="minimize" onPointerDown={hold} onClick={put('minimize')} icon={<Minus size={12} />} />
      <IconButton size="sm" label={t('Move {name} to the overflow strip', { name: title })} data-kp-tab-action="overflow" onPointerDown={hold} onClick={put('overflow')} icon={<ChevronsRight size={12} />} />
      <IconButton size="sm" label={t('Close {name}', { name: title })} data-kp-tab-action="close" onPointerDown={hold} onClick={put('close')} icon={<X size={12} />} />
    </div>
  );
}

function WorkspaceWindow({ windowKey }: { windowKey: string }) {
  const { store } = useServices();
  const w = parseWindowKey(windowKey);
  const title = useStore(store, (s) => windowTitle(s, windowKey));
  // Whether closing this terminal asks first (a program may run in it).
  const busy = useStore(store, (s) => {
    const term = w?.kind === 'terminal' ? s.terminals[w.id] : undefined;
    return term ? mayRunProgram(term) : undefined;
  });
  // An ended terminal can be started again with its output.
  const endedId = useStore(store, (s) => (w?.kind === 'terminal' && s.terminals[w.id]?.alive === false ? w.id : null));
  if (!w) return null;
  return (
    <div className="kp-window" data-kp-window={windowKey} data-kp-window-title={title} data-kp-busy={busy}>
      {endedId ? (
        <div className="kp-terminal-ended">
          <span>{t('This terminal has ended.')}</span>
          <Button size="sm" data-kp-reopen icon={<RotateCcw size={14} aria-hidden />} onClick={() => void store.getState().reopenTerminal(endedId)}>
            {t('Reopen')}
          </Button>
        </div>
      ) : null}
      {w.kind === 'terminal' ? (
        <Suspense fallback={null}>
          <TerminalTile id={w.id} />
        </Suspense>
      ) : null}
      {w.kind === 'diff' ? <DiffView sessionId={w.id} /> : null}
    </div>
  );
}
