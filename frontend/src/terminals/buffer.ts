// The output of one terminal as raw bytes in chunks: closed chunks plus one
// open 16 KiB chunk being filled. Appending copies only the new bytes;
// cutting to the cap drops or splits chunks at the front.

export const CHUNK = 16 * 1024;
// A piece at least this large becomes a chunk of its own.
export const OWN_CHUNK = 8 * 1024;
// Caps: while the back end keeps the scrollback the page has not loaded yet,
// and once it is loaded (or the back end keeps none).
export const SMALL_CAP = 64 * 1024;
export const LARGE_CAP = 2 * 1024 * 1024;

export class ByteBuffer {
  private closed: Uint8Array[] = [];
  private open: Uint8Array | null = null;
  private used = 0;
  private total = 0;

  get size(): number {
    return this.total;
  }

  // The chunks in order (the open one trimmed to its used bytes); views, not copies.
  chunks(): Uint8Array[] {
    const out = [...this.closed];
    if (this.open && this.used > 0) out.push(this.open.subarray(0, this.used));
    return out;
  }

  get chunkCount(): number {
    return this.closed.length + (this.open && this.used > 0 ? 1 : 0);
  }

  append(piece: Uint8Array, cap: number): void {
    if (piece.length === 0) return;
    if (piece.length >= OWN_CHUNK) {
      this.closeOpen();
      this.closed.push(piece.slice());
    } else {
      if (!this.open || this.used + piece.length > CHUNK) {
        this.closeOpen();
        this.open = new Uint8Array(CHUNK);
        this.used = 0;
      }
      this.open.set(piece, this.used);
      this.used += piece.length;
    }
    this.total += piece.length;
    this.cut(cap);
  }

  // Cuts the buffer to its last cap bytes, from the front: whole chunks go
  // while the excess covers them; a first chunk longer than the excess by
  // more than a chunk is cut and its tail split into chunks; a last single
  // chunk is cut to its last cap bytes.
  cut(cap: number): void {
    let excess = this.total - cap;
    if (excess <= 0) return;
    const openLen = this.open ? this.used : 0;
    while (this.closed.length > 0 && excess >= this.closed[0].length) {
      excess -= this.closed[0].length;
      this.total -= this.closed[0].length;
      this.closed.shift();
    }
    if (excess <= 0) return;
    if (this.closed.length === 0) {
      // Only the open chunk is left, and it alone exceeds the cap.
      const open = this.open!;
      open.copyWithin(0, openLen - cap, openLen);
      this.used = cap;
      this.total = cap;
      return;
    }
    const first = this.closed[0];
    if (this.closed.length === 1 && openLen === 0) {
      this.closed[0] = first.slice(first.length - cap);
      this.total = cap;
      return;
    }
    if (first.length - excess > CHUNK) {
      const rest = first.subarray(excess);
      const pieces: Uint8Array[] = [];
      for (let at = 0; at < rest.length; at += CHUNK) pieces.push(rest.slice(at, Math.min(at + CHUNK, rest.length)));
      this.closed.splice(0, 1, ...pieces);
      this.total -= excess;
    }
    // Otherwise the first chunk stays whole: the buffer stays less than a chunk over its cap.
  }

  clear(): void {
    this.closed = [];
    this.open = null;
    this.used = 0;
    this.total = 0;
  }

  // The buffer's bytes in one array.
  bytes(): Uint8Array {
    const out = new Uint8Array(this.total);
    let at = 0;
    for (const c of this.chunks()) {
      out.set(c, at);
      at += c.length;
    }
    return out;
  }

  private closeOpen(): void {
    if (this.open && this.used > 0) this.closed.push(this.open.slice(0, this.used));
    this.open = null;
    this.used = 0;
  }
}
