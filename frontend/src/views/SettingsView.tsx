// Settings: the pages this page has so far (general, appearance, fenrows,
// agents, connectors, keyboard), each change saved in the settings record at once.
import { useState } from 'react';
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { bindingsOf, KEY_ACTIONS } from '../store/keymap';
import { DARK_PALETTES, normalizeScale, ZOOM_STEPS } from '../store/theme';
import { Button, Kbd, Page, RadioCards, Section, Select, Switch, Tabs } from '../ui';
import { failureText } from '../store/toasts';
import { FenrowSettings } from './FenrowSettings';
import { ConnectorsSettings } from './ConnectorsSettings';

const PALETTE_NAMES: Record<string, string> = { dark: 'Dark', 'dark-graphite': 'Graphite', 'dark-soft': 'Soft', 'dark-indigo': 'Indigo' };

// A small picture of a theme: its background, surface and accent.
function Swatch({ theme }: { theme: string }) {
  return (
    <span className="kp-theme-swatch" data-theme={theme} aria-hidden>
      <span />
      <span />
    </span>
  );
}

function General() {
  const { store } = useServices();
  const language = useStore(store, (s) => (typeof s.settings.language === 'string' && s.settings.language) || 'system');
  return (
    <div className="kp-settings-page">
      <div className="kp-narrow">
        <Select
          label={t('Language')}
          value={language}
          items={[
            { value: 'system', label: t('As the system') },
            { value: 'en', label: 'English' },
            { value: 'cs', label: 'Čeština' },
          ]}
          onChange={(v) => void store.getState().saveSettings({ language: v })}
        />
      </div>
    </div>
  );
}

function Appearance() {
  const { store } = useServices();
  const theme = useStore(store, (s) => (s.settings.theme === 'light' ? 'light' : 'dark'));
  const dark = useStore(store, (s) => ((DARK_PALETTES as readonly string[]).includes(s.settings.darkTheme ?? '') ? s.settings.darkTheme! : 'dark'));
  const scale = useStore(store, (s) => normalizeScale(s.settings.uiScale));
  return (
    <div className="kp-settings-page">
      <RadioCards
        label={t('Theme')}
        value={theme}
        onChange={(v) => void store.getState().saveSettings({ theme: v })}
        choices={[
          { value: 'dark', label: t('Dark'), preview: <Swatch theme={dark} /> },
          { value: 'light', label: t('Light'), preview: <Swatch theme="light" /> },
        ]}
      />
      <RadioCards
        label={t('Dark palette')}
        value={dark}
        onChange={(v) => void store.getState().saveSettings({ darkTheme: v })}
        choices={DARK_PALETTES.map((p) => ({ value: p, label: t(PALETTE_NAMES[p]), preview: <Swatch theme={p} /> }))}
      />
      <RadioCards
        label={t('Interface size')}
        value={String(scale)}
        onChange={(v) => void store.getState().setScale(Number(v))}
        choices={ZOOM_STEPS.map((z) => ({ value: String(z), label: `${z} %` }))}
      />
    </div>
  );
}

function Keyboard() {
  const { store } = useServices();
  const overrides = useStore(store, (s) => s.settings.keymapOverrides);
  const groups = [...new Set(KEY_ACTIONS.map((a) => a.group))];
  return (
    <div className="kp-settings-page">
      {groups.map((g) => (
        <Section key={g} title={t(g)}>
          <dl className="kp-list kp-card">
            {KEY_ACTIONS.filter((a) => a.group === g).map((a) => (
              <div key={a.id} className="kp-list-row" data-kp-key-action={a.id}>
                <dt className="kp-list-main">{t(a.label)}</dt>
                <dd className="kp-keys-list">
                  {bindingsOf(a.id, overrides).map((b) => (
                    <Kbd key={b} keys={b} />
                  ))}
                </dd>
              </div>
            ))}
          </dl>
        </Section>
      ))}
    </div>
  );
}

// The agents' own configuration: entries Keplo writes into their settings
// files. What shows is what is installed now, as the back end reads it.
// Reads the login shell's environment again (after a change to the shell's
// profile) and shows the agents' health computed with it.
function ShellEnvironment() {
  const { store, core } = useServices();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState('');
  const read = () => {
    setBusy(true);
    setNote('');
    core.refreshAgentEnv().then(
      (r) => {
        if (r?.health) store.setState({ health: r.health });
        setNote(r?.shellRead ? t('The shell environment was read again.') : t('The login shell could not be read; the agents keep the earlier environment.'));
        setBusy(false);
      },
      (err: unknown) => {
        setNote(t(failureText('refresh', err)));
        setBusy(false);
      },
    );
  };
  return (
    <div className="kp-settings-row" data-kp-shell-env>
      <Button disabled={busy} onClick={read} data-kp-action="refresh-agent-env">
        {t('Read the shell environment again')}
      </Button>
      <p className="kp-settings-note" role="status">
        {note || t('Agents run with the environment of your login shell (PATH, CLAUDE_CONFIG_DIR, CODEX_HOME…).')}
      </p>
    </div>
  );
}

function Agents() {
  const { store } = useServices();
  const relay = useStore(store, (s) => s.settings.claudeStatuslineRelay === true);
  const agy = useStore(store, (s) => s.settings.agyStatuslineRelay === true);
  const approvals = useStore(store, (s) => s.settings.approvalsInKeplo === true);
  return (
    <div className="kp-settings-page">
      <div className="kp-narrow">
        <Switch
          name="claudeStatuslineRelay"
          label={t('Claude Code status line')}
          description={t('Keplo reads usage and rate limits from the status line; your own status line still shows.')}
          checked={relay}
          onChange={(on) => void store.getState().saveSettings({ claudeStatuslineRelay: on })}
        />
        <Switch
          name="agyStatuslineRelay"
          label={t('Antigravity status line')}
          description={t('Keplo reads quotas from the Antigravity CLI status line.')}
          checked={agy}
          onChange={(on) => void store.getState().saveSettings({ agyStatuslineRelay: on })}
        />
        <Switch
          name="approvalsInKeplo"
          label={t('Answer approvals in Keplo')}
          description={t('Claude Code, Copilot and Codex ask for their approvals here instead of in the terminal.')}
          checked={approvals}
          onChange={(on) => void store.getState().saveSettings({ approvalsInKeplo: on })}
        />
        <ShellEnvironment />
      </div>
    </div>
  );
}

export function SettingsView() {
  const { store } = useServices();
  const route = useStore(store, (s) => s.settingsRoute.route);
  const [page, setPage] = useState(['general', 'appearance', 'fenrows', 'agents', 'connectors', 'keyboard'].includes(route) ? route : 'general');
  return (
    <Page title={t('Settings')} subtitle={t('Changes are saved at once.')}>
      <Tabs
        label={t('Settings pages')}
        value={page}
        onChange={setPage}
        tabs={[
          { value: 'general', label: t('General'), content: <General /> },
          { value: 'appearance', label: t('Appearance'), content: <Appearance /> },
          { value: 'fenrows', label: t('Fenrows'), content: <FenrowSettings /> },
          { value: 'agents', label: t('Agents'), content: <Agents /> },
          { value: 'connectors', label: t('Connectors'), content: <ConnectorsSettings /> },
          { value: 'keyboard', label: t('Keyboard'), content: <Keyboard /> },
        ]}
      />
    </Page>
  );
}
