// The page's central store (a zustand store, usable outside React by the
// transport and event code): the lists the window shows, kept current by the
// back end's events and reloaded on resync; the navigation state; toasts,
// announcements and the UI state saved in the back end.
//
// Ordering: during the start load and a resync, rows touched by events keep
// the event's version, so a slow list reply never overwrites a newer event.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type {
  AgentHealth,
  FenrowView,
  ModelList,
  ProjectView,
  SessionView,
  Settings,
  StartSessionRequest,
  TerminalView,
  UIStateMap,
} from '../core/apiTypes';
import type { CoreClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { LogLevel } from '../core/pageLog';
import type { Timers } from '../terminals/buffers';
import { applyTheme, applyZoom, normalizeScale, zoomStep } from './theme';
import { failureText, pushToast, type Toast, type ToastAction } from './toasts';
import { readValue, UIStateSaver } from './uiState';
import { startView, type View } from './views';
import { parseWindowKey, rekeyWindow, windowOfSession } from './windows';
import { hideWindow, LAYOUT_SAVE_MS, readLayout, rekeyLayout, shown, toStored, type WorkspaceLayout } from './layout';

export const AREAS = [
  'fenrows', 'sessions', 'projects', 'health', 'usage', 'settings', 'history', 'layout', 'files', 'models', 'diff',
  'transcript', 'resume', 'prompt', 'rename', 'archive', 'worktrees', 'notifications', 'templates', 'databases',
  'tasks',
] as const;
export type Area = (typeof AREAS)[number];

// Session updates are applied at most once per window: 200 ms while the page
// is visible, 2 s while it is hidden.
export const SESSION_WINDOW_MS = 200;
export const SESSION_WINDOW_HIDDEN_MS = 2000;

export interface Focused {
  type: string; // "session", "terminal", ...
  id: string;
}

export interface Dialog {
  kind: string;
  data?: unknown;
}

export interface SessionDiffLike {
  sessionId: string;
  scope?: string;
  [key: string]: unknown;
}

export interface PageState {
  ready: boolean;
  available: Record<Area, boolean>;
  fenrows: FenrowView[];
  sessions: Record<string, SessionView>;
  sessionsFailed: boolean;
  terminals: Record<string, TerminalView>;
  terminalsFailed: boolean;
  replacedSessions: Record<string, string>;
  health: AgentHealth[];
  projects: ProjectView[];
  usageReports: Record<string, unknown>;
  diffs: Record<string, SessionDiffLike>;
  sessionDiffs: Record<string, SessionDiffLike>;
  models: Record<string, ModelList>;
  settings: Settings;
  uiState: UIStateMap;
  // Navigation.
  view: View;
  selectedFenrowId: string | null;
  focused: Focused | null;
  settingsRoute: { route: string; seq: number };
  dialog: Dialog | null;
  toasts: Toast[];
  announcement: { seq: number; text: string };
  // Window requests waiting for the workspace, and the open windows of each
  // fenrow's workspace (window keys).
  windowQueue: string[];
  windows: Record<string, string[]>;
  // The window the user last asked to see (counted, so that asking again
  // brings it forward again): only such a window comes to the front of its
  // group; windows that appear by themselves open behind.
  windowFront: { key: string; seq: number } | null;
  // The saved layout of each fenrow's workspace, once loaded, and how its
  // load went: a layout whose load failed is never saved over the stored one.
  layouts: Record<string, WorkspaceLayout>;
  layoutLoad: Record<string, 'loading' | 'ready' | 'failed'>;
  review: { sessionId: string } | null;
  notifications: { unread: number; unreadPending: number; latest: unknown[] };
  sessionActivity: Record<string, string>;
  inputSuggestions: Record<string, unknown>;
  panels: Record<string, unknown>;
  zoom: number;
  // The sidebar: collapsed to a narrow rail or not, and its width when open
  // (kept in local storage kp-sidebar-width).
  sidebar: { collapsed: boolean; width: number };
  // The newest keplo:// link handed to the page, until a view takes it.
  deepLink: string | null;
  resyncSeq: number;
}

export interface PageActions {
  load(): Promise<void>;
  resync(reason: string): Promise<void>;
  setView(view: View): void;
  selectFenrow(id: string): void;
  focus(item: Focused | null): void;
  openWindow(key: string): void;
  closeWindow(key: string): void;
  // Loads the fenrow's saved layout (once; again after a failure).
  loadLayout(fenrowId: string): Promise<void>;
  // Replaces the fenrow's layout; a change is saved LAYOUT_SAVE_MS later.
  setLayout(fenrowId: string, layout: WorkspaceLayout): void;
  // Takes a window of the selected fenrow out of the grid: minimised, into
  // the overflow strip, or closed.
  hideWindow(key: string, how: 'minimize' | 'overflow' | 'close'): void;
  // Opens or closes the overflow strip of the selected fenrow.
  setOverflowOpen(open: boolean): void;
  toast(text: string, tone?: Toast['tone'], action?: ToastAction): void;
  dismissToast(id: number): void;
  // The toast of a failed user action ("Keplo could not {op} ({reason}).").
  failed(op: string, err: unknown): void;
  setUI(scope: string, key: string, value: string): void;
  zoomBy(dir: 1 | -1 | 0): Promise<void>;
  // Sets the interface size (percent; a size not among the steps is 100),
  // kept in the settings when the core keeps them.
  setScale(scale: number): Promise<void>;
  // Opens a plain terminal in the selected fenrow and shows its window.
  openTerminal(): Promise<void>;
  // Closes a window as the user asks: a terminal's window ends its terminal
  // (after a confirmation while a program other than the shell may run in
  // it); any other window is only closed.
  requestCloseWindow(key: string): void;
  // Ends a terminal and closes its window (the confirmation's answer).
  closeTerminal(id: string): Promise<void>;
  // Reloads the project list (a failure keeps the old one).
  loadProjects(): Promise<void>;
  // Adds a project by its folder's path; null when that failed (toast shown).
  addProject(path: string): Promise<ProjectView | null>;
  // Removes a project with its worktree projects and sessions' rows; false
  // when it stayed (something of it runs, or the call failed: toast shown).
  removeProject(id: string): Promise<boolean>;
  // Loads an agent's model list once (again after models:update).
  loadModels(agent: string): Promise<void>;
  // Starts an agent session and shows its window; null when that failed.
  startSession(request: StartSessionRequest): Promise<SessionView | null>;
  // Sends a prompt to a session; false when that failed (toast shown).
  sendPrompt(sessionId: string, text: string): Promise<boolean>;
  // Stores an image for a session (base64 bytes); its saved path, or null
  // when that failed (toast shown).
  saveAttachment(ownerId: string, name: string, mimeType: string, dataB64: string): Promise<string | null>;
  // The file paths on the system clipboard (none when it has no files).
  clipboardFiles(): Promise<string[]>;
  // Answers a session's waiting request with one of its choices (and the
  // text a feedback choice sends).
  answerPending(sessionId: string, pendingId: string, choice: string, feedback?: string): Promise<boolean>;
  // Presses the agent's own interrupt key in the session's terminal.
  interrupt(sessionId: string): Promise<boolean>;
  // Puts an idle session to sleep now, wakes a slept one, and sets whether
  // a session may ever be put to sleep; false when that failed (toast shown).
  sleepSession(sessionId: string): Promise<boolean>;
  // Starts an ended terminal again with its output; false when that failed.
  reopenTerminal(id: string): Promise<boolean>;
  wakeSession(sessionId: string): Promise<boolean>;
  setKeepAwake(sessionId: string, on: boolean): Promise<boolean>;
  openDialog(dialog: Dialog): void;
  // Saves a change of the settings; false when that failed (toast shown,
  // the change undone).
  saveSettings(patch: Partial<Settings>): Promise<boolean>;
  // Collapses the sidebar to its rail or opens it again.
  toggleSidebar(): void;
  setSidebarWidth(width: number): void;
  // The first-run guide is done: remembered, and the workspace opens.
  finishStart(): void;
  // Focuses the next session that waits for the user (after the focused
  // one, by the sidebar's order) and shows it in its fenrow's workspace.
  nextWaiting(): void;
  // Applies waiting session updates now.
  flushSessions(): void;
  // Sends every waiting UI-state save now (the page is being hidden).
  flushSaves(): void;
  // The quit dialog's answers.
  confirmQuit(): void;
  closeDialog(): void;
}

export type PageStore = StoreApi<PageState & PageActions>;

function byPosition(list: FenrowView[]): FenrowView[] {
  return [...list].sort((a, b) => a.position - b.position);
}

function keyed<T extends { id: string }>(list: T[] | null | undefined): Record<string, T> {
  const out: Record<string, T> = {};
  for (const x of list ?? []) out[x.id] = x;
  return out;
}

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if (!deepEqual((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

// The announcement when a session's badge turns to an error or a waiting state.
export function announcementFor(old: SessionView | undefined, next: SessionView): string | null {
  const badge = (v: SessionView | undefined) => (v?.badge ?? null) as { kind?: string; pendingKind?: string | null } | null;
  const nb = badge(next);
  const kind = nb?.kind;
  if (!kind || kind === badge(old)?.kind) return null;
  const title = (typeof next.title === 'string' && next.title) || 'A session';
  if (kind === 'error') return `${title} stopped with an error.`;
  if (kind !== 'waiting') return null;
  const pk = nb?.pendingKind ?? '';
  if (pk === 'approval' || pk === 'permission' || pk === 'plan') return `${title} needs your approval.`;
  if (pk === 'question') return `${title} asks you a question.`;
  return `${title} is waiting for you.`;
}

// Whether closing the terminal may end a program the user started in it:
// shell integration names the running command; without integration nobody
// knows, so a live terminal counts.
export function mayRunProgram(t: TerminalView): boolean {
  if (!t.alive) return false;
  if (!t.integration) return true;
  return typeof t.command === 'string' && t.command.trim() !== '';
}

export function initialState(storage: Pick<Storage, 'getItem'> | null = safeLocalStorage()): PageState {
  const available = Object.fromEntries(AREAS.map((a) => [a, true])) as Record<Area, boolean>;
  return {
    ready: false,
    available,
    fenrows: [],
    sessions: {},
    sessionsFailed: false,
    terminals: {},
    terminalsFailed: false,
    replacedSessions: {},
    health: [],
    projects: [],
    usageReports: {},
    diffs: {},
    sessionDiffs: {},
    models: {},
    settings: {
      theme: storage?.getItem('kp-theme') === 'light' ? 'light' : 'dark',
      darkTheme: storage?.getItem('kp-theme-dark') ?? 'dark',
    },
    uiState: {},
    view: 'workspace',
    selectedFenrowId: null,
    focused: null,
    settingsRoute: { route: 'general', seq: 0 },
    dialog: null,
    toasts: [],
    announcement: { seq: 0, text: '' },
    windowQueue: [],
    windows: {},
    windowFront: null,
    layouts: {},
    layoutLoad: {},
    review: null,
    notifications: { unread: 0, unreadPending: 0, latest: [] },
    sessionActivity: {},
    inputSuggestions: {},
    panels: {},
    zoom: 1,
    sidebar: { collapsed: false, width: sidebarWidth(storage?.getItem('kp-sidebar-width') ?? null) },
    deepLink: null,
    resyncSeq: 0,
  };
}

export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 420;
export const SIDEBAR_DEFAULT = 248;

// The sidebar's width from local storage: a whole number of pixels within
// the bounds, else the default.
export function sidebarWidth(text: string | null): number {
  const n = Number(text);
  if (text === null || text.trim() === '' || !Number.isFinite(n)) return SIDEBAR_DEFAULT;
  return Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, n)));
}

function safeLocalStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export interface StoreDeps {
  core: CoreClient;
  log(level: LogLevel, area: string, message: string): void;
  timers?: Timers;
  now?: () => number;
  // Page visibility and window focus (default: the document's).
  visible?: () => boolean;
  hasFocus?: () => boolean;
  // The window shell's page zoom; null when there is none.
  setPageZoom?: ((factor: number) => Promise<unknown>) | null;
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  doc?: Document | null;
}

// Rows touched by events while a load runs, by kind.
interface Touched {
  sessions: Set<string>;
  terminals: Set<string>;
  fenrows: Set<string>;
  health: Set<string>;
  replaced: Map<string, string>;
}

export function createPageStore(deps: StoreDeps): PageStore {
  const { core, log } = deps;
  const timers: Timers = deps.timers ?? {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  const doc = deps.doc === undefined ? (typeof document === 'undefined' ? null : document) : deps.doc;
  const visible = deps.visible ?? (() => !doc || doc.visibilityState !== 'hidden');
  const hasFocus = deps.hasFocus ?? (() => !doc || doc.hasFocus());
  const storage = deps.storage === undefined ? safeLocalStorage() : deps.storage;
  let touched: Touched | null = null;

  // Waiting session updates (the last per session) and the open window.
  const pending = new Map<string, SessionView>();
  let windowTimer: unknown = null;

  const store = createStore<PageState & PageActions>()((set, get) => {
    async function list<T>(area: Area | null, call: () => Promise<T>): Promise<T | null> {
      try {
        return await call();
      } catch (err) {
        if (area && err instanceof CoreError && err.code === 'not_implemented') {
          set((s) => ({ available: { ...s.available, [area]: false } }));
        }
        return null;
      }
    }

    function defaultFenrow(fenrows: FenrowView[]): string | null {
      return fenrows.find((f) => f.isDefault)?.id ?? fenrows[0]?.id ?? null;
    }

    function mergeFenrows(loaded: FenrowView[] | null, seen: Set<string>) {
      if (!loaded) return;
      const current = new Map(get().fenrows.map((f) => [f.id, f]));
      // An event's version wins; a fenrow an event removed stays removed.
      const next = loaded
        .filter((f) => !(seen.has(f.id) && !current.has(f.id)))
        .map((f) => (seen.has(f.id) ? current.get(f.id)! : f));
      for (const id of seen) {
        const f = current.get(id);
        if (f && !next.some((x) => x.id === id)) next.push(f);
      }
      const fenrows = byPosition(next);
      let selected = get().selectedFenrowId;
      if (!selected || !fenrows.some((f) => f.id === selected)) selected = defaultFenrow(fenrows);
      set({ fenrows, selectedFenrowId: selected });
    }

    // Loaded rows merged with the stored ones: rows touched by events keep the
    // stored (event) version; removed ones stay removed.
    function mergeKeyed<T extends { id: string }>(
      loaded: Record<string, T>,
      current: Record<string, T>,
      seen: Set<string>,
    ): Record<string, T> {
      const out: Record<string, T> = {};
      for (const [id, v] of Object.entries(loaded)) {
        if (!seen.has(id)) out[id] = v;
      }
      for (const id of seen) if (current[id]) out[id] = current[id];
      return out;
    }

    function applySessions(views: SessionView[]) {
      const s = get();
      let sessions: Record<string, SessionView> | null = null;
      let announce: string | null = null;
      for (const v of views) {
        const old = (sessions ?? s.sessions)[v.id];
        if (old && deepEqual(old, v)) continue;
        sessions ??= { ...s.sessions };
        sessions[v.id] = v;
        announce = announcementFor(old, v) ?? announce;
      }
      if (!sessions) return;
      const next: Partial<PageState> = { sessions };
      if (announce) next.announcement = { seq: s.announcement.seq + 1, text: announce };
      set(next);
    }

    function flushSessions() {
      if (pending.size === 0) return;
      const views = [...pending.values()];
      pending.clear();
      applySessions(views);
    }

    const saver = new UIStateSaver(
      (scope, key, value) => core.setUIState(scope, key, value),
      () => get().toast('Keplo could not save the layout state'),
      timers,
    );

    // Layout saves waiting, by fenrow.
    const layoutSaves = new Map<string, unknown>();
    function saveLayoutNow(fenrowId: string) {
      layoutSaves.delete(fenrowId);
      const l = get().layouts[fenrowId];
      if (!l || get().layoutLoad[fenrowId] !== 'ready' || !get().available.layout) return;
      core.saveLayout(fenrowId, toStored(l)).catch((err) => {
        if (err instanceof CoreError && err.code === 'not_implemented') {
          set((s) => ({ available: { ...s.available, layout: false } }));
        } else if (!(err instanceof CoreError && err.code === 'not_found')) {
          // A fenrow removed meanwhile takes its layout with it.
          get().toast('Keplo could not save the layout state');
        }
      });
    }
    function flushLayouts() {
      for (const [f, h] of [...layoutSaves]) {
        timers.clearTimeout(h);
        saveLayoutNow(f);
      }
    }

    return {
      ...initialState(storage),

      async load() {
        touched = { sessions: new Set(), terminals: new Set(), fenrows: new Set(), health: new Set(), replaced: new Map() };
        const [fenrows, sessions, terminals, health, projects, settings, uiState] = await Promise.all([
          list('fenrows', () => core.listFenrows()),
          list('sessions', () => core.listSessions()),
          list(null, () => core.listTerminals()),
          list('health', () => core.listAgentHealth()),
          list('projects', () => core.listProjects('')),
          list('settings', () => core.getSettings()),
          list(null, () => core.listUIState()),
          // Only whether the worktree calls exist: the view loads its own lists.
          list('worktrees', () => core.listWorktrees('')),
          // Only whether the template gallery's calls exist: the view loads its own list.
          list('templates', () => core.listTemplateCategories()),
          // The same for the saved database connections.
          list('databases', () => core.listDbConnections()),
          // And for the task board.
          list('tasks', () => core.listTasks()),
        ]);
        const seen = touched;
        touched = null;
        // UI state: values the page set during the load win.
        const ui: UIStateMap = { ...(uiState ?? {}) };
        for (const [scope, values] of Object.entries(get().uiState)) ui[scope] = { ...(ui[scope] ?? {}), ...values };
        const last = readValue<string>(ui.global?.['fenrow.last']);
        if (typeof last === 'string' && (fenrows ?? []).some((f) => f.id === last)) set({ selectedFenrowId: last });
        mergeFenrows(fenrows ?? [], seen.fenrows);
        const s = get();
        const loadedSessions = keyed(sessions);
        for (const [from, to] of seen.replaced) {
          if (loadedSessions[from] && !loadedSessions[to]) loadedSessions[to] = { ...loadedSessions[from], id: to };
          delete loadedSessions[from];
        }
        const nextSettings = settings ?? s.settings;
        set({
          ready: true,
          sessions: mergeKeyed(loadedSessions, s.sessions, seen.sessions),
          sessionsFailed: sessions === null,
          terminals: mergeKeyed(keyed(terminals), s.terminals, seen.terminals),
          terminalsFailed: terminals === null,
          health: mergeHealth(health ?? [], s.health, seen.health),
          projects: projects ?? [],
          settings: nextSettings,
          sidebar: { ...s.sidebar, collapsed: nextSettings.sidebarCollapsed === true },
          uiState: ui,
          view: startView(ui.global, nextSettings.homeScreen),
        });
        if (doc) applyTheme(nextSettings, doc, storage);
        set({ zoom: await applyZoom(nextSettings.uiScale, deps.setPageZoom ?? null) });
        core.setWindowFocused(hasFocus()).catch(() => {});
      },

      async resync(reason: string) {
        const start = (deps.now ?? Date.now)();
        flushSessions();
        touched = { sessions: new Set(), terminals: new Set(), fenrows: new Set(), health: new Set(), replaced: new Map() };
        const [fenrows, sessions, live, terminals, health] = await Promise.all([
          list('fenrows', () => core.listFenrows()),
          list('sessions', () => core.listSessions()),
          list('sessions', () => core.listLiveSessions()),
          list(null, () => core.listTerminals()),
          list('health', () => core.listAgentHealth()),
        ]);
        const seen = touched;
        touched = null;
        const raced =
          seen.sessions.size + seen.terminals.size + seen.fenrows.size + seen.health.size + seen.replaced.size > 0;
        mergeFenrows(fenrows, seen.fenrows);
        const s = get();
        const next: Partial<PageState> = { resyncSeq: s.resyncSeq + 1 };
        if (sessions) {
          const listed = keyed(sessions);
          for (const v of live ?? []) if (!listed[v.id]) listed[v.id] = v;
          // Stored sessions neither list has and no fenrow holds stay (only
          // closed ones when the live list loaded).
          const held = new Set(s.fenrows.flatMap((f) => (f.items ?? []) as { type: string; id: string }[]).filter((i) => i.type === 'session').map((i) => i.id));
          for (const [id, v] of Object.entries(s.sessions)) {
            if (listed[id] || held.has(id)) continue;
            if (live && v.status !== 'closed') continue;
            listed[id] = v;
          }
          const merged = mergeKeyed(listed, s.sessions, seen.sessions);
          next.sessions = merged;
          const gone = Object.keys(s.sessions).filter((id) => !merged[id]);
          if (gone.length) Object.assign(next, dropSessionParts(s, gone));
        }
        if (terminals) next.terminals = mergeKeyed(keyed(terminals), s.terminals, seen.terminals);
        next.terminalsFailed = terminals === null;
        if (health) next.health = mergeHealth(health, s.health, seen.health);
        set(next);
        log(
          'info',
          'resync',
          `reason=${reason} sessions=${sessions ? sessions.length : -1} terminals=${terminals ? terminals.length : -1} ` +
            `raced=${raced} ${Math.round((deps.now ?? Date.now)() - start)}ms`,
        );
      },

      setView(view) {
        set({ view });
      },

      selectFenrow(id) {
        if (get().selectedFenrowId === id) return;
        set({ selectedFenrowId: id });
        get().setUI('global', 'fenrow.last', JSON.stringify(id));
      },

      focus(item) {
        set({ focused: item });
      },

      openWindow(key) {
        const s = get();
        const f = s.selectedFenrowId;
        if (!f || s.view !== 'workspace') {
          set({ windowQueue: [...s.windowQueue.filter((k) => k !== key), key] });
          return;
        }
        const list = s.windows[f] ?? [];
        set({
          windows: list.includes(key) ? s.windows : { ...s.windows, [f]: [...list, key] },
          windowFront: { key, seq: (s.windowFront?.seq ?? 0) + 1 },
        });
        // Opening a window shows it, wherever the user had put it away.
        const l = s.layouts[f];
        if (l) get().setLayout(f, shown(l, key));
      },

      closeWindow(key) {
        const s = get();
        const windows: Record<string, string[]> = {};
        for (const [f, list] of Object.entries(s.windows)) windows[f] = list.filter((k) => k !== key);
        set({ windows });
        // A window the workspace shows by itself (a session or terminal of
        // the fenrow) stays closed until it is opened again.
        const f = s.selectedFenrowId;
        const l = f ? s.layouts[f] : undefined;
        if (f && l) get().setLayout(f, hideWindow(l, key, 'close'));
      },

      async loadLayout(fenrowId) {
        const st = get().layoutLoad[fenrowId];
        if (st === 'loading' || st === 'ready') return;
        set((s) => ({ layoutLoad: { ...s.layoutLoad, [fenrowId]: 'loading' } }));
        let layout: WorkspaceLayout;
        let state: 'ready' | 'failed' = 'ready';
        try {
          layout = readLayout(await core.getLayout(fenrowId));
        } catch (err) {
          layout = readLayout(null);
          if (err instanceof CoreError && err.code === 'not_implemented') {
            set((s) => ({ available: { ...s.available, layout: false } }));
          } else {
            // The stored layout stays as it is: nothing is saved over it.
            state = 'failed';
            log('warn', 'layout', `load fenrow layout: ${err instanceof Error ? err.message : String(err)}`);
          }
        }
        set((s) => ({ layouts: { ...s.layouts, [fenrowId]: layout }, layoutLoad: { ...s.layoutLoad, [fenrowId]: state } }));
      },

      setLayout(fenrowId, layout) {
        const s = get();
        if (deepEqual(s.layouts[fenrowId], layout)) return;
        set({ layouts: { ...s.layouts, [fenrowId]: layout } });
        if (s.layoutLoad[fenrowId] !== 'ready') return;
        const old = layoutSaves.get(fenrowId);
        if (old !== undefined) timers.clearTimeout(old);
        layoutSaves.set(fenrowId, timers.setTimeout(() => saveLayoutNow(fenrowId), LAYOUT_SAVE_MS));
      },

      hideWindow(key, how) {
        const f = get().selectedFenrowId;
        const l = f ? get().layouts[f] : undefined;
        if (f && l) get().setLayout(f, hideWindow(l, key, how));
      },

      setOverflowOpen(open) {
        const f = get().selectedFenrowId;
        const l = f ? get().layouts[f] : undefined;
        if (f && l && l.overflow !== open) get().setLayout(f, { ...l, overflow: open });
      },

      toast(text, tone, action) {
        set((s) => ({ toasts: pushToast(s.toasts, { text, tone, action }) }));
      },

      dismissToast(id) {
        set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
      },

      failed(op, err) {
        get().toast(failureText(op, err));
      },

      setUI(scope, key, value) {
        set((s) => {
          const values = { ...(s.uiState[scope] ?? {}) };
          if (value === '') delete values[key];
          else values[key] = value;
          return { uiState: { ...s.uiState, [scope]: values } };
        });
        saver.schedule(scope, key, value);
      },

      async zoomBy(dir) {
        const cur = normalizeScale(get().settings.uiScale);
        const scale = dir === 0 ? 100 : zoomStep(cur, dir);
        if (scale === cur && dir !== 0) return;
        await get().setScale(scale);
      },

      async setScale(scale) {
        const next = normalizeScale(scale);
        set((s) => ({ settings: { ...s.settings, uiScale: next } }));
        // The size applies whether or not the core keeps it.
        if (get().available.settings) {
          core.updateSettings(get().settings).catch((err: unknown) => {
            if (err instanceof CoreError && err.code === 'not_implemented') set((s) => ({ available: { ...s.available, settings: false } }));
          });
        }
        set({ zoom: await applyZoom(next, deps.setPageZoom ?? null) });
      },

      async openTerminal() {
        try {
          const term = await core.openTerminal({ projectId: '', fenrowId: get().selectedFenrowId ?? '', cols: 0, rows: 0 });
          set((st) => ({ terminals: { ...st.terminals, [term.id]: term }, view: 'workspace' }));
          get().openWindow(`terminal:${term.id}`);
        } catch (err) {
          get().failed('open the terminal', err);
        }
      },

      requestCloseWindow(key) {
        const w = parseWindowKey(key);
        if (w?.kind !== 'terminal') {
          get().closeWindow(key);
          return;
        }
        const term = get().terminals[w.id];
        if (term && mayRunProgram(term)) {
          set({ dialog: { kind: 'close-terminal', data: { id: w.id } } });
          return;
        }
        void get().closeTerminal(w.id);
      },

      async closeTerminal(id) {
        if (get().dialog?.kind === 'close-terminal') set({ dialog: null });
        try {
          await core.closeTile(id);
        } catch (err) {
          // A terminal the back end no longer has only loses its window.
          if (!(err instanceof CoreError && err.code === 'not_found')) {
            get().failed('close the terminal', err);
            return;
          }
        }
        set((s) => {
          const known = s.terminals[id];
          return known ? { terminals: { ...s.terminals, [id]: { ...known, closedByUser: true } } } : {};
        });
        get().closeWindow(`terminal:${id}`);
      },

      async loadProjects() {
        try {
          const projects = await core.listProjects('');
          set({ projects: projects ?? [] });
        } catch (err) {
          if (err instanceof CoreError && err.code === 'not_implemented') {
            set((s) => ({ available: { ...s.available, projects: false } }));
          }
        }
      },

      async addProject(path) {
        try {
          const p = await core.addProject(path.trim());
          set((s) => ({ projects: [...s.projects.filter((x) => x.id !== p.id), p] }));
          return p;
        } catch (err) {
          get().failed('add the project', err);
          return null;
        }
      },

      async removeProject(id) {
        try {
          const r = await core.removeProjects([id]);
          const skip = r.skipped.find((s) => s.projectId === id);
          if (skip?.reason === 'running') get().toast('The project stays: something of it still runs. Close its sessions and terminals first.');
          await get().loadProjects();
          return r.removed.includes(id);
        } catch (err) {
          get().failed('remove the project', err);
          return false;
        }
      },

      async loadModels(agent) {
        if (get().models[agent]) return;
        try {
          const list = await core.listModels(agent, false);
          set((s) => ({ models: { ...s.models, [agent]: list } }));
        } catch (err) {
          if (err instanceof CoreError && err.code === 'not_implemented') {
            set((s) => ({ available: { ...s.available, models: false } }));
          }
        }
      },

      async startSession(request) {
        try {
          const v = await core.startSession(request);
          touched?.sessions.add(v.id);
          // An event may already carry a newer view (or its replacement).
          set((s) => {
            const id = s.replacedSessions[v.id] ?? v.id;
            return {
              sessions: s.sessions[id] ? s.sessions : { ...s.sessions, [id]: { ...v, id } },
              dialog: null,
              view: 'workspace',
              focused: { type: 'session', id },
            };
          });
          const id = get().replacedSessions[v.id] ?? v.id;
          if (typeof v.fenrowId === 'string' && v.fenrowId && v.fenrowId !== get().selectedFenrowId) {
            get().selectFenrow(v.fenrowId);
          }
          get().openWindow(`session:${id}`);
          return v;
        } catch (err) {
          get().failed('start the session', err);
          return null;
        }
      },

      async sendPrompt(sessionId, text) {
        try {
          await core.sendPrompt(sessionId, text);
          return true;
        } catch (err) {
          get().failed('send the message', err);
          return false;
        }
      },

      async saveAttachment(ownerId, name, mimeType, dataB64) {
        try {
          const saved = await core.saveAttachment(ownerId, name, mimeType, dataB64);
          return typeof saved?.path === 'string' ? saved.path : null;
        } catch (err) {
          get().failed('attach the image', err);
          return null;
        }
      },

      async clipboardFiles() {
        try {
          return (await core.clipboardFiles()) ?? [];
        } catch {
          return [];
        }
      },

      async answerPending(sessionId, pendingId, choice, feedback) {
        try {
          await core.answerPending(sessionId, feedback === undefined ? { pendingId, choice } : { pendingId, choice, feedback });
          return true;
        } catch (err) {
          get().failed('answer the request', err);
          return false;
        }
      },

      async sleepSession(sessionId) {
        try {
          await core.sleepSessionNow(sessionId);
          return true;
        } catch (err) {
          get().failed('put the session to sleep', err);
          return false;
        }
      },

      async reopenTerminal(id) {
        try {
          await core.reopenTerminal(id);
          return true;
        } catch (err) {
          get().failed('reopen the terminal', err);
          return false;
        }
      },

      async wakeSession(sessionId) {
        try {
          await core.wakeSession(sessionId, '');
          return true;
        } catch (err) {
          get().failed('wake the session', err);
          return false;
        }
      },

      async setKeepAwake(sessionId, on) {
        try {
          await core.setSessionKeepAwake(sessionId, on);
          return true;
        } catch (err) {
          get().failed('change keep awake', err);
          return false;
        }
      },

      async interrupt(sessionId) {
        try {
          await core.sendSessionKey(sessionId, 'interrupt');
          return true;
        } catch (err) {
          get().failed('interrupt the turn', err);
          return false;
        }
      },

      openDialog(dialog) {
        set({ dialog });
      },

      async saveSettings(patch) {
        const before = get().settings;
        const next = { ...before, ...patch };
        set({ settings: next });
        try {
          const saved = await core.updateSettings(next);
          if (saved && typeof saved === 'object') set({ settings: saved as Settings });
          return true;
        } catch (err) {
          // Only the fields of this change go back, and only while no later
          // change replaced them.
          set((s) => {
            const undone: Record<string, unknown> = { ...s.settings };
            for (const k of Object.keys(patch)) {
              if (deepEqual(undone[k], (next as Record<string, unknown>)[k])) undone[k] = (before as Record<string, unknown>)[k];
            }
            return { settings: undone as Settings };
          });
          if (err instanceof CoreError && err.code === 'not_implemented') {
            set((s) => ({ available: { ...s.available, settings: false } }));
          }
          get().failed('save the settings', err);
          return false;
        }
      },

      toggleSidebar() {
        const collapsed = !get().sidebar.collapsed;
        set((s) => ({ sidebar: { ...s.sidebar, collapsed }, settings: { ...s.settings, sidebarCollapsed: collapsed } }));
        // The choice is kept in the settings when the core keeps them.
        if (!get().available.settings) return;
        core.updateSettings(get().settings).catch((err: unknown) => {
          if (err instanceof CoreError && err.code === 'not_implemented') set((s) => ({ available: { ...s.available, settings: false } }));
        });
      },

      setSidebarWidth(width) {
        const w = sidebarWidth(String(width));
        set((s) => ({ sidebar: { ...s.sidebar, width: w } }));
        try {
          storage?.setItem('kp-sidebar-width', String(w));
        } catch {
          // A full storage forgets the width at the next start.
        }
      },

      finishStart() {
        get().setUI('global', 'start.done', 'true');
        set({ view: 'workspace' });
      },

      nextWaiting() {
        const s = get();
        const order = new Map(s.fenrows.map((f, i) => [f.id, f.isDefault ? -1 : i]));
        const waiting = Object.values(s.sessions)
          .filter((v) => (v.badge as { kind?: string } | undefined)?.kind === 'waiting' && v.archived !== true)
          .sort(
            (a, b) =>
              (order.get(String(a.fenrowId)) ?? 1e9) - (order.get(String(b.fenrowId)) ?? 1e9) ||
              String(a.since ?? '').localeCompare(String(b.since ?? '')) ||
              a.id.localeCompare(b.id),
          );
        if (waiting.length === 0) return;
        const at = s.focused?.type === 'session' ? waiting.findIndex((v) => v.id === s.focused!.id) : -1;
        const v = waiting[(at + 1) % waiting.length];
        if (typeof v.fenrowId === 'string' && v.fenrowId && v.fenrowId !== s.selectedFenrowId) s.selectFenrow(v.fenrowId);
        set({ view: 'workspace', focused: { type: 'session', id: v.id } });
        get().openWindow(`session:${v.id}`);
      },

      flushSessions,

      confirmQuit() {
        set({ dialog: null });
        core.confirmQuit().catch((err) => get().failed('quit', err));
      },

      closeDialog() {
        set({ dialog: null });
      },

      flushSaves() {
        saver.flush();
        flushLayouts();
      },
    };

    function mergeHealth(loaded: AgentHealth[], current: AgentHealth[], seen: Set<string>): AgentHealth[] {
      const out = loaded.filter((h) => !seen.has(h.agent));
      for (const h of current) if (seen.has(h.agent)) out.push(h);
      return out;
    }
  });

  // The parts of removed sessions: diffs, windows, queued requests, focus, review.
  function dropSessionParts(s: PageState, ids: string[]): Partial<PageState> {
    const gone = new Set(ids);
    const diffs = { ...s.diffs };
    const sessionDiffs = { ...s.sessionDiffs };
    for (const id of ids) {
      delete diffs[id];
      delete sessionDiffs[id];
    }
    const keep = (k: string) => !ids.some((id) => windowOfSession(k, id));
    const windows: Record<string, string[]> = {};
    for (const [f, list] of Object.entries(s.windows)) windows[f] = list.filter(keep);
    return {
      diffs,
      sessionDiffs,
      windows,
      windowQueue: s.windowQueue.filter(keep),
      focused: s.focused?.type === 'session' && gone.has(s.focused.id) ? null : s.focused,
      review: s.review && gone.has(s.review.sessionId) ? null : s.review,
    };
  }

  function rekeySession(from: string, to: string) {
    const s = store.getState();
    const sessions = { ...s.sessions };
    const old = sessions[from];
    delete sessions[from];
    if (old && !sessions[to]) sessions[to] = { ...old, id: to };
    const rekeyMap = <T,>(m: Record<string, T>, fix: (v: T) => T) => {
      if (!(from in m)) return m;
      const out = { ...m };
      out[to] = fix(out[from]);
      delete out[from];
      return out;
    };
    const fixDiff = (d: SessionDiffLike) => ({ ...d, sessionId: to });
    const windows: Record<string, string[]> = {};
    for (const [f, list] of Object.entries(s.windows)) windows[f] = [...new Set(list.map((k) => rekeyWindow(k, from, to)))];
    const layouts: Record<string, WorkspaceLayout> = {};
    for (const [f, l] of Object.entries(s.layouts)) layouts[f] = rekeyLayout(l, from, to);
    const fenrows = s.fenrows.map((f) =>
      (f.items as { type: string; id: string }[] | null | undefined)?.some((i) => i.type === 'session' && i.id === from)
        ? { ...f, items: (f.items as { type: string; id: string }[]).map((i) => (i.type === 'session' && i.id === from ? { ...i, id: to } : i)) }
        : f,
    );
    store.setState({
      sessions,
      fenrows,
      diffs: rekeyMap(s.diffs, fixDiff),
      sessionDiffs: rekeyMap(s.sessionDiffs, fixDiff),
      windows,
      layouts,
      windowQueue: [...new Set(s.windowQueue.map((k) => rekeyWindow(k, from, to)))],
      windowFront: s.windowFront && { ...s.windowFront, key: rekeyWindow(s.windowFront.key, from, to) },
      focused: s.focused?.type === 'session' && s.focused.id === from ? { type: 'session', id: to } : s.focused,
      review: s.review?.sessionId === from ? { ...s.review, sessionId: to } : s.review,
      replacedSessions: { ...s.replacedSessions, [from]: to },
    });
  }

  const on = (name: string, h: (data: unknown) => void) => core.onEvent(name, h);
  const obj = (d: unknown) => (d && typeof d === 'object' ? (d as Record<string, unknown>) : null);
  const str = (v: unknown) => (typeof v === 'string' ? v : null);

  on('session:update', (data) => {
    const v = obj(data) as SessionView | null;
    if (!v || typeof v.id !== 'string') return;
    touched?.sessions.add(v.id);
    const s = store.getState();
    if (s.focused?.type === 'session' && s.focused.id === v.id && v.seen === false && visible() && hasFocus()) {
      core.markSeen(v.id).catch(() => {});
    }
    pending.set(v.id, v);
    if (windowTimer === null) {
      // No window open: apply at once and open one.
      store.getState().flushSessions();
      openWindowFn();
    }
  });
  // The window opener lives inside the store's closure; reach it through a flush-and-open helper.
  function openWindowFn() {
    windowTimer = timers.setTimeout(
      () => {
        windowTimer = null;
        if (pending.size === 0) return;
        store.getState().flushSessions();
        openWindowFn();
      },
      visible() ? SESSION_WINDOW_MS : SESSION_WINDOW_HIDDEN_MS,
    );
  }
  on('session:remove', (data) => {
    const d = obj(data);
    const id = str(d?.id);
    if (!id) return;
    store.getState().flushSessions();
    touched?.sessions.add(id);
    const to = str(d?.replacedBy);
    if (to) {
      touched?.replaced.set(id, to);
      touched?.sessions.add(to);
      rekeySession(id, to);
      return;
    }
    const s = store.getState();
    const sessions = { ...s.sessions };
    delete sessions[id];
    store.setState({ sessions, ...dropSessionParts(s, [id]) });
  });
  on('session:activity', (data) => {
    const d = obj(data);
    const id = str(d?.id);
    if (id) store.setState((s) => ({ sessionActivity: { ...s.sessionActivity, [id]: str(d?.at) ?? '' } }));
  });
  on('session:panel', (data) => {
    const d = obj(data);
    const id = str(d?.sessionId);
    if (id) store.setState((s) => ({ panels: { ...s.panels, [id]: d?.panel ?? null } }));
  });
  on('session:input-suggestion', (data) => {
    const d = obj(data);
    const id = str(d?.sessionId);
    if (id) store.setState((s) => ({ inputSuggestions: { ...s.inputSuggestions, [id]: d?.inputSuggestion ?? null } }));
  });
  on('fenrow:update', (data) => {
    const f = obj(data) as FenrowView | null;
    if (!f || typeof f.id !== 'string') return;
    touched?.fenrows.add(f.id);
    const rest = store.getState().fenrows.filter((x) => x.id !== f.id);
    store.setState({ fenrows: byPosition([...rest, f]) });
  });
  on('fenrow:remove', (data) => {
    const id = str(obj(data)?.id);
    if (!id) return;
    touched?.fenrows.add(id);
    const s = store.getState();
    const fenrows = s.fenrows.filter((x) => x.id !== id);
    let selected = s.selectedFenrowId;
    if (selected === id) selected = fenrows.find((f) => f.isDefault)?.id ?? fenrows[0]?.id ?? null;
    store.setState({ fenrows, selectedFenrowId: selected });
  });
  on('terminal:update', (data) => {
    const t = obj(data) as TerminalView | null;
    if (!t || typeof t.id !== 'string') return;
    touched?.terminals.add(t.id);
    store.setState((s) => ({ terminals: { ...s.terminals, [t.id]: t } }));
  });
  on('terminal:exit', (data) => {
    const d = obj(data);
    const id = str(d?.id);
    if (!id) return;
    touched?.terminals.add(id);
    const s = store.getState();
    const known = s.terminals[id];
    if (!known) {
      const held = s.fenrows.some((f) => ((f.items ?? []) as { type: string; id: string }[]).some((i) => i.type === 'terminal' && i.id === id));
      if (held) {
        core
          .listTerminals()
          .then((list) => store.setState((st) => ({ terminals: { ...st.terminals, ...keyed(list) } })))
          .catch(() => {});
      }
      return;
    }
    store.setState({
      terminals: { ...s.terminals, [id]: { ...known, alive: false, exitCode: d?.exitCode, closedByUser: d?.closedByUser === true } },
    });
  });
  on('agent-health:update', (data) => {
    const h = obj(data) as AgentHealth | null;
    if (!h || typeof h.agent !== 'string') return;
    touched?.health.add(h.agent);
    store.setState((s) => ({ health: [...s.health.filter((x) => x.agent !== h.agent), h] }));
  });
  on('models:update', (data) => {
    const agent = str(obj(data)?.agent);
    if (!agent) return;
    // Loaded model lists are dropped; the views that show them load them again.
    store.setState((s) => {
      if (!(agent in s.models)) return {};
      const models = { ...s.models };
      delete models[agent];
      return { models };
    });
  });
  on('diff:update', (data) => {
    const d = obj(data) as SessionDiffLike | null;
    if (!d || typeof d.sessionId !== 'string') return;
    store.setState((s) => ({
      diffs: { ...s.diffs, [d.sessionId]: d },
      sessionDiffs: d.scope === 'session' ? { ...s.sessionDiffs, [d.sessionId]: d } : s.sessionDiffs,
    }));
  });
  on('usage:report', (data) => {
    const d = obj(data);
    const w = str(d?.window);
    if (w) store.setState((s) => ({ usageReports: { ...s.usageReports, [w]: d } }));
  });
  on('notifications:changed', (data) => {
    const d = obj(data);
    if (!d) return;
    store.setState({
      notifications: {
        unread: typeof d.unread === 'number' ? d.unread : 0,
        unreadPending: typeof d.unreadPending === 'number' ? d.unreadPending : 0,
        latest: Array.isArray(d.latest) ? d.latest : [],
      },
    });
  });
  on('ui:focus-session', (data) => {
    const d = obj(data);
    const id = str(d?.sessionId);
    if (!id) return;
    const s = store.getState();
    if (!s.sessions[id]) {
      void s.resync('focus-miss');
      return;
    }
    store.setState({ focused: { type: 'session', id }, view: 'workspace' });
    s.openWindow(`session:${id}`);
    const open = str(d?.open);
    if (open === 'context') s.openWindow(`tab:context:${id}`);
    if (open === 'review') {
      s.openWindow(`diff:${id}`);
      store.setState({ review: { sessionId: id } });
    }
  });
  on('ui:navigate', (data) => {
    const d = obj(data);
    const target = str(d?.target);
    const s = store.getState();
    if (target === 'settings') {
      store.setState({ view: 'settings', settingsRoute: { route: 'general', seq: s.settingsRoute.seq + 1 } });
    } else if (target === 'usage') {
      store.setState({ dialog: { kind: 'usage' } });
    } else {
      const f = str(d?.fenrowId);
      if (f && s.fenrows.some((x) => x.id === f)) {
        s.selectFenrow(f);
        store.setState({ focused: null, view: 'workspace' });
      }
    }
  });
  // The hub's request lists what quitting would lose.
  on('app:quit-requested', (data) => store.setState({ dialog: { kind: 'quit', data } }));
  on('deep-link:open', (data) => {
    const url = str(obj(data)?.url);
    if (url) store.setState({ deepLink: url });
  });
  // The page listens now: links held by the back end may come.
  core.deepLinkReady().catch(() => {});

  // Waiting updates show at once when the page becomes visible; waiting saves
  // go out when it is hidden.
  if (doc) {
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') store.getState().flushSaves();
      else store.getState().flushSessions();
    });
    doc.defaultView?.addEventListener('pagehide', () => store.getState().flushSaves());
    doc.defaultView?.addEventListener('focus', () => core.setWindowFocused(true).catch(() => {}));
    doc.defaultView?.addEventListener('blur', () => core.setWindowFocused(false).catch(() => {}));
  }

  // Queued window requests open once the workspace shows.
  store.subscribe((s, prev) => {
    if (s.view === 'workspace' && s.selectedFenrowId && s.windowQueue.length > 0 && (prev.view !== 'workspace' || prev.windowQueue !== s.windowQueue)) {
      const queue = s.windowQueue;
      store.setState({ windowQueue: [] });
      for (const k of queue) store.getState().openWindow(k);
    }
  });
  return store;
}
