// Tasks: the task board. Tasks are listed per fenrow in their order, with
// their status; the user writes a new task, edits one (its images kept or
// dropped), attaches images, moves a task up, down or to another fenrow, and
// deletes it. The list follows the "task:update" and "task:remove" events.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ArrowDown, ArrowUp, ImagePlus, ListTodo, Pencil, Plus, Trash2, X } from 'lucide-react';
import { i18n, t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { CoreError, normalizeError } from '../core/errors';
import { reasonOf } from '../store/toasts';
import type { FenrowView } from '../core/apiTypes';
import type { ProjectView, TaskInput, TaskView } from '../generated/api';
import { Badge, Button, ConfirmDialog, Dialog, EmptyState, IconButton, Page, Section, Select, Switch, TextArea, TextField, type Tone } from '../ui';

// The agents in their fixed order; the hub refuses one it does not know.
export const TASK_AGENTS = ['claude', 'codex', 'copilot', 'cursor', 'agy', 'grok'] as const;
const AGENT_NAMES: Record<string, string> = {
  claude: 'Claude Code', codex: 'Codex', copilot: 'Copilot CLI', cursor: 'Cursor CLI', agy: 'Antigravity', grok: 'Grok Build',
};

const STATUS: Record<string, { label: string; tone: Tone }> = {
  draft: { label: 'Draft', tone: 'neutral' },
  ready: { label: 'Ready', tone: 'info' },
  queued: { label: 'Queued', tone: 'info' },
  starting: { label: 'Starting', tone: 'accent' },
  running: { label: 'Running', tone: 'accent' },
  review: { label: 'In review', tone: 'warning' },
  done: { label: 'Done', tone: 'success' },
  failed: { label: 'Failed', tone: 'danger' },
  cancelled: { label: 'Cancelled', tone: 'neutral' },
};

const ACTIVE = new Set(['starting', 'running']);

// The board's tasks of one fenrow, in their order.
export function tasksOf(tasks: TaskView[], fenrowId: string): TaskView[] {
  return tasks.filter((x) => x.fenrowId === fenrowId).sort((a, b) => a.position - b.position || a.createdAt.localeCompare(b.createdAt));
}

// The list after one event: a view replaces its task, a removal drops it.
export function applyTaskEvent(list: TaskView[], name: 'task:update' | 'task:remove', data: unknown): TaskView[] {
  const d = data as { id?: unknown } | null;
  if (!d || typeof d.id !== 'string') return list;
  const rest = list.filter((x) => x.id !== d.id);
  return name === 'task:update' ? [...rest, data as TaskView] : rest;
}

function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onerror = () => reject(r.error ?? new Error('read failed'));
    r.onload = () => {
      const s = String(r.result ?? '');
      resolve(s.slice(s.indexOf(',') + 1));
    };
    r.readAsDataURL(file);
  });
}

interface FormState {
  id: string;
  title: string;
  bodyMd: string;
  projectId: string;
  agent: string;
  fenrowId: string;
  draft: boolean;
  keep: TaskView['attachments'];
}

function TaskForm({
  form, setForm, projects, fenrows, agents, task, failure, onAttach,
}: {
  form: FormState;
  setForm(f: FormState): void;
  projects: ProjectView[];
  fenrows: FenrowView[];
  agents: string[];
  task: TaskView | null;
  failure: string;
  onAttach(file: File): void;
}) {
  const file = useRef<HTMLInputElement>(null);
  const locked = task !== null && ACTIVE.has(task.status);
  return (
    <div className="kp-form" data-kp-task-form={form.id || 'new'}>
      <TextField label={t('Title')} value={form.title} autoFocus onChange={(e) => setForm({ ...form, title: e.target.value })} />
      {locked ? <p className="kp-note">{t('The task is running: only its title can change.')}</p> : null}
      <TextArea label={t('Description')} rows={6} value={form.bodyMd} disabled={locked} onChange={(e) => setForm({ ...form, bodyMd: e.target.value })} />
      <Select
        label={t('Project')}
        value={form.projectId}
        disabled={locked}
        items={projects.map((p) => ({ value: p.id, label: p.displayName || p.path }))}
        onChange={(v) => setForm({ ...form, projectId: v })}
      />
      <Select label={t('Agent')} value={form.agent} disabled={locked} items={agents.map((a) => ({ value: a, label: AGENT_NAMES[a] ?? a }))} onChange={(v) => setForm({ ...form, agent: v })} />
      <Select
        label={t('Fenrow')}
        value={form.fenrowId}
        disabled={locked}
        items={fenrows.map((f) => ({ value: f.id, label: f.name }))}
        onChange={(v) => setForm({ ...form, fenrowId: v })}
      />
      {task === null ? <Switch label={t('Save as a draft')} checked={form.draft} onChange={(on) => setForm({ ...form, draft: on })} /> : null}
      {task !== null ? (
        <div className="kp-field">
          <span className="kp-field-label">{t('Images')}</span>
          <ul className="kp-list" data-kp-task-images>
            {(form.keep ?? []).map((a) => (
              <li key={a.id} className="kp-list-row" data-kp-task-image={a.name}>
                <span className="kp-list-main">{a.name}</span>
                <IconButton label={t('Remove the image {name}', { name: a.name })} icon={<X size={14} />} disabled={locked} onClick={() => setForm({ ...form, keep: (form.keep ?? []).filter((k) => k.id !== a.id) })} />
              </li>
            ))}
          </ul>
          <input
            ref={file}
            type="file"
            accept="image/png,image/jpeg,image/gif,image/webp"
            className="kp-visually-hidden"
            aria-label={t('Image file')}
            data-kp-task-image-input
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              if (f) onAttach(f);
            }}
          />
          <Button icon={<ImagePlus size={16} aria-hidden />} disabled={locked || (task.attachments ?? []).length >= 10} onClick={() => file.current?.click()}>
            {t('Attach an image')}
          </Button>
        </div>
      ) : null}
      {failure ? (
        <p className="kp-error" role="alert">
          {failure}
        </p>
      ) : null}
    </div>
  );
}

function TaskRow({ task, first, last, onEdit, onMove, onDelete }: {
  task: TaskView;
  first: boolean;
  last: boolean;
  onEdit(): void;
  onMove(by: number): void;
  onDelete(): void;
}) {
  const s = STATUS[task.status] ?? { label: task.status, tone: 'neutral' as Tone };
  const images = (task.attachments ?? []).length;
  return (
    <li className="kp-list-row" data-kp-task={task.title}>
      <ListTodo size={18} aria-hidden className="kp-row-icon" />
      <div className="kp-list-main">
        <span className="kp-list-title">{task.title}</span>
        <span className="kp-list-sub">
          {AGENT_NAMES[task.agent] ?? task.agent}
          {images > 0 ? ` · ${i18n.plural('{count} image', '{count} images', images, { count: images })}` : ''}
          {task.reason ? ` · ${task.reason}` : ''}
        </span>
      </div>
      <div className="kp-row-badges">
        <Badge tone={s.tone} data-kp-task-status={task.status}>
          {t(s.label)}
        </Badge>
      </div>
      <IconButton label={t('Move {title} up', { title: task.title })} icon={<ArrowUp size={16} />} disabled={first} onClick={() => onMove(-1)} />
      <IconButton label={t('Move {title} down', { title: task.title })} icon={<ArrowDown size={16} />} disabled={last} onClick={() => onMove(1)} />
      <IconButton label={t('Edit {title}', { title: task.title })} icon={<Pencil size={16} />} onClick={onEdit} />
      <IconButton label={t('Delete {title}', { title: task.title })} icon={<Trash2 size={16} />} disabled={ACTIVE.has(task.status)} onClick={onDelete} />
    </li>
  );
}

type Load = { state: 'loading' } | { state: 'ready' } | { state: 'failed'; reason: string };

export function TasksView() {
  const { store, core } = useServices();
  const fenrows = useStore(store, (s) => s.fenrows);
  const projects = (useStore(store, (s) => s.projects) as unknown as ProjectView[]).filter((p) => p.hidden !== true);
  const health = useStore(store, (s) => s.health);
  const [tasks, setTasks] = useState<TaskView[]>([]);
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [form, setForm] = useState<FormState | null>(null);
  const [failure, setFailure] = useState('');
  const [deleting, setDeleting] = useState<TaskView | null>(null);

  const agents = (() => {
    const known = new Set(health.map((h) => h.agent));
    const list = TASK_AGENTS.filter((a) => known.has(a));
    return list.length > 0 ? list : [...TASK_AGENTS];
  })();
  const defaultFenrow = fenrows.find((f) => f.isDefault)?.id ?? fenrows[0]?.id ?? '';
  const editing = form && form.id ? (tasks.find((x) => x.id === form.id) ?? null) : null;

  const reload = useCallback(async () => {
    try {
      setTasks((await core.listTasks()) ?? []);
      setLoad({ state: 'ready' });
    } catch (err) {
      const e = normalizeError(err);
      if (e instanceof CoreError && e.code === 'not_implemented') store.setState((s) => ({ available: { ...s.available, tasks: false } }));
      setLoad({ state: 'failed', reason: e.detail || reasonOf(e.code) });
    }
  }, [core, store]);

  useEffect(() => {
    const offUpdate = core.onEvent('task:update', (d) => setTasks((l) => applyTaskEvent(l, 'task:update', d)));
    const offRemove = core.onEvent('task:remove', (d) => setTasks((l) => applyTaskEvent(l, 'task:remove', d)));
    void reload();
    return () => {
      offUpdate();
      offRemove();
    };
  }, [core, reload]);

  const openNew = () => {
    setFailure('');
    setForm({ id: '', title: '', bodyMd: '', projectId: projects[0]?.id ?? '', agent: agents[0] ?? 'claude', fenrowId: defaultFenrow, draft: false, keep: [] });
  };
  const openEdit = (x: TaskView) => {
    setFailure('');
    setForm({ id: x.id, title: x.title, bodyMd: x.bodyMd, projectId: x.projectId, agent: x.agent, fenrowId: x.fenrowId, draft: false, keep: x.attachments ?? [] });
  };
  const save = async () => {
    if (!form) return;
    const input: TaskInput = {
      id: form.id,
      fenrowId: form.fenrowId,
      projectId: form.projectId,
      title: form.title,
      bodyMd: form.bodyMd,
      agent: form.agent,
      model: null,
      effort: null,
      mode: null,
      isolation: null,
      draft: form.draft,
      // Always sent on an edit: a missing list keeps no image.
      keepAttachments: (form.keep ?? []).map((a) => a.id),
    };
    try {
      const v = await core.saveTask(input);
      setTasks((l) => applyTaskEvent(l, 'task:update', v));
      setForm(null);
    } catch (err) {
      const e = normalizeError(err);
      setFailure(e.detail || reasonOf(e.code));
    }
  };
  const attach = async (file: File) => {
    if (!form) return;
    try {
      const v = await core.addTaskAttachment(form.id, file.name, file.type, await readBase64(file));
      setTasks((l) => applyTaskEvent(l, 'task:update', v));
      // The new image joins the ones the form keeps.
      const added = (v.attachments ?? []).filter((a) => !(form.keep ?? []).some((k) => k.id === a.id) && !(editing?.attachments ?? []).some((k) => k.id === a.id));
      setForm({ ...form, keep: [...(form.keep ?? []), ...added] });
      setFailure('');
    } catch (err) {
      const e = normalizeError(err);
      setFailure(e.detail || reasonOf(e.code));
    }
  };
  const move = async (x: TaskView, index: number) => {
    try {
      await core.moveTask(x.id, x.fenrowId, index);
    } catch (err) {
      store.getState().failed('move the task', err);
    }
  };
  const remove = async () => {
    const x = deleting;
    setDeleting(null);
    if (!x) return;
    try {
      await core.deleteTask(x.id);
      setTasks((l) => applyTaskEvent(l, 'task:remove', { id: x.id }));
    } catch (err) {
      store.getState().failed('delete the task', err);
    }
  };

  let body: ReactNode;
  if (load.state === 'loading') {
    body = (
      <p className="kp-note" role="status">
        {t('Loading…')}
      </p>
    );
  } else if (load.state === 'failed') {
    body = (
      <p className="kp-error" role="alert">
        {t('Keplo could not list the tasks ({reason}).', { reason: load.reason })}
      </p>
    );
  } else if (tasks.length === 0) {
    body = (
      <EmptyState icon={<ListTodo size={22} />} title={t('No tasks yet')} actions={projects.length > 0 ? <Button onClick={openNew}>{t('Write a task')}</Button> : undefined}>
        {projects.length > 0 ? t('Write down a piece of work for an agent to carry out later.') : t('Tasks work in a project. Add a project first.')}
      </EmptyState>
    );
  } else {
    const known = new Set(fenrows.map((f) => f.id));
    const groups = [...fenrows.map((f) => ({ id: f.id, name: f.name })), ...[...new Set(tasks.map((x) => x.fenrowId))].filter((id) => !known.has(id)).map((id) => ({ id, name: id }))];
    body = groups.map((g) => {
      const list = tasksOf(tasks, g.id);
      if (list.length === 0) return null;
      return (
        <Section key={g.id} title={g.name}>
          <ul className="kp-list kp-card" data-kp-task-fenrow={g.id}>
            {list.map((x, i) => (
              <TaskRow
                key={x.id}
                task={x}
                first={i === 0}
                last={i === list.length - 1}
                onEdit={() => openEdit(x)}
                onMove={(by) => void move(x, i + by)}
                onDelete={() => setDeleting(x)}
              />
            ))}
          </ul>
        </Section>
      );
    });
  }

  return (
    <Page
      title={t('Tasks')}
      subtitle={t('Work written down for agents, per fenrow.')}
      actions={
        <Button variant="primary" icon={<Plus size={16} aria-hidden />} disabled={projects.length === 0} onClick={openNew}>
          {t('New task')}
        </Button>
      }
    >
      {body}
      <Dialog
        open={form !== null}
        onOpenChange={(open) => (open ? null : setForm(null))}
        name="task"
        title={form?.id ? t('Edit the task') : t('New task')}
        footer={
          <>
            <Button onClick={() => setForm(null)}>{t('Cancel')}</Button>
            <Button variant="primary" onClick={() => void save()}>
              {form?.id ? t('Save') : t('Add the task')}
            </Button>
          </>
        }
      >
        {form ? (
          <TaskForm form={form} setForm={setForm} projects={projects} fenrows={fenrows} agents={agents} task={editing} failure={failure} onAttach={(f) => void attach(f)} />
        ) : null}
      </Dialog>
      <ConfirmDialog
        open={deleting !== null}
        name="delete-task"
        title={t('Delete this task?')}
        description={deleting ? deleting.title : undefined}
        confirm={t('Delete')}
        onConfirm={() => void remove()}
        onCancel={() => setDeleting(null)}
      >
        <p>{t('Its images and its result go with it.')}</p>
      </ConfirmDialog>
    </Page>
  );
}
