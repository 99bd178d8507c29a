// The selected fenrow's workspace: one window per session of the fenrow,
// then the other windows opened in it (terminals so far), each keyed by kind
// and ids. The other kinds arrive with their features.
import { lazy, Suspense } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { t } from '../i18n/i18n';
import { parseWindowKey } from '../store/windows';
import type { PageState } from '../store/store';
import { SessionWindow } from '../sessions/SessionWindow';
import { useServices } from './services';

const NO_WINDOWS: string[] = [];

// The emulator is a chunk of its own, loaded with the first terminal window.
const TerminalTile = lazy(() => import('../terminals/TerminalTile').then((m) => ({ default: m.TerminalTile })));

// The window keys the workspace of a fenrow shows: its sessions (oldest
// first, archived ones left out), then the windows opened in it.
export function workspaceWindows(s: Pick<PageState, 'sessions' | 'windows'>, fenrowId: string | null): string[] {
  if (!fenrowId) return NO_WINDOWS;
  const sessions = Object.values(s.sessions)
    .filter((v) => v.fenrowId === fenrowId && v.archived !== true)
    .sort((a, b) => String(a.since ?? '').localeCompare(String(b.since ?? '')) || a.id.localeCompare(b.id))
    .map((v) => `session:${v.id}`);
  const opened = (s.windows[fenrowId] ?? NO_WINDOWS).filter((k) => {
    const w = parseWindowKey(k);
    return w !== null && !(w.kind === 'session' && s.sessions[w.id]?.fenrowId === fenrowId);
  });
  return [...sessions, ...opened];
}

export function Workspace() {
  const { store } = useServices();
  const fenrowId = useStore(store, (s) => s.selectedFenrowId);
  const windows = useStore(store, useShallow((s) => workspaceWindows(s, fenrowId)));
  // A session window keeps its React identity (and its terminal) when the
  // session is re-keyed: it is keyed by its tile where it has one.
  const tiles = useStore(
    store,
    useShallow((s) => windows.map((k) => (k.startsWith('session:') ? (s.sessions[k.slice(8)]?.tileId as string | null | undefined) ?? '' : ''))),
  );

  return (
    <section className="kp-workspace">
      <div className="kp-workspace-bar">
        <button type="button" data-kp-action="new-session" onClick={() => store.getState().openDialog({ kind: 'new-session' })}>
          {t('New agent session')}
        </button>
        <button type="button" data-kp-action="new-terminal" onClick={() => void store.getState().openTerminal()}>
          {t('New terminal')}
        </button>
      </div>
      {windows.length === 0 ? <p className="kp-empty">{t('No sessions in this fenrow yet.')}</p> : null}
      <div className="kp-windows">
        {windows.map((key, i) =>
          key.startsWith('session:') ? (
            <SessionWindow key={tiles[i] ? `tile:${tiles[i]}` : key} id={key.slice(8)} />
          ) : (
            <WorkspaceWindow key={key} windowKey={key} />
          ),
        )}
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
