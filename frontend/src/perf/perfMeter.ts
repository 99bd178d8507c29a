// The performance overlay's numbers: the frame rate over the last second,
// frames slower than 50 ms and the slowest frame over the last 10 s, long
// tasks over the last 10 s. The page counts as slow below 30 frames a second
// or at three slow frames.

export const SLOW_FRAME_MS = 50;
export const WINDOW_MS = 10_000;
export const MAX_TILES = 8;

export interface PerfSnapshot {
  fps: number;
  slowFrames: number;
  slowestMs: number;
  longTasks: number;
  slow: boolean;
}

export class PerfMeter {
  private frames: { at: number; ms: number }[] = [];
  private tasks: number[] = [];
  private last: number | null = null;

  frame(at: number): void {
    if (this.last !== null) this.frames.push({ at, ms: at - this.last });
    this.last = at;
    this.trim(at);
  }

  longTask(at: number): void {
    this.tasks.push(at);
    this.trim(at);
  }

  snapshot(now: number): PerfSnapshot {
    this.trim(now);
    const fps = this.frames.filter((f) => f.at > now - 1000).length;
    const slow = this.frames.filter((f) => f.ms > SLOW_FRAME_MS);
    const slowestMs = this.frames.reduce((m, f) => Math.max(m, f.ms), 0);
    return {
      fps,
      slowFrames: slow.length,
      slowestMs: Math.round(slowestMs),
      longTasks: this.tasks.length,
      slow: fps < 30 || slow.length >= 3,
    };
  }

  private trim(now: number): void {
    const from = now - WINDOW_MS;
    while (this.frames.length && this.frames[0].at <= from) this.frames.shift();
    while (this.tasks.length && this.tasks[0] <= from) this.tasks.shift();
  }
}

export interface TileStat {
  name: string;
  cpu: number;
  memory: number;
}

// Up to eight tiles by name (the busiest first), the rest summed as one row.
export function tileRows(tiles: readonly TileStat[]): TileStat[] {
  const sorted = [...tiles].sort((a, b) => b.cpu - a.cpu);
  if (sorted.length <= MAX_TILES) return sorted;
  const rest = sorted.slice(MAX_TILES);
  return [
    ...sorted.slice(0, MAX_TILES),
    {
      name: `${rest.length} more`,
      cpu: rest.reduce((a, t) => a + t.cpu, 0),
      memory: rest.reduce((a, t) => a + t.memory, 0),
    },
  ];
}
