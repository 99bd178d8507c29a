// Reports a tile's size 100 ms after the last change, and only when the
// columns and rows differ from the last report.
import type { Timers } from './buffers';

export const RESIZE_DEBOUNCE_MS = 100;

export class ResizeReporter {
  private timer: unknown = null;
  private last = '';
  private pending: { cols: number; rows: number } | null = null;

  constructor(
    private readonly send: (cols: number, rows: number) => void,
    private readonly timers: Timers = {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
  ) {}

  resized(cols: number, rows: number): void {
    if (cols < 1 || rows < 1) return;
    this.pending = { cols, rows };
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      const p = this.pending!;
      const key = `${p.cols}x${p.rows}`;
      if (key === this.last) return;
      this.last = key;
      this.send(p.cols, p.rows);
    }, RESIZE_DEBOUNCE_MS);
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
