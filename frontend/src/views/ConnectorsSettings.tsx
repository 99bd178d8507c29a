// Settings → Connectors: the tracker connections with their status, the
// connect dialog's fields (test, connect, reconnect), a check and removal.
// Kept current by the "connection:update" and "connection:remove" events.
import { Link2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { Badge, Button, EmptyState, Section, Select, TextField, type Tone } from '../ui';

export interface ConnectionView {
  id: string;
  provider: string;
  name: string;
  site: string;
  status: string;
  statusText: string;
  account: { name: string; login: string };
  tempo: { jiraConnectionId: string; roundMinutes: number } | null;
}

interface ConnectorsState {
  connections: ConnectionView[];
  keychain: boolean;
  githubSignIn: boolean;
  linearSignIn: boolean;
}

// A running or ended tracker sign-in.
export interface ConnectorSignIn {
  id: string;
  provider: string;
  status: string;
  userCode: string;
  verificationUrl: string;
  text: string;
}

export interface ConnectionCheck {
  ok: boolean;
  problem: string;
  text: string;
}

export const PROVIDERS = [
  { value: 'jira', label: 'Jira' },
  { value: 'github', label: 'GitHub' },
  { value: 'gitlab', label: 'GitLab' },
  { value: 'linear', label: 'Linear' },
  { value: 'youtrack', label: 'YouTrack' },
  { value: 'azure', label: 'Azure DevOps' },
  { value: 'tempo', label: 'Tempo' },
];

const STATUS_TONE: Record<string, Tone> = { connected: 'success', expiring: 'warning', expired: 'danger', error: 'danger', needsToken: 'warning' };

// The label of the address field for a provider; null when it takes none.
export function addressLabel(provider: string): string | null {
  switch (provider) {
    case 'jira':
      return t('Jira site');
    case 'github':
      return t('GitHub Enterprise address (empty for github.com)');
    case 'gitlab':
      return t('GitLab address (empty for gitlab.com)');
    case 'youtrack':
      return t('YouTrack address');
    case 'azure':
      return t('Azure DevOps organization');
    case 'tempo':
      return t('Region (global, eu or us)');
    default:
      return null;
  }
}

interface Draft {
  id: string;
  provider: string;
  name: string;
  baseUrl: string;
  email: string;
  token: string;
  jiraConnectionId: string;
}

const EMPTY_DRAFT: Draft = { id: '', provider: 'jira', name: '', baseUrl: '', email: '', token: '', jiraConnectionId: '' };

export function ConnectorsSettings() {
  const { core } = useServices();
  const [state, setState] = useState<ConnectorsState | null>(null);
  const [error, setError] = useState('');
  const [draft, setDraft] = useState<Draft>(EMPTY_DRAFT);
  const [check, setCheck] = useState<ConnectionCheck | null>(null);
  const [busy, setBusy] = useState(false);
  const [signIn, setSignIn] = useState<ConnectorSignIn | null>(null);

  const load = useCallback(() => {
    core.listConnections().then(
      (s: unknown) => {
        setState(s as ConnectorsState);
        setError('');
      },
      (e: unknown) => setError(String((e as Error).message ?? e)),
    );
  }, [core]);

  useEffect(() => {
    load();
    const offUpdate = core.onEvent('connection:update', load);
    const offRemove = core.onEvent('connection:remove', load);
    const offSignIn = core.onEvent('connector:signin', (data: unknown) => {
      const ended = data as ConnectorSignIn;
      setSignIn((cur) => (cur && cur.id === ended.id ? ended : cur));
      load();
    });
    return () => {
      offUpdate();
      offRemove();
      offSignIn();
    };
  }, [core, load]);

  const input = () => ({
    id: draft.id,
    provider: draft.provider,
    name: draft.name,
    baseUrl: draft.baseUrl,
    email: draft.email,
    token: draft.token,
    jiraConnectionId: draft.jiraConnectionId,
  });

  const run = async (save: boolean) => {
    setBusy(true);
    setCheck(null);
    try {
      if (save) {
        const r = (await core.saveConnection(input())) as { check: ConnectionCheck; connection: ConnectionView | null };
        setCheck(r.check);
        if (r.connection) setDraft(EMPTY_DRAFT);
      } else {
        setCheck((await core.testConnection(input())) as ConnectionCheck);
      }
    } catch (e) {
      setCheck({ ok: false, problem: 'error', text: String((e as Error).message ?? e) });
    } finally {
      setBusy(false);
    }
  };

  const startSignIn = async () => {
    setCheck(null);
    try {
      setSignIn((await core.startConnectorSignIn(draft.provider, draft.baseUrl)) as ConnectorSignIn);
    } catch (e) {
      setCheck({ ok: false, problem: 'error', text: String((e as Error).message ?? e) });
    }
  };
  const canSignIn = !draft.id && ((draft.provider === 'github' && state?.githubSignIn) || (draft.provider === 'linear' && state?.linearSignIn));

  const field = (k: keyof Draft) => (e: { target: { value: string } }) => setDraft({ ...draft, [k]: e.target.value });
  const connections = state?.connections ?? [];
  const jiraConnections = connections.filter((c) => c.provider === 'jira');
  const address = addressLabel(draft.provider);

  return (
    <div className="kp-settings-page" data-testid="connectors-settings">
      <Section title={t('Tracker connections')}>
        {error ? <p role="alert">{error}</p> : null}
        {state && !state.keychain ? <p>{t('This computer has no keychain: tokens are kept only until Keplo quits.')}</p> : null}
        {connections.length === 0 ? (
          <EmptyState icon={<Link2 size={20} aria-hidden />} title={t('No trackers connected')} />
        ) : (
          <ul className="kp-connection-list" aria-label={t('Tracker connections')}>
            {connections.map((c) => (
              <li key={c.id} data-connection={c.id}>
                <strong>{c.name}</strong> <span>{c.site}</span>{' '}
                <Badge tone={STATUS_TONE[c.status] ?? 'neutral'}>{c.status}</Badge>
                <p>{c.statusText}</p>
                <Button size="sm" onClick={() => void core.checkConnection(c.id).catch(() => load())}>
                  {t('Check')}
                </Button>{' '}
                <Button size="sm" onClick={() => setDraft({ ...EMPTY_DRAFT, id: c.id, provider: c.provider, name: c.name })}>
                  {t('Reconnect')}
                </Button>{' '}
                <Button size="sm" variant="danger" onClick={() => void core.disconnectConnection(c.id).catch((e: Error) => setError(e.message))}>
                  {t('Disconnect')}
                </Button>
              </li>
            ))}
          </ul>
        )}
      </Section>
      <Section title={draft.id ? t('Reconnect {name}', { name: draft.name }) : t('Connect a tracker')}>
        <div className="kp-narrow">
          {draft.id ? null : (
            <Select label={t('Tracker')} value={draft.provider} items={PROVIDERS} onChange={(v) => setDraft({ ...draft, provider: v })} />
          )}
          {draft.id ? null : <TextField label={t('Name')} value={draft.name} onChange={field('name')} placeholder={t('Optional')} />}
          {address ? <TextField label={address} value={draft.baseUrl} onChange={field('baseUrl')} /> : null}
          {draft.provider === 'jira' ? <TextField label={t('Email of your Atlassian account')} value={draft.email} onChange={field('email')} /> : null}
          {draft.provider === 'tempo' ? (
            <Select
              label={t('Jira connection')}
              value={draft.jiraConnectionId}
              items={jiraConnections.map((c) => ({ value: c.id, label: c.name }))}
              onChange={(v) => setDraft({ ...draft, jiraConnectionId: v })}
            />
          ) : null}
          <TextField label={t('Token')} type="password" autoComplete="off" value={draft.token} onChange={field('token')} />
          <div className="kp-row">
            <Button disabled={busy} onClick={() => void run(false)}>
              {t('Test')}
            </Button>{' '}
            <Button variant="primary" disabled={busy} onClick={() => void run(true)}>
              {draft.id ? t('Reconnect') : t('Connect')}
            </Button>
            {draft.id ? (
              <Button variant="ghost" onClick={() => setDraft(EMPTY_DRAFT)}>
                {t('Cancel')}
              </Button>
            ) : null}
          </div>
          {canSignIn ? (
            <div className="kp-row">
              <Button onClick={() => void startSignIn()} disabled={signIn?.status === 'waiting'}>
                {draft.provider === 'github' ? t('Sign in with GitHub') : t('Sign in with Linear')}
              </Button>
            </div>
          ) : null}
          {signIn ? (
            <div role="status" aria-label={t('Sign-in')} data-status={signIn.status}>
              {signIn.userCode ? <p><strong>{signIn.userCode}</strong></p> : null}
              <p>{signIn.text}</p>
              {signIn.status === 'waiting' ? (
                <Button variant="ghost" onClick={() => void core.cancelConnectorSignIn(signIn.id).catch(() => {})}>
                  {t('Cancel sign-in')}
                </Button>
              ) : null}
            </div>
          ) : null}
          {check ? (
            <p role="status" data-ok={check.ok ? 'true' : 'false'} data-problem={check.problem}>
              {check.text}
            </p>
          ) : null}
        </div>
      </Section>
    </div>
  );
}
