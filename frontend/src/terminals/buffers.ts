// Terminal buffers: the output of every terminal, shared by all views of it.
// Live output arrives as "terminal:data" events; a view opened on a terminal
// is first filled from the back end's scrollback, spliced with the live
// output that arrived meanwhile by stream offset, so no byte shows twice or
// goes missing. The buffers also report which terminals are on screen and
// give up the output of ended terminals nobody shows.
import { CoreError } from '../core/errors';
import { ByteBuffer, LARGE_CAP, SMALL_CAP } from './buffer';

export type OutputHandler = (bytes: Uint8Array) => void;

export interface BufferCore {
  getScrollbackAt(id: string): Promise<unknown>;
  getScrollback(id: string): Promise<string>;
  setWatchedTerminals(ids: string[]): Promise<void>;
  onEvent(name: string, handler: (data: unknown) => void): () => void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface WatchHandle {
  shown(on: boolean): void;
  release(): void;
}

export interface BufferStats {
  tiles: number;
  bytes: number;
  chunks: number;
}

// Ended terminals that keep a buffer while no view shows them.
export const KEEP_ENDED = 16;
export const WATCH_DEBOUNCE_MS = 50;
const TAIL_CHUNKS = 32;

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const LOOKUP = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) LOOKUP[ALPHABET.charCodeAt(i)] = i;

// Standard base64 (padding optional) straight into bytes, so UTF-8
// sequences split across chunks stay intact. Throws on a foreign character.
export function decodeBase64(b64: string): Uint8Array {
  let len = b64.length;
  while (len > 0 && b64.charCodeAt(len - 1) === 61 /* = */) len--;
  const out = new Uint8Array(Math.floor((len * 3) / 4));
  let acc = 0;
  let bits = 0;
  let at = 0;
  for (let i = 0; i < len; i++) {
    const c = b64.charCodeAt(i);
    const v = c < 128 ? LOOKUP[c] : -1;
    if (v < 0) throw new Error('not base64');
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = (acc >> bits) & 0xff;
    }
  }
  return at === out.length ? out : out.subarray(0, at);
}

export function encodeBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  let line = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    line += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
    if (line.length >= 8192) {
      parts.push(line);
      line = '';
    }
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    line += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + '==';
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    line += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + '=';
  }
  parts.push(line);
  return parts.join('');
}

interface Live {
  bytes: Uint8Array;
  end: number;
}

const ESCAPES =
  // eslint-disable-next-line no-control-regex
  /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[PX^_][^\x1b]*\x1b\\|\x1b[ -/]*[0-~]/g;

// Plain text of terminal output: escape sequences removed.
export function stripEscapes(text: string): string {
  return text.replace(ESCAPES, '');
}

export class TerminalBuffers {
  private readonly buffers = new Map<string, ByteBuffer>();
  private readonly loaded = new Set<string>();
  private readonly loading = new Map<string, { live: Live[]; done: Promise<void> }>();
  private readonly views = new Map<string, Set<OutputHandler>>();
  // Per terminal, the views' redraws from the whole buffer (after a reload).
  private readonly refills = new Map<string, Set<() => void>>();
  private readonly listeners = new Set<(id: string) => void>();
  private ended: string[] = [];
  private readonly watchCounts = new Map<string, number>();
  private sentWatched: string = '[]';
  private watchTimer: unknown = null;
  // False when the back end keeps no scrollback: buffers hold up to the large cap at once.
  private readonly backendScrollback: boolean;
  private readonly timers: Timers;
  private readonly unsubscribe: (() => void)[] = [];

  constructor(
    private readonly core: BufferCore,
    options: { timers?: Timers; backendScrollback?: boolean } = {},
  ) {
    this.timers = options.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    };
    this.backendScrollback = options.backendScrollback ?? true;
    this.unsubscribe.push(
      core.onEvent('terminal:data', (d) => this.onData(d)),
      core.onEvent('terminal:exit', (d) => {
        const id = (d as { id?: unknown } | null)?.id;
        if (typeof id === 'string') this.markEnded(id);
      }),
      core.onEvent('terminal:update', (d) => {
        const t = d as { id?: unknown; alive?: unknown } | null;
        if (!t || typeof t.id !== 'string') return;
        if (t.alive === false) {
          if (!this.ended.includes(t.id)) this.markEnded(t.id);
        } else if (t.alive === true && this.ended.includes(t.id)) {
          // A reopened terminal starts empty.
          this.ended = this.ended.filter((x) => x !== t.id);
          this.reset(t.id);
        }
      }),
      core.onEvent('app:memory-pressure', (d) => {
        const level = (d as { level?: unknown } | null)?.level;
        if (level !== 'normal') this.trimUnshown();
      }),
    );
  }

  dispose(): void {
    for (const u of this.unsubscribe) u();
    if (this.watchTimer !== null) this.timers.clearTimeout(this.watchTimer);
  }

  private cap(id: string): number {
    return !this.backendScrollback || this.loaded.has(id) ? LARGE_CAP : SMALL_CAP;
  }

  private buffer(id: string): ByteBuffer {
    let b = this.buffers.get(id);
    if (!b) this.buffers.set(id, (b = new ByteBuffer()));
    return b;
  }

  private onData(data: unknown): void {
    const d = data as { id?: unknown; dataB64?: unknown; end?: unknown } | null;
    if (!d || typeof d.id !== 'string' || typeof d.dataB64 !== 'string') return;
    let bytes: Uint8Array;
    try {
      bytes = decodeBase64(d.dataB64);
    } catch {
      return;
    }
    const id = d.id;
    const load = this.loading.get(id);
    if (load) {
      load.live.push({ bytes, end: typeof d.end === 'number' ? d.end : 0 });
    } else {
      this.buffer(id).append(bytes, this.cap(id));
      for (const h of [...(this.views.get(id) ?? [])]) h(bytes);
    }
    for (const l of [...this.listeners]) l(id);
  }

  // Replays the buffered output to the handler, calls ready, then passes on
  // live output; refill is called when the buffer was loaded anew (see
  // reload), for the view to redraw from bytesOf. Returns the detach function.
  attach(id: string, handler: OutputHandler, ready: () => void = () => {}, refill?: () => void): () => void {
    let detached = false;
    const start = () => {
      if (detached) return;
      for (const c of this.buffers.get(id)?.chunks() ?? []) handler(c);
      ready();
      let set = this.views.get(id);
      if (!set) this.views.set(id, (set = new Set()));
      set.add(handler);
      if (refill) {
        let r = this.refills.get(id);
        if (!r) this.refills.set(id, (r = new Set()));
        r.add(refill);
      }
    };
    if (!this.backendScrollback || this.loaded.has(id)) start();
    else void this.load(id).then(start);
    return () => {
      if (detached) return;
      detached = true;
      const set = this.views.get(id);
      set?.delete(handler);
      if (set && set.size === 0) this.views.delete(id);
      if (refill) {
        const r = this.refills.get(id);
        r?.delete(refill);
        if (r && r.size === 0) this.refills.delete(id);
      }
      this.evict();
    };
  }

  // The link to the back end came back: output sent while it was away (or
  // dropped by the back end for a connection that fell behind) is missing
  // from the buffers. A terminal without a view gives up its buffer (its
  // next view loads the scrollback); one with views loads its scrollback
  // again, and its views redraw from it.
  reload(): void {
    if (!this.backendScrollback) return;
    for (const id of [...this.buffers.keys()]) {
      if (this.loading.has(id)) continue;
      if (!this.views.has(id)) {
        this.reset(id);
        continue;
      }
      this.loaded.delete(id);
      void this.load(id).then(() => {
        for (const r of [...(this.refills.get(id) ?? [])]) r();
      });
    }
  }

  // Loads the terminal's scrollback once; a second view waits for the same load.
  private load(id: string): Promise<void> {
    const running = this.loading.get(id);
    if (running) return running.done;
    const entry = { live: [] as Live[], done: Promise.resolve() };
    entry.done = (async () => {
      let scroll: Uint8Array | null = null;
      let end: number | null = null;
      try {
        try {
          const r = (await this.core.getScrollbackAt(id)) as { dataB64?: unknown; end?: unknown } | null;
          scroll = decodeBase64(typeof r?.dataB64 === 'string' ? r.dataB64 : '');
          end = typeof r?.end === 'number' && r.end > 0 ? r.end : null;
        } catch (err) {
          if (!(err instanceof CoreError && err.code === 'not_implemented')) throw err;
          scroll = decodeBase64(await this.core.getScrollback(id));
        }
      } catch {
        scroll = null;
      }
      this.loading.delete(id);
      const b = this.buffer(id);
      if (scroll) {
        b.clear();
        this.loaded.add(id);
        b.append(scroll, LARGE_CAP);
        for (const c of entry.live) if (end === null || c.end > end) b.append(c.bytes, LARGE_CAP);
      } else {
        // The load failed: the live output collected meanwhile joins the old buffer.
        for (const c of entry.live) b.append(c.bytes, this.cap(id));
        this.loaded.add(id);
      }
    })();
    this.loading.set(id, entry);
    return entry.done;
  }

  // The last n non-blank lines of recent output as plain text.
  tail(id: string, n: number): string[] {
    const chunks = this.buffers.get(id)?.chunks() ?? [];
    const recent = chunks.slice(-TAIL_CHUNKS);
    let len = recent.reduce((a, c) => a + c.length, 0);
    const all = new Uint8Array(len);
    len = 0;
    for (const c of recent) {
      all.set(c, len);
      len += c.length;
    }
    const text = new TextDecoder().decode(all.subarray(Math.max(0, all.length - SMALL_CAP)));
    return stripEscapes(text)
      .split(/\r?\n|\r/)
      .map((l) => l.trimEnd())
      .filter((l) => l !== '')
      .slice(-n);
  }

  onOutput(listener: (id: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  reset(id: string): void {
    this.buffers.delete(id);
    this.loaded.delete(id);
  }

  has(id: string): boolean {
    return this.buffers.has(id);
  }

  bytesOf(id: string): Uint8Array {
    return this.buffers.get(id)?.bytes() ?? new Uint8Array();
  }

  watch(id: string): WatchHandle {
    let on = false;
    const set = (next: boolean) => {
      if (next === on) return;
      on = next;
      const n = (this.watchCounts.get(id) ?? 0) + (next ? 1 : -1);
      if (n > 0) this.watchCounts.set(id, n);
      else this.watchCounts.delete(id);
      this.scheduleWatched();
    };
    return { shown: set, release: () => set(false) };
  }

  private scheduleWatched(): void {
    if (this.watchTimer !== null) this.timers.clearTimeout(this.watchTimer);
    this.watchTimer = this.timers.setTimeout(() => {
      this.watchTimer = null;
      const ids = [...this.watchCounts.keys()].sort();
      const text = JSON.stringify(ids);
      if (text === this.sentWatched) return;
      this.sentWatched = text;
      this.core.setWatchedTerminals(ids).catch(() => {});
    }, WATCH_DEBOUNCE_MS);
  }

  held(): BufferStats {
    let bytes = 0;
    let chunks = 0;
    for (const b of this.buffers.values()) {
      bytes += b.size;
      chunks += b.chunkCount;
    }
    return { tiles: this.buffers.size, bytes, chunks };
  }

  private markEnded(id: string): void {
    this.ended = [...this.ended.filter((x) => x !== id), id];
    this.evict();
  }

  // Ended terminals without a view: beyond the newest 16 with a buffer, the
  // oldest lose it; the others give up their loaded copy above 64 KiB.
  private evict(): void {
    const unshown = this.ended.filter((id) => this.buffers.has(id) && !this.views.has(id));
    let drop = unshown.length - KEEP_ENDED;
    for (const id of unshown) {
      if (drop > 0) {
        this.reset(id);
        drop--;
      } else {
        this.shrink(id);
      }
    }
  }

  private shrink(id: string): void {
    const b = this.buffers.get(id);
    if (!b || !this.backendScrollback || b.size <= SMALL_CAP) return;
    this.loaded.delete(id);
    b.cut(SMALL_CAP);
  }

  // Memory pressure: every terminal without a view or a load gives up its loaded copy.
  private trimUnshown(): void {
    for (const id of this.buffers.keys()) {
      if (this.views.has(id) || this.loading.has(id)) continue;
      this.loaded.delete(id);
      this.buffers.get(id)!.cut(SMALL_CAP);
    }
  }
}
