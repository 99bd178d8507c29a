// "Round up", the first-run guide: which agents are installed and whether
// Keplo's hooks are in them (with the command that installs them), and the
// first steps to a running session. "All set" remembers that the guide is
// done and opens the workspace.
import { useStore } from 'zustand';
import { Bot, Check, Copy, FolderPlus, Hand, Play } from 'lucide-react';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { agentName } from '../sessions/labels';
import { Badge, Button, EmptyState, IconButton, Page, Section } from '../ui';
import type { AgentHealth } from '../core/apiTypes';

// The command that installs Keplo's hook entries into an agent's settings.
export function hooksCommand(agent: string): string {
  return `keplo hooks install --agent ${agent}`;
}

export async function copyText(text: string, clipboard: Pick<Clipboard, 'writeText'> | undefined = navigator.clipboard): Promise<boolean> {
  try {
    if (!clipboard) return false;
    await clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function HookBadge({ h }: { h: AgentHealth }) {
  const hooks = String(h.hooks ?? (h.hooksInstalled === true ? 'installed' : 'not_installed'));
  if (hooks === 'installed') return <Badge tone="success" icon={<Check size={12} aria-hidden />}>{t('Hooks installed')}</Badge>;
  if (hooks === 'modified') return <Badge tone="warning">{t('Hooks changed')}</Badge>;
  if (hooks === 'rejected') return <Badge tone="danger">{t('Hooks rejected by the agent')}</Badge>;
  if (hooks === 'awaiting_approval') return <Badge tone="warning">{t('Hooks await your approval in the agent')}</Badge>;
  return <Badge tone="warning">{t('Hooks not installed')}</Badge>;
}

function AgentRow({ h }: { h: AgentHealth }) {
  const { store, core } = useServices();
  const installed = h.installed === true;
  const hooks = String(h.hooks ?? (h.hooksInstalled === true ? 'installed' : 'not_installed'));
  const command = hooksCommand(h.agent);
  const copy = async () => {
    const ok = await copyText(command);
    store.getState().toast(ok ? t('Copied: {text}', { text: command }) : t('Keplo could not copy the command; select it and copy it yourself.'), ok ? 'success' : 'error');
  };
  const install = async () => {
    try {
      await core.installHooks(h.agent);
      store.getState().toast(t('Hooks installed in {agent}.', { agent: agentName(h.agent) }), 'success');
    } catch (err) {
      store.getState().failed('install the hooks', err);
    }
  };
  const uninstall = async () => {
    try {
      await core.uninstallHooks(h.agent);
      store.getState().toast(t('Hooks removed from {agent}.', { agent: agentName(h.agent) }), 'success');
    } catch (err) {
      store.getState().failed('remove the hooks', err);
    }
  };
  return (
    <li className="kp-list-row" data-kp-agent={h.agent}>
      <Bot size={18} aria-hidden className="kp-row-icon" />
      <div className="kp-list-main">
        <span className="kp-list-title">{agentName(h.agent)}</span>
        <span className="kp-list-sub">
          {installed ? [typeof h.version === 'string' && h.version ? h.version : '', typeof h.binaryPath === 'string' ? h.binaryPath : ''].filter(Boolean).join(' · ') || t('Installed') : t('Not found on this computer.')}
        </span>
        {installed && hooks !== 'installed' ? (
          <div className="kp-command-row">
            <code className="kp-code">{command}</code>
            <IconButton label={t('Copy the command')} icon={<Copy size={14} />} onClick={() => void copy()} />
          </div>
        ) : null}
      </div>
      <div className="kp-row-badges">
        {installed ? <Badge tone="success">{t('Installed')}</Badge> : <Badge>{t('Not installed')}</Badge>}
        {installed ? <HookBadge h={h} /> : null}
        {installed && hooks !== 'installed' && hooks !== 'awaiting_approval' ? (
          <Button data-kp-action="install-hooks" onClick={() => void install()}>
            {t('Install hooks')}
          </Button>
        ) : null}
        {hooks !== 'not_installed' ? (
          <Button data-kp-action="uninstall-hooks" onClick={() => void uninstall()}>
            {t('Remove hooks')}
          </Button>
        ) : null}
      </div>
    </li>
  );
}

export function StartView() {
  const { store, core } = useServices();
  const health = useStore(store, (s) => s.health);
  const projects = useStore(store, (s) => s.projects.length);
  const sorted = [...health].sort((a, b) => Number(b.installed === true) - Number(a.installed === true));
  const newSession = () => store.getState().openDialog({ kind: 'new-session' });
  const installAll = async () => {
    try {
      await core.hooksInstallAll();
      store.getState().toast(t('Hooks installed in every agent found.'), 'success');
    } catch (err) {
      store.getState().failed('install the hooks', err);
    }
  };
  return (
    <Page
      title={t('Round up')}
      subtitle={t('Get your agents ready, then start your first session.')}
      actions={
        <Button variant="primary" icon={<Check size={16} aria-hidden />} data-kp-action="start-done" onClick={() => store.getState().finishStart()}>
          {t('All set')}
        </Button>
      }
    >
      <Section
        title={t('Agents on this computer')}
        actions={
          sorted.some((h) => h.installed === true) ? (
            <Button data-kp-action="install-all-hooks" onClick={() => void installAll()}>
              {t('Install all hooks')}
            </Button>
          ) : null
        }
      >
        {sorted.length === 0 ? (
          <EmptyState icon={<Bot size={22} />} title={t('No agents found yet')}>
            {t('Install an agent such as Claude Code, then come back here: Keplo finds it on your PATH.')}
          </EmptyState>
        ) : (
          <ul className="kp-list kp-card">
            {sorted.map((h) => (
              <AgentRow key={h.agent} h={h} />
            ))}
          </ul>
        )}
        <p className="kp-note">{t('The hooks let an agent tell Keplo what it is doing and ask you for approvals here. Installing them backs up the agent’s settings first.')}</p>
      </Section>
      <Section title={t('First steps')}>
        <ol className="kp-steps">
          <li className="kp-card kp-step">
            <FolderPlus size={18} aria-hidden className="kp-row-icon" />
            <div className="kp-list-main">
              <span className="kp-list-title">{t('Add a project')}</span>
              <span className="kp-list-sub">{projects > 0 ? t('You have projects; add more any time.') : t('Pick the folder of a repository you work in.')}</span>
            </div>
            <Button onClick={() => store.getState().setView('projects')} disabled={!store.getState().available.projects}>
              {t('Projects')}
            </Button>
          </li>
          <li className="kp-card kp-step">
            <Play size={18} aria-hidden className="kp-row-icon" />
            <div className="kp-list-main">
              <span className="kp-list-title">{t('Start an agent session')}</span>
              <span className="kp-list-sub">{t('The agent runs in a terminal window of your fenrow; type your prompt in its message box.')}</span>
            </div>
            <Button variant="primary" onClick={newSession}>
              {t('New agent session')}
            </Button>
          </li>
          <li className="kp-card kp-step">
            <Hand size={18} aria-hidden className="kp-row-icon" />
            <div className="kp-list-main">
              <span className="kp-list-title">{t('Answer when it asks')}</span>
              <span className="kp-list-sub">{t('A session that needs you shows its request as a card with its answers; press the answer’s number or click it.')}</span>
            </div>
          </li>
        </ol>
      </Section>
    </Page>
  );
}
