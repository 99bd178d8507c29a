// Projects: the folders Keplo starts agents in, with their branch and
// sessions; a folder is added by its path, a session started in one, and a
// project removed (after a confirmation) with its worktree projects.
import { useEffect, useState, type FormEvent } from 'react';
import { useStore } from 'zustand';
import { Folder, FolderPlus, GitBranch, Play, Trash2 } from 'lucide-react';
import { i18n, t } from '../i18n/i18n';
import { useServices } from '../app/services';
import type { ProjectView } from '../generated/api';
import { Badge, Button, ConfirmDialog, EmptyState, IconButton, Page, Section, TextField } from '../ui';

function AddProject() {
  const { store } = useServices();
  const [path, setPath] = useState('');
  const [busy, setBusy] = useState(false);
  const add = async (e: FormEvent) => {
    e.preventDefault();
    if (!path.trim() || busy) return;
    setBusy(true);
    const p = await store.getState().addProject(path);
    setBusy(false);
    if (p) setPath('');
  };
  return (
    <form className="kp-row" onSubmit={(e) => void add(e)}>
      <TextField label={t('Folder of a new project')} placeholder={t('/path/to/project')} value={path} onChange={(e) => setPath(e.target.value)} />
      <Button type="submit" icon={<FolderPlus size={16} aria-hidden />} disabled={busy || !path.trim()}>
        {t('Add project')}
      </Button>
    </form>
  );
}

export function ProjectsView() {
  const { store } = useServices();
  const projects = useStore(store, (s) => s.projects) as unknown as ProjectView[];
  useEffect(() => {
    void store.getState().loadProjects();
  }, [store]);
  const shown = projects.filter((p) => p.hidden !== true).sort((a, b) => String(b.lastActivityAt ?? '').localeCompare(String(a.lastActivityAt ?? '')) || a.displayName.localeCompare(b.displayName));
  const start = (id: string) => store.getState().openDialog({ kind: 'new-session', data: { projectId: id } });
  const [removing, setRemoving] = useState<ProjectView | null>(null);
  const remove = async () => {
    if (!removing) return;
    const id = removing.id;
    setRemoving(null);
    await store.getState().removeProject(id);
  };
  return (
    <Page title={t('Projects')} subtitle={t('The folders Keplo starts agents in.')}>
      <AddProject />
      {shown.length === 0 ? (
        <EmptyState icon={<Folder size={22} />} title={t('No projects yet')}>
          {t('Add the folder of a repository you work in. Keplo starts its agents there and keeps their sessions with the project.')}
        </EmptyState>
      ) : (
        <Section title={i18n.plural('{count} project', '{count} projects', shown.length)}>
          <ul className="kp-list kp-card">
            {shown.map((p) => (
              <li key={p.id} className="kp-list-row" data-kp-project={p.id}>
                <Folder size={18} aria-hidden className="kp-row-icon" />
                <div className="kp-list-main">
                  <span className="kp-list-title">{p.displayName || p.path}</span>
                  <span className="kp-list-sub kp-mono">{p.path}</span>
                </div>
                <div className="kp-row-badges">
                  {p.branch ? <Badge icon={<GitBranch size={12} aria-hidden />}>{p.branch}</Badge> : null}
                  {p.liveSessionCount > 0 ? <Badge tone="accent">{i18n.plural('{count} running', '{count} running', p.liveSessionCount)}</Badge> : null}
                  {typeof p.sessionCount === 'number' ? <Badge>{i18n.plural('{count} session', '{count} sessions', p.sessionCount)}</Badge> : null}
                </div>
                <IconButton label={t('Start a session in {name}', { name: p.displayName || p.path })} icon={<Play size={16} />} onClick={() => start(p.id)} />
                <IconButton label={t('Remove {name}', { name: p.displayName || p.path })} icon={<Trash2 size={16} />} onClick={() => setRemoving(p)} />
              </li>
            ))}
          </ul>
        </Section>
      )}
      <ConfirmDialog
        open={removing !== null}
        name="remove-project"
        title={t('Remove this project?')}
        description={removing ? removing.path : undefined}
        confirm={t('Remove')}
        onConfirm={() => void remove()}
        onCancel={() => setRemoving(null)}
      >
        <p>{t('Its sessions leave the list and Keplo stops adding the folder again. Nothing in the folder is deleted. A project that still runs something stays.')}</p>
      </ConfirmDialog>
    </Page>
  );
}
