// The store's small rules: toasts, zoom steps, window keys, key bindings.
import { describe, expect, it } from 'vitest';
import { CoreError } from '../core/errors';
import { actionFor, assignBinding, bindingsOf } from './keymap';
import { normalizeScale, zoomStep } from './theme';
import { failureText, pushToast } from './toasts';
import { parseWindowKey } from './windows';

describe('toasts', () => {
  it('an equal toast raises the count; two remain', () => {
    let list = pushToast([], { text: 'a' });
    list = pushToast(list, { text: 'a' });
    expect(list.map((t) => [t.text, t.count])).toEqual([['a', 2]]);
    list = pushToast(list, { text: 'a', tone: 'info' });
    list = pushToast(list, { text: 'b' });
    expect(list.map((t) => [t.text, t.tone, t.count])).toEqual([
      ['a', 'info', 1],
      ['b', 'error', 1],
    ]);
  });

  it.each([
    ['not_found', '', 'Keplo could not open the terminal (it no longer exists).'],
    ['not_found', 'tile "t1"', 'Keplo could not open the terminal (it no longer exists: tile "t1").'],
    ['something_new', '', 'Keplo could not open the terminal (internal error).'],
    ['feature_off', '', 'Keplo could not open the terminal (turned off in Settings → Labs).'],
    ['agent_not_installed', 'claude', 'This agent is not installed. Check Settings, Agents.'],
    // The back end's message says what to change.
    ['invalid_argument', 'path must be absolute', 'Keplo could not open the terminal (the request was not valid: path must be absolute).'],
    ['invalid_argument', ' /tmp/x\n is not a directory. ', 'Keplo could not open the terminal (the request was not valid: /tmp/x is not a directory).'],
    // Messages that add nothing are left out.
    ['unavailable', 'core connection closed', 'Keplo could not open the terminal (no connection to the core).'],
    ['not_implemented', 'OpenTerminal is not implemented', 'Keplo could not open the terminal (not supported by this core).'],
    ['conflict', 'Not possible right now.', 'Keplo could not open the terminal (not possible right now).'],
  ])('failure text for %s %j', (code, detail, text) => {
    expect(failureText('open the terminal', new CoreError(code as never, detail))).toBe(text);
  });

  it('a long message is cut', () => {
    const text = failureText('add the project', new CoreError('invalid_argument', 'x'.repeat(500)));
    expect(text).toBe(`Keplo could not add the project (the request was not valid: ${'x'.repeat(199)}…).`);
  });
});

describe('zoom', () => {
  it.each([
    [115, 100],
    [125, 125],
    ['110', 100],
    [undefined, 100],
  ])('scale %s counts as %s', (v, want) => expect(normalizeScale(v)).toBe(want));

  it('steps stop at both ends', () => {
    expect(zoomStep(150, 1)).toBe(150);
    expect(zoomStep(90, -1)).toBe(90);
    expect(zoomStep(110, 1)).toBe(125);
    expect(zoomStep(115, -1)).toBe(90);
  });
});

describe('window keys', () => {
  it.each([
    ['session:s1', { kind: 'session', id: 's1' }],
    ['commit:abc:s1', { kind: 'commit', hash: 'abc', sessionId: 's1' }],
    ['editor:p1:src/a:b.ts', { kind: 'editor', projectId: 'p1', path: 'src/a:b.ts' }],
    ['tab:git:s1', { kind: 'tab', tab: 'git', sessionId: 's1' }],
    ['widget:todo:f1', { kind: 'widget', widget: 'todo', fenrowId: 'f1' }],
    ['run:f1:r1', { kind: 'run', fenrowId: 'f1', runId: 'r1' }],
    ['summary', { kind: 'summary' }],
    ['tab:nope:s1', null],
    ['widget:git', null],
    ['session:', null],
    ['bogus:x', null],
  ])('%s', (key, want) => expect(parseWindowKey(key)).toEqual(want));
});

describe('key bindings', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> & { code?: string } = {}) => ({
    key: k,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });

  it('uses Control defaults and overrides', () => {
    expect(actionFor(key('k', { ctrlKey: true }), null)).toBe('search');
    expect(actionFor(key('N', { ctrlKey: true, shiftKey: true }), null)).toBe('go-to-file');
    expect(actionFor(key('PageDown', { ctrlKey: true }), null)).toBe('next-tab');
    expect(actionFor(key('k', { ctrlKey: true }), { search: ['mod+shift+K'] })).toBeNull();
  });

  // Shift changes the character of digits and signs; the physical key counts.
  it.each([
    [{ key: ')', code: 'Digit0', ctrlKey: true, shiftKey: true }, 'zoom-reset'],
    [{ key: '+', code: 'Equal', ctrlKey: true, shiftKey: true }, 'zoom-in'],
    [{ key: '=', code: 'Equal', ctrlKey: true }, 'zoom-in'],
    [{ key: '-', code: 'Minus', ctrlKey: true }, 'zoom-out'],
    [{ key: 'b', code: 'KeyB', ctrlKey: true }, 'sidebar'],
    [{ key: 'B', code: 'KeyB', ctrlKey: true, shiftKey: true }, null],
    [{ key: 'ů', code: 'Semicolon', ctrlKey: true }, null],
    [{ key: 'é', code: 'Digit0', ctrlKey: true }, 'overview'],
    [{ key: 'ö', code: 'KeyK', ctrlKey: true }, 'search'],
    [{ key: 'k', code: 'KeyK' }, null],
  ])('%o is %s', (e, want) => expect(actionFor(key(e.key, e), null)).toBe(want));

  it('assigning a binding takes it from every other action', () => {
    const o = assignBinding(null, 'history', 'mod+K');
    expect(bindingsOf('history', o)).toEqual(['mod+K', 'mod+Y']);
    expect(bindingsOf('search', o)).toEqual([]);
    expect(actionFor(key('k', { ctrlKey: true }), o)).toBe('history');
  });
});
