// Session events in the store: the 200 ms update window, identical views,
// announcements, re-keying of replaced sessions, the resync merge rules and
// the start view.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { EventHandler, Transport } from '../core/transport';
import { createPageStore } from './store';

type Answers = Record<string, (...args: unknown[]) => unknown>;

// A back end answering from a table (a missing method is not_implemented),
// with events the test emits.
function backend(answers: Answers) {
  const listeners = new Map<string, EventHandler[]>();
  const calls: [string, unknown[]][] = [];
  const t: Transport = {
    kind: 'demo',
    async call(method, params) {
      calls.push([method, params]);
      const a = answers[method];
      if (!a) throw new CoreError('not_implemented', `${method} is not implemented`);
      return a(...params);
    },
    on(name, h) {
      listeners.set(name, [...(listeners.get(name) ?? []), h]);
      return () => {};
    },
  };
  const emit = (name: string, data: unknown) => (listeners.get(name) ?? []).forEach((h) => h(data));
  return { t, emit, calls };
}

const session = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  title: `T-${id}`,
  status: 'working',
  seen: true,
  badge: { kind: 'running', reason: null, pendingKind: null },
  ...extra,
});

function make(answers: Answers, visible = true) {
  const b = backend(answers);
  const store = createPageStore({
    core: createClient(b.t),
    log: () => {},
    visible: () => visible,
    hasFocus: () => true,
    doc: null,
    storage: null,
  });
  return { ...b, store };
}

describe('session updates', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('applies the first at once and the last at the end of the window; intermediates never show', () => {
    const { store, emit } = make({});
    const shown: string[] = [];
    store.subscribe((s, prev) => {
      if (s.sessions.s1 !== prev.sessions.s1) shown.push(String(s.sessions.s1?.title));
    });
    for (let i = 1; i <= 5; i++) {
      emit('session:update', session('s1', { title: `v${i}` }));
      vi.advanceTimersByTime(20);
    }
    expect(shown).toEqual(['v1']);
    vi.advanceTimersByTime(100); // 200 ms after the first
    expect(shown).toEqual(['v1', 'v5']);
    vi.advanceTimersByTime(1000);
    expect(shown).toEqual(['v1', 'v5']);
  });

  it('waits 2 s while hidden', () => {
    const { store, emit } = make({}, false);
    emit('session:update', session('s1', { title: 'a' }));
    emit('session:update', session('s1', { title: 'b' }));
    vi.advanceTimersByTime(1999);
    expect(store.getState().sessions.s1.title).toBe('a');
    vi.advanceTimersByTime(1);
    expect(store.getState().sessions.s1.title).toBe('b');
  });

  it('drops an identical view: no render, no announcement', () => {
    const { store, emit } = make({});
    emit('session:update', session('s1'));
    vi.advanceTimersByTime(500);
    const renders = vi.fn();
    store.subscribe(renders);
    emit('session:update', session('s1'));
    vi.advanceTimersByTime(500);
    expect(renders).not.toHaveBeenCalled();
  });

  it.each([
    [{ kind: 'error', pendingKind: null }, 'T-s1 stopped with an error.'],
    [{ kind: 'waiting', pendingKind: 'approval' }, 'T-s1 needs your approval.'],
    [{ kind: 'waiting', pendingKind: 'question' }, 'T-s1 asks you a question.'],
    [{ kind: 'waiting', pendingKind: null }, 'T-s1 is waiting for you.'],
  ])('announces a badge turning to %o', (badge, text) => {
    const { store, emit } = make({});
    emit('session:update', session('s1'));
    vi.advanceTimersByTime(300);
    emit('session:update', session('s1', { badge: { reason: null, ...badge } }));
    vi.advanceTimersByTime(300);
    expect(store.getState().announcement).toEqual({ seq: 1, text });
  });

  it('marks the focused unseen session seen', () => {
    const { store, emit, calls } = make({ MarkSeen: () => null });
    store.getState().focus({ type: 'session', id: 's1' });
    emit('session:update', session('s1', { seen: false }));
    expect(calls).toContainEqual(['MarkSeen', ['s1']]);
  });
});

describe('session removal', () => {
  it('re-keys a replaced session: window, diff, fenrow membership, focus', () => {
    const { store, emit } = make({});
    store.setState({
      view: 'workspace',
      selectedFenrowId: 'f',
      fenrows: [{ id: 'f', name: 'F', color: '', position: 0, isDefault: true, items: [{ type: 'session', id: 'old' }] }],
      sessions: { old: session('old') },
      windows: { f: ['session:old', 'tab:git:old', 'terminal:t'] },
      diffs: { old: { sessionId: 'old', scope: 'session' } },
      sessionDiffs: { old: { sessionId: 'old', scope: 'session' } },
      focused: { type: 'session', id: 'old' },
    });
    emit('session:remove', { id: 'old', replacedBy: 'new' });
    const s = store.getState();
    expect(Object.keys(s.sessions)).toEqual(['new']);
    expect(s.windows.f).toEqual(['session:new', 'tab:git:new', 'terminal:t']);
    expect(s.diffs.new?.sessionId).toBe('new');
    expect(s.sessionDiffs.old).toBeUndefined();
    expect(s.fenrows[0].items).toEqual([{ type: 'session', id: 'new' }]);
    expect(s.focused).toEqual({ type: 'session', id: 'new' });
    expect(s.replacedSessions).toEqual({ old: 'new' });
  });

  it('drops a removed session with its windows and diffs', () => {
    const { store, emit } = make({});
    store.setState({ sessions: { a: session('a') }, windows: { f: ['session:a', 'diff:a'] }, diffs: { a: { sessionId: 'a' } } });
    emit('session:remove', { id: 'a', replacedBy: null });
    const s = store.getState();
    expect(s.sessions).toEqual({});
    expect(s.windows.f).toEqual([]);
    expect(s.diffs).toEqual({});
  });
});

describe('loads', () => {
  const fenrow = (id: string, position: number, isDefault = false) => ({ id, name: id, color: '', position, isDefault, items: [] });

  it('keeps sessions and terminals touched by events during the start load', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { store, emit } = make({
      ListFenrows: () => [fenrow('f', 0, true)],
      ListSessions: async () => {
        await gate;
        return [session('a', { title: 'listed' }), session('b')];
      },
      ListTerminals: () => [{ id: 't', alive: true }],
    });
    const loading = store.getState().load();
    emit('session:update', session('a', { title: 'event' }));
    emit('terminal:exit', { id: 't', exitCode: 1, closedByUser: false });
    release();
    await loading;
    const s = store.getState();
    expect(s.sessions.a.title).toBe('event');
    expect(s.sessions.b).toBeDefined();
    expect(s.view).toBe('start');
  });

  it.each([
    [{}, 'overview', 'start'],
    [{ 'welcome.done': 'true' }, 'overview', 'overview'],
    [{ 'welcome.skipped': 'true' }, 'workspace', 'workspace'],
    [{ 'start.done': 'true' }, undefined, 'workspace'],
    [{ 'welcome.done': 'not json' }, 'overview', 'start'],
  ])('opens on the start view table: %o with homeScreen %s → %s', async (global, homeScreen, want) => {
    const { store } = make({ ListUIState: () => ({ global }), GetSettings: () => ({ homeScreen }) });
    await store.getState().load();
    expect(store.getState().view).toBe(want);
  });

  it('resync: keeps an event-touched fenrow, selects the default when the selected one is gone, drops vanished sessions', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { store, emit } = make({
      ListFenrows: async () => {
        await gate;
        return [fenrow('a', 1), fenrow('d', 0, true)];
      },
      ListSessions: () => [session('s1')],
      ListLiveSessions: () => [session('live')],
      ListTerminals: () => [],
      ListAgentHealth: () => [],
    });
    store.setState({
      fenrows: [fenrow('a', 1), fenrow('gone', 2)],
      selectedFenrowId: 'gone',
      sessions: { s1: session('s1'), vanished: session('vanished'), closed: session('closed', { status: 'closed' }) },
      windows: { a: ['session:vanished'] },
    });
    const resync = store.getState().resync('visible');
    emit('fenrow:update', { ...fenrow('a', 1), name: 'renamed' });
    release();
    await resync;
    const s = store.getState();
    expect(s.fenrows.map((f) => [f.id, f.name])).toEqual([['d', 'd'], ['a', 'renamed']]);
    expect(s.selectedFenrowId).toBe('d');
    expect(Object.keys(s.sessions).sort()).toEqual(['closed', 'live', 's1']);
    expect(s.windows.a).toEqual([]);
  });
});

describe('ui state and toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves 300 ms after the last change per key, flushes on demand, keeps local scopes', async () => {
    const { store, calls } = make({ SetUIState: () => null });
    const saves = () => calls.filter(([m]) => m === 'SetUIState').map(([, p]) => p);
    store.getState().setUI('global', 'k', '1');
    vi.advanceTimersByTime(200);
    store.getState().setUI('global', 'k', '2');
    store.getState().setUI('fenrow:f', 'stats.collapsed', 'true');
    store.getState().setUI('local:', 'x', '1');
    vi.advanceTimersByTime(299);
    expect(saves()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saves()).toEqual([
      ['global', 'k', '2'],
      ['fenrow:f', 'stats.collapsed', 'true'],
    ]);
    store.getState().setUI('global', 'k', '');
    store.getState().flushSaves();
    expect(saves()).toHaveLength(3);
    expect(store.getState().uiState.global).toEqual({});
    expect(store.getState().uiState['local:']).toEqual({ x: '1' });
  });

  it('a failed save shows the layout toast; not_implemented does not', async () => {
    const failing = make({ SetUIState: () => Promise.reject(new Error('internal: disk full')) });
    failing.store.getState().setUI('global', 'k', '1');
    failing.store.getState().flushSaves();
    await vi.runAllTimersAsync();
    expect(failing.store.getState().toasts.map((t) => t.text)).toEqual(['Keplo could not save the layout state']);
    const missing = make({});
    missing.store.getState().setUI('global', 'k', '1');
    missing.store.getState().flushSaves();
    await vi.runAllTimersAsync();
    expect(missing.store.getState().toasts).toEqual([]);
  });

  it('the selection is saved under fenrow.last as JSON', () => {
    const { store, calls } = make({ SetUIState: () => null });
    store.getState().selectFenrow('f2');
    vi.advanceTimersByTime(300);
    expect(calls).toContainEqual(['SetUIState', ['global', 'fenrow.last', '"f2"']]);
  });
});

describe('user actions on sessions', () => {
  it('a started session opens under the id that replaced it while the start was answered', async () => {
    let emitNow: ((n: string, d: unknown) => void) | null = null;
    const { store, emit } = make({
      StartSession: () => {
        // The replacement arrives before the start's reply.
        emitNow!('session:remove', { id: 'claude:tile-t1', replacedBy: 'claude:n1' });
        return session('claude:tile-t1', { fenrowId: 'f1' });
      },
    });
    emitNow = emit;
    store.setState({ selectedFenrowId: 'f1', dialog: { kind: 'new-session' } });
    const v = await store.getState().startSession({
      agent: 'claude', projectId: 'p1', fenrowId: 'f1', model: null,
      controls: { effort: null, permissionMode: null, ultracode: null }, isolation: null, account: null,
    });
    expect(v?.id).toBe('claude:tile-t1');
    const s = store.getState();
    expect(s.dialog).toBeNull();
    expect(s.focused).toEqual({ type: 'session', id: 'claude:n1' });
    expect(s.windows.f1).toEqual(['session:claude:n1']);
    expect(Object.keys(s.sessions)).toEqual(['claude:n1']);
  });

  it.each([
    ['StartSession', 'agent_not_installed: claude is not installed', 'This agent is not installed. Check Settings, Agents.'],
    ['SendPrompt', 'pending_changed: answer it first', 'Keplo could not send the message (the session now asks something else: answer it first).'],
    ['AnswerPending', 'not_pending: ', 'Keplo could not answer the request (the session no longer waits).'],
    ['AnswerPending', 'invalid_argument: feedback is empty', 'Keplo could not answer the request (the request was not valid: feedback is empty).'],
    ['SendSessionKey', 'pending_changed: answer it first', 'Keplo could not interrupt the turn (the session now asks something else: answer it first).'],
  ])('a failing %s shows its toast and keeps the dialog state', async (method, err, text) => {
    const { store } = make({
      [method]: () => {
        throw new Error(err);
      },
    });
    const s = store.getState();
    const ok =
      method === 'StartSession'
        ? (await s.startSession({ agent: 'claude', projectId: 'p', fenrowId: '', model: null, controls: { effort: null, permissionMode: null, ultracode: null }, isolation: null, account: null })) !== null
        : method === 'SendPrompt'
          ? await s.sendPrompt('s1', 'hi')
          : method === 'SendSessionKey'
            ? await s.interrupt('s1')
            : await s.answerPending('s1', 'p1', 'allow');
    expect(ok).toBe(false);
    expect(store.getState().toasts.map((t) => t.text)).toEqual([text]);
  });
});
