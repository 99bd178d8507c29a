// "New agent session": a project (one of the known projects, or a folder
// added by its path), the agent and, optionally, its model; starts the
// session in the selected fenrow.
import { useEffect, useState, type FormEvent } from 'react';
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { FolderPlus } from 'lucide-react';
import { Button, Dialog, Select, TextField } from '../ui';
import { AGENT_NAMES } from './labels';

// The agents a session can be started with from here.
const AGENTS = ['claude'];

export function NewSessionDialog() {
  const { store } = useServices();
  const open = useStore(store, (s) => s.dialog?.kind === 'new-session');
  return (
    <Dialog
      open={open}
      name="new-session"
      onOpenChange={(o) => (o ? null : store.getState().closeDialog())}
      title={t('New agent session')}
      description={t('The session starts in the selected fenrow, in the project folder you pick.')}
    >
      {open ? <NewSessionForm /> : null}
    </Dialog>
  );
}

function NewSessionForm() {
  const { store } = useServices();
  const projects = useStore(store, (s) => s.projects);
  const [agent, setAgent] = useState(AGENTS[0]);
  const models = useStore(store, (s) => s.models[agent]?.models ?? null);
  // A project the dialog was opened for is picked first.
  const asked = useStore(store, (s) => (s.dialog?.data as { projectId?: string } | undefined)?.projectId ?? '');
  const [projectId, setProjectId] = useState(asked);
  const [model, setModel] = useState('');
  const [path, setPath] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void store.getState().loadProjects();
  }, [store]);
  useEffect(() => {
    void store.getState().loadModels(agent);
  }, [store, agent]);
  // The first project is picked until the user picks one.
  const visible = projects.filter((p) => p.hidden !== true);
  const chosen = projectId || (visible[0]?.id ?? '');

  const add = async () => {
    if (!path.trim() || busy) return;
    setBusy(true);
    const p = await store.getState().addProject(path);
    setBusy(false);
    if (p) {
      setProjectId(p.id);
      setPath('');
    }
  };
  const start = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !chosen) return;
    setBusy(true);
    await store.getState().startSession({
      agent,
      projectId: chosen,
      fenrowId: store.getState().selectedFenrowId ?? '',
      model: model || null,
      controls: { effort: null, permissionMode: null, ultracode: null },
      isolation: null,
      account: null,
    });
    setBusy(false);
  };

  return (
    <form className="kp-form" onSubmit={(e) => void start(e)}>
      <Select
        label={t('Project')}
        value={chosen}
        placeholder={t('No projects yet')}
        items={visible.map((p) => ({ value: p.id, label: (p.displayName as string) || (p.path as string) }))}
        onChange={setProjectId}
      />
      <div className="kp-row">
        <TextField
          label={t('Folder of a new project')}
          placeholder={t('/path/to/project')}
          value={path}
          onChange={(e) => setPath(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void add();
            }
          }}
        />
        <Button icon={<FolderPlus size={16} aria-hidden />} disabled={busy || !path.trim()} onClick={() => void add()}>
          {t('Add project')}
        </Button>
      </div>
      <Select label={t('Agent')} value={agent} items={AGENTS.map((a) => ({ value: a, label: AGENT_NAMES[a] }))} onChange={setAgent} />
      <Select
        label={t('Model')}
        value={model}
        items={[{ value: '', label: t('Default') }, ...(models ?? []).map((m) => ({ value: m.id, label: m.label || m.id }))]}
        onChange={setModel}
      />
      <div className="kp-dialog-foot">
        <Button onClick={() => store.getState().closeDialog()}>{t('Cancel')}</Button>
        <Button type="submit" variant="primary" disabled={busy || !chosen}>
          {t('Start')}
        </Button>
      </div>
    </form>
  );
}
