// The one line a waiting session shows, and the status a person reads.
import { describe, expect, it } from 'vitest';
import type { PendingRequest, SessionView } from '../generated/api';
import { pendingText, sessionLabel, statusText } from './labels';

function view(pending: Partial<PendingRequest> | null, extra: Partial<SessionView> = {}): SessionView {
  return {
    id: 'claude:s1',
    agent: 'claude',
    status: 'pending',
    title: null,
    titleOverride: null,
    badge: { kind: 'waiting', reason: null, pendingKind: 'approval' },
    pending: pending
      ? ({ id: 'p1', kind: 'approval', toolName: '', target: '', targetFull: '', patch: '', questions: null, choices: null, ...pending } as PendingRequest)
      : null,
    ...extra,
  } as SessionView;
}

describe('pendingText', () => {
  it.each([
    ['a shell call shows its first line', view({ toolName: 'Bash', targetFull: '\nls -la\nrm x' }), 'Wants to run: ls -la'],
    ['an edit counts its lines', view({ toolName: 'Edit', target: 'src/a.go', patch: '--- a\n+++ b\n+x\n+y\n-z' }), 'Wants to edit src/a.go (+2 −1)'],
    ['another tool by name', view({ toolName: 'WebFetch' }), 'Wants to use WebFetch'],
    ['a plan with its first line', view({ kind: 'plan', targetFull: '# Plan\nstep' }), 'Plan ready: # Plan'],
    ['a plan without text', view({ kind: 'plan' }), 'Plan ready'],
    ['a question', view({ kind: 'question', questions: [{ header: '', question: '  ' }, { header: 'h', question: 'Which one?' }] as never }), 'Which one?'],
    ['an empty question', view({ kind: 'question' }), 'Has a question for you'],
    ['input without a request', view(null, { badge: { kind: 'waiting', reason: null, pendingKind: 'input' } }), 'Needs your input'],
    ['an approval without a request', view(null), 'Needs your approval'],
  ])('%s', (_name, v, want) => {
    expect(pendingText(v)).toBe(want);
  });

  it('cuts a long question to 180 characters', () => {
    const q = 'x'.repeat(300);
    expect([...pendingText(view({ kind: 'question', questions: [{ header: '', question: q }] as never }))].length).toBe(180);
  });
});

describe('sessionLabel and statusText', () => {
  it('names an untitled session by agent and project, a titled one by its title', () => {
    expect(sessionLabel('', 'shop', view(null))).toBe('Claude Code in shop');
    expect(sessionLabel('Work', '', view(null, { title: ' Fix it ' }))).toBe('Work · Fix it');
    expect(sessionLabel('', 'shop', view(null, { title: 'Fix it', titleOverride: 'Mine' }))).toBe('Mine');
  });

  it.each([
    [{ status: 'working', badge: { kind: 'running' } }, 'Working'],
    [{ status: 'complete', badge: { kind: 'done' } }, 'Turn ended'],
    [{ status: 'pending', badge: { kind: 'waiting' } }, 'Needs you'],
    [{ status: 'closed', exitCode: 2, closedByUser: false, badge: { kind: 'error' } }, 'Ended (exit 2)'],
    [{ status: 'closed', exitCode: 0, closedByUser: true, badge: { kind: 'idle' } }, 'Ended'],
  ])('%o reads %s', (extra, want) => {
    expect(statusText(view(null, extra as Partial<SessionView>))).toBe(want);
  });
});
