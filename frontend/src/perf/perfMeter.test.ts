import { describe, expect, it } from 'vitest';
import { PerfMeter, tileRows } from './perfMeter';

describe('perf meter', () => {
  it('counts frames of the last second and slow frames of the last 10 s', () => {
    const m = new PerfMeter();
    let t = 0;
    for (let i = 0; i < 120; i++) m.frame((t += 16));
    expect(m.snapshot(t)).toMatchObject({ fps: 63, slowFrames: 0, slow: false });
    for (const gap of [60, 70, 80]) m.frame((t += gap));
    expect(m.snapshot(t)).toMatchObject({ slowFrames: 3, slowestMs: 80, slow: true });
    m.longTask(t);
    expect(m.snapshot(t + 10_001)).toMatchObject({ fps: 0, slowFrames: 0, longTasks: 0, slow: true });
  });

  it('lists eight tiles and sums the rest', () => {
    const tiles = Array.from({ length: 10 }, (_, i) => ({ name: `t${i}`, cpu: i, memory: 1 }));
    const rows = tileRows(tiles);
    expect(rows).toHaveLength(9);
    expect(rows[0].name).toBe('t9');
    expect(rows[8]).toEqual({ name: '2 more', cpu: 1, memory: 2 });
  });
});
