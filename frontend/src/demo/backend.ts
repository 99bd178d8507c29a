// The in-page demo back end: answers the client's calls from seeded data in
// memory, emits events from scripted scenarios (batched per 16 ms frame as the
// real back end does), keeps UI state in the browser's session storage and
// serves result pages by intercepting the page's own fetches under
// /db/results/. It never opens a socket.
import type { Layout, SessionView, UIStateMap } from '../core/apiTypes';
import { CoreError } from '../core/errors';
import type { EventHandler, Transport } from '../core/transport';
import type { DemoOptions } from './options';
import { SEEDS, type Seed } from './seeds';

export const FRAME_MS = 16;
export const UI_STATE_KEY = 'kp-demo-ui-state';
export const HEARTBEAT_MS = 20_000;

export interface DemoEnv {
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  now?: () => number;
}

type Handler = (...args: unknown[]) => unknown;

export interface DemoBackend {
  readonly transport: Transport;
  readonly seed: Seed;
  readonly options: DemoOptions;
  // Sends one event as the back end would.
  emit(name: string, data: unknown): void;
  // Starts the heartbeat and the scripted scenario; returns the stop.
  play(): () => void;
  // Answers a fetch of /db/results/..., or null for any other address.
  resultResponse(url: string): Response | null;
}

const clone = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T));

// The demo's gallery.
const DEMO_TEMPLATES = [
  {
    id: 'featured:landing-page', source: 'featured', name: 'Landing page', description: 'A static landing page built and checked by an agent.', color: 'group-2',
    instructions: '', rules: [], sessions: [{ agent: 'claude', model: null, effort: null, mode: 'acceptEdits', ultracode: false, prompt: 'Build the landing page.', start: 'auto', role: '', preferredAgent: '', optional: false }],
    terminals: [{ name: 'Preview', command: 'npm run dev', cwd: '', start: 'offer', when: null }],
    catalog: { category: 'web' }, guide: [], brief: '', i18n: {}, sourceTemplateId: 'featured:landing-page', scope: '', teamShared: false, teamAuthor: '', teamEditable: false, createdAt: null, updatedAt: null, usedAt: null,
  },
  {
    id: 'featured:rest-service', source: 'featured', name: 'REST service', description: 'An HTTP API with tests, started in the folder you pick.', color: 'group-4',
    instructions: '', rules: [], sessions: [], terminals: [], catalog: { category: 'api' }, guide: [], brief: '', i18n: {},
    sourceTemplateId: 'featured:rest-service', scope: '', teamShared: false, teamAuthor: '', teamEditable: false, createdAt: null, updatedAt: null, usedAt: null,
  },
];

function summaryOf(t: (typeof DEMO_TEMPLATES)[number]) {
  return {
    id: t.id, source: t.source, scope: t.scope, name: t.name, description: t.description, color: t.color, catalog: t.catalog,
    questions: t.guide.length, agents: [...new Set(t.sessions.map((s) => s.agent).filter(Boolean))], terminals: t.terminals.length,
    hasWorkflow: false, usedAt: null, teamShared: false, teamAuthor: '', teamEditable: false, i18n: {},
  };
}

export function createDemoBackend(options: DemoOptions, env: DemoEnv = {}): DemoBackend {
  const clock = () => options.now ?? (env.now ?? Date.now)();
  const seed = SEEDS[options.seed](clock());
  if (options.darkTheme) seed.settings.darkTheme = options.darkTheme;
  if (options.perf) seed.settings.flags = { ...(seed.settings.flags ?? {}), 'perf.hud': true };
  if (options.agentEngines) seed.health = seed.health.filter((h) => options.agentEngines!.includes(h.agent));
  const storage = env.storage === undefined ? safeSessionStorage() : env.storage;
  const layouts = new Map<string, Layout>();

  // ---- events, batched per frame
  const listeners = new Map<string, Set<EventHandler>>();
  let queue: { name: string; data: unknown }[] = [];
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  let lastFlush = -Infinity;

  function deliver(name: string, data: unknown) {
    for (const h of [...(listeners.get(name) ?? [])]) h(data);
  }
  function flush() {
    flushTimer = null;
    const batch = queue;
    queue = [];
    if (batch.length === 0) return;
    lastFlush = Date.now();
    if (batch.length === 1) deliver(batch[0].name, batch[0].data);
    else deliver('events:batch', batch);
  }
  function emit(name: string, data: unknown) {
    queue.push({ name, data: clone(data) });
    if (flushTimer !== null) return;
    const wait = Math.max(0, lastFlush + FRAME_MS - Date.now());
    flushTimer = setTimeout(flush, wait);
  }

  // ---- UI state in session storage
  function readUIState(): UIStateMap {
    try {
      const v = JSON.parse(storage?.getItem(UI_STATE_KEY) ?? '{}');
      return v && typeof v === 'object' ? (v as UIStateMap) : {};
    } catch {
      return {};
    }
  }
  function writeUIState(scope: string, key: string, value: string) {
    const all = readUIState();
    const row = { ...(all[scope] ?? {}) };
    if (value === '') delete row[key];
    else row[key] = value;
    if (Object.keys(row).length === 0) delete all[scope];
    else all[scope] = row;
    try {
      storage?.setItem(UI_STATE_KEY, JSON.stringify(all));
    } catch {
      // A full or missing storage loses demo state only.
    }
  }

  // The demo's hook entries: the agent's record changes and is published.
  function setHooks(agent: unknown, hooks: string) {
    const h = seed.health.find((x) => x.agent === agent);
    if (!h) throw new CoreError('invalid_argument', `unknown agent "${String(agent)}"`);
    const next = { ...h, hooks };
    seed.health = seed.health.map((x) => (x.agent === h.agent ? next : x));
    emit('agent-health:update', next);
  }

  const defaultLayout = (): Layout => ({ version: 2, dock: null, overflow: false, minimized: [], windowOverflow: {} });
  const noop = () => undefined;
  const handlers: Record<string, Handler> = {
    ListFenrows: () => seed.fenrows,
    ListSessions: () => seed.sessions,
    ListLiveSessions: () => seed.sessions.filter((s) => s.status !== 'closed'),
    ListTerminals: () => seed.terminals,
    ListAgentHealth: () => seed.health,
    InstallHooks: (agent) => setHooks(agent, 'installed'),
    UninstallHooks: (agent) => setHooks(agent, 'not_installed'),
    HooksInstallAll: () => {
      for (const h of seed.health) if (h.installed === true) setHooks(h.agent, 'installed');
    },
    ListProjects: () => seed.projects,
    GetSettings: () => seed.settings,
    UpdateSettings: (next) => {
      if (!next || typeof next !== 'object') throw new CoreError('invalid_argument', 'settings: not an object');
      seed.settings = { ...seed.settings, ...(next as object) };
      return seed.settings;
    },
    ListWorktrees: (repo) => {
      if (typeof repo !== 'string' || repo.trim() === '') throw new CoreError('invalid_argument', 'repo: a folder is needed');
      return seed.worktrees?.[repo] ?? [];
    },
    PruneWorktrees: () => 0,
    // An answer ends the wait: an approval sets the session working, a
    // refusal leaves it idle.
    AnswerPending: (id, answer) => {
      const v = seed.sessions.find((x) => x.id === id) as (SessionView & { pending?: { id: string; choices?: { key: string; kind: string }[] } | null }) | undefined;
      const a = answer as { pendingId?: string; choice?: string } | null;
      if (!v?.pending) throw new CoreError('not_pending', 'the session does not wait');
      if (a?.pendingId !== v.pending.id) throw new CoreError('pending_changed', 'the session asks something else now');
      const c = v.pending.choices?.find((x) => x.key === a.choice);
      if (!c) throw new CoreError('invalid_argument', `choice ${JSON.stringify(a.choice)}`);
      const approved = c.kind.includes('approve');
      Object.assign(v, { pending: null, status: approved ? 'working' : 'complete', badge: { kind: approved ? 'running' : 'idle', reason: null, pendingKind: null } });
      emit('session:update', v);
    },
    ListUIState: () => readUIState(),
    SetUIState: (scope, key, value) => writeUIState(String(scope), String(key), String(value ?? '')),
    GetLayout: (id) => layouts.get(String(id)) ?? defaultLayout(),
    SaveLayout: (id, layout) => {
      // As the hub: the dock is the page's own object, or null.
      const l = { ...defaultLayout(), ...(layout as Layout) };
      if (l.dock !== null && (typeof l.dock !== 'object' || Array.isArray(l.dock))) {
        throw new CoreError('invalid_argument', 'layout dock is not an object or null');
      }
      layouts.set(String(id), clone(l));
    },
    LogClient: noop,
    ReportPainted: noop,
    ReportPaintProblem: noop,
    // As the hub: an image is stored under the session's folder and named by its path.
    SaveAttachment: (owner, name, mime, data) => {
      const type = String(mime ?? '').trim().toLowerCase();
      if (!['image/png', 'image/jpeg', 'image/jpg', 'image/gif', 'image/webp'].includes(type)) {
        throw new CoreError('invalid_argument', `type ${JSON.stringify(mime)} is not an accepted image (png, jpeg, gif, webp)`);
      }
      const base = String(name ?? '').split(/[\\/]/).pop() || 'image.png';
      return { path: `/demo/attachments/${String(owner).replace(/[^A-Za-z0-9_-]/g, '_')}/${base}`, name: base, mime: type, bytes: Math.floor((String(data).length * 3) / 4) };
    },
    ClipboardFiles: () => [],
    SetWindowFocused: noop,
    ReportUILanguage: noop,
    MarkSeen: noop,
    SetVisibleSessions: noop,
    DeepLinkReady: noop,
    // The template gallery: two featured templates; applying one makes a fenrow.
    ListTemplateSummaries: () => DEMO_TEMPLATES.map(summaryOf),
    ListTemplateCategories: () => [
      { id: 'mine', label: 'My templates', description: 'Templates you saved or imported.', parent: '', count: 0 },
      { id: 'team', label: 'Team templates', description: 'Templates kept for your team.', parent: '', count: 0 },
    ],
    GetTemplate: (id) => {
      const tpl = DEMO_TEMPLATES.find((x) => x.id === id);
      if (!tpl) throw new CoreError('not_found', `template ${JSON.stringify(id)}`);
      return tpl;
    },
    ApplyTemplate: (id, params) => {
      const tpl = DEMO_TEMPLATES.find((x) => x.id === id);
      if (!tpl) throw new CoreError('not_found', `template ${JSON.stringify(id)}`);
      const p = (params ?? {}) as { name?: string; projectPath?: string | null };
      const folder = (p.projectPath ?? '').trim();
      if (!folder) throw new CoreError('invalid_argument', 'the template needs a project folder');
      if (!folder.startsWith('/')) throw new CoreError('invalid_argument', 'project path must be absolute');
      const fenrow = { ...seed.fenrows[0], id: `demo-fenrow-${seed.fenrows.length + 1}`, name: (p.name ?? '').trim() || tpl.name, isDefault: false, items: [] };
      seed.fenrows.push(fenrow);
      emit('fenrow:update', fenrow);
      return { fenrow, projectId: 'demo-project', worktree: null, branch: null, sessions: [], terminals: [], offers: [], failed: [], arrange: 'auto', run: null };
    },
    StartOffer: () => ({ session: null, terminal: null }),
  };

  const transport: Transport = {
    kind: 'demo',
    call(method, params) {
      if (options.fail.has(method)) {
        return Promise.reject(new CoreError('internal', `demo: ${method} fails on request`));
      }
      const h = handlers[method];
      if (!h) return Promise.reject(new CoreError('not_implemented', `Core.${method}`));
      return Promise.resolve().then(() => clone(h(...params)));
    },
    on(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };

  function play(): () => void {
    const timers: ReturnType<typeof setTimeout>[] = [];
    const at = (ms: number, fn: () => void) => timers.push(setTimeout(fn, ms));
    const heartbeat = setInterval(() => emit('app:heartbeat', { at: new Date(clock()).toISOString() }), HEARTBEAT_MS);
    emit('app:heartbeat', { at: new Date(clock()).toISOString() });
    if (options.deeplink) at(0, () => emit('deep-link:open', { url: options.deeplink }));
    const scenario = options.play;
    if (scenario === 'demo' || scenario === 'busy') {
      const target = seed.fenrows.find((f) => !f.isDefault);
      if (target) {
        at(1000, () => {
          target.name = `${target.name} ✓`;
          emit('fenrow:update', target);
        });
      }
      const working = seed.sessions.find((s) => s.status === 'working');
      if (working) {
        at(1500, () => {
          working.status = 'pending';
          emit('session:update', working);
          emit('session:activity', { id: working.id, at: new Date(clock()).toISOString() });
        });
      }
    }
    if (scenario === 'busy') {
      let n = 0;
      const churn = setInterval(() => {
        n++;
        for (const s of seed.sessions) emit('session:activity', { id: s.id, at: new Date(clock()).toISOString(), n });
      }, 200);
      timers.push(churn as unknown as ReturnType<typeof setTimeout>);
    }
    if (scenario === 'big') {
      for (let i = 0; i < 200; i++) {
        const id = `claude:${i.toString(16).padStart(8, '0')}-0000-4000-8000-000000000000`;
        seed.sessions.push({ id, agent: 'claude', title: `Session ${i + 1}`, status: i % 7 === 0 ? 'pending' : 'idle' });
      }
    }
    return () => {
      clearInterval(heartbeat);
      for (const t of timers) {
        clearTimeout(t);
        clearInterval(t);
      }
    };
  }

  function resultResponse(url: string): Response | null {
    const u = new URL(url, 'http://demo.invalid');
    if (!u.pathname.startsWith('/db/results/')) return null;
    const id = decodeURIComponent(u.pathname.slice('/db/results/'.length));
    const result = seed.results[id];
    const headers = { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' };
    if (!result) return new Response(JSON.stringify({ error: 'result not kept' }), { status: 404, headers });
    const offset = Math.max(0, Number(u.searchParams.get('offset') ?? 0) || 0);
    const limit = Math.max(0, Number(u.searchParams.get('limit') ?? result.rows.length) || 0);
    const cols = u.searchParams.get('cols');
    let pick = result.columns.map((_, i) => i);
    if (cols) pick = cols.split(',').map(Number).filter((i) => Number.isInteger(i) && i >= 0 && i < result.columns.length);
    const rows = result.rows.slice(offset, offset + limit).map((r) => pick.map((i) => r[i]));
    return new Response(
      JSON.stringify({ columns: pick.map((i) => result.columns[i]), rows, offset, total: result.rows.length }),
      { status: 200, headers },
    );
  }

  return { transport, seed, options, emit, play, resultResponse };
}

function safeSessionStorage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}

// Routes the page's fetches of /db/results/ to the demo back end.
export function interceptResultFetches(backend: DemoBackend, w: Window = window): () => void {
  const original = w.fetch.bind(w);
  w.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    const answer = backend.resultResponse(url);
    return answer ? Promise.resolve(answer) : original(input, init);
  };
  return () => {
    w.fetch = original;
  };
}
