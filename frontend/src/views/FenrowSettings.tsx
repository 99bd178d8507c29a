// Settings of one fenrow: which of the user's MCP servers its Claude Code
// sessions may use. Turning a server off stores the fenrow's deny list;
// live sessions pick it up by a restart, which the back end does at once,
// after the session's turn, or leaves to the user (listed here).
import { useCallback, useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { Server } from 'lucide-react';
import { i18n, t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { CoreError, normalizeError } from '../core/errors';
import { reasonOf } from '../store/toasts';
import type { FenrowMCP, FenrowMCPApply, FenrowView } from '../core/apiTypes';
import { Badge, EmptyState, Section, Select, Switch } from '../ui';

type Load = { state: 'loading' } | { state: 'absent' } | { state: 'ready'; mcp: FenrowMCP } | { state: 'failed'; reason: string };

const SCOPES: Record<string, string> = {
  local: 'This project, your own',
  project: 'This project',
  user: 'All your projects',
  settings: 'Settings file',
  plugin: 'Plugin',
};

// What a change did to the fenrow's live sessions, in one line each.
export function applyLines(out: FenrowMCPApply, title: (id: string) => string): string[] {
  const names = (ids: string[]) => ids.map(title).join(', ');
  const lines: string[] = [];
  const restarted = out.restarted ?? [];
  const after = out.afterTurn ?? [];
  const needs = out.needsRestart ?? [];
  if (restarted.length) lines.push(t('Restarted with the new list: {names}', { names: names(restarted) }));
  if (after.length) lines.push(t('Restarts when its turn ends: {names}', { names: names(after) }));
  if (needs.length) lines.push(t('Restart to apply the change: {names}', { names: names(needs) }));
  return lines;
}

function MCPServers({ fenrow }: { fenrow: FenrowView }) {
  const { core, store } = useServices();
  const sessions = useStore(store, (s) => s.sessions);
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string[]>([]);
  const [error, setError] = useState('');

  const reload = useCallback(async () => {
    try {
      const mcp = await core.getFenrowMCP(fenrow.id);
      setLoad({ state: 'ready', mcp });
    } catch (err) {
      const e = normalizeError(err);
      // A back end without the call: the section is not shown.
      if (e instanceof CoreError && e.code === 'not_implemented') setLoad({ state: 'absent' });
      else setLoad({ state: 'failed', reason: e.detail || reasonOf(e.code) });
    }
  }, [core, fenrow.id]);

  useEffect(() => {
    setLoad({ state: 'loading' });
    setResult([]);
    setError('');
    void reload();
  }, [reload]);

  const toggle = async (name: string, on: boolean) => {
    if (load.state !== 'ready') return;
    const servers = load.mcp.servers ?? [];
    const deny = servers.filter((s) => (s.name === name ? !on : s.denied)).map((s) => s.name);
    setBusy(true);
    setError('');
    try {
      const out = await core.setFenrowMCP(fenrow.id, 'claude', deny);
      const title = (id: string) => {
        const v = sessions[id] as { title?: string } | undefined;
        return (v && typeof v.title === 'string' && v.title) || id;
      };
      setResult(applyLines(out, title));
      await reload();
    } catch (err) {
      const e = normalizeError(err);
      setError(e instanceof CoreError ? e.detail || reasonOf(e.code) : String(err));
    } finally {
      setBusy(false);
    }
  };

  if (load.state === 'absent') return null;
  return (
    <Section title={t('MCP servers')}>
      <p className="kp-note">{t('Turn off the servers this fenrow\u2019s Claude Code sessions should not use. Your own agent configuration is not changed.')}</p>
      {load.state === 'loading' ? <p className="kp-note" role="status">{t('Loading\u2026')}</p> : null}
      {load.state === 'failed' ? <p role="alert" className="kp-error">{load.reason}</p> : null}
      {load.state === 'ready' && !load.mcp.supported ? <p data-kp-mcp-note>{t(load.mcp.note)}</p> : null}
      {load.state === 'ready' && load.mcp.supported && (load.mcp.servers ?? []).length === 0 ? (
        <EmptyState icon={<Server size={22} />} title={t('No MCP servers')}>
          {t('Claude Code has no MCP servers configured for these projects.')}
        </EmptyState>
      ) : null}
      {load.state === 'ready' && load.mcp.supported && (load.mcp.servers ?? []).length > 0 ? (
        <div className="kp-narrow kp-mcp-list" data-kp-fenrow-mcp={fenrow.id}>
          {(load.mcp.servers ?? []).map((s) => (
            <div key={s.name} className="kp-mcp-row" data-kp-mcp-server={s.name}>
              <Switch
                name={`mcp-${s.name}`}
                label={s.name}
                description={[
                  s.scope ? t(SCOPES[s.scope] ?? s.scope) : t('Not configured any more'),
                  s.running > 0 ? i18n.plural('Running in {count} session', 'Running in {count} sessions', s.running) : '',
                ]
                  .filter(Boolean)
                  .join(' \u00b7 ')}
                checked={!s.denied}
                disabled={busy}
                onChange={(on) => void toggle(s.name, on)}
              />
              {s.denied ? <Badge tone="warning">{t('Off in this fenrow')}</Badge> : null}
            </div>
          ))}
        </div>
      ) : null}
      {error ? <p role="alert" className="kp-error">{error}</p> : null}
      {result.length ? (
        <ul className="kp-mcp-result" role="status" data-kp-mcp-result>
          {result.map((l) => (
            <li key={l}>{l}</li>
          ))}
        </ul>
      ) : null}
    </Section>
  );
}

export function FenrowSettings() {
  const { store } = useServices();
  const fenrows = useStore(store, (s) => s.fenrows);
  const selected = useStore(store, (s) => s.selectedFenrowId);
  const [picked, setPicked] = useState('');
  const fenrow = fenrows.find((f) => f.id === picked) ?? fenrows.find((f) => f.id === selected) ?? fenrows[0] ?? null;
  if (!fenrow) return null;
  return (
    <div className="kp-settings-page" data-kp-fenrow-settings={fenrow.id}>
      <div className="kp-narrow">
        <Select label={t('Fenrow')} value={fenrow.id} items={fenrows.map((f) => ({ value: f.id, label: f.name }))} onChange={setPicked} />
      </div>
      <MCPServers fenrow={fenrow} />
    </div>
  );
}
