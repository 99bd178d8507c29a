// The pool of GPU renderers of terminal tiles: at most 8 visible tiles hold
// one; a failed load turns GPU rendering off for the page's life; a parked
// tile gives its renderer back 3 s after parking (at once when the setting is
// off); a lost context gives it back at once and keeps new renderers away
// for 30 s.
import type { Timers } from './buffers';

export const MAX_GPU = 8;
export const PARK_RELEASE_MS = 3000;
export const LOSS_PAUSE_MS = 30_000;

export interface PoolTile {
  // Loads the renderer; throws or rejects when it cannot.
  loadGpu(): Promise<void> | void;
  // Drops the renderer; the tile goes back to the ordinary one.
  releaseGpu(): void;
}

interface Entry {
  tile: PoolTile;
  visible: boolean;
  gpu: 'none' | 'loading' | 'held';
  releaseTimer: unknown;
}

export class GpuPool {
  private readonly tiles = new Map<PoolTile, Entry>();
  private failed = false;
  private lostAt = -Infinity;
  enabled = true;

  constructor(
    private readonly now: () => number = () => Date.now(),
    private readonly timers: Timers = {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
  ) {}

  get gpuFailed(): boolean {
    return this.failed;
  }

  holders(): number {
    let n = 0;
    for (const e of this.tiles.values()) if (e.gpu !== 'none') n++;
    return n;
  }

  hasGpu(tile: PoolTile): boolean {
    return this.tiles.get(tile)?.gpu === 'held';
  }

  add(tile: PoolTile): void {
    if (!this.tiles.has(tile)) this.tiles.set(tile, { tile, visible: false, gpu: 'none', releaseTimer: null });
  }

  remove(tile: PoolTile): void {
    const e = this.tiles.get(tile);
    if (!e) return;
    this.release(e);
    this.tiles.delete(tile);
    this.grant();
  }

  setVisible(tile: PoolTile, visible: boolean): void {
    const e = this.tiles.get(tile);
    if (!e || e.visible === visible) return;
    e.visible = visible;
    if (visible) {
      if (e.releaseTimer !== null) this.timers.clearTimeout(e.releaseTimer);
      e.releaseTimer = null;
      this.grant();
    } else if (e.gpu !== 'none') {
      if (!this.enabled) {
        this.release(e);
        this.grant();
      } else {
        e.releaseTimer = this.timers.setTimeout(() => {
          e.releaseTimer = null;
          this.release(e);
          this.grant();
        }, PARK_RELEASE_MS);
      }
    }
  }

  contextLost(tile: PoolTile): void {
    const e = this.tiles.get(tile);
    if (!e) return;
    this.lostAt = this.now();
    this.release(e);
    this.grant();
  }

  // Hands renderers to visible tiles that lack one, while the rules allow.
  grant(): void {
    for (const e of this.tiles.values()) {
      if (!this.enabled || this.failed || this.holders() >= MAX_GPU) return;
      if (this.now() - this.lostAt < LOSS_PAUSE_MS) return;
      if (!e.visible || e.gpu !== 'none') continue;
      e.gpu = 'loading';
      const fail = () => {
        this.failed = true;
        e.gpu = 'none';
      };
      try {
        const r = e.tile.loadGpu();
        if (r && typeof (r as Promise<void>).then === 'function') {
          (r as Promise<void>).then(
            () => {
              if (e.gpu === 'loading') e.gpu = 'held';
            },
            fail,
          );
        } else {
          e.gpu = 'held';
        }
      } catch {
        fail();
      }
    }
  }

  private release(e: Entry): void {
    if (e.releaseTimer !== null) this.timers.clearTimeout(e.releaseTimer);
    e.releaseTimer = null;
    if (e.gpu === 'none') return;
    e.gpu = 'none';
    try {
      e.tile.releaseGpu();
    } catch {
      // A renderer that fails to dispose is gone all the same.
    }
  }
}
