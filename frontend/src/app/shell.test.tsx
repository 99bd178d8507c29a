// The shell's views in jsdom: workspace windows by key, toasts with counts.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { Transport } from '../core/transport';
import { createPageStore } from '../store/store';
import { TerminalBuffers } from '../terminals/buffers';
import { GpuPool } from '../terminals/gpuPool';
import { Drops } from '../drops/drops';
import { ServicesContext, type Services } from './services';
import { QuitDialog } from './QuitDialog';
import { Toasts } from './Toasts';
import { Workspace } from './Workspace';
import { TooltipProvider } from '../ui';

function services(): Services {
  const t: Transport = {
    kind: 'demo',
    call: async (m) => {
      throw new CoreError('not_implemented', `${m} is not implemented`);
    },
    on: () => () => {},
  };
  const core = createClient(t);
  const store = createPageStore({ core, log: () => {}, doc: null, storage: null, visible: () => true, hasFocus: () => true });
  return { core, store, buffers: new TerminalBuffers(core), gpu: new GpuPool(), drops: new Drops(), demo: null };
}

// Each test's tree is unmounted before jsdom goes away, so no React work
// scheduled by a late answer runs without a window.
afterEach(() => cleanup());

// jsdom has no ResizeObserver; the docking grid only needs it to exist.
beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

describe('shell', () => {
  it('shows the windows of the selected fenrow and ignores keys that do not parse', async () => {
    const s = services();
    s.store.setState({
      selectedFenrowId: 'f',
      sessions: { a: { id: 'a', agent: 'claude', fenrowId: 'f', status: 'working', badge: { kind: 'running' } } },
      windows: { f: ['session:a', 'nonsense', 'tab:git:a'], g: ['session:b'] },
    });
    const { container } = render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <Workspace />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    expect(await screen.findByText('Working')).toBeTruthy();
    expect([...container.querySelectorAll('[data-kp-window]')].map((e) => e.getAttribute('data-kp-window'))).toEqual([
      'session:a',
      'tab:git:a',
    ]);
  });

  it('opening a terminal the core cannot open shows the failure toast, counted', async () => {
    const s = services();
    render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <Toasts />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    await act(() => s.store.getState().openTerminal());
    await act(() => s.store.getState().openTerminal());
    const toasts = document.querySelectorAll('.kp-toast');
    expect(toasts.length).toBe(1);
    const toast = toasts[0];
    expect(toast.textContent).toContain('Keplo could not open the terminal (not supported by this core).');
    expect(toast.textContent).toContain('2');
  });

  it('the quit dialog lists what the hub says quitting would lose, else the running sessions', async () => {
    const s = services();
    s.store.setState({
      sessions: { a: { id: 'a', agent: 'claude', title: 'Refactor', status: 'working', badge: { kind: 'running' } } },
      dialog: { kind: 'quit' },
    });
    const view = render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <QuitDialog />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    expect(screen.getByText('Refactor')).toBeTruthy();
    act(() =>
      s.store.setState({
        dialog: {
          kind: 'quit',
          data: {
            sessions: [{ id: 'claude:b', agent: 'claude', title: '', status: 'pending', process: false }],
            editors: [{ projectId: 'p', path: 'src/main.go' }],
            updateVersion: '',
            dbConsoles: [{ consoleId: 'c1', title: 'prod orders', connectionId: 'x', environment: 'production', statements: 2 }],
          },
        },
      }),
    );
    expect(screen.getByText('Quitting now would lose:')).toBeTruthy();
    expect(screen.getByText('claude:b')).toBeTruthy();
    expect(screen.getByText('src/main.go')).toBeTruthy();
    expect(screen.getByText('prod orders')).toBeTruthy();
    expect(screen.queryByText('Refactor')).toBeNull();
    view.unmount();
  });
});
