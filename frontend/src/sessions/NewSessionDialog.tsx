// "New agent session": a project (one of the known projects, or a folder
// added by its path), the agent and, optionally, its model; starts the
// session in the selected fenrow.
import { useEffect, useState, type FormEvent } from 'react';
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { AGENT_NAMES } from './labels';

// The agents a session can be started with from here.
const AGENTS = ['claude'];

export function NewSessionDialog() {
  const { store } = useServices();
  const open = useStore(store, (s) => s.dialog?.kind === 'new-session');
  if (!open) return null;
  return <NewSessionForm />;
}

function NewSessionForm() {
  const { store } = useServices();
  const projects = useStore(store, (s) => s.projects);
  const [agent, setAgent] = useState(AGENTS[0]);
  const models = useStore(store, (s) => s.models[agent]?.models ?? null);
  const [projectId, setProjectId] = useState('');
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
    <div className="kp-dialog" role="dialog" aria-modal="true" aria-label={t('New agent session')}>
      <h2>{t('New agent session')}</h2>
      <form onSubmit={(e) => void start(e)}>
        <label>
          {t('Project')}
          <select value={chosen} onChange={(e) => setProjectId(e.target.value)}>
            {visible.length === 0 ? <option value="">{t('No projects yet')}</option> : null}
            {visible.map((p) => (
              <option key={p.id} value={p.id}>
                {(p.displayName as string) || (p.path as string)}
              </option>
            ))}
          </select>
        </label>
        <div className="kp-dialog-row">
          <input
            type="text"
            aria-label={t('Folder of a new project')}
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
          <button type="button" disabled={busy || !path.trim()} onClick={() => void add()}>
            {t('Add project')}
          </button>
        </div>
        <label>
          {t('Agent')}
          <select value={agent} onChange={(e) => setAgent(e.target.value)}>
            {AGENTS.map((a) => (
              <option key={a} value={a}>
                {AGENT_NAMES[a]}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('Model')}
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            <option value="">{t('Default')}</option>
            {(models ?? []).map((m) => (
              <option key={m.id} value={m.id}>
                {m.label || m.id}
              </option>
            ))}
          </select>
        </label>
        <div className="kp-dialog-row">
          <button type="button" onClick={() => store.getState().closeDialog()}>
            {t('Cancel')}
          </button>
          <button type="submit" disabled={busy || !chosen}>
            {t('Start')}
          </button>
        </div>
      </form>
    </div>
  );
}
