// Workspace window keys: a kind and its ids, e.g. "session:<id>",
// "terminal:<id>", "commit:<hash>:<session>", "tab:git:<session>". A key
// that does not parse is ignored (null).

export const TABS = ['git', 'transcript', 'plans', 'rules', 'risky', 'tools', 'artifacts', 'memory', 'usage', 'context'] as const;
export const WIDGETS = ['issue', 'git', 'changes', 'stream', 'usage', 'context', 'worktrees', 'todo'] as const;

export type WindowKey =
  | { kind: 'session' | 'terminal' | 'diff' | 'detail'; id: string }
  | { kind: 'commit'; hash: string; sessionId: string }
  | { kind: 'summary' }
  | { kind: 'editor'; projectId: string; path: string }
  | { kind: 'tasks'; fenrowId: string }
  | { kind: 'tab'; tab: (typeof TABS)[number]; sessionId: string }
  | { kind: 'widget'; widget: (typeof WIDGETS)[number]; fenrowId: string }
  | { kind: 'run'; fenrowId: string; runId: string };

export function parseWindowKey(key: string): WindowKey | null {
  if (key === 'summary') return { kind: 'summary' };
  const colon = key.indexOf(':');
  if (colon <= 0) return null;
  const kind = key.slice(0, colon);
  const rest = key.slice(colon + 1);
  const two = (): [string, string] | null => {
    const i = rest.indexOf(':');
    if (i <= 0 || i === rest.length - 1) return null;
    return [rest.slice(0, i), rest.slice(i + 1)];
  };
  switch (kind) {
    case 'session':
    case 'terminal':
    case 'diff':
    case 'detail':
      return rest ? { kind, id: rest } : null;
    case 'tasks':
      return rest ? { kind, fenrowId: rest } : null;
    case 'commit': {
      const p = two();
      return p ? { kind, hash: p[0], sessionId: p[1] } : null;
    }
    case 'editor': {
      const p = two();
      return p ? { kind, projectId: p[0], path: p[1] } : null;
    }
    case 'run': {
      const p = two();
      return p ? { kind, fenrowId: p[0], runId: p[1] } : null;
    }
    case 'tab': {
      const p = two();
      return p && (TABS as readonly string[]).includes(p[0])
        ? { kind, tab: p[0] as (typeof TABS)[number], sessionId: p[1] }
        : null;
    }
    case 'widget': {
      const p = two();
      return p && (WIDGETS as readonly string[]).includes(p[0])
        ? { kind, widget: p[0] as (typeof WIDGETS)[number], fenrowId: p[1] }
        : null;
    }
    default:
      return null;
  }
}

// The key of a window that shows a session, re-keyed to a new session id.
export function rekeyWindow(key: string, from: string, to: string): string {
  const w = parseWindowKey(key);
  if (!w) return key;
  if ((w.kind === 'session' || w.kind === 'diff' || w.kind === 'detail') && w.id === from) return `${w.kind}:${to}`;
  if (w.kind === 'commit' && w.sessionId === from) return `commit:${w.hash}:${to}`;
  if (w.kind === 'tab' && w.sessionId === from) return `tab:${w.tab}:${to}`;
  return key;
}

// Whether the window shows the session.
export function windowOfSession(key: string, sessionId: string): boolean {
  return rekeyWindow(key, sessionId, '\u0000') !== key;
}
