// The page's side of diff comments: the records the hub's comment calls
// answer with, and the pure steps of picking lines in a diff to comment on.
import type { DiffLine, FileDiff, Hunk, SessionDiff } from '../generated/api';

export interface DiffLineRange {
  start: number;
  end: number;
}

export interface DiffCommentView {
  id: string;
  sessionId: string;
  repo: string;
  path: string;
  side: 'new' | 'old';
  start: number;
  end: number;
  at: DiffLineRange | null;
  lines: string[];
  before: string[];
  after: string[];
  body: string;
  state: 'pending' | 'queued' | 'sent' | 'resolved' | 'suggested' | 'dismissed';
  anchor: 'current' | 'changed' | 'outdated';
  reviewId: string | null;
  via: string | null;
  createdAt: string;
  updatedAt: string;
  sentAt: string | null;
  resolvedAt: string | null;
  changedAt: string | null;
  author: 'you' | 'ai';
  severity: string | null;
  title: string;
  codeReviewId: string | null;
  general: boolean;
}

export interface DiffCommentList {
  sessionId: string;
  comments: DiffCommentView[];
  pending: number;
  outdated: number;
  queued: number;
  changed: number;
  suggested: number;
}

export interface DiffCommentInput {
  id: string;
  sessionId: string;
  repo: string;
  path: string;
  side: 'new' | 'old';
  start: number;
  end: number;
  lines: string[];
  before: string[];
  after: string[];
  body: string;
  scope: string | null;
}

// One file of the diff with the repository it belongs to.
export interface DiffFileOf {
  repo: string;
  file: FileDiff;
}

export function diffFiles(d: SessionDiff | null): DiffFileOf[] {
  if (!d) return [];
  if (d.repos?.length) return d.repos.flatMap((r) => (r.files ?? []).map((file) => ({ repo: r.root, file })));
  return (d.files ?? []).map((file) => ({ repo: '', file }));
}

export function filePath(f: FileDiff): string {
  return f.newPath ?? f.oldPath ?? '';
}

// The side a diff line is commented on and its line number there.
export function lineSide(l: DiffLine): { side: 'new' | 'old'; no: number } | null {
  if (l.kind === 'del') return l.oldNo ? { side: 'old', no: l.oldNo } : null;
  return l.newNo ? { side: 'new', no: l.newNo } : null;
}

// A run of picked lines of one hunk on one side.
export interface Pick {
  repo: string;
  path: string;
  side: 'new' | 'old';
  start: number;
  end: number;
}

// The comment input for a pick: the hunk's lines of that side from start to
// end, with up to three lines of context on each side. Null when the hunk
// does not show every picked line.
export function pickInput(sessionId: string, hunk: Hunk, p: Pick, scope: string | null): DiffCommentInput | null {
  const sideLines: { no: number; text: string }[] = [];
  for (const l of hunk.lines ?? []) {
    const no = p.side === 'old' ? (l.kind !== 'add' ? l.oldNo : null) : l.kind !== 'del' ? l.newNo : null;
    if (no) sideLines.push({ no, text: l.text });
  }
  const from = sideLines.findIndex((l) => l.no === p.start);
  const to = sideLines.findIndex((l) => l.no === p.end);
  if (from < 0 || to < from || to - from !== p.end - p.start) return null;
  return {
    id: '',
    sessionId,
    repo: p.repo,
    path: p.path,
    side: p.side,
    start: p.start,
    end: p.end,
    lines: sideLines.slice(from, to + 1).map((l) => l.text),
    before: sideLines.slice(Math.max(0, from - 3), from).map((l) => l.text),
    after: sideLines.slice(to + 1, to + 4).map((l) => l.text),
    body: '',
    scope,
  };
}

// Extends a pick to another line of the same file and side, else starts anew.
export function extendPick(cur: Pick | null, next: Pick): Pick {
  if (!cur || cur.repo !== next.repo || cur.path !== next.path || cur.side !== next.side) return next;
  return { ...cur, start: Math.min(cur.start, next.start), end: Math.max(cur.end, next.end) };
}

// The place of a comment as its card names it.
export function commentPlace(c: DiffCommentView): string {
  if (c.general) return c.path;
  const r = c.at ?? { start: c.start, end: c.end };
  return r.start < r.end ? `${c.path}:${r.start}-${r.end}` : `${c.path}:${r.start}`;
}

// Which controls a comment offers.
export function commentActions(c: DiffCommentView): { edit: boolean; remove: boolean; resolve: boolean; unresolve: boolean; finding: boolean } {
  const unsent = !c.reviewId && c.state !== 'queued' && c.state !== 'sent' && c.state !== 'resolved';
  return {
    edit: unsent,
    remove: unsent || c.state === 'resolved',
    resolve: c.state === 'sent',
    unresolve: c.state === 'resolved',
    finding: c.author === 'ai' && unsent,
  };
}
