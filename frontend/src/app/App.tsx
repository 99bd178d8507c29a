// The application shell: loads the initial state, starts the watchers that
// keep the page in step with the back end, and shows the sidebar, the main
// area of the current view, toasts and the announcement region.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { log } from '../core/pageLog';
import { chooseLanguage, i18n, t } from '../i18n/i18n';
import { actionFor } from '../store/keymap';
import { applyTheme } from '../store/theme';
import { VIEWS, type View } from '../store/views';
import { startPaintAnswers } from '../watchers/paint';
import { startResyncWatcher } from '../watchers/resync';
import { Preloader, wantsAnimation } from '../boot/preloader';
import { useServices } from './services';
import { Workspace } from './Workspace';
import { Toasts } from './Toasts';
import { QuitDialog } from './QuitDialog';
import { NewSessionDialog } from '../sessions/NewSessionDialog';
import type { FenrowView } from '../core/apiTypes';
import { PerfOverlay } from '../perf/PerfOverlay';

// The sidebar's order: the default fenrow first, then the others by position.
export function sidebarFenrows(list: FenrowView[]): FenrowView[] {
  return [...list.filter((f) => f.isDefault), ...list.filter((f) => !f.isDefault)];
}

const NAV: View[] = ['workspace', 'overview', 'history', 'projects', 'worktrees', 'tasks', 'scheduler', 'databases', 'templates', 'notifications', 'settings'];

export function App() {
  const { core, store, gpu } = useServices();
  const ready = useStore(store, (s) => s.ready);
  const fenrows = useStore(store, (s) => s.fenrows);
  const selected = useStore(store, (s) => s.selectedFenrowId);
  const view = useStore(store, (s) => s.view);
  const settings = useStore(store, (s) => s.settings);
  const announcement = useStore(store, (s) => s.announcement);
  const perfHud = useStore(store, (s) => (s.settings.flags as Record<string, boolean> | null | undefined)?.['perf.hud'] === true);
  const [, setLang] = useState(i18n.language);
  const [animated] = useState(() => wantsAnimation());
  const [preloading, setPreloading] = useState(true);
  const reportedLang = useRef<string | null>(null);

  useEffect(() => {
    void store.getState().load();
    const stopResync = startResyncWatcher({
      resync: (reason) => void store.getState().resync(reason),
      onEvent: core.onEvent,
      log,
    });
    const stopPaint = startPaintAnswers({ onEvent: core.onEvent, reportPainted: (t) => core.reportPainted(t) });
    let stopWatch: (() => void) | undefined;
    let stopped = false;
    void import('../watchers/paintWatch').then((m) => {
      if (stopped) return;
      stopWatch = m.startPaintWatch({ reportPaintProblem: (k) => core.reportPaintProblem(k), log });
    });
    const offLang = i18n.onChange((l) => setLang(l));
    return () => {
      stopped = true;
      stopResync();
      stopPaint();
      stopWatch?.();
      offLang();
    };
  }, [core, store]);

  // Settings: theme, language, the GPU renderer flag.
  useEffect(() => {
    applyTheme(settings, document, null);
    gpu.enabled = (settings.flags as Record<string, boolean> | null | undefined)?.['terminal.gpu'] !== false;
    const lang = chooseLanguage(settings.language as string | undefined, navigator.languages ?? [navigator.language]);
    void i18n.use(lang).then(() => {
      if (reportedLang.current === lang) return;
      reportedLang.current = lang;
      core.reportUILanguage(lang).catch(() => {});
    });
  }, [settings, gpu, core]);

  // Key bindings of the shell's own actions.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = actionFor(e, store.getState().settings.keymapOverrides);
      if (!action) return;
      const s = store.getState();
      const go: Partial<Record<string, View>> = { overview: 'overview', tasks: 'tasks', databases: 'databases', projects: 'projects', history: 'history', settings: 'settings' };
      if (go[action]) s.setView(go[action]!);
      else if (action === 'zoom-in') void s.zoomBy(1);
      else if (action === 'zoom-out') void s.zoomBy(-1);
      else if (action === 'zoom-reset') void s.zoomBy(0);
      else if (action === 'new-terminal') void s.openTerminal();
      else if (action === 'new-session') s.openDialog({ kind: 'new-session' });
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [core, store]);

  return (
    <>
      <div className="kp-shell" data-kp-ready={ready ? 'true' : 'false'}>
        <nav className="kp-rail" aria-label="Fenrows">
          <ul>
            {sidebarFenrows(fenrows).map((f) => (
              <li key={f.id} data-kp-fenrow={f.id} aria-current={f.id === selected ? 'true' : 'false'}>
                <button type="button" onClick={() => store.getState().selectFenrow(f.id)}>
                  {f.name}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" className="kp-rail-action" data-kp-action="new-session" onClick={() => store.getState().openDialog({ kind: 'new-session' })}>
            {t('New agent session')}
          </button>
        </nav>
        <nav className="kp-views" aria-label="Views">
          <ul>
            {NAV.map((v) => (
              <li key={v}>
                <button type="button" data-kp-view={v} aria-current={v === view ? 'page' : undefined} onClick={() => store.getState().setView(v)}>
                  {t(VIEWS[v])}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <main className="kp-main" aria-label={t(VIEWS[view])} data-kp-main-view={view}>
          {!ready ? <p>{t('Loading…')}</p> : view === 'workspace' ? <Workspace /> : <h1>{t(VIEWS[view])}</h1>}
        </main>
      </div>
      <QuitDialog />
      <NewSessionDialog />
      <Toasts />
      {perfHud ? <PerfOverlay /> : null}
      <div className="kp-live" role="status" aria-live="polite" data-kp-announcement={announcement.seq}>
        {announcement.text}
      </div>
      {preloading ? <Preloader animated={animated} ready={ready} onDone={() => setPreloading(false)} /> : null}
    </>
  );
}
