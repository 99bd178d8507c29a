// Toasts: a text, a tone and an optional action. An equal toast (text and
// tone) already shown is replaced with its count raised; only the two newest
// remain. Failed user actions read "Keplo could not {op} ({reason})." with
// the reason chosen by the error's code and, where it says what to change,
// the back end's own message after it.
import { CoreError, normalizeError } from '../core/errors';

export interface ToastAction {
  label: string;
  run(): void;
}

export interface Toast {
  id: number;
  text: string;
  tone: 'error' | 'info' | 'success';
  count: number;
  action?: ToastAction;
}

export const MAX_TOASTS = 2;

const REASONS: Record<string, string> = {
  invalid_argument: 'the request was not valid',
  not_found: 'it no longer exists',
  conflict: 'not possible right now',
  agent_not_installed: 'the agent is not installed',
  not_implemented: 'not supported by this core',
  unavailable: 'no connection to the core',
  internal: 'internal error',
  app_translocated: 'move Keplo to Applications first',
  external_session: 'the session runs outside Keplo',
  session_closed: 'the session has ended',
  process_changed: 'the agent process has changed',
  stop_timeout: 'the agent did not stop within 5 seconds',
  unsupported: 'not supported here',
  fork_unsupported: 'this agent cannot fork a session',
  not_pending: 'the session no longer waits',
  pending_changed: 'the session now asks something else',
  panel_open: 'a panel is open in its terminal',
  prompt_not_submitted: "the message is still in the agent's input box",
  input_not_empty: "the agent's input box already has text",
  feature_off: 'turned off in Settings → Labs',
  later_version: 'supported in a later version',
  account_not_ready: 'the account is not set up yet: finish its setup in Settings → Agents',
  run_in_auto_no_prompt: 'the plan did not start in Auto',
  run_in_auto_no_auto: 'the plan did not start in Auto',
  run_in_auto_not_sent: 'the plan did not start in Auto',
  run_in_auto_busy: 'its plan is starting in Auto',
};

export function reasonOf(code: string): string {
  return REASONS[code] ?? REASONS.internal;
}

// Codes whose back-end message adds nothing the reason does not say.
const NO_DETAIL = new Set(['unavailable', 'not_implemented']);
export const DETAIL_MAX = 200;

// The back end's message as the toast shows it: on one line, without a
// closing full stop, at most DETAIL_MAX characters; empty when it only
// repeats the reason.
export function detailOf(e: CoreError): string {
  if (NO_DETAIL.has(e.code)) return '';
  let d = e.detail.replace(/\s+/g, ' ').trim().replace(/\.+$/, '');
  if (d === '' || d.toLowerCase() === reasonOf(e.code).toLowerCase()) return '';
  const chars = [...d];
  if (chars.length > DETAIL_MAX) d = chars.slice(0, DETAIL_MAX - 1).join('') + '…';
  return d;
}

// How long a toast stays unless the pointer or the focus rests on it:
// errors longer, so they can be read, but never for minutes.
export const TOAST_MS: Record<Toast['tone'], number> = { error: 12_000, info: 6_000, success: 6_000 };

// The toast text of a failed user action: op is the action's wording
// ("open the terminal"); resuming has its own sentence for a conflict.
export function failureText(op: string, err: unknown, opts: { resuming?: boolean } = {}): string {
  const e: CoreError = normalizeError(err);
  if (e.code === 'app_translocated') return 'Move Keplo to Applications and open it again, then try again.';
  if (e.code === 'agent_not_installed') return 'This agent is not installed. Check Settings, Agents.';
  if (e.code === 'conflict' && opts.resuming) {
    return 'Keplo could not resume the session (it is still running somewhere — choose where to continue).';
  }
  const detail = detailOf(e);
  return `Keplo could not ${op} (${reasonOf(e.code)}${detail ? `: ${detail}` : ''}).`;
}

let nextId = 1;

export function pushToast(
  list: readonly Toast[],
  t: { text: string; tone?: Toast['tone']; action?: ToastAction },
): Toast[] {
  const tone = t.tone ?? 'error';
  const same = list.find((x) => x.text === t.text && x.tone === tone);
  const rest = list.filter((x) => x !== same);
  const toast: Toast = { id: nextId++, text: t.text, tone, count: same ? same.count + 1 : 1, action: t.action };
  return [...rest, toast].slice(-MAX_TOASTS);
}
