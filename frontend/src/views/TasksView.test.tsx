// The Tasks view in jsdom: the hub's list grouped by fenrow in board order,
// the task events replacing and removing rows, and an edit that always sends
// the images it keeps.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { Transport } from '../core/transport';
import type { TaskView } from '../generated/api';
import { createPageStore } from '../store/store';
import { TerminalBuffers } from '../terminals/buffers';
import { GpuPool } from '../terminals/gpuPool';
import { Drops } from '../drops/drops';
import { ServicesContext, type Services } from '../app/services';
import { TooltipProvider } from '../ui';
import { TasksView } from './TasksView';

afterEach(() => cleanup());

function task(over: Partial<TaskView>): TaskView {
  return {
    id: 't1', fenrowId: 'f1', projectId: 'p1', kind: 'note', title: 'Task', bodyMd: '', source: null, ticket: null,
    attachments: [], agent: 'claude', model: null, effort: null, mode: null, isolation: 'worktree', baseBranch: null,
    startRule: 'manual', schedule: null as unknown as TaskView['schedule'], position: 0, status: 'ready', reason: '',
    sessionIds: [], sessionId: null, worktreePath: null, branch: null, worktreeOpen: false, outcome: null,
    promptEdited: false, previewedAt: null, startedAt: null, endedAt: null, createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z', actions: [], canStart: true, result: null,
    ...over,
  };
}

function services(list: TaskView[]) {
  const handlers = new Map<string, (d: unknown) => void>();
  const calls: [string, unknown[]][] = [];
  const t: Transport = {
    kind: 'demo',
    call: async (m, args) => {
      calls.push([m, args]);
      if (m === 'ListTasks') return list;
      if (m === 'SaveTask') return task({ ...(args[0] as Partial<TaskView>), attachments: [] });
      throw new CoreError('not_implemented', `${m} is not implemented`);
    },
    on: (name, h) => {
      handlers.set(name, h as (d: unknown) => void);
      return () => handlers.delete(name);
    },
  };
  const core = createClient(t);
  const store = createPageStore({ core, log: () => {}, doc: null, storage: null, visible: () => true, hasFocus: () => true });
  store.setState({
    fenrows: [
      { id: 'f1', name: 'Shop', isDefault: true, position: 0 },
      { id: 'f2', name: 'Docs', isDefault: false, position: 1 },
    ] as never,
    projects: [{ id: 'p1', path: '/shop', displayName: 'shop', hidden: false }] as never,
  });
  const s: Services = { core, store, buffers: new TerminalBuffers(core), gpu: new GpuPool(), drops: new Drops(), demo: null };
  return { s, calls, emit: (name: string, data: unknown) => handlers.get(name)?.(data) };
}

describe('TasksView', () => {
  it('lists the board, follows the events and keeps the listed images on an edit', async () => {
    const image = { id: '20260101T000000Z-00000000.png', path: '/x', name: 'cart.png', mime: 'image/png', bytes: 3 };
    const { s, calls, emit } = services([
      task({ id: 't2', title: 'Second', position: 1 }),
      task({ id: 't1', title: 'First', position: 0, attachments: [image] }),
      task({ id: 't3', title: 'Notes', fenrowId: 'f2' }),
    ]);
    const { container } = render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <TasksView />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    await screen.findByText('Second');
    const titles = () => [...container.querySelectorAll('[data-kp-task]')].map((e) => e.getAttribute('data-kp-task'));
    expect(titles()).toEqual(['First', 'Second', 'Notes']);

    act(() => emit('task:update', task({ id: 't3', title: 'Notes', fenrowId: 'f1', position: 2, status: 'running' })));
    act(() => emit('task:remove', { id: 't2' }));
    expect(titles()).toEqual(['First', 'Notes']);
    expect(container.querySelector('[data-kp-task="Notes"] [data-kp-task-status="running"]')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Edit First' }));
    await screen.findByText('cart.png');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(async () => {});
    const save = calls.find(([m]) => m === 'SaveTask');
    expect(save?.[1][0]).toMatchObject({ id: 't1', title: 'First', keepAttachments: [image.id] });
  });
});
