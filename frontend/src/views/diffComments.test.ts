import { describe, expect, it } from 'vitest';
import type { Hunk } from '../generated/api';
import { extendPick, pickInput } from './diffComments';

const hunk: Hunk = {
  oldStart: 1, oldLines: 6, newStart: 1, newLines: 6, header: '',
  lines: [
    { kind: 'context', oldNo: 1, newNo: 1, text: 'a' },
    { kind: 'context', oldNo: 2, newNo: 2, text: 'b' },
    { kind: 'del', oldNo: 3, newNo: null, text: 'old c' },
    { kind: 'add', oldNo: null, newNo: 3, text: 'c' },
    { kind: 'add', oldNo: null, newNo: 4, text: 'd' },
    { kind: 'context', oldNo: 4, newNo: 5, text: 'e' },
  ],
};

describe('pickInput', () => {
  it('takes the picked lines of one side with their context', () => {
    const p = extendPick({ repo: '/r', path: 'f', side: 'new', start: 4, end: 4 }, { repo: '/r', path: 'f', side: 'new', start: 3, end: 3 });
    const inp = pickInput('s', hunk, p, null);
    expect(inp).toMatchObject({ start: 3, end: 4, lines: ['c', 'd'], before: ['a', 'b'], after: ['e'] });
    const old = pickInput('s', hunk, { repo: '/r', path: 'f', side: 'old', start: 3, end: 3 }, null);
    expect(old).toMatchObject({ lines: ['old c'], before: ['a', 'b'], after: ['e'] });
  });
  it('refuses a pick the hunk does not show whole', () => {
    expect(pickInput('s', hunk, { repo: '/r', path: 'f', side: 'new', start: 5, end: 9 }, null)).toBeNull();
  });
  it('starts anew on another side', () => {
    expect(extendPick({ repo: '/r', path: 'f', side: 'new', start: 4, end: 4 }, { repo: '/r', path: 'f', side: 'old', start: 3, end: 3 })).toMatchObject({ side: 'old', start: 3, end: 3 });
  });
});
