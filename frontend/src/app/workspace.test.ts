// Which windows a fenrow's workspace has, and how its saved layout is pruned
// to them.
import { describe, expect, it } from 'vitest';
import type { SessionView, TerminalView } from '../core/apiTypes';
import { closedWindows, gridWindows, hideWindow, readLayout } from '../store/layout';
import { prunedLayout, workspaceWindows } from './Workspace';

const s = (id: string, fenrowId: string, since: string, extra: Record<string, unknown> = {}): SessionView =>
  ({ id, fenrowId, since, ...extra }) as SessionView;
const term = (id: string, fenrowId: string, extra: Record<string, unknown> = {}): TerminalView => ({ id, fenrowId, ...extra }) as TerminalView;

describe('workspaceWindows', () => {
  it('shows the fenrow sessions oldest first, without archived ones, its terminals (not those the user closed), then the opened windows once', () => {
    const sessions = {
      b: s('b', 'f1', '2026-01-02T00:00:00Z'),
      a: s('a', 'f1', '2026-01-01T00:00:00Z'),
      old: s('old', 'f1', '2025-01-01T00:00:00Z', { archived: true }),
      other: s('other', 'f2', '2026-01-01T00:00:00Z'),
    };
    const terminals = { t2: term('t2', 'f1'), t3: term('t3', 'f2'), t4: term('t4', 'f1', { closedByUser: true, alive: false }) };
    const windows = { f1: ['terminal:t1', 'session:a', 'session:other', 'bogus', 'terminal:t2'] };
    expect(workspaceWindows({ sessions, windows, terminals }, 'f1')).toEqual([
      'session:a',
      'session:b',
      'terminal:t2',
      'terminal:t1',
      'session:other',
    ]);
    expect(workspaceWindows({ sessions, windows }, null)).toEqual([]);
  });
});

describe('prunedLayout', () => {
  const leaf = (id: string, views: string[]) => ({ type: 'leaf', size: 50, data: { id, views, activeView: views[0] } });
  const layout = hideWindow(
    readLayout({
      version: 2,
      dock: {
        grid: { root: { type: 'branch', size: 100, data: [leaf('1', ['session:a', 'session:gone']), leaf('2', ['terminal:t'])] } },
        panels: { 'session:a': {}, 'session:gone': {}, 'terminal:t': {} },
      },
      overflow: false,
      minimized: ['terminal:old'],
      windowOverflow: {},
    }),
    'session:shut',
    'close',
  );

  it('drops the windows that went and keeps the rest', () => {
    const l = prunedLayout(layout, ['session:a', 'terminal:t', 'session:shut'], { sessions: false, terminals: false });
    expect(gridWindows(l)).toEqual(['session:a', 'terminal:t']);
    expect(l.minimized).toEqual([]);
    expect(closedWindows(l)).toEqual(['session:shut']);
  });

  it('keeps the windows of a kind whose list failed to load', () => {
    const l = prunedLayout(layout, ['session:a'], { sessions: true, terminals: false });
    expect(gridWindows(l)).toEqual(['session:a', 'session:gone']);
    expect(closedWindows(l)).toEqual(['session:shut']);
    expect(l.minimized).toEqual([]);
    const t = prunedLayout(layout, [], { sessions: false, terminals: true });
    expect(gridWindows(t)).toEqual(['terminal:t']);
    expect(t.minimized).toEqual(['terminal:old']);
  });
});
