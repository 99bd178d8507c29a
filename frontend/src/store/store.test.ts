import { describe, expect, it } from 'vitest';
import type { FenrowView } from '../core/apiTypes';
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { EventHandler, Transport } from '../core/transport';
import { createPageStore } from './store';

const fenrow = (id: string, position: number, name = id, isDefault = false): FenrowView => ({
  id,
  name,
  color: 'neutral',
  position,
  isDefault,
});

// A back end whose answers the test releases by hand.
function controlledBackend(answers: Record<string, () => unknown>) {
  const listeners = new Map<string, EventHandler[]>();
  const waiting: (() => void)[] = [];
  const t: Transport = {
    kind: 'demo',
    call(method) {
      return new Promise((resolve, reject) => {
        waiting.push(() => {
          const a = answers[method];
          if (!a) return reject(new CoreError('not_implemented', `Core.${method}`));
          try {
            resolve(a());
          } catch (e) {
            reject(e);
          }
        });
      });
    },
    on(name, h) {
      listeners.set(name, [...(listeners.get(name) ?? []), h]);
      return () => {};
    },
  };
  const emit = (name: string, data: unknown) => (listeners.get(name) ?? []).forEach((h) => h(data));
  const release = async () => {
    while (waiting.length) waiting.shift()!();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { t, emit, release };
}

describe('page store', () => {
  it('loads the lists, hides areas the back end lacks and selects the remembered fenrow', async () => {
    const b = controlledBackend({
      ListFenrows: () => [fenrow('b', 1), fenrow('a', 0, 'A', true)],
      ListSessions: () => {
        throw new Error('internal: broken');
      },
      ListTerminals: () => [],
      ListProjects: () => [],
      GetSettings: () => ({ theme: 'light' }),
      ListUIState: () => ({ global: { 'fenrow.last': '"b"' } }),
    });
    const lines: string[] = [];
    const store = createPageStore({ core: createClient(b.t), log: (l, a, m) => lines.push(`${l} ${a} ${m}`) });
    const loading = store.getState().load();
    await b.release();
    await loading;
    const s = store.getState();
    expect(s.ready).toBe(true);
    expect(s.fenrows.map((f) => f.id)).toEqual(['a', 'b']);
    expect(s.selectedFenrowId).toBe('b');
    expect(s.sessionsFailed).toBe(true);
    expect(s.available.health).toBe(false); // ListAgentHealth: not_implemented
    expect(s.available.sessions).toBe(true); // a failure is not a missing feature
    expect(s.settings.theme).toBe('light');
  });

  it('keeps the event version of a fenrow touched during a resync', async () => {
    const b = controlledBackend({
      ListFenrows: () => [fenrow('a', 0, 'old name', true), fenrow('gone', 1)],
      ListSessions: () => [],
      ListLiveSessions: () => [],
      ListTerminals: () => [],
      ListAgentHealth: () => [],
    });
    const lines: string[] = [];
    const store = createPageStore({ core: createClient(b.t), log: (l, a, m) => lines.push(`${l} ${a} ${m}`) });
    const resync = store.getState().resync('visible');
    b.emit('fenrow:update', fenrow('a', 0, 'new name', true));
    b.emit('fenrow:remove', { id: 'gone' });
    await b.release();
    await resync;
    const s = store.getState();
    expect(s.fenrows.map((f) => [f.id, f.name])).toEqual([['a', 'new name']]);
    expect(s.resyncSeq).toBe(1);
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatch(/^info resync reason=visible sessions=0 terminals=0 raced=true \d+ms$/);
  });
});
