import { describe, expect, it } from 'vitest';
import { CoreError, RpcError } from './errors';
import type { LinkState } from './transport';
import { createWebSocketTransport, retryDelay, rpcURL, type SocketLike } from './wsTransport';

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
  frames() {
    return this.sent.map((s) => JSON.parse(s));
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const t = createWebSocketTransport('ws://127.0.0.1:9/rpc', (url) => {
    const s = new FakeSocket(url);
    sockets.push(s);
    return s;
  });
  return { t, sockets };
}

describe('WebSocket transport', () => {
  it('builds the address from the page', () => {
    expect(rpcURL({ protocol: 'http:', host: '127.0.0.1:8080' })).toBe('ws://127.0.0.1:8080/rpc');
    expect(rpcURL({ protocol: 'https:', host: 'localhost:1' })).toBe('wss://localhost:1/rpc');
  });

  it('queues calls until the socket opens, in order, then matches replies by id', async () => {
    const { t, sockets } = setup();
    const a = t.call('ListFenrows', []);
    const b = t.call('RenameSession', ['claude:1', 'new title']);
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe('ws://127.0.0.1:9/rpc');
    sockets[0].open();
    expect(sockets[0].frames()).toEqual([
      { jsonrpc: '2.0', id: 1, method: 'Core.ListFenrows', params: [] },
      { jsonrpc: '2.0', id: 2, method: 'Core.RenameSession', params: ['claude:1', 'new title'] },
    ]);
    const c = t.call('GetSettings', []);
    expect(sockets[0].frames()[2].id).toBe(3);
    // Replies in any order; junk is ignored.
    sockets[0].receive('not json');
    sockets[0].receive({ jsonrpc: '2.0', id: '2', result: 'string id is ignored' });
    sockets[0].receive({ jsonrpc: '2.0', id: 99, result: 'nobody waits' });
    sockets[0].receive({ jsonrpc: '2.0', id: 3, result: { theme: 'dark' } });
    sockets[0].receive({ jsonrpc: '2.0', id: 2, result: null });
    sockets[0].receive({ jsonrpc: '2.0', id: 1, result: [{ id: 'f' }] });
    await expect(a).resolves.toEqual([{ id: 'f' }]);
    await expect(b).resolves.toBeNull();
    await expect(c).resolves.toEqual({ theme: 'dark' });
  });

  it('turns errors into rejections, -32601 into not_implemented', async () => {
    const { t, sockets } = setup();
    const missing = t.call('NoSuchThing', []);
    const failed = t.call('DeleteFenrow', ['f']);
    sockets[0].open();
    sockets[0].receive({ jsonrpc: '2.0', id: 1, error: { code: -32601, message: 'method not found: Core.NoSuchThing' } });
    sockets[0].receive({ jsonrpc: '2.0', id: 2, error: { code: -32000, message: 'conflict: still running' } });
    const e1 = (await missing.catch((e) => e)) as any;
    expect(e1).toBeInstanceOf(CoreError);
    expect(e1.code).toBe('not_implemented');
    const e2 = (await failed.catch((e) => e)) as any;
    expect(e2).toBeInstanceOf(RpcError);
    expect([e2.rpcCode, e2.message]).toEqual([-32000, 'conflict: still running']);
  });

  it('fails waiting calls on close and reconnects on the next call', async () => {
    const { t, sockets } = setup();
    const sent = t.call('ListFenrows', []);
    sockets[0].open();
    const queuedOnClosing = t.call('ListSessions', []);
    sockets[0].close();
    for (const p of [sent, queuedOnClosing]) {
      const e = (await p.catch((e) => e)) as any;
      expect(e).toBeInstanceOf(CoreError);
      expect(e.message).toBe('unavailable: core connection closed');
    }
    const again = t.call('ListFenrows', []);
    expect(sockets).toHaveLength(2);
    sockets[1].open();
    expect(sockets[1].frames()).toEqual([{ jsonrpc: '2.0', id: 3, method: 'Core.ListFenrows', params: [] }]);
    sockets[1].receive({ id: 3, result: [] });
    await expect(again).resolves.toEqual([]);
  });

  it('tries again by itself after a close, backing off, and says so', () => {
    const sockets: FakeSocket[] = [];
    const due: { fn: () => void; ms: number }[] = [];
    const t = createWebSocketTransport(
      'ws://127.0.0.1:9/rpc',
      (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      {
        setTimeout: (fn, ms) => due.push({ fn, ms }) - 1,
        clearTimeout: (h) => {
          due[h as number].fn = () => {};
        },
      },
    );
    const seen: LinkState[] = [];
    t.link!.onChange((now) => seen.push(now));
    t.on('session:update', () => {});
    expect(t.link!.state()).toEqual({ status: 'connecting', attempts: 0, trying: false });
    sockets[0].open();
    expect(t.link!.state().status).toBe('open');
    // The server goes: lost, the first try after 1 s.
    sockets[0].close();
    expect(t.link!.state()).toEqual({ status: 'lost', attempts: 0, trying: false });
    expect(due.map((d) => d.ms)).toEqual([1000]);
    // Each failed try waits longer.
    for (const [i, ms] of [2000, 4000, 8000, 15000, 15000].entries()) {
      due[i].fn();
      expect(t.link!.state()).toEqual({ status: 'lost', attempts: i + 1, trying: true });
      sockets[i + 1].close();
      expect(due[i + 1].ms).toBe(ms);
    }
    // "Try again now" does not wait for the timer; a try that opens ends it.
    t.link!.retry();
    t.link!.retry(); // one try at a time
    expect(sockets).toHaveLength(7);
    due[5].fn(); // the cancelled timer does nothing
    expect(sockets).toHaveLength(7);
    sockets[6].open();
    expect(t.link!.state()).toEqual({ status: 'open', attempts: 0, trying: false });
    t.link!.retry(); // nothing to do while open
    expect(sockets).toHaveLength(7);
    expect(seen.map((x) => x.status)).toEqual(['open', ...Array(12).fill('lost'), 'open']);
    expect([0, 1, 3, 4, 9].map(retryDelay)).toEqual([1000, 2000, 8000, 15000, 15000]);
  });

  it('delivers event notifications to subscribers of the name', () => {
    const { t, sockets } = setup();
    const got: unknown[] = [];
    const off = t.on('fenrow:update', (d) => got.push(d));
    expect(sockets).toHaveLength(1); // a subscription opens the socket
    sockets[0].open();
    sockets[0].receive({ jsonrpc: '2.0', method: 'event', params: { name: 'fenrow:update', data: { id: 'a' } } });
    sockets[0].receive({ jsonrpc: '2.0', method: 'event', params: { name: 'other', data: 1 } });
    sockets[0].receive({ jsonrpc: '2.0', method: 'event', params: { data: 1 } });
    off();
    sockets[0].receive({ jsonrpc: '2.0', method: 'event', params: { name: 'fenrow:update', data: { id: 'b' } } });
    expect(got).toEqual([{ id: 'a' }]);
  });
});
