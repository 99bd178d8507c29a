// The selected fenrow's workspace: its open windows, each keyed by kind and
// ids. Terminal windows show a terminal tile; the other kinds arrive with
// their features.
import { lazy, Suspense } from 'react';
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { parseWindowKey } from '../store/windows';
import { useServices } from './services';

const NO_WINDOWS: string[] = [];

// The emulator is a chunk of its own, loaded with the first terminal window.
const TerminalTile = lazy(() => import('../terminals/TerminalTile').then((m) => ({ default: m.TerminalTile })));

export function Workspace() {
  const { store } = useServices();
  const fenrowId = useStore(store, (s) => s.selectedFenrowId);
  const windows = useStore(store, (s) => (fenrowId ? s.windows[fenrowId] ?? NO_WINDOWS : NO_WINDOWS));

  return (
    <section className="kp-workspace">
      <div className="kp-workspace-bar">
        <button type="button" data-kp-action="new-terminal" onClick={() => void store.getState().openTerminal()}>
          {t('New terminal')}
        </button>
      </div>
      <div className="kp-windows">
        {windows.map((key) => (
          <WorkspaceWindow key={key} windowKey={key} />
        ))}
      </div>
    </section>
  );
}

function WorkspaceWindow({ windowKey }: { windowKey: string }) {
  const { store } = useServices();
  const w = parseWindowKey(windowKey);
  const title = useStore(store, (s) => (w?.kind === 'terminal' ? (s.terminals[w.id]?.title as string | undefined) : undefined));
  if (!w) return null;
  return (
    <div className="kp-window" data-kp-window={windowKey} data-kp-window-title={title ?? windowKey}>
      <header className="kp-window-title">
        <span>{title ?? windowKey}</span>
        <button type="button" aria-label="Close" onClick={() => store.getState().closeWindow(windowKey)}>
          ×
        </button>
      </header>
      {w.kind === 'terminal' ? (
        <Suspense fallback={null}>
          <TerminalTile id={w.id} />
        </Suspense>
      ) : null}
    </div>
  );
}
