// The performance overlay (feature flag perf.hud): the page's frame numbers
// every second, the back end's GetPerfStats every 2 s, the terminal buffers.
import { useEffect, useState } from 'react';
import { useServices } from '../app/services';
import { PerfMeter, tileRows, type PerfSnapshot, type TileStat } from './perfMeter';

interface BackendStats {
  cpu?: number;
  memory?: number;
  tiles?: TileStat[] | null;
}

export function PerfOverlay() {
  const { core, buffers } = useServices();
  const [snap, setSnap] = useState<PerfSnapshot | null>(null);
  const [heap, setHeap] = useState<number | null>(null);
  const [backend, setBackend] = useState<BackendStats | null>(null);

  useEffect(() => {
    const meter = new PerfMeter();
    let raf = 0;
    const tick = (t: number) => {
      meter.frame(t);
      raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    let observer: PerformanceObserver | null = null;
    try {
      observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => meter.longTask(e.startTime)));
      observer.observe({ type: 'longtask', buffered: false });
    } catch {
      observer = null; // no long-task timing in this engine
    }
    const second = setInterval(() => {
      setSnap(meter.snapshot(performance.now()));
      const mem = (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory;
      setHeap(mem ? mem.usedJSHeapSize : null);
    }, 1000);
    const twoSeconds = setInterval(() => {
      (core.call('GetPerfStats', []) as Promise<BackendStats>).then(setBackend, () => setBackend(null));
    }, 2000);
    return () => {
      cancelAnimationFrame(raf);
      observer?.disconnect();
      clearInterval(second);
      clearInterval(twoSeconds);
    };
  }, [core]);

  const held = buffers.held();
  const mb = (n: number) => `${(n / (1024 * 1024)).toFixed(1)} MB`;
  return (
    <aside className="kp-perf" data-kp-slow={snap?.slow ? 'true' : 'false'} aria-label="Performance">
      {snap ? (
        <div>
          {snap.fps} fps · {snap.slowFrames} slow · slowest {snap.slowestMs} ms · {snap.longTasks} long tasks
          {heap !== null ? ` · heap ${mb(heap)}` : ''}
        </div>
      ) : null}
      <div>
        terminals {held.tiles} · {mb(held.bytes)} in {held.chunks} chunks
      </div>
      {backend ? (
        <ul>
          <li>
            core {backend.cpu ?? 0}% · {mb(backend.memory ?? 0)}
          </li>
          {tileRows(backend.tiles ?? []).map((t) => (
            <li key={t.name}>
              {t.name} {t.cpu}% · {mb(t.memory)}
            </li>
          ))}
        </ul>
      ) : null}
    </aside>
  );
}
