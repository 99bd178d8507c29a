// One view of one terminal: an xterm.js emulator fed from the shared
// terminal buffers, sending the user's input and size to the back end.
// Off screen the tile is parked: its output is queued, its GPU renderer goes
// back to the pool, and under memory pressure its scrollback shrinks.
import { useEffect, useRef } from 'react';
import { useStore } from 'zustand';
import { Terminal, type ITheme } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { SearchAddon } from '@xterm/addon-search';
import '@xterm/xterm/css/xterm.css';
import { useServices } from '../app/services';
import { zoomFactor } from '../store/theme';
import { encodeBase64 } from './buffers';
import { filterInput, inputBase64, isShiftEnter, shiftEnterBytes } from './input';
import { ResizeReporter } from './resize';
import type { PoolTile } from './gpuPool';

export const QUEUE_LIMIT = 1024 * 1024;
const SCROLLBACK = 2000;
const SCROLLBACK_PRESSED = 200;

const THEMES: Record<string, ITheme> = {
  dark: { background: '#111214', foreground: '#e6e6e6', cursor: '#e6e6e6' },
  'dark-graphite': { background: '#1b1c1e', foreground: '#e1e1e1', cursor: '#e1e1e1' },
  light: { background: '#ffffff', foreground: '#1d1d1f', cursor: '#1d1d1f', selectionBackground: '#c7d7f5' },
};

export function terminalTheme(name: string | undefined, pageTheme: string | undefined): ITheme {
  const key = name === 'follow' || !name ? (pageTheme === 'light' ? 'light' : 'dark') : name;
  return THEMES[key] ?? THEMES.dark;
}

// Links in the output open in the system browser (the window shell's), only
// for web addresses.
export function openLink(uri: string): void {
  if (!/^https?:\/\//i.test(uri)) return;
  const rt = (window as unknown as { runtime?: { BrowserOpenURL?: (u: string) => void } }).runtime;
  if (rt?.BrowserOpenURL) rt.BrowserOpenURL(uri);
  else window.open(uri, '_blank', 'noopener,noreferrer');
}

function hasWebGL2(): boolean {
  try {
    return !!document.createElement('canvas').getContext('webgl2');
  } catch {
    return false;
  }
}

export function TerminalTile({ id, agent }: { id: string; agent?: string | null }) {
  const { core, buffers, gpu, store } = useServices();
  const ref = useRef<HTMLDivElement>(null);
  const settings = useStore(store, (s) => s.settings);
  const termRef = useRef<Terminal | null>(null);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    const s = store.getState().settings;
    const term = new Terminal({
      fontFamily: [s.terminalFont, '"Geist Mono"', 'ui-monospace', 'monospace'].filter(Boolean).join(', '),
      fontSize: Math.round(((s.terminalFontSize as number) || 13) / zoomFactor(s.uiScale as number)),
      lineHeight: 1.15,
      minimumContrastRatio: 4.5,
      cursorBlink: !reduced,
      scrollback: SCROLLBACK,
      theme: terminalTheme(s.terminalTheme as string, s.theme as string),
      allowProposedApi: true,
    });
    termRef.current = term;
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((_e, uri) => openLink(uri)));
    term.loadAddon(new SearchAddon({ highlightLimit: 1000 }));
    term.open(el);

    let replaying = true;
    // The replay sits in the queue of a parked tile: it ends once the queue is written.
    let replayQueued = false;
    let parked = true;
    let pressure = false;
    let gpuLoading = false;
    let queue: Uint8Array[] = [];
    let queued = 0;
    let disposed = false;
    let webgl: { dispose(): void } | null = null;

    const send = (text: string) => {
      core.writeTerminal(id, inputBase64(text)).catch(() => {});
    };
    // Replies to queries inside the replayed output come while it is parsed:
    // the replay ends when the emulator has parsed what was written before.
    const endReplay = () =>
      term.write(new Uint8Array(), () => {
        replaying = false;
      });
    const flush = () => {
      if (parked || gpuLoading) return;
      for (const b of queue) term.write(b);
      queue = [];
      queued = 0;
      if (replayQueued) {
        replayQueued = false;
        endReplay();
      }
    };
    const output = (bytes: Uint8Array) => {
      if (!parked && !gpuLoading) {
        term.write(bytes);
        return;
      }
      queue.push(bytes);
      queued += bytes.length;
      if (queued > QUEUE_LIMIT) {
        // Too much queued: refill from the terminal buffer when it has the output.
        queue = [];
        queued = 0;
        if (buffers.has(id)) {
          term.reset();
          const all = buffers.bytesOf(id);
          queue = [all];
          queued = all.length;
        }
      }
    };

    const poolTile: PoolTile = {
      async loadGpu() {
        if (!hasWebGL2()) throw new Error('no WebGL 2');
        gpuLoading = true;
        try {
          const { WebglAddon } = await import('@xterm/addon-webgl');
          if (disposed) return;
          const addon = new WebglAddon();
          addon.onContextLoss(() => gpu.contextLost(poolTile));
          term.loadAddon(addon);
          webgl = addon;
        } finally {
          gpuLoading = false;
          flush();
        }
      },
      releaseGpu() {
        webgl?.dispose();
        webgl = null;
      },
    };
    gpu.add(poolTile);

    const dataSub = term.onData((d) => {
      const out = filterInput(d, replaying);
      if (out) send(out);
    });
    const binSub = term.onBinary((d) => {
      const out = filterInput(d, replaying);
      if (!out) return;
      core.writeTerminal(id, encodeBase64(Uint8Array.from(out, (c) => c.charCodeAt(0) & 0xff))).catch(() => {});
    });
    term.attachCustomKeyEventHandler((e) => {
      if (!isShiftEnter(e)) return true;
      if (e.type === 'keydown') {
        e.preventDefault();
        send(shiftEnterBytes(agent));
      }
      return false;
    });

    const reporter = new ResizeReporter((cols, rows) => {
      core.resizeTerminal(id, cols, rows).catch(() => {});
    });
    const resizeSub = term.onResize(({ cols, rows }) => reporter.resized(cols, rows));
    const refit = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) {
        try {
          fit.fit();
        } catch {
          // Not laid out yet.
        }
      }
      reporter.resized(term.cols, term.rows);
    };
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(refit);
    ro?.observe(el);
    refit();

    const watch = buffers.watch(id);
    const setVisible = (visible: boolean) => {
      parked = !visible;
      watch.shown(visible);
      gpu.setVisible(poolTile, visible);
      term.options.scrollback = parked && pressure ? SCROLLBACK_PRESSED : SCROLLBACK;
      if (visible) flush();
    };
    const io =
      typeof IntersectionObserver === 'undefined'
        ? null
        : new IntersectionObserver((entries) => setVisible(entries.some((e) => e.isIntersecting)));
    if (io) io.observe(el);
    else setVisible(true);
    const offPressure = core.onEvent('app:memory-pressure', (d) => {
      pressure = (d as { level?: unknown } | null)?.level !== 'normal';
      term.options.scrollback = parked && pressure ? SCROLLBACK_PRESSED : SCROLLBACK;
    });

    const detach = buffers.attach(
      id,
      output,
      () => {
        if (parked || gpuLoading) replayQueued = true;
        else endReplay();
      },
      () => {
        // The buffer was loaded anew: draw it again from the start.
        replaying = true;
        term.reset();
        queue = [];
        queued = 0;
        output(buffers.bytesOf(id));
        if (parked || gpuLoading) replayQueued = true;
        else endReplay();
      },
    );

    return () => {
      disposed = true;
      detach();
      offPressure();
      io?.disconnect();
      ro?.disconnect();
      watch.release();
      gpu.remove(poolTile);
      reporter.dispose();
      dataSub.dispose();
      binSub.dispose();
      resizeSub.dispose();
      term.dispose();
      termRef.current = null;
    };
  }, [id, agent, core, buffers, gpu, store]);

  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    term.options.theme = terminalTheme(settings.terminalTheme as string, settings.theme as string);
  }, [settings.terminalTheme, settings.theme]);

  return <div className="kp-terminal" ref={ref} data-kp-terminal={id} />;
}
