// Usage: what the agents cost over a window (today, 5 hours, 7 days), one
// box per agent with its plan, rate-limit windows, tokens and cost, boxes
// per account when an agent runs under several, and each fenrow's share.
// Today's report follows the back end's "usage:report" events; the other
// windows are asked for when chosen.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { CoreError } from '../core/errors';
import { failureText } from '../store/toasts';
import { Badge, Dialog, Select } from '../ui';
import { useServices } from './services';

export interface Tokens {
  input: number;
  output: number;
  cacheRead: number;
  cacheWrite: number;
}
export interface PlanLimit {
  window: string;
  label: string;
  usedPercent: number;
  resetsAt: string | null;
  account: string;
  accountName: string;
}
export interface AccountUsage {
  account: string;
  accountName: string;
  plan: string;
  limits: PlanLimit[];
  tokens: Tokens;
  costUsd: number | null;
  sessions: number;
}
export interface ProviderUsage {
  agent: string;
  provider: string;
  mode: string;
  plan: string;
  limits: PlanLimit[];
  tokens: Tokens;
  costUsd: number | null;
  costExact: boolean;
  estimated: boolean;
  sessions: number;
  hint: string;
  accounts: AccountUsage[];
}
export interface FenrowUsage {
  fenrowId: string;
  name: string;
  tokens: Tokens;
  costUsd: number | null;
  sessions: number;
}
export interface UsageReport {
  window: string;
  computedAt: string;
  providers: ProviderUsage[];
  fenrows: FenrowUsage[];
}

const HINTS: Record<string, string> = {
  enable_claude_statusline: 'Turn on the Claude Code status line in Settings, Agents to see its rate limits.',
  enable_agy_statusline: 'Turn on the Antigravity status line in Settings, Agents to see its quotas.',
  claude_limits_pending: 'Claude Code reports its rate limits with its next reply.',
  no_data: 'No usage recorded in this window.',
};

const MODES: Record<string, string> = { subscription: 'Subscription', api: 'API key', unknown: 'Billing unknown' };

export function totalTokens(x: Tokens): number {
  return x.input + x.output + x.cacheRead + x.cacheWrite;
}

export function formatCost(usd: number | null, exact = true): string {
  if (usd === null || usd === undefined) return '';
  return `${exact ? '' : '≈ '}$${usd.toFixed(2)}`;
}

function Limits({ limits }: { limits: PlanLimit[] }) {
  if (limits.length === 0) return null;
  return (
    <ul className="kp-usage-limits">
      {limits.map((l) => (
        <li key={`${l.account}\u0000${l.window}`} data-kp-limit={l.window}>
          <span className="kp-usage-limit-label">{l.label}</span>
          <meter min={0} max={100} value={l.usedPercent} aria-label={l.label} />
          <span className="kp-usage-limit-pct">{`${Math.round(l.usedPercent)} %`}</span>
          {l.resetsAt ? <span className="kp-usage-muted">{t('resets {time}', { time: new Date(l.resetsAt).toLocaleString() })}</span> : null}
        </li>
      ))}
    </ul>
  );
}

function Provider({ p }: { p: ProviderUsage }) {
  const cost = formatCost(p.costUsd, p.costExact);
  return (
    <section className="kp-usage-box" data-kp-usage-agent={p.agent} aria-label={p.provider}>
      <header className="kp-usage-head">
        <h3>{p.provider}</h3>
        <Badge>{t(MODES[p.mode] ?? p.mode)}</Badge>
        {p.plan ? <span className="kp-usage-plan">{p.plan}</span> : null}
      </header>
      {p.hint ? <p className="kp-usage-hint">{t(HINTS[p.hint] ?? p.hint)}</p> : null}
      <Limits limits={p.accounts.length > 0 ? [] : p.limits} />
      <p className="kp-usage-muted">
        {t('{tokens} tokens in {sessions} sessions', { tokens: totalTokens(p.tokens).toLocaleString(), sessions: String(p.sessions) })}
        {p.estimated ? ` · ${t('estimated')}` : ''}
        {cost ? ` · ${cost}` : ''}
      </p>
      {p.accounts.map((a) => (
        <div key={a.account} className="kp-usage-account" data-kp-usage-account={a.accountName}>
          <h4>
            {a.accountName}
            {a.plan ? <span className="kp-usage-plan">{a.plan}</span> : null}
          </h4>
          <Limits limits={a.limits} />
          <p className="kp-usage-muted">
            {t('{tokens} tokens in {sessions} sessions', { tokens: totalTokens(a.tokens).toLocaleString(), sessions: String(a.sessions) })}
            {a.costUsd !== null ? ` · ${formatCost(a.costUsd)}` : ''}
          </p>
        </div>
      ))}
    </section>
  );
}

export function UsageDialog() {
  const { store, core } = useServices();
  const open = useStore(store, (s) => s.dialog?.kind === 'usage');
  const [win, setWin] = useState('today');
  const [error, setError] = useState('');
  const report = useStore(store, (s) => s.usageReports[win] as UsageReport | undefined);
  useEffect(() => {
    if (!open) return;
    let live = true;
    setError('');
    core.getUsageReport(win).then(
      (r) => {
        if (!live) return;
        const w = (r as UsageReport | null)?.window;
        if (w) store.setState((s) => ({ usageReports: { ...s.usageReports, [w]: r } }));
      },
      (err: unknown) => {
        if (!live) return;
        if (err instanceof CoreError && err.code === 'not_implemented') {
          store.setState((s) => ({ available: { ...s.available, usage: false } }));
          store.getState().closeDialog();
          return;
        }
        setError(t(failureText('usage', err)));
      },
    );
    return () => {
      live = false;
    };
  }, [open, win, core, store]);
  return (
    <Dialog open={open} onOpenChange={(o) => (o ? null : store.getState().closeDialog())} title={t('Usage')} name="usage" className="kp-usage-dialog">
      <div className="kp-narrow">
        <Select
          label={t('Window')}
          value={win}
          items={[
            { value: 'today', label: t('Today') },
            { value: '5h', label: t('Last 5 hours') },
            { value: '7d', label: t('Last 7 days') },
          ]}
          onChange={setWin}
        />
      </div>
      {error ? <p role="alert">{error}</p> : null}
      {report && report.providers.length === 0 ? <p className="kp-usage-muted">{t('No usage in this window.')}</p> : null}
      {report?.providers.map((p) => <Provider key={p.agent} p={p} />)}
      {report && report.fenrows.length > 0 ? (
        <section className="kp-usage-box" aria-label={t('Fenrows')}>
          <h3>{t('Fenrows')}</h3>
          <ul className="kp-usage-fenrows">
            {report.fenrows.map((f) => (
              <li key={f.fenrowId} data-kp-usage-fenrow={f.fenrowId}>
                <span>{f.name || t('Archived fenrow')}</span>
                <span className="kp-usage-muted">
                  {t('{tokens} tokens', { tokens: totalTokens(f.tokens).toLocaleString() })}
                  {f.costUsd !== null ? ` · ${formatCost(f.costUsd)}` : ''}
                </span>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </Dialog>
  );
}
