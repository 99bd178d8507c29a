// Templates: the gallery of featured, own and team templates, and applying
// one to a new fenrow in a project folder. Before applying, what the
// template starts at once (agent sessions with their permission modes and
// the commands typed into terminals) is listed; after it, what was made,
// what failed, and the offers to start by hand.
import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { useStore } from 'zustand';
import { LayoutTemplate, Play, SquareTerminal } from 'lucide-react';
import { i18n, t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { CoreError, normalizeError } from '../core/errors';
import { reasonOf } from '../store/toasts';
import type { ApplyParams, FenrowTemplate, TemplateApplied, TemplateOffer, TemplateSummary } from '../generated/api';
import { Badge, Button, EmptyState, Page, Section, TextField } from '../ui';
import { modeLabel, sessionLabel, sourceLabel } from './templateText';

type Load = { state: 'loading' } | { state: 'ready'; list: TemplateSummary[] } | { state: 'failed'; reason: string };

function TemplateRow({ s, onUse }: { s: TemplateSummary; onUse(s: TemplateSummary): void }) {
  return (
    <li className="kp-list-row" data-kp-template={s.id}>
      <LayoutTemplate size={18} aria-hidden className="kp-row-icon" />
      <div className="kp-list-main">
        <span className="kp-list-title">{s.name}</span>
        {s.description ? <span className="kp-list-sub">{s.description}</span> : null}
      </div>
      <div className="kp-row-badges">
        <Badge tone={s.source === 'featured' ? 'accent' : 'neutral'}>{t(sourceLabel(s.source, s.scope))}</Badge>
        {(s.agents ?? []).length > 0 ? <Badge>{(s.agents ?? []).join(', ')}</Badge> : null}
        {s.terminals > 0 ? <Badge>{i18n.plural('{count} terminal', '{count} terminals', s.terminals)}</Badge> : null}
        {s.hasWorkflow ? <Badge tone="info">{t('Workflow')}</Badge> : null}
      </div>
      <Button icon={<Play size={16} aria-hidden />} onClick={() => onUse(s)} aria-label={t('Use {name}', { name: s.name })}>
        {t('Use')}
      </Button>
    </li>
  );
}

// What applying starts without asking: sessions and terminals of start "auto".
function StartsAtOnce({ tpl }: { tpl: FenrowTemplate }) {
  const sessions = (tpl.sessions ?? []).filter((s) => s.start !== 'offer');
  const terminals = (tpl.terminals ?? []).filter((x) => x.start !== 'offer');
  if (sessions.length === 0 && terminals.length === 0) return <p className="kp-note">{t('Nothing starts on its own: no session or terminal of this template starts at once.')}</p>;
  return (
    <ul className="kp-list" aria-label={t('Starts at once')}>
      {sessions.map((s, i) => (
        <li key={`s${i}`} className="kp-list-row" data-kp-starts="session">
          <Play size={16} aria-hidden className="kp-row-icon" />
          <div className="kp-list-main">
            <span className="kp-list-title">{s.agent ? sessionLabel(s.agent) : t('The agent you choose')}</span>
            {s.prompt ? <span className="kp-list-sub">{s.prompt}</span> : null}
          </div>
          {s.mode ? <Badge tone={s.mode === 'bypassPermissions' || s.mode === 'dontAsk' || s.mode === 'auto' ? 'warning' : 'neutral'}>{t(modeLabel(s.mode))}</Badge> : null}
        </li>
      ))}
      {terminals.map((x, i) => (
        <li key={`t${i}`} className="kp-list-row" data-kp-starts="terminal">
          <SquareTerminal size={16} aria-hidden className="kp-row-icon" />
          <div className="kp-list-main">
            <span className="kp-list-title">{x.name}</span>
            {x.command ? <span className="kp-list-sub kp-mono">{x.command}</span> : null}
          </div>
        </li>
      ))}
    </ul>
  );
}

function ApplyForm({ summary, onApplied }: { summary: TemplateSummary; onApplied(a: TemplateApplied): void }) {
  const { core, store } = useServices();
  const [tpl, setTpl] = useState<FenrowTemplate | null>(null);
  const [name, setName] = useState(summary.name);
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    setTpl(null);
    setName(summary.name);
    setError('');
    core.getTemplate(summary.id).then(
      (v) => live && setTpl(v),
      (err) => live && setError(normalizeError(err).detail),
    );
    return () => {
      live = false;
    };
  }, [core, summary.id, summary.name]);
  const apply = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !folder.trim()) return;
    setBusy(true);
    setError('');
    try {
      const params: ApplyParams = {
        name,
        color: null,
        projectPath: folder,
        worktree: null,
        branch: null,
        workflow: null,
        answers: {},
        instructions: null,
        brief: null,
        prompt: null,
        newProject: null,
        agent: null,
        sessions: [],
        buildWithChecks: false,
      };
      const applied = await core.applyTemplate(summary.id, params);
      onApplied(applied);
      store.getState().toast(t('Fenrow {name} is ready.', { name: applied.fenrow.name }), 'success');
    } catch (err) {
      const n = normalizeError(err);
      setError(n.detail || reasonOf(n.code));
    }
    setBusy(false);
  };
  return (
    <Section title={t('Apply {name}', { name: summary.name })}>
      <form className="kp-card kp-card-body" onSubmit={(e) => void apply(e)} aria-label={t('Apply {name}', { name: summary.name })}>
        <TextField label={t('Fenrow name')} value={name} onChange={(e) => setName(e.target.value)} />
        <TextField label={t('Project folder')} placeholder={t('/path/to/project')} value={folder} onChange={(e) => setFolder(e.target.value)} />
        {tpl ? <StartsAtOnce tpl={tpl} /> : null}
        {error ? (
          <p className="kp-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="kp-row">
          <Button type="submit" icon={<Play size={16} aria-hidden />} disabled={busy || !folder.trim()}>
            {t('Apply template')}
          </Button>
        </div>
      </form>
    </Section>
  );
}

function Applied({ applied }: { applied: TemplateApplied }) {
  const { core, store } = useServices();
  const take = async (o: TemplateOffer) => {
    try {
      await core.startOffer(applied.fenrow.id, o);
      store.getState().toast(t('Started: {label}', { label: o.label }), 'success');
    } catch (err) {
      store.getState().failed('start the offer', err);
    }
  };
  const open = () => {
    store.getState().selectFenrow(applied.fenrow.id);
    store.getState().setView('workspace');
  };
  const offers = (applied.offers ?? []).filter((o) => o.kind !== 'workflow');
  return (
    <Section title={t('Fenrow {name}', { name: applied.fenrow.name })} actions={<Button onClick={open}>{t('Open the fenrow')}</Button>}>
      <div className="kp-card kp-card-body" data-kp-applied={applied.fenrow.id}>
        <p>
          {i18n.plural('{count} session started', '{count} sessions started', (applied.sessions ?? []).length)}
          {' · '}
          {i18n.plural('{count} terminal opened', '{count} terminals opened', (applied.terminals ?? []).length)}
        </p>
        {applied.worktree ? <p className="kp-mono">{t('Worktree {path} on branch {branch}', { path: applied.worktree, branch: applied.branch ?? '' })}</p> : null}
        {(applied.failed ?? []).length > 0 ? (
          <ul className="kp-list" aria-label={t('Not made')}>
            {(applied.failed ?? []).map((f, i) => (
              <li key={i} className="kp-list-row" data-kp-failed={f.label}>
                <div className="kp-list-main">
                  <span className="kp-list-title">{f.label}</span>
                  <span className="kp-list-sub">{f.detail}</span>
                </div>
                <Badge tone="danger">{f.code}</Badge>
              </li>
            ))}
          </ul>
        ) : null}
        {offers.length > 0 ? (
          <div className="kp-row" aria-label={t('Start later')}>
            {offers.map((o) => (
              <Button key={o.id} onClick={() => void take(o)} data-kp-offer={o.id}>
                {o.label}
              </Button>
            ))}
          </div>
        ) : null}
      </div>
    </Section>
  );
}

export function TemplatesView() {
  const { core, store } = useServices();
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [using, setUsing] = useState<TemplateSummary | null>(null);
  const [applied, setApplied] = useState<TemplateApplied | null>(null);
  const available = useStore(store, (s) => s.available.templates);
  const reload = useCallback(async () => {
    try {
      setLoad({ state: 'ready', list: (await core.listTemplateSummaries()) ?? [] });
    } catch (err) {
      const e = normalizeError(err);
      if (e instanceof CoreError && e.code === 'not_implemented') store.setState((s) => ({ available: { ...s.available, templates: false } }));
      setLoad({ state: 'failed', reason: e.detail || reasonOf(e.code) });
    }
  }, [core, store]);
  useEffect(() => {
    void reload();
  }, [reload]);
  if (!available) return null;
  return (
    <Page title={t('Templates')} subtitle={t('Ready working sets: a fenrow with its instructions, agent sessions and terminals.')}>
      {applied ? <Applied applied={applied} /> : null}
      {using ? <ApplyForm summary={using} onApplied={(a) => setApplied(a)} /> : null}
      {load.state === 'loading' ? (
        <p className="kp-note" role="status">
          {t('Loading…')}
        </p>
      ) : load.state === 'failed' ? (
        <p className="kp-error" role="alert">
          {t('Keplo could not list the templates ({reason}).', { reason: load.reason })}
        </p>
      ) : load.list.length === 0 ? (
        <EmptyState icon={<LayoutTemplate size={22} />} title={t('No templates')}>
          {t('Templates you save or import show here beside the featured ones.')}
        </EmptyState>
      ) : (
        <Section title={i18n.plural('{count} template', '{count} templates', load.list.length)}>
          <ul className="kp-list kp-card">
            {load.list.map((s) => (
              <TemplateRow
                key={s.id}
                s={s}
                onUse={(x) => {
                  setApplied(null);
                  setUsing(x);
                }}
              />
            ))}
          </ul>
        </Section>
      )}
    </Page>
  );
}
