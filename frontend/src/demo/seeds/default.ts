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
        badge: { kind: 'running', reason: null, pendingKind: null },
        projectId: 'a1b2c3d4e5f60718',
        lastEventAt: iso(now - 2 * min),
      },
      {
        id: 'codex:7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d',
        agent: 'codex',
        fenrowId: '3c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f',
        title: 'Find why the payment test times out',
        status: 'pending',
        badge: { kind: 'waiting', reason: null, pendingKind: 'approval' },
        projectId: 'a1b2c3d4e5f60718',
        pending: {
          id: 'demo-pending-1',
          kind: 'approval',
          toolName: 'Bash',
          target: 'npm test -- payments --runInBand',
          targetFull: 'npm test -- payments --runInBand',
          patch: '',
          questions: [],
          choices: [
            { key: '1', label: 'Yes', kind: 'approve' },
            { key: '2', label: "Yes, and don't ask again for npm test commands in /home/demo/src/shop", kind: 'approve' },
            { key: '3', label: 'No, and tell Codex what to do differently', kind: 'reject' },
          ],
          answerable: true,
          via: 'hook',
          blocked: '',
          blockedReason: '',
          noPlanFile: false,
        },
        lastEventAt: iso(now - 9 * min),
      },
      {
        id: 'claude:9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b',
        agent: 'claude',
        fenrowId: '0b7e2c1a-5d2f-4c61-9a53-1f0c3f4e8a01',
        title: 'Rename the order states',
        status: 'closed',
        badge: { kind: 'done', reason: null, pendingKind: null },
        lastEventAt: iso(now - 240 * min),
      },
    ],
    terminals: [],
    health: [
      { agent: 'claude', installed: true, version: '2.1.4', binaryPath: '/home/demo/.local/bin/claude', hooks: 'installed' },
      { agent: 'codex', installed: true, version: '0.46.0', binaryPath: '/usr/local/bin/codex', hooks: 'not_installed' },
      { agent: 'copilot', installed: false, hooks: 'not_installed' },
    ],
    projects: [
      { id: 'a1b2c3d4e5f60718', displayName: 'shop', path: '/home/demo/src/shop', branch: 'main', sessionCount: 3, liveSessionCount: 2, lastActivityAt: iso(now - 2 * min) },
      { id: 'b2c3d4e5f6071829', displayName: 'payments-api', path: '/home/demo/src/payments-api', branch: 'fix/timeouts', sessionCount: 1, liveSessionCount: 0, lastActivityAt: iso(now - 300 * min) },
    ],
    worktrees: {
      '/home/demo/src/shop': [
        { path: '/home/demo/src/shop', branch: 'main', head: '3f9c2a1b7d', detached: false, main: true, kind: 'main', locked: false, lockReason: '', prunable: false, pruneReason: '', missing: false, changes: 0, upstream: 'origin/main', ahead: 0, behind: 0, lastCommitAt: iso(now - 60 * min), projectId: 'a1b2c3d4e5f60718', sessions: [], sessionCount: 0 },
        { path: '/home/demo/.local/share/Keplo/worktrees/shop/checkout-rewrite', branch: 'kp/checkout-rewrite', head: '8a7b6c5d4e', detached: false, main: false, kind: 'keplo', locked: false, lockReason: '', prunable: false, pruneReason: '', missing: false, changes: 4, upstream: '', ahead: 2, behind: 0, lastCommitAt: iso(now - 20 * min), projectId: 'a1b2c3d4e5f60718', sessions: [{ sessionId: 'claude:5f3c9a2e-1b7d-4e2a-8c41-0d9e6b7a3f10', agent: 'claude', title: 'Move the cart totals into the server', status: 'working', live: true, subagent: false }], sessionCount: 1 },
      ],
    },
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
