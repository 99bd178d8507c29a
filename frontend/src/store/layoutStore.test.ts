// The store's side of the workspace layout: loading it per fenrow, saving
// changes after a pause, never saving over a layout that failed to load, and
// the window actions that put windows away and bring them back.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { EventHandler, Transport } from '../core/transport';
import { closedWindows, gridWindows, LAYOUT_SAVE_MS, placeOf } from './layout';
import { createPageStore } from './store';

const stored = {
  version: 2,
  dock: {
    grid: { root: { type: 'branch', size: 100, data: [{ type: 'leaf', size: 100, data: { id: '1', views: ['session:a', 'session:b'], activeView: 'session:a' } }] } },
    panels: { 'session:a': { id: 'session:a' }, 'session:b': { id: 'session:b' } },
  },
  overflow: false,
  minimized: [],
  windowOverflow: {},
};

function backend(answers: Record<string, (...p: unknown[]) => unknown>) {
  const calls: { method: string; params: unknown[] }[] = [];
  const listeners = new Map<string, EventHandler[]>();
  const t: Transport = {
    kind: 'demo',
    call: async (method, params) => {
      calls.push({ method, params: JSON.parse(JSON.stringify(params)) });
      const a = answers[method];
      if (!a) throw new CoreError('not_implemented', `${method} is not implemented`);
      return a(...params);
    },
    on: (name, h) => {
      listeners.set(name, [...(listeners.get(name) ?? []), h]);
      return () => {};
    },
  };
  const emit = (name: string, data: unknown) => (listeners.get(name) ?? []).forEach((h) => h(data));
  const store = createPageStore({ core: createClient(t), log: () => {}, doc: null, storage: null, visible: () => true, hasFocus: () => true });
  store.setState({ selectedFenrowId: 'f', view: 'workspace' });
  const saves = () => calls.filter((c) => c.method === 'SaveLayout');
  return { store, calls, saves, emit };
}

describe('workspace layout in the store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('loads the layout once and saves the last of several changes after a pause', async () => {
    const b = backend({ GetLayout: () => stored, SaveLayout: () => null });
    await b.store.getState().loadLayout('f');
    await b.store.getState().loadLayout('f');
    expect(b.calls.filter((c) => c.method === 'GetLayout')).toHaveLength(1);
    expect(gridWindows(b.store.getState().layouts.f)).toEqual(['session:a', 'session:b']);

    b.store.getState().hideWindow('session:a', 'minimize');
    await vi.advanceTimersByTimeAsync(LAYOUT_SAVE_MS - 1);
    b.store.getState().hideWindow('session:b', 'overflow');
    b.store.getState().setOverflowOpen(true);
    await vi.advanceTimersByTimeAsync(LAYOUT_SAVE_MS - 1);
    expect(b.saves()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(b.saves()).toHaveLength(1);
    const [fenrowId, layout] = b.saves()[0].params as [string, Record<string, unknown>];
    expect(fenrowId).toBe('f');
    expect(layout).toMatchObject({ version: 2, overflow: true, minimized: ['session:a'], windowOverflow: { 'session:b': true } });
    expect((layout.dock as Record<string, unknown>).places).toEqual({ 'session:a': { group: '1', index: 0 }, 'session:b': { group: '1', index: 1 } });

    // The same layout again is no change: nothing more is saved.
    b.store.getState().setLayout('f', JSON.parse(JSON.stringify(b.store.getState().layouts.f)));
    await vi.advanceTimersByTimeAsync(LAYOUT_SAVE_MS * 2);
    expect(b.saves()).toHaveLength(1);
  });

  it('never saves over a stored layout it could not read, and reads it again next time', async () => {
    let fail = true;
    const b = backend({
      GetLayout: () => {
        if (fail) throw new CoreError('internal', 'stored layout: broken');
        return stored;
      },
      SaveLayout: () => null,
    });
    await b.store.getState().loadLayout('f');
    expect(b.store.getState().layoutLoad.f).toBe('failed');
    b.store.getState().hideWindow('session:a', 'close');
    b.store.getState().flushSaves();
    await vi.advanceTimersByTimeAsync(LAYOUT_SAVE_MS * 2);
    expect(b.saves()).toHaveLength(0);
    expect(b.store.getState().toasts).toEqual([]);

    fail = false;
    await b.store.getState().loadLayout('f');
    expect(b.store.getState().layoutLoad.f).toBe('ready');
    expect(closedWindows(b.store.getState().layouts.f)).toEqual([]); // the stored one, not the page's guess
  });

  it('hides the layout area when the back end has no layouts, and tells of a failed save', async () => {
    const none = backend({});
    await none.store.getState().loadLayout('f');
    expect(none.store.getState().available.layout).toBe(false);
    none.store.getState().hideWindow('session:a', 'minimize');
    await vi.advanceTimersByTimeAsync(LAYOUT_SAVE_MS);
    expect(none.saves()).toHaveLength(0);

    const broken = backend({
      GetLayout: () => stored,
      SaveLayout: () => {
        throw new CoreError('invalid_argument', 'store: invalid argument: layout larger than 1048576 bytes');
      },
    });
    await broken.store.getState().loadLayout('f');
    broken.store.getState().hideWindow('session:a', 'minimize');
    await vi.advanceTimersByTimeAsync(LAYOUT_SAVE_MS);
    expect(broken.store.getState().toasts.map((t) => t.text)).toEqual(['Keplo could not save the layout state']);
  });

  it('sends a waiting save at once when the page is hidden', async () => {
    const b = backend({ GetLayout: () => stored, SaveLayout: () => null });
    await b.store.getState().loadLayout('f');
    b.store.getState().hideWindow('session:b', 'minimize');
    b.store.getState().flushSaves();
    await vi.advanceTimersByTimeAsync(0);
    expect(b.saves()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(LAYOUT_SAVE_MS);
    expect(b.saves()).toHaveLength(1);
  });

  it('closes a window until it is opened again, and keeps a re-keyed session\'s place', async () => {
    const b = backend({ GetLayout: () => stored, SaveLayout: () => null });
    await b.store.getState().loadLayout('f');
    b.store.getState().closeWindow('session:b');
    expect(closedWindows(b.store.getState().layouts.f)).toEqual(['session:b']);
    b.emit('session:remove', { id: 'b', replacedBy: 'c' });
    const l = b.store.getState().layouts.f;
    expect(closedWindows(l)).toEqual(['session:c']);
    expect(placeOf(l, 'session:c')).toEqual({ group: '1', index: 1 });
    b.store.getState().openWindow('session:c');
    expect(closedWindows(b.store.getState().layouts.f)).toEqual([]);
    expect(b.store.getState().windows.f).toEqual(['session:c']);
  });
});
