import { afterEach, describe, expect, it, vi } from 'vitest';
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import { createDemoBackend, UI_STATE_KEY } from './backend';
import { parseDemoOptions } from './options';

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
}

describe('demo options', () => {
  it('reads the query keys and warns about values it does not know', () => {
    const warnings: string[] = [];
    const o = parseDemoOptions(
      '?mock=1&seed=nope&fail=ListFenrows,bad name,GetSettings&now=2025-01-02T03:04:05Z&darkTheme=dark-soft&play=loud&perf=1&agentEngines=claude,vim&edits=off',
      (w) => warnings.push(w),
    );
    expect(o.seed).toBe('default');
    expect([...o.fail]).toEqual(['ListFenrows', 'GetSettings']);
    expect(o.now).toBe(Date.parse('2025-01-02T03:04:05Z'));
    expect(o.darkTheme).toBe('dark-soft');
    expect(o.play).toBeNull();
    expect(o.perf).toBe(true);
    expect(o.edits).toBe(false);
    expect(o.agentEngines).toEqual(['claude']);
    expect(warnings).toEqual([
      'demo: unknown seed "nope"; using "default"',
      'demo: ignoring fail="bad name"',
      'demo: ignoring play="loud"',
      'demo: ignoring agentEngines="vim"',
    ]);
    expect(parseDemoOptions('now=1700000000000', () => {}).now).toBe(1700000000000);
  });
});

describe('demo back end', () => {
  afterEach(() => vi.useRealTimers());

  it('answers from the seed, fails on request and lacks unknown methods', async () => {
    const storage = memoryStorage();
    const demo = createDemoBackend(parseDemoOptions('seed=default&fail=GetSettings', () => {}), { storage });
    const core = createClient(demo.transport);
    const fenrows = await core.listFenrows();
    expect(fenrows.map((f) => f.name)).toEqual(['Ungrouped', 'Checkout rewrite', 'Flaky tests']);
    fenrows[0].name = 'changed by the caller';
    expect((await core.listFenrows())[0].name).toBe('Ungrouped'); // answers are copies
    await expect(core.getSettings()).rejects.toMatchObject({ code: 'internal' });
    const missing = (await core.call('StartSession', [{}]).catch((e) => e)) as any;
    expect(missing).toBeInstanceOf(CoreError);
    expect(missing.code).toBe('not_implemented');
  });

  it('keeps each fenrow\'s layout as it was saved, and refuses a dock that is no object', async () => {
    const demo = createDemoBackend(parseDemoOptions('', () => {}), { storage: memoryStorage() });
    const core = createClient(demo.transport);
    const fresh = { version: 2, dock: null, overflow: false, minimized: [], windowOverflow: {} };
    expect(await core.getLayout('f1')).toEqual(fresh);
    const layout = { version: 2, dock: { grid: { root: { type: 'leaf', data: { id: '1', views: ['session:a'] } } }, places: {} }, overflow: true, minimized: ['session:b'], windowOverflow: { 'session:c': true } };
    await core.saveLayout('f1', layout);
    expect(await core.getLayout('f1')).toEqual(layout);
    expect(await core.getLayout('f2')).toEqual(fresh);
    await expect(core.saveLayout('f1', { ...layout, dock: [1] })).rejects.toMatchObject({ code: 'invalid_argument' });
    expect(await core.getLayout('f1')).toEqual(layout);
  });

  it('keeps UI state in session storage', async () => {
    const storage = memoryStorage();
    const demo = createDemoBackend(parseDemoOptions('', () => {}), { storage });
    const core = createClient(demo.transport);
    await core.setUIState('global', 'fenrow.last', 'f1');
    await core.setUIState('fenrow:f', 'detail.open', 'true');
    await core.setUIState('fenrow:f', 'detail.open', '');
    expect(await core.listUIState()).toEqual({ global: { 'fenrow.last': 'f1' } });
    expect(JSON.parse(storage.m.get(UI_STATE_KEY)!)).toEqual({ global: { 'fenrow.last': 'f1' } });
  });

  it('sends events of one frame as a batch that the client unpacks in order', () => {
    vi.useFakeTimers();
    const demo = createDemoBackend(parseDemoOptions('', () => {}), { storage: null });
    const raw: string[] = [];
    demo.transport.on('events:batch', () => raw.push('batch'));
    const core = createClient(demo.transport);
    const got: unknown[] = [];
    core.onEvent('fenrow:update', (d) => got.push(d));
    core.onEvent('session:update', (d) => got.push(d));
    demo.emit('fenrow:update', { id: 'a' });
    vi.advanceTimersByTime(0); // the first event after a quiet frame leaves at once
    demo.emit('session:update', { id: 1 });
    demo.emit('fenrow:update', { id: 'b' });
    demo.emit('session:update', { id: 2 });
    vi.advanceTimersByTime(15);
    expect(got).toEqual([{ id: 'a' }]);
    vi.advanceTimersByTime(1);
    expect(got).toEqual([{ id: 'a' }, { id: 1 }, { id: 'b' }, { id: 2 }]);
    expect(raw).toEqual(['batch']);
  });

  it('serves seeded result pages and 404 for the rest', async () => {
    const demo = createDemoBackend(parseDemoOptions('', () => {}), { storage: null });
    const page = demo.resultResponse('/db/results/demo-orders?offset=1&limit=1&cols=0,2')!;
    expect(page.status).toBe(200);
    expect(await page.json()).toEqual({ columns: ['id', 'total'], rows: [[2, 17]], offset: 1, total: 3 });
    expect(demo.resultResponse('/db/results/gone')!.status).toBe(404);
    expect(demo.resultResponse('/assets/index.js')).toBeNull();
  });
});
