// Worktrees: the git worktrees of a project's repository, with their branch,
// state and sessions; stale entries are pruned, linked worktrees removed
// (after a confirmation).
import { useCallback, useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { FolderGit2, GitBranch, RefreshCw, Trash2 } from 'lucide-react';
import { i18n, t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { CoreError, normalizeError } from '../core/errors';
import { reasonOf } from '../store/toasts';
import type { ProjectView, WorktreeView } from '../generated/api';
import { Badge, Button, ConfirmDialog, EmptyState, IconButton, Page, Section, Select } from '../ui';

type Load = { state: 'loading' } | { state: 'ready'; list: WorktreeView[] } | { state: 'failed'; reason: string };

function WorktreeRow({ w, onRemove }: { w: WorktreeView; onRemove(w: WorktreeView): void }) {
  return (
    <li className="kp-list-row" data-kp-worktree={w.path}>
      <GitBranch size={18} aria-hidden className="kp-row-icon" />
      <div className="kp-list-main">
        <span className="kp-list-title">{w.detached ? t('Detached at {head}', { head: w.head.slice(0, 8) }) : w.branch}</span>
        <span className="kp-list-sub kp-mono">{w.path}</span>
        {w.sessionCount > 0 ? (
          <span className="kp-list-sub">{(w.sessions ?? []).map((s) => s.title || s.sessionId).join(' · ')}</span>
        ) : null}
      </div>
      <div className="kp-row-badges">
        {w.main ? <Badge tone="accent">{t('Main checkout')}</Badge> : null}
        {w.kind === 'keplo' ? <Badge tone="info">{t('Made by Keplo')}</Badge> : null}
        {w.locked ? <Badge tone="warning">{t('Locked')}</Badge> : null}
        {w.missing ? <Badge tone="danger">{t('Folder missing')}</Badge> : null}
        {typeof w.changes === 'number' && w.changes > 0 ? <Badge tone="warning">{i18n.plural('{count} change', '{count} changes', w.changes)}</Badge> : null}
        {typeof w.ahead === 'number' && w.ahead > 0 ? <Badge>{t('{count} ahead', { count: w.ahead })}</Badge> : null}
        {typeof w.behind === 'number' && w.behind > 0 ? <Badge>{t('{count} behind', { count: w.behind })}</Badge> : null}
      </div>
      {w.main ? null : <IconButton label={t('Remove the worktree {path}', { path: w.path })} icon={<Trash2 size={16} />} onClick={() => onRemove(w)} />}
    </li>
  );
}

export function WorktreesView() {
  const { store, core } = useServices();
  const projects = (useStore(store, (s) => s.projects) as unknown as ProjectView[]).filter((p) => p.hidden !== true);
  const [picked, setPicked] = useState('');
  const project = projects.find((p) => p.id === picked) ?? projects[0] ?? null;
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [removing, setRemoving] = useState<WorktreeView | null>(null);

  const reload = useCallback(async () => {
    if (!project) return;
    setLoad({ state: 'loading' });
    try {
      setLoad({ state: 'ready', list: (await core.listWorktrees(project.path)) ?? [] });
    } catch (err) {
      const e = normalizeError(err);
      if (e instanceof CoreError && e.code === 'not_implemented') store.setState((s) => ({ available: { ...s.available, worktrees: false } }));
      setLoad({ state: 'failed', reason: e.detail || reasonOf(e.code) });
    }
  }, [core, store, project?.path]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    void reload();
  }, [reload]);

  const prune = async () => {
    if (!project) return;
    try {
      const n = await core.pruneWorktrees(project.path);
      store.getState().toast(i18n.plural('Pruned {count} stale worktree entry.', 'Pruned {count} stale worktree entries.', n), 'success');
    } catch (err) {
      store.getState().failed('prune the worktrees', err);
    }
    void reload();
  };
  const remove = async () => {
    const w = removing;
    setRemoving(null);
    if (!w) return;
    try {
      await core.removeWorktree(w.path, false);
    } catch (err) {
      store.getState().failed('remove the worktree', err);
    }
    void reload();
  };

  if (!project) {
    return (
      <Page title={t('Worktrees')} subtitle={t('The git worktrees of your projects’ repositories.')}>
        <EmptyState
          icon={<FolderGit2 size={22} />}
          title={t('No projects yet')}
          actions={<Button onClick={() => store.getState().setView('projects')}>{t('Add a project')}</Button>}
        >
          {t('Worktrees belong to a project’s repository. Add a project first.')}
        </EmptyState>
      </Page>
    );
  }
  const linked = load.state === 'ready' ? load.list.filter((w) => !w.main) : [];
  return (
    <Page
      title={t('Worktrees')}
      subtitle={t('The git worktrees of your projects’ repositories.')}
      actions={
        <Button icon={<RefreshCw size={16} aria-hidden />} onClick={() => void prune()}>
          {t('Prune stale entries')}
        </Button>
      }
    >
      <div className="kp-narrow">
        <Select label={t('Project')} value={project.id} items={projects.map((p) => ({ value: p.id, label: p.displayName || p.path }))} onChange={setPicked} />
      </div>
      {load.state === 'loading' ? (
        <p className="kp-note" role="status">
          {t('Loading…')}
        </p>
      ) : load.state === 'failed' ? (
        <p className="kp-error" role="alert">
          {t('Keplo could not list the worktrees ({reason}).', { reason: load.reason })}
        </p>
      ) : (
        <Section title={project.displayName || project.path}>
          <ul className="kp-list kp-card">
            {load.list.map((w) => (
              <WorktreeRow key={w.path} w={w} onRemove={setRemoving} />
            ))}
          </ul>
          {linked.length === 0 ? (
            <p className="kp-note">{t('No linked worktrees yet. A fenrow that gets a worktree of its own makes one here, on a branch of its own.')}</p>
          ) : null}
        </Section>
      )}
      <ConfirmDialog
        open={removing !== null}
        name="remove-worktree"
        title={t('Remove this worktree?')}
        description={removing ? removing.path : undefined}
        confirm={t('Remove')}
        onConfirm={() => void remove()}
        onCancel={() => setRemoving(null)}
      >
        <p>{t('Its folder is deleted; its branch stays. A worktree with changes is not removed.')}</p>
      </ConfirmDialog>
    </Page>
  );
}
