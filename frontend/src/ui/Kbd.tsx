// A key binding as the user types it: "mod+shift+K" reads "Ctrl+Shift+K"
// here ("mod" is Control on this system).
export function bindingText(binding: string): string {
  const names: Record<string, string> = { mod: 'Ctrl', ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Meta', enter: 'Enter', escape: 'Esc', space: 'Space', left: '←', right: '→', up: '↑', down: '↓', pageup: 'PgUp', pagedown: 'PgDn' };
  return binding
    .split('+')
    .map((p) => names[p] ?? p.toUpperCase())
    .join('+');
}

export function Kbd({ keys }: { keys: string }) {
  return <kbd className="kp-kbd">{bindingText(keys)}</kbd>;
}
