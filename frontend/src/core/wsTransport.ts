// The development server's road: JSON-RPC 2.0 over one WebSocket at /rpc on
// the page's own host. The socket opens on the first call or subscription;
// the run's token travels in the server's cookie, so nothing is added here.
// Requests made before the socket is open wait in a queue and go out in
// order; replies are matched by numeric id; notifications named "event"
// carry the events. When the socket closes, every waiting call fails with
// "unavailable: core connection closed", the link is "lost", and a new socket
// is tried after 1, 2, 4, 8, then every 15 s, or at once by the next call or
// by retry(). Events missed meanwhile are the page's to reload once the link
// is open again.
import { CoreError, RpcError } from './errors';
import type { EventHandler, Link, LinkState, Transport } from './transport';

// The parts of the browser's WebSocket used here (tests pass a fake).
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;
const METHOD_NOT_FOUND = -32601;

export function rpcURL(loc: { protocol: string; host: string } = window.location): string {
  return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}/rpc`;
}

interface Waiting {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export interface RetryTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// The wait before the next try after `failed` tries in a row.
export function retryDelay(failed: number): number {
  return Math.min(15_000, 1000 * 2 ** Math.min(failed, 4));
}

export function createWebSocketTransport(
  url: string = rpcURL(),
  open: SocketFactory = (u) => new WebSocket(u) as unknown as SocketLike,
  timers: RetryTimers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
): Transport {
  let socket: SocketLike | null = null;
  let nextId = 1;
  let queue: string[] = [];
  const waiting = new Map<number, Waiting>();
  const listeners = new Map<string, Set<EventHandler>>();
  let state: LinkState = { status: 'connecting', attempts: 0, trying: false };
  const watchers = new Set<(now: LinkState, before: LinkState) => void>();
  let retryTimer: unknown = null;

  function setState(next: LinkState) {
    const before = state;
    state = next;
    for (const w of [...watchers]) w(state, before);
  }

  function deliver(name: string, data: unknown) {
    const set = listeners.get(name);
    if (!set) return;
    for (const h of [...set]) h(data);
  }

  function onMessage(raw: unknown) {
    if (typeof raw !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(raw);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const m = msg as { method?: unknown; params?: unknown; id?: unknown; error?: unknown; result?: unknown };
    if (m.method === 'event') {
      const p = m.params as { name?: unknown; data?: unknown } | null | undefined;
      if (p && typeof p.name === 'string') deliver(p.name, p.data);
      return;
    }
    if (typeof m.id !== 'number') return;
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.error !== undefined && m.error !== null) {
      const e = m.error as { code?: unknown; message?: unknown };
      const code = typeof e.code === 'number' ? e.code : 0;
      const message = typeof e.message === 'string' ? e.message : '';
      w.reject(code === METHOD_NOT_FOUND ? new CoreError('not_implemented', message) : new RpcError(code, message));
      return;
    }
    w.resolve(m.result);
  }

  function onClose(closed: SocketLike) {
    if (socket !== closed) return;
    socket = null;
    queue = [];
    const failed = [...waiting.values()];
    waiting.clear();
    for (const w of failed) w.reject(new CoreError('unavailable', 'core connection closed'));
    const attempts = state.status === 'lost' ? state.attempts : 0;
    setState({ status: 'lost', attempts, trying: false });
    retryTimer = timers.setTimeout(() => {
      retryTimer = null;
      ensure();
    }, retryDelay(attempts));
  }

  function ensure(): SocketLike {
    if (socket) return socket;
    if (retryTimer !== null) {
      timers.clearTimeout(retryTimer);
      retryTimer = null;
    }
    const s = open(url);
    socket = s;
    if (state.status === 'lost') setState({ status: 'lost', attempts: state.attempts + 1, trying: true });
    s.onopen = () => {
      if (socket !== s) return;
      const frames = queue;
      queue = [];
      for (const f of frames) s.send(f);
      setState({ status: 'open', attempts: 0, trying: false });
    };
    s.onmessage = (ev) => onMessage(ev.data);
    s.onclose = () => onClose(s);
    s.onerror = () => {
      // A close follows every error; the close fails the waiting calls.
    };
    return s;
  }

  const link: Link = {
    state: () => state,
    onChange(handler) {
      watchers.add(handler);
      return () => {
        watchers.delete(handler);
      };
    },
    retry() {
      if (state.status === 'lost' && !socket) ensure();
    },
  };

  return {
    kind: 'websocket',
    link,
    call(method, params) {
      const s = ensure();
      const id = nextId++;
      const frame = JSON.stringify({ jsonrpc: '2.0', id, method: `Core.${method}`, params });
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        if (s.readyState === OPEN && queue.length === 0) s.send(frame);
        else queue.push(frame);
      });
    },
    on(event, handler) {
      ensure();
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
}
