// Which windows a fenrow's workspace shows.
import { describe, expect, it } from 'vitest';
import type { SessionView } from '../core/apiTypes';
import { workspaceWindows } from './Workspace';

const s = (id: string, fenrowId: string, since: string, extra: Record<string, unknown> = {}): SessionView =>
  ({ id, fenrowId, since, ...extra }) as SessionView;

describe('workspaceWindows', () => {
  it('shows the fenrow sessions oldest first, without archived ones, then the opened windows once', () => {
    const sessions = {
      b: s('b', 'f1', '2026-01-02T00:00:00Z'),
      a: s('a', 'f1', '2026-01-01T00:00:00Z'),
      old: s('old', 'f1', '2025-01-01T00:00:00Z', { archived: true }),
      other: s('other', 'f2', '2026-01-01T00:00:00Z'),
    };
    const windows = { f1: ['terminal:t1', 'session:a', 'session:other', 'bogus'] };
    expect(workspaceWindows({ sessions, windows }, 'f1')).toEqual(['session:a', 'session:b', 'terminal:t1', 'session:other']);
    expect(workspaceWindows({ sessions, windows }, null)).toEqual([]);
  });
});
