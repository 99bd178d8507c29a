import type { Seed } from './types';

const iso = (ms: number) => new Date(ms).toISOString();

// A small working day: three fenrows, a few sessions in different states.
export function defaultSeed(now: number): Seed {
  const min = 60_000;
  return {
    fenrows: [
      { id: 'ungrouped', name: 'Ungrouped', color: 'neutral', position: 0, isDefault: true, items: [] },
      {
        id: '0b7e2c1a-5d2f-4c61-9a53-1f0c3f4e8a01',
        name: 'Checkout rewrite',
        color: 'group-2',
        position: 1,
        isDefault: false,
        items: [{ kind: 'session', id: 'claude:5f3c9a2e-1b7d-4e2a-8c41-0d9e6b7a3f10' }],
      },
      {
        id: '3c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f',
        name: 'Flaky tests',
        color: 'group-5',
        position: 2,
        isDefault: false,
        items: [{ kind: 'session', id: 'codex:7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d' }],
      },
    ],
    sessions: [
      {
        id: 'claude:5f3c9a2e-1b7d-4e2a-8c41-0d9e6b7a3f10',
        agent: 'claude',
        fenrowId: '0b7e2c1a-5d2f-4c61-9a53-1f0c3f4e8a01',
        title: 'Move the cart totals into the server',
        status: 'working',
        lastEventAt: iso(now - 2 * min),
      },
      {
        id: 'codex:7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d',
        agent: 'codex',
        fenrowId: '3c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f',
        title: 'Find why the payment test times out',
        status: 'pending',
        lastEventAt: iso(now - 9 * min),
      },
      {
        id: 'claude:9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b',
        agent: 'claude',
        fenrowId: '0b7e2c1a-5d2f-4c61-9a53-1f0c3f4e8a01',
        title: 'Rename the order states',
        status: 'ended',
        lastEventAt: iso(now - 240 * min),
      },
    ],
    terminals: [],
    health: [
      { agent: 'claude', installed: true, hooksInstalled: true },
      { agent: 'codex', installed: true, hooksInstalled: false },
    ],
    projects: [{ id: 'a1b2c3d4e5f60718', name: 'shop', path: '/home/demo/src/shop' }],
    settings: { theme: 'dark', darkTheme: 'dark', uiScale: 100, flags: {}, keymapOverrides: {} },
    results: {
      'demo-orders': {
        columns: ['id', 'status', 'total'],
        rows: [
          [1, 'paid', 42.5],
          [2, 'open', 17],
          [3, 'refunded', 99.99],
        ],
      },
    },
  };
}
