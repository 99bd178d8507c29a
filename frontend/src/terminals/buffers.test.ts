import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreError } from '../core/errors';
import { LARGE_CAP, SMALL_CAP } from './buffer';
import { TerminalBuffers, type BufferCore } from './buffers';

// Node's encoder: the test streams megabytes.
const encodeBase64 = (b: Uint8Array) => Buffer.from(b).toString('base64');

const enc = new TextEncoder();
const dec = (chunks: Uint8Array[]) => new TextDecoder().decode(concat(chunks));
function concat(chunks: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(chunks.reduce((a, c) => a + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// A back end whose scrollback answers the test releases by hand.
function fakeCore(scrollback?: (id: string) => Promise<unknown>) {
  const handlers = new Map<string, ((d: unknown) => void)[]>();
  const watched: string[][] = [];
  const core: BufferCore = {
    getScrollbackAt: scrollback ?? (async () => ({ dataB64: '', end: 0 })),
    getScrollback: async () => {
      throw new CoreError('not_found', 'tile');
    },
    setWatchedTerminals: async (ids) => {
      watched.push(ids);
    },
    onEvent(name, h) {
      handlers.set(name, [...(handlers.get(name) ?? []), h]);
      return () => {};
    },
  };
  const emit = (name: string, d: unknown) => (handlers.get(name) ?? []).forEach((h) => h(d));
  let end = 0;
  const data = (id: string, text: string | Uint8Array) => {
    const b = typeof text === 'string' ? enc.encode(text) : text;
    end += b.length;
    emit('terminal:data', { id, dataB64: encodeBase64(b), end });
  };
  return { core, emit, data, watched, end: () => end };
}

describe('terminal buffers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a view opened while 3 MiB stream in shows the scrollback and later output exactly once, in order', async () => {
    let answer!: (v: unknown) => void;
    const f = fakeCore(() => new Promise((r) => (answer = r)));
    const buffers = new TerminalBuffers(f.core);
    // 3 MiB of numbered lines; the view opens in the middle.
    const line = (i: number) => `line ${String(i).padStart(7, '0')} ${'x'.repeat(100)}\n`;
    const lines: string[] = [];
    for (let i = 0, n = 0; n < 1.5 * 1024 * 1024; i++) {
      lines.push(line(i));
      n += lines[i].length;
    }
    const firstHalf = lines.join('');
    f.data('t', firstHalf);
    const got: Uint8Array[] = [];
    let ready = false;
    buffers.attach('t', (b) => got.push(b), () => (ready = true));
    // The back end's scrollback is the last 2 MiB up to here; two more chunks
    // arrive while it loads, one of them already inside the scrollback.
    const scrollEnd = f.end() + 100;
    const more = lines.map((l) => l.replace('line', 'more')).join('');
    f.data('t', more.slice(0, 100)); // ends at scrollEnd: already in the scrollback
    f.data('t', more.slice(100));
    const scrollText = (firstHalf + more.slice(0, 100)).slice(-LARGE_CAP);
    answer({ dataB64: encodeBase64(enc.encode(scrollText)), end: scrollEnd });
    await vi.waitFor(() => expect(ready).toBe(true));
    f.data('t', 'tail\n');
    const text = dec(got);
    const want = (firstHalf + more + 'tail\n').slice(-text.length);
    expect(text.length).toBeGreaterThan(LARGE_CAP - 20 * 1024);
    // Compared as a flag: a diff of megabytes would take longer than the test.
    let firstDiff = -1;
    if (text !== want) for (let i = 0; i < text.length && firstDiff < 0; i++) if (text[i] !== want[i]) firstDiff = i;
    expect(firstDiff < 0 ? '' : `differs at ${firstDiff}: ${JSON.stringify(text.slice(firstDiff, firstDiff + 40))}`).toBe('');
  }, 30_000);

  it('a failed load keeps the live output collected meanwhile', async () => {
    let fail!: (e: unknown) => void;
    const f = fakeCore(() => new Promise((_, rej) => (fail = rej)));
    const buffers = new TerminalBuffers(f.core);
    f.data('t', 'before ');
    const got: Uint8Array[] = [];
    let ready = false;
    buffers.attach('t', (b) => got.push(b), () => (ready = true));
    f.data('t', 'during');
    fail(new CoreError('internal', 'boom'));
    await vi.waitFor(() => expect(ready).toBe(true));
    expect(dec(got)).toBe('before during');
  });

  it('falls back to GetScrollback when GetScrollbackAt is not implemented', async () => {
    const f = fakeCore(async () => {
      throw new CoreError('not_implemented', 'GetScrollbackAt');
    });
    f.core.getScrollback = async () => encodeBase64(enc.encode('old'));
    const buffers = new TerminalBuffers(f.core);
    const got: Uint8Array[] = [];
    let ready = false;
    buffers.attach('t', (b) => got.push(b), () => (ready = true));
    f.data('t', '+new');
    await vi.waitFor(() => expect(ready).toBe(true));
    expect(dec(got)).toBe('old+new'); // no end known: every live chunk is appended
  });

  it('after the link came back, a shown terminal reloads its scrollback past the gap and its view redraws; an unshown one drops its buffer', async () => {
    // The back end's output of each terminal as it wrote it, its scrollback
    // answered when the test says; the page misses the middle part.
    const backend = new Map<string, string>();
    let answer: (() => void) | null = null;
    const f = fakeCore(
      (id) =>
        new Promise((r) => {
          answer = () => r({ dataB64: encodeBase64(enc.encode(backend.get(id) ?? '')), end: (backend.get(id) ?? '').length });
        }),
    );
    const buffers = new TerminalBuffers(f.core);
    const out = (id: string, text: string, seen = true) => {
      const all = (backend.get(id) ?? '') + text;
      backend.set(id, all);
      if (seen) f.emit('terminal:data', { id, dataB64: encodeBase64(enc.encode(text)), end: all.length });
    };
    out('t', 'one ');
    const got: Uint8Array[] = [];
    let refills = 0;
    let ready = false;
    buffers.attach('t', (b) => got.push(b), () => (ready = true), () => refills++);
    answer!();
    await vi.waitFor(() => expect(ready).toBe(true));
    out('u', 'unshown');
    out('t', 'two ', false);
    buffers.reload();
    // One chunk comes while the scrollback loads and is in it, one after it.
    out('t', 'three');
    answer!();
    out('t', ' four');
    await vi.waitFor(() => expect(refills).toBe(1));
    expect(new TextDecoder().decode(buffers.bytesOf('t'))).toBe('one two three four');
    expect(buffers.has('u')).toBe(false);
    out('t', ' five');
    expect(new TextDecoder().decode(buffers.bytesOf('t'))).toBe('one two three four five');
    expect(dec(got)).toBe('one  five'); // the view redraws from bytesOf; then live output again
  });

  it('keeps 64 KiB of an unopened terminal, up to 2 MiB once opened', async () => {
    const f = fakeCore();
    const buffers = new TerminalBuffers(f.core);
    const big = new Uint8Array(100 * 1024).fill(65);
    f.data('t', big);
    expect(buffers.held().bytes).toBe(SMALL_CAP);
    let ready = false;
    buffers.attach('t', () => {}, () => (ready = true));
    await vi.waitFor(() => expect(ready).toBe(true));
    for (let i = 0; i < 30; i++) f.data('t', big);
    expect(buffers.held().bytes).toBeGreaterThan(LARGE_CAP - 64 * 1024);
    expect(buffers.held().bytes).toBeLessThanOrEqual(LARGE_CAP + 16 * 1024);
  });

  it('the seventeenth ended unshown terminal drops the oldest buffer; memory pressure trims to 64 KiB', async () => {
    const f = fakeCore();
    const buffers = new TerminalBuffers(f.core);
    for (let i = 0; i < 17; i++) {
      f.data(`t${i}`, 'x');
      f.emit('terminal:exit', { id: `t${i}`, exitCode: 0, closedByUser: false });
    }
    expect(buffers.has('t0')).toBe(false);
    expect(buffers.has('t1')).toBe(true);
    expect(buffers.held().tiles).toBe(16);

    let ready = false;
    const detach = buffers.attach('big', () => {}, () => (ready = true));
    await vi.waitFor(() => expect(ready).toBe(true));
    f.data('big', new Uint8Array(500 * 1024));
    detach();
    f.emit('app:memory-pressure', { level: 'warning' });
    expect(buffers.bytesOf('big').length).toBe(SMALL_CAP);
  });

  it('a reopened terminal starts empty', () => {
    const f = fakeCore();
    const buffers = new TerminalBuffers(f.core);
    f.data('t', 'old');
    f.emit('terminal:exit', { id: 't', exitCode: 0 });
    f.emit('terminal:update', { id: 't', alive: true });
    expect(buffers.has('t')).toBe(false);
  });

  it('reports the shown terminals 50 ms after the last change, only when the list changed', () => {
    const f = fakeCore();
    const buffers = new TerminalBuffers(f.core);
    const a = buffers.watch('b');
    const b = buffers.watch('a');
    a.shown(true);
    b.shown(true);
    vi.advanceTimersByTime(49);
    expect(f.watched).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(f.watched).toEqual([['a', 'b']]);
    b.shown(false);
    b.shown(true);
    vi.advanceTimersByTime(50);
    expect(f.watched).toHaveLength(1);
    a.release();
    vi.advanceTimersByTime(50);
    expect(f.watched).toEqual([['a', 'b'], ['a']]);
  });

  it('tail: the last non-blank lines without escape sequences', () => {
    const f = fakeCore();
    const buffers = new TerminalBuffers(f.core);
    f.data('t', '\x1b[1;32mgreen\x1b[0m   \r\n\r\n\x1b]0;title\x07two\n\x1b(Bthree  \n\n');
    expect(buffers.tail('t', 2)).toEqual(['two', 'three']);
    expect(buffers.tail('t', 5)).toEqual(['green', 'two', 'three']);
  });
});
