// The page's start: preloader, transport, log and diagnostics, store, then
// the application with its services.
import { StrictMode } from 'react';
import './ui/ui.css';
import './app/shell.css';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { ServicesContext, type Services } from './app/services';
import { createClient } from './core/client';
import { connectLog, installWindowErrorHooks, log } from './core/pageLog';
import type { Transport } from './core/transport';
import { createWindowTransport, hasWindowShell } from './core/windowTransport';
import { createWebSocketTransport } from './core/wsTransport';
import type { DemoBackend } from './demo/backend';
import { createPageStore } from './store/store';
import { cssPageZoom } from './store/theme';
import { startPressDiagnostics } from './watchers/pressDiagnostics';
import { TerminalBuffers } from './terminals/buffers';
import { GpuPool } from './terminals/gpuPool';
import { Drops } from './drops/drops';

async function chooseTransport(): Promise<{ transport: Transport; demo: DemoBackend | null }> {
  if (hasWindowShell()) return { transport: createWindowTransport(), demo: null };
  if (new URLSearchParams(window.location.search).get('mock') === '1') {
    const { startDemo } = await import('./demo');
    const demo = startDemo(window.location.search);
    return { transport: demo.transport, demo };
  }
  return { transport: createWebSocketTransport(), demo: null };
}

interface ShellRuntime {
  WindowSetZoom?: (factor: number) => Promise<unknown> | unknown;
  OnFileDrop?: (cb: (x: number, y: number, paths: string[]) => void) => unknown;
}

function shellRuntime(): ShellRuntime | null {
  return (window as unknown as { runtime?: ShellRuntime }).runtime ?? null;
}

// The window shell's page zoom (SetPageZoom of the native object); in a
// browser the page zooms its root element itself.
function pageZoom(): ((f: number) => Promise<unknown>) | null {
  const core = (window as unknown as { go?: { core?: { Core?: { SetPageZoom?: (f: number) => Promise<unknown> } } } }).go?.core
    ?.Core;
  return core?.SetPageZoom ? (f) => core.SetPageZoom!(f) : null;
}

// Files dropped on the window arrive from the shell with native paths.
function listenForDrops(drops: Drops) {
  shellRuntime()?.OnFileDrop?.((x, y, paths) => {
    if (!drops.drop(x, y, paths)) log('info', 'drop', `refused paths=${paths.length}`);
  });
}

async function boot() {
  const rootElement = document.getElementById('root');
  if (!rootElement) throw new Error('missing #root');
  const root = createRoot(rootElement);

  const { transport, demo } = await chooseTransport();
  const core = createClient(transport, { log });
  connectLog((line) => core.logClient(line));
  installWindowErrorHooks();
  startPressDiagnostics({ log });
  demo?.play();

  const store = createPageStore({ core, log, setPageZoom: pageZoom() ?? cssPageZoom(document) });
  const drops = new Drops();
  listenForDrops(drops);
  const services: Services = { core, store, buffers: new TerminalBuffers(core), gpu: new GpuPool(), drops, demo };
  root.render(
    <StrictMode>
      <ServicesContext.Provider value={services}>
        <App />
      </ServicesContext.Provider>
    </StrictMode>,
  );
}

void boot();
