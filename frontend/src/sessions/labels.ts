// The texts a session's window shows about it: its label, its status and the
// one line describing what it waits for.
import type { PendingRequest, SessionView } from '../generated/api';

export const AGENT_NAMES: Record<string, string> = {
  claude: 'Claude Code',
  codex: 'Codex',
  copilot: 'Copilot CLI',
  cursor: 'Cursor CLI',
  agy: 'Antigravity',
  grok: 'Grok Build',
};

const SHELL_TOOLS = new Set(['Bash', 'PowerShell', 'shell', 'exec', 'exec_command', 'local_shell']);
const EDIT_TOOLS = new Set(['Edit', 'MultiEdit', 'Write', 'NotebookEdit', 'apply_patch']);

export function agentName(agent: string): string {
  return AGENT_NAMES[agent] ?? agent;
}

// Cut to n characters (code points), with an ellipsis when cut.
export function clip(text: string, n: number): string {
  const cps = [...text];
  return cps.length <= n ? text : cps.slice(0, n - 1).join('') + '…';
}

function firstLine(text: string): string {
  return text.split(/\r?\n/).find((l) => l.trim() !== '')?.trim() ?? '';
}

// The session's label: its title when it has one, else the agent's name and
// the project's; preceded by the fenrow's name when there is one.
export function sessionLabel(fenrowName: string, projectName: string, v: SessionView): string {
  const title = (v.titleOverride ?? v.title ?? '').trim();
  let label = title || agentName(v.agent) + (projectName ? ` in ${projectName}` : '');
  if (fenrowName) label = `${fenrowName} · ${label}`;
  return label;
}

// Added and removed lines of a unified patch.
function patchCounts(patch: string): [number, number] {
  let add = 0;
  let del = 0;
  for (const l of patch.split('\n')) {
    if (l.startsWith('+++') || l.startsWith('---')) continue;
    if (l.startsWith('+')) add++;
    else if (l.startsWith('-')) del++;
  }
  return [add, del];
}

// One line describing what the session waits for.
export function pendingText(v: SessionView): string {
  const p: PendingRequest | null = v.pending;
  const kind = p?.kind ?? v.badge?.pendingKind ?? '';
  if (p) {
    if (p.kind === 'plan') {
      const line = firstLine(p.targetFull || p.target || '');
      return line ? `Plan ready: ${clip(line, 180)}` : 'Plan ready';
    }
    if (p.kind === 'question') {
      const q = (p.questions ?? []).map((x) => x.question.trim()).find((x) => x !== '');
      return q ? clip(q, 180) : 'Has a question for you';
    }
    if (SHELL_TOOLS.has(p.toolName)) return `Wants to run: ${firstLine(p.targetFull || p.target)}`;
    if (EDIT_TOOLS.has(p.toolName)) {
      const [add, del] = patchCounts(p.patch ?? '');
      const counts = p.patch ? ` (+${add} −${del})` : '';
      return `Wants to edit ${clip(p.target, 160)}${counts}`;
    }
    if (p.toolName) return `Wants to use ${p.toolName}`;
  }
  if (kind && kind !== 'approval' && kind !== 'permission') return 'Needs your input';
  return 'Needs your approval';
}

// The status a person reads on the session's window.
export function statusText(v: SessionView): string {
  if (v.status === 'closed') return v.exitCode && !v.closedByUser ? `Ended (exit ${v.exitCode})` : 'Ended';
  switch (v.badge?.kind) {
    case 'error':
      return 'Stopped with an error';
    case 'waiting':
      return 'Needs you';
    case 'running':
      return 'Working';
    case 'done':
      return 'Turn ended';
    default:
      return 'Idle';
  }
}
