// What a terminal tile sends of the emulator's input. The emulator answers
// terminal queries itself, but the back end's own screen already answers
// them, so those replies never go out; while buffered output is replayed into
// a new tile, the replies to the old queries in it (strings, status and
// focus reports) are dropped too.

import { encodeBase64 } from './buffers';

/* eslint-disable no-control-regex */
// Device attributes (primary, secondary, tertiary), cursor position reports,
// the terminal version report.
const QUERY_REPLIES = /\x1b\[[?>=]?[\d;]*c|\x1b\[\??\d+;\d+R|\x1bP>\|[^\x1b]*\x1b\\/g;
// Operating-system-command and device-control strings, status reports, mode
// reports, focus in and out.
const REPLAY_REPLIES = /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1bP[^\x1b]*\x1b\\|\x1b\[\??[\d;]*n|\x1b\[\??[\d;]*\$y|\x1b\[[IO]/g;
/* eslint-enable no-control-regex */

// The part of the emulator's data that goes to the back end ('' = nothing).
export function filterInput(data: string, replaying: boolean): string {
  let out = data.replace(QUERY_REPLIES, '');
  if (replaying) out = out.replace(REPLAY_REPLIES, '');
  return out;
}

// What Shift+Enter sends: ESC CR for Grok and for a shell (no agent), a line
// feed for every other agent; a new line without submitting.
export function shiftEnterBytes(agent: string | null | undefined): string {
  return !agent || agent === 'grok' ? '\x1b\r' : '\n';
}

export interface KeyLike {
  type: string;
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

export function isShiftEnter(e: KeyLike): boolean {
  return e.key === 'Enter' && e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey;
}

// The UTF-8 bytes of typed text in base64, as WriteTerminal takes them.
export function inputBase64(text: string): string {
  return encodeBase64(new TextEncoder().encode(text));
}
