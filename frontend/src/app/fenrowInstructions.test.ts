import { describe, expect, it } from 'vitest';
import { byteLength, runningMembers } from './FenrowInstructionsDialog';

describe('fenrow instructions', () => {
  it('counts bytes as the back end does', () => {
    expect(byteLength('abc')).toBe(3);
    expect(byteLength('žluť')).toBe(6);
  });
  it('sends to the members that are not closed or archived', () => {
    const sessions = {
      b: { fenrowId: 'f', status: 'working' },
      a: { fenrowId: 'f', status: 'complete' },
      c: { fenrowId: 'f', status: 'closed' },
      d: { fenrowId: 'g', status: 'working' },
      e: { fenrowId: 'f', status: 'pending', archived: true },
    };
    expect(runningMembers(sessions, 'f')).toEqual(['a', 'b']);
  });
});
