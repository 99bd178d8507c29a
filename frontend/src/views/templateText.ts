// The texts the template gallery shows for a template's origin, agents and
// permission modes (English keys of the translation).

const AGENTS: Record<string, string> = {
  claude: 'Claude Code',
  codex: 'Codex',
  copilot: 'Copilot CLI',
  cursor: 'Cursor CLI',
  agy: 'Antigravity',
  grok: 'Grok Build',
};

const MODES: Record<string, string> = {
  default: 'default permissions',
  acceptEdits: 'accepts edits',
  plan: 'plans only',
  auto: 'acts on its own',
  bypassPermissions: 'bypasses permissions',
  dontAsk: 'never asks',
  ask: 'asks first',
  autopilot: 'autopilot',
};

export function sessionLabel(agent: string): string {
  return AGENTS[agent] ?? agent;
}

export function modeLabel(mode: string): string {
  return MODES[mode] ?? mode;
}

export function sourceLabel(source: string, scope: string): string {
  if (source === 'featured') return 'Featured';
  if (source === 'team' || scope === 'team') return 'Team';
  if (source === 'imported') return 'Imported';
  return 'Mine';
}
