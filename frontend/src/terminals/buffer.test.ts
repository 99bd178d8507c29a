import { describe, expect, it } from 'vitest';
import { ByteBuffer, CHUNK } from './buffer';

const K = 1024;
const bytes = (n: number, start = 0) => Uint8Array.from({ length: n }, (_, i) => (start + i) % 251);

describe('byte buffer', () => {
  it.each([
    // pieces (sizes), cap, chunk sizes after
    [[100, 200], 1e9, [300]],
    [[8 * K], 1e9, [8 * K]],
    [[100, 8 * K, 100], 1e9, [100, 8 * K, 100]],
    [[10 * K, 10 * K], 1e9, [10 * K, 10 * K]],
    [[7 * K, 7 * K, 7 * K], 1e9, [14 * K, 7 * K]],
    // whole chunks dropped while the excess covers them
    [[10 * K, 10 * K, 10 * K], 20 * K, [10 * K, 10 * K]],
    // a large first chunk is cut and its tail split into 16 KiB chunks
    [[100 * K, 100], 64 * K, [CHUNK, CHUNK, CHUNK, CHUNK - 100, 100]],
    // a single chunk is cut to its last cap bytes
    [[100 * K], 64 * K, [64 * K]],
    // the open chunk alone over the cap keeps its last cap bytes
    [[3 * K, 3 * K], 4 * K, [4 * K]],
  ])('pieces %o under cap %d → chunks %o', (pieces, cap, want) => {
    const b = new ByteBuffer();
    let at = 0;
    const all: number[] = [];
    for (const n of pieces) {
      const p = bytes(n, at);
      at += n;
      all.push(...p);
      b.append(p, cap);
    }
    expect(b.chunks().map((c) => c.length)).toEqual(want);
    const total = want.reduce((a, n) => a + n, 0);
    expect(b.size).toBe(total);
    // The kept bytes are the stream's last ones, in order.
    expect([...b.bytes()]).toEqual(all.slice(all.length - total));
  });
});
