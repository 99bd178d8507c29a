// The application shell: loads the initial state, starts the watchers that
// keep the page in step with the back end, and shows the one sidebar, the
// main area of the current view, the palette and dialogs, toasts and the
// announcement region. The shell's key bindings work everywhere but in a
// terminal, which keeps its keys.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { log } from '../core/pageLog';
import { chooseLanguage, i18n, t } from '../i18n/i18n';
import { actionFor } from '../store/keymap';
import { applyTheme } from '../store/theme';
import { VIEWS } from '../store/views';
import { startPaintAnswers } from '../watchers/paint';
import { startResyncWatcher } from '../watchers/resync';
import { Preloader, wantsAnimation } from '../boot/preloader';
import { useServices } from './services';
import { Workspace } from './Workspace';
import { Toasts } from './Toasts';
import { ConnectionBanner } from './ConnectionBanner';
import { QuitDialog } from './QuitDialog';
import { CloseTerminalDialog } from '../terminals/CloseTerminalDialog';
import { NewSessionDialog } from '../sessions/NewSessionDialog';
import { FenrowInstructionsDialog } from './FenrowInstructionsDialog';
import { UsageDialog } from './UsageDialog';
import { PerfOverlay } from '../perf/PerfOverlay';
import { TooltipProvider } from '../ui';
import { Sidebar } from './Sidebar';
import { Palette } from './Palette';
import { runShellAction } from './shellKeys';
import { shownView } from './viewDefs';
import { StartView } from '../views/StartView';
import { ProjectsView } from '../views/ProjectsView';
import { DatabasesView } from '../views/DatabasesView';
import { WorktreesView } from '../views/WorktreesView';
import { TasksView } from '../views/TasksView';
import { TemplatesView } from '../views/TemplatesView';
import { SettingsView } from '../views/SettingsView';

// Controls that keep every key for themselves.
const KEEPS_ALL_KEYS = '.xterm, .kp-terminal';

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function App() {
  const { core, store, gpu, buffers } = useServices();
  const ready = useStore(store, (s) => s.ready);
  const view = useStore(store, (s) => shownView(s.view, s.available));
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
    // Events may have been missed while the back end was away.
    const offLink = core.transport.link?.onChange((now, before) => {
      if (now.status === 'open' && before.status === 'lost') {
        void store.getState().resync('reconnect');
        buffers.reload();
      }
    });
    return () => {
      stopped = true;
      offLink?.();
      stopResync();
      stopPaint();
      stopWatch?.();
      offLang();
    };
  }, [core, store, buffers]);

  // Settings: theme, language, the GPU renderer flag.
  useEffect(() => {
    applyTheme(settings, document, safeStorage());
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
      if (e.defaultPrevented) return;
      if (e.target instanceof Element && e.target.closest(KEEPS_ALL_KEYS)) return;
      const action = actionFor(e, store.getState().settings.keymapOverrides);
      if (!action || !runShellAction(store, action)) return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store]);

  return (
    <TooltipProvider delayDuration={500}>
      <ConnectionBanner link={core.transport.link} />
      <div className="kp-shell" data-kp-ready={ready ? 'true' : 'false'}>
        <Sidebar />
        <main className="kp-main" aria-label={t(VIEWS[view])} data-kp-main-view={view}>
          {!ready ? (
            <p className="kp-loading" role="status">
              {t('Loading…')}
            </p>
          ) : view === 'workspace' ? (
            <Workspace />
          ) : view === 'start' ? (
            <StartView />
          ) : view === 'projects' ? (
            <ProjectsView />
          ) : view === 'worktrees' ? (
            <WorktreesView />
          ) : view === 'tasks' ? (
            <TasksView />
          ) : view === 'templates' ? (
            <TemplatesView />
          ) : view === 'settings' ? (
            <SettingsView />
          ) : view === 'databases' ? (
            <DatabasesView />
          ) : null}
        </main>
      </div>
      <Palette />
      <QuitDialog />
      <CloseTerminalDialog />
      <NewSessionDialog />
      <FenrowInstructionsDialog />
      <UsageDialog />
      <Toasts />
      {perfHud ? <PerfOverlay /> : null}
      <div className="kp-live" role="status" aria-live="polite" data-kp-announcement={announcement.seq}>
        {announcement.text}
      </div>
      {preloading ? <Preloader animated={animated} ready={ready} onDone={() => setPreloading(false)} /> : null}
    </TooltipProvider>
  );
}
