// "Go to anything": a dialog with one search field over the views, the
// fenrows, the sessions and the shell's actions. Typing filters, the arrow
// keys move, Enter goes, Escape closes and gives the focus back.
import * as RD from '@radix-ui/react-dialog';
import { Command } from 'cmdk';
import { Bot, CircleAlert, Minus, PanelLeft, Plus, RotateCcw, SquareTerminal } from 'lucide-react';
import type { ReactNode } from 'react';
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { bindingsOf } from '../store/keymap';
import { VIEWS } from '../store/views';
import type { SessionView } from '../generated/api';
import { agentName, sessionLabel, statusText } from '../sessions/labels';
import { Kbd } from '../ui';
import { useReturnFocus } from '../ui/returnFocus';
import { useServices } from './services';
import { sidebarFenrows } from './Sidebar';
import { reachableViews } from './viewDefs';
import { runShellAction } from './shellKeys';

export function Palette() {
  const { store } = useServices();
  const open = useStore(store, (s) => s.dialog?.kind === 'palette');
  const giveBack = useReturnFocus(open);
  return (
    <RD.Root open={open} onOpenChange={(o) => (o ? null : store.getState().closeDialog())}>
      <RD.Portal>
        <RD.Overlay className="kp-overlay" data-kp-backdrop />
        <RD.Content className="kp-palette" data-kp-dialog="palette" aria-describedby={undefined} onCloseAutoFocus={giveBack}>
          <RD.Title className="kp-visually-hidden">{t('Go to anything')}</RD.Title>
          {open ? <PaletteBody /> : null}
        </RD.Content>
      </RD.Portal>
    </RD.Root>
  );
}

function Row({ icon, label, hint, keys }: { icon: ReactNode; label: string; hint?: string; keys?: string }) {
  return (
    <>
      <span className="kp-palette-icon" aria-hidden>
        {icon}
      </span>
      <span className="kp-palette-label">{label}</span>
      {hint ? <span className="kp-palette-hint">{hint}</span> : null}
      {keys ? <Kbd keys={keys} /> : null}
    </>
  );
}

function PaletteBody() {
  const { store } = useServices();
  const s = useStore(store);
  const key = (action: string) => bindingsOf(action, s.settings.keymapOverrides)[0];
  const go = (fn: () => void) => {
    store.getState().closeDialog();
    fn();
  };
  const projectName = (v: SessionView) => (s.projects.find((p) => p.id === v.projectId)?.displayName as string | undefined) ?? '';
  const fenrowName = (id: string) => s.fenrows.find((f) => f.id === id)?.name ?? '';
  const sessions = (Object.values(s.sessions) as unknown as SessionView[]).filter((v) => v.archived !== true);
  const actions: { id: string; label: string; icon: ReactNode; run(): void }[] = [
    { id: 'new-session', label: t('New agent session'), icon: <Plus size={16} />, run: () => runShellAction(store, 'new-session') },
    { id: 'new-terminal', label: t('New terminal'), icon: <SquareTerminal size={16} />, run: () => runShellAction(store, 'new-terminal') },
    { id: 'sidebar', label: t('Collapse or expand the sidebar'), icon: <PanelLeft size={16} />, run: () => runShellAction(store, 'sidebar') },
    { id: 'zoom-in', label: t('Larger interface'), icon: <Plus size={16} />, run: () => runShellAction(store, 'zoom-in') },
    { id: 'zoom-out', label: t('Smaller interface'), icon: <Minus size={16} />, run: () => runShellAction(store, 'zoom-out') },
    { id: 'zoom-reset', label: t('Interface back to 100 %'), icon: <RotateCcw size={16} />, run: () => runShellAction(store, 'zoom-reset') },
  ];
  if (sessions.some((v) => v.badge?.kind === 'waiting')) {
    actions.unshift({ id: 'next-waiting', label: t('Next session that needs you'), icon: <CircleAlert size={16} />, run: () => runShellAction(store, 'next-waiting') });
  }
  return (
    <Command label={t('Go to anything')} loop className="kp-command">
      <Command.Input className="kp-palette-input" placeholder={t('Type a view, fenrow, session or action')} autoFocus />
      <Command.List className="kp-palette-list" label={t('Results')}>
        <Command.Empty className="kp-palette-empty">{t('Nothing matches.')}</Command.Empty>
        {s.dialog?.data === 'sessions' ? null : (
          <Command.Group heading={t('Views')}>
            {reachableViews(s.available).map((d) => {
              const Icon = d.icon;
              return (
                <Command.Item key={d.view} value={`view:${d.view}`} keywords={[t(VIEWS[d.view]), VIEWS[d.view]]} data-kp-palette={`view:${d.view}`} onSelect={() => go(() => store.getState().setView(d.view))}>
                  <Row icon={<Icon size={16} />} label={t(VIEWS[d.view])} keys={d.action ? key(d.action) : undefined} />
                </Command.Item>
              );
            })}
          </Command.Group>
        )}
        {s.dialog?.data === 'sessions' ? null : (
          <Command.Group heading={t('Fenrows')}>
            {sidebarFenrows(s.fenrows).map((f) => (
              <Command.Item
                key={f.id}
                value={`fenrow:${f.id}`}
                keywords={[f.name]}
                data-kp-palette={`fenrow:${f.id}`}
                onSelect={() =>
                  go(() => {
                    store.getState().selectFenrow(f.id);
                    store.getState().setView('workspace');
                  })
                }
              >
                <Row icon={<span className="kp-swatch" data-kp-color={f.color} />} label={f.name} />
              </Command.Item>
            ))}
          </Command.Group>
        )}
        {sessions.length > 0 ? (
          <Command.Group heading={t('Sessions')}>
            {sessions.map((v) => {
              const label = sessionLabel('', projectName(v), v);
              return (
                <Command.Item
                  key={v.id}
                  value={`session:${v.id}`}
                  keywords={[label, agentName(v.agent), fenrowName(v.fenrowId)]}
                  data-kp-palette={`session:${v.id}`}
                  onSelect={() =>
                    go(() => {
                      const st = store.getState();
                      if (v.fenrowId) st.selectFenrow(v.fenrowId);
                      st.setView('workspace');
                      st.focus({ type: 'session', id: v.id });
                      st.openWindow(`session:${v.id}`);
                    })
                  }
                >
                  <Row icon={<Bot size={16} />} label={label} hint={[fenrowName(v.fenrowId), t(statusText(v))].filter(Boolean).join(' · ')} />
                </Command.Item>
              );
            })}
          </Command.Group>
        ) : null}
        {s.dialog?.data === 'sessions' ? null : (
          <Command.Group heading={t('Actions')}>
            {actions.map((a) => (
              <Command.Item key={a.id} value={`action:${a.id}`} keywords={[a.label]} data-kp-palette={`action:${a.id}`} onSelect={() => go(a.run)}>
                <Row icon={a.icon} label={a.label} keys={key(a.id)} />
              </Command.Item>
            ))}
          </Command.Group>
        )}
      </Command.List>
    </Command>
  );
}
