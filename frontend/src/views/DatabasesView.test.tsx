// The Databases view in jsdom: the hub's list with the password and tunnel
// states, the "db:connections" event replacing it, and where each
// connection points.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

// Unmounted before jsdom goes away, so no late React work runs without a window.
afterEach(() => cleanup());
import { createClient } from '../core/client';
import { CoreError } from '../core/errors';
import type { Transport } from '../core/transport';
import { createPageStore } from '../store/store';
import { TerminalBuffers } from '../terminals/buffers';
import { GpuPool } from '../terminals/gpuPool';
import { Drops } from '../drops/drops';
import { ServicesContext, type Services } from '../app/services';
import { TooltipProvider } from '../ui';
import { DatabasesView, dbTarget, type DbConnectionView } from './DatabasesView';

function conn(over: Partial<DbConnectionView>): DbConnectionView {
  return {
    id: 'c1', name: 'Orders', folder: '', engine: 'postgres', environment: 'production', host: 'db.example', port: 5432,
    socket: '', file: '', database: 'orders', user: 'app', secret: 'stored', secretText: '', sshSecret: 'none',
    ssh: { enabled: false, host: '', port: 0, user: '' }, effectiveTls: 'verify-full', trustedFingerprint: '', readOnly: false,
    ...over,
  };
}

function services(list: unknown, connect?: (id: string) => Promise<unknown>, calls: string[] = []) {
  const handlers = new Map<string, (d: unknown) => void>();
  const t: Transport = {
    kind: 'demo',
    call: async (m, params) => {
      if (m === 'ListDbConnections') return list;
      if (m === 'ConnectDb' && connect) return connect(String(params[0]));
      if (m === 'ApproveDbStartupSQL' || m === 'DeleteDbConnection') {
        calls.push(`${m} ${JSON.stringify(params)}`);
        if (params[0] === 'bad') throw new CoreError('unavailable', 'the keychain refused to delete the password; the connection was kept');
        return null;
      }
      throw new CoreError('not_implemented', `${m} is not implemented`);
    },
    on: (name, h) => {
      handlers.set(name, h as (d: unknown) => void);
      return () => handlers.delete(name);
    },
  };
  const core = createClient(t);
  const store = createPageStore({ core, log: () => {}, doc: null, storage: null, visible: () => true, hasFocus: () => true });
  const s: Services = { core, store, buffers: new TerminalBuffers(core), gpu: new GpuPool(), drops: new Drops(), demo: null };
  return { s, emit: (name: string, data: unknown) => handlers.get(name)?.(data) };
}

describe('DatabasesView', () => {
  it('shows the connections with their states and follows the list event', async () => {
    const { s, emit } = services({
      connections: [
        conn({}),
        conn({
          id: 'c2', name: 'Billing', engine: 'mariadb', secret: 'missing', secretText: 'This connection asks for its password every time.',
          ssh: { enabled: true, host: 'bastion', port: 22, user: 'ops' }, sshSecret: 'missing', trustedFingerprint: 'ab'.repeat(32),
        }),
      ],
      keychain: false,
    });
    const { container } = render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <DatabasesView />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    await screen.findByText('Billing');
    const billing = container.querySelector('[data-kp-db-connection="c2"]')!;
    expect(billing.textContent).toContain('MariaDB');
    expect(billing.textContent).toContain('Password missing');
    expect(billing.textContent).toContain('Through bastion');
    expect(billing.textContent).toContain('SSH secret missing');
    expect(billing.textContent).toContain('Trusted certificate');
    expect(billing.textContent).toContain('This connection asks for its password every time.');
    expect(container.querySelector('[data-kp-db-connection="c1"]')!.textContent).not.toContain('Password missing');
    expect(screen.getByText('This computer has no keychain: passwords are kept only until Keplo quits.')).toBeTruthy();

    act(() => emit('db:connections', { connections: [], keychain: true }));
    await screen.findByText('No database connections yet');
  });

  it('connects a connection and shows the refusal of another', async () => {
    const { s, emit } = services({ connections: [conn({}), conn({ id: 'c2', name: 'Billing' })], keychain: true }, async (id) => {
      if (id === 'c2') throw new CoreError('unavailable', 'enter the password of this connection first: it asks for it every time');
      return null;
    });
    const { container } = render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <DatabasesView />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    await screen.findByText('Billing');
    const row = (id: string) => container.querySelector(`[data-kp-db-connection="${id}"]`)!;
    act(() => (row('c1').querySelector('button') as HTMLButtonElement).click());
    await screen.findByText('Connected');
    act(() => (row('c2').querySelector('button') as HTMLButtonElement).click());
    await screen.findByText('enter the password of this connection first: it asks for it every time');
    expect(row('c2').textContent).not.toContain('Connected');

    // The hub closes the link: the button comes back.
    act(() => emit('db:link', { connectionId: 'c1', connected: false, reason: 'idle' }));
    expect(row('c1').querySelector('[data-kp-db-connected]')).toBeNull();
    act(() => emit('db:link', { connectionId: 'c2', connected: true, reason: 'connect' }));
    expect(row('c2').querySelector('[data-kp-db-connected]')).not.toBeNull();
  });

  it('approves imported start-up SQL and deletes after asking', async () => {
    const calls: string[] = [];
    const { s } = services(
      {
        connections: [
          conn({ startupApproved: false, startupSql: ['SET search_path = audit'] }),
          conn({ id: 'bad', name: 'Billing', startupApproved: true }),
        ],
        keychain: true,
      },
      undefined,
      calls,
    );
    const { container } = render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <DatabasesView />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    await screen.findByText('Billing');
    const row = (id: string) => container.querySelector(`[data-kp-db-connection="${id}"]`)!;
    expect(row('bad').querySelector('[data-kp-db-approve]')).toBeNull();
    await act(async () => (row('c1').querySelector('[data-kp-db-approve]') as HTMLButtonElement).click());
    expect(calls).toEqual(['ApproveDbStartupSQL ["c1"]']);

    await act(async () => screen.getByRole('button', { name: 'Delete Billing' }).click());
    await act(async () => (await screen.findByRole('button', { name: 'Delete' })).click());
    expect(calls[1]).toBe('DeleteDbConnection ["bad",true]');
    await screen.findByText('the keychain refused to delete the password; the connection was kept');
  });

  it('says where a connection points', () => {
    expect(dbTarget(conn({}))).toBe('db.example:5432/orders');
    expect(dbTarget(conn({ host: '::1', database: '' }))).toBe('[::1]:5432');
    expect(dbTarget(conn({ socket: '/run/postgresql', database: 'app' }))).toBe('/run/postgresql/app');
    expect(dbTarget(conn({ engine: 'sqlite', file: '/data/app.db' }))).toBe('/data/app.db');
  });
});
