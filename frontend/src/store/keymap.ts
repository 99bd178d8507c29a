// Key bindings: each action's defaults ("mod" is Control here), replaced by
// the override list of the setting keymapOverrides; the first binding is the
// one shown in menus and tips.

export interface KeyAction {
  id: string;
  label: string;
  group: 'Go to' | 'Windows' | 'Panels' | 'Sessions' | 'Inside a view' | 'Interface size';
  defaults: string[];
}

const A = (id: string, label: string, group: KeyAction['group'], ...defaults: string[]): KeyAction => ({
  id,
  label,
  group,
  defaults,
});

export const KEY_ACTIONS: readonly KeyAction[] = [
  A('search', 'Go to anything', 'Go to', 'mod+K'),
  A('go-to-file', 'Go to file', 'Go to', 'mod+shift+N'),
  A('go-to-action', 'Go to action', 'Go to', 'mod+shift+A'),
  A('find-in-files', 'Find in files', 'Go to', 'mod+shift+F'),
  A('go-to-session', 'Go to session', 'Go to', 'mod+alt+shift+N'),
  A('project-switcher', 'Switch project', 'Go to', 'mod+shift+P'),
  A('next-waiting', 'Next session that needs you', 'Sessions', 'mod+J'),
  A('overview', 'Overview', 'Go to', 'mod+0'),
  A('tasks', 'Tasks', 'Go to', 'mod+U'),
  A('databases', 'Databases', 'Go to', 'mod+shift+D'),
  A('projects', 'Projects', 'Go to', 'mod+P'),
  A('history', 'History', 'Go to', 'mod+Y'),
  A('settings', 'Settings', 'Go to', 'mod+,', 'mod+alt+S'),
  A('back', 'Back to the previous window', 'Windows', 'mod+['),
  A('forward', 'Forward again', 'Windows', 'mod+]'),
  A('new-session', 'New agent session', 'Sessions', 'mod+T'),
  A('new-fenrow', 'New fenrow', 'Sessions', 'mod+N'),
  A('new-terminal', 'New terminal', 'Sessions', 'mod+shift+T'),
  A('close-window', 'Close the window', 'Windows', 'mod+W', 'mod+f4'),
  A('maximize', 'Maximise or restore the window', 'Windows', 'mod+enter'),
  A('next-tab', 'Next tab', 'Windows', 'mod+pagedown'),
  A('prev-tab', 'Previous tab', 'Windows', 'mod+pageup'),
  A('focus-left', 'Window to the left', 'Windows', 'mod+alt+left'),
  A('focus-right', 'Window to the right', 'Windows', 'mod+alt+right'),
  A('focus-up', 'Window above', 'Windows', 'mod+alt+up'),
  A('focus-down', 'Window below', 'Windows', 'mod+alt+down'),
  A('sidebar', 'Collapse or expand the sidebar', 'Panels', 'mod+B'),
  A('files', 'Show or hide Files', 'Panels', 'mod+E'),
  A('detail', 'Show or hide the right panel', 'Panels', 'mod+I'),
  A('stop-agent', 'Stop the agent (interrupt its turn)', 'Inside a view', 'mod+f2'),
  A('send-to-session', 'Send the selection to the last session', 'Inside a view', 'mod+alt+K'),
  A('zoom-in', 'Larger interface', 'Interface size', 'mod+=', 'mod+shift+='),
  A('zoom-out', 'Smaller interface', 'Interface size', 'mod+-'),
  A('zoom-reset', 'Interface back to 100 %', 'Interface size', 'mod+shift+0'),
];

export type Overrides = Record<string, string[] | null> | null | undefined;

// A binding in one spelling: modifiers in a fixed order, the key lower case.
export function normalizeBinding(b: string): string {
  const parts = b.split('+').map((p) => p.trim().toLowerCase());
  // "mod+shift+=" and "mod+=": the last part is the key, even when it is "+"-free.
  const key = parts.pop() ?? '';
  const mods = ['mod', 'ctrl', 'alt', 'shift', 'meta'].filter((m) => parts.includes(m));
  return [...mods, key].join('+');
}

export function bindingsOf(action: string, overrides: Overrides): string[] {
  const o = overrides?.[action];
  if (Array.isArray(o)) return o;
  return KEY_ACTIONS.find((a) => a.id === action)?.defaults ?? [];
}

// The override map after giving binding to action: every other action that
// held it loses it.
export function assignBinding(overrides: Overrides, action: string, binding: string): Record<string, string[]> {
  const want = normalizeBinding(binding);
  const out: Record<string, string[]> = {};
  for (const a of KEY_ACTIONS) {
    const list = bindingsOf(a.id, overrides);
    if (a.id === action) {
      out[a.id] = [binding, ...list.filter((b) => normalizeBinding(b) !== want)];
    } else if (list.some((b) => normalizeBinding(b) === want)) {
      out[a.id] = list.filter((b) => normalizeBinding(b) !== want);
    } else if (overrides?.[a.id]) {
      out[a.id] = list;
    }
  }
  return out;
}

// The key of a physical key whose character Shift changes ("Digit0" gives
// ")" with Shift held), so that "mod+shift+0" and "mod+shift+=" match.
const CODE_KEYS: Record<string, string> = {
  Equal: '=', Minus: '-', BracketLeft: '[', BracketRight: ']', Comma: ',', Period: '.', Slash: '/',
  Semicolon: ';', Quote: "'", Backquote: '`', Backslash: '\\',
};

function keyOf(e: { key: string; code?: string }): string {
  const named: Record<string, string> = { ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down', PageUp: 'pageup', PageDown: 'pagedown', Enter: 'enter', Escape: 'escape', ' ': 'space' };
  if (named[e.key]) return named[e.key];
  const code = e.code ?? '';
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (CODE_KEYS[code]) return CODE_KEYS[code];
  // Letters as the layout types them; a letter key that types something
  // else (a diacritic) by its position.
  if (/^[a-z]$/i.test(e.key)) return e.key.toLowerCase();
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  return e.key.toLowerCase();
}

// The binding of a key event ("mod" is Control here).
export function eventBinding(e: { key: string; code?: string; ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }): string {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('mod');
  if (e.altKey) parts.push('alt');
  if (e.shiftKey) parts.push('shift');
  if (e.metaKey) parts.push('meta');
  parts.push(keyOf(e));
  return normalizeBinding(parts.join('+'));
}

// The action a key event triggers, or null.
export function actionFor(e: Parameters<typeof eventBinding>[0], overrides: Overrides): string | null {
  const b = eventBinding(e);
  for (const a of KEY_ACTIONS) if (bindingsOf(a.id, overrides).some((x) => normalizeBinding(x) === b)) return a.id;
  return null;
}
