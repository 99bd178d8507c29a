// Databases: the saved database connections with where they point, how their
// password is obtained (and whether one is missing), their SSH tunnel and a
// trusted certificate; the list follows the hub's "db:connections" event.
// Connect opens a connection's live link ahead of need; "db:link" tells the
// page when a link opens or closes. Imported start-up SQL waits for Approve;
// Delete asks first and keeps the connection's consoles.
import { useCallback, useEffect, useState } from 'react';
import { Database, KeyRound, Lock, Network, Plug, RefreshCw, ShieldCheck, Trash2 } from 'lucide-react';
import { i18n, t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { CoreError, normalizeError } from '../core/errors';
import { reasonOf } from '../store/toasts';
import { Badge, Button, ConfirmDialog, EmptyState, IconButton, Page, Section } from '../ui';

// One connection as the hub's view gives it (the fields this page shows).
export interface DbConnectionView {
  id: string;
  name: string;
  folder: string;
  engine: string;
  environment: string;
  host: string;
  port: number;
  socket: string;
  file: string;
  database: string;
  user: string;
  secret: string;
  secretText: string;
  sshSecret: string;
  ssh: { enabled: boolean; host: string; port: number; user: string };
  effectiveTls: string;
  trustedFingerprint: string;
  readOnly: boolean;
  // False while start-up SQL or a credential command that came with an
  // import waits for the user's approval.
  startupApproved?: boolean;
  startupSql?: string[];
  credentialCommand?: string;
}

export interface DbConnectionList {
  connections: DbConnectionView[];
  keychain: boolean;
}

const ENGINES: Record<string, string> = {
  postgres: 'PostgreSQL',
  sqlite: 'SQLite',
  mysql: 'MySQL',
  mariadb: 'MariaDB',
  mongodb: 'MongoDB',
  elasticsearch: 'Elasticsearch',
  opensearch: 'OpenSearch',
  mssql: 'SQL Server',
  oracle: 'Oracle',
  clickhouse: 'ClickHouse',
};

// Where a connection points: its file, its socket, or host:port (IPv6 in
// brackets) with the database.
export function dbTarget(c: DbConnectionView): string {
  if (c.engine === 'sqlite') return c.file;
  let where = c.socket;
  if (!where) {
    const host = c.host.includes(':') ? `[${c.host}]` : c.host;
    where = c.port ? `${host}:${c.port}` : host;
  }
  return c.database ? `${where}/${c.database}` : where;
}

// The live link of one connection as this page knows it.
type Link = { state: 'connecting' } | { state: 'connected' } | { state: 'failed'; reason: string };

interface DbLinkEvent {
  connectionId: string;
  connected: boolean;
  reason: string;
}

type Load = { state: 'loading' } | { state: 'ready'; list: DbConnectionList } | { state: 'failed'; reason: string };

function needsApproval(c: DbConnectionView): boolean {
  return c.startupApproved === false && ((c.startupSql?.length ?? 0) > 0 || !!c.credentialCommand);
}

function ConnectionRow({
  c,
  link,
  onConnect,
  onApprove,
  onDelete,
}: {
  c: DbConnectionView;
  link?: Link;
  onConnect: () => void;
  onApprove: () => void;
  onDelete: () => void;
}) {
  return (
    <li className="kp-list-row" data-kp-db-connection={c.id}>
      <Database size={18} aria-hidden className="kp-row-icon" />
      <div className="kp-list-main">
        <span className="kp-list-title">{c.name}</span>
        <span className="kp-list-sub kp-mono">{dbTarget(c)}</span>
        {c.secretText ? <span className="kp-list-sub" data-kp-db-secret-text>{c.secretText}</span> : null}
        {link?.state === 'failed' ? (
          <span className="kp-list-sub kp-note" role="alert" data-kp-db-link-error>
            {link.reason}
          </span>
        ) : null}
      </div>
      <div className="kp-row-badges">
        <Badge>{ENGINES[c.engine] ?? c.engine}</Badge>
        {c.environment ? <Badge tone="info">{c.environment}</Badge> : null}
        {c.readOnly ? <Badge>{t('Read-only')}</Badge> : null}
        {c.secret === 'missing' ? <Badge tone="warning" icon={<KeyRound size={12} aria-hidden />}>{t('Password missing')}</Badge> : null}
        {c.ssh?.enabled ? (
          <Badge icon={<Network size={12} aria-hidden />}>{t('Through {host}', { host: c.ssh.host })}</Badge>
        ) : null}
        {c.ssh?.enabled && c.sshSecret === 'missing' ? <Badge tone="warning">{t('SSH secret missing')}</Badge> : null}
        {c.trustedFingerprint ? <Badge icon={<Lock size={12} aria-hidden />}>{t('Trusted certificate')}</Badge> : null}
        {needsApproval(c) ? (
          <Button variant="ghost" icon={<ShieldCheck size={16} aria-hidden />} onClick={onApprove} data-kp-db-approve="">
            {t('Approve start-up SQL')}
          </Button>
        ) : null}
        {link?.state === 'connected' ? (
          <Badge tone="success" data-kp-db-connected="">
            {t('Connected')}
          </Badge>
        ) : (
          <Button
            variant="ghost"
            icon={<Plug size={16} aria-hidden />}
            disabled={link?.state === 'connecting'}
            onClick={onConnect}
          >
            {link?.state === 'connecting' ? t('Connecting…') : t('Connect')}
          </Button>
        )}
        <IconButton label={t('Delete {name}', { name: c.name })} icon={<Trash2 size={16} />} onClick={onDelete} />
      </div>
    </li>
  );
}

export function DatabasesView() {
  const { store, core } = useServices();
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [links, setLinks] = useState<Record<string, Link>>({});
  const setLink = useCallback((id: string, link: Link | null) => {
    setLinks((prev) => {
      const next = { ...prev };
      if (link) next[id] = link;
      else delete next[id];
      return next;
    });
  }, []);

  const connect = useCallback(
    async (id: string) => {
      setLink(id, { state: 'connecting' });
      try {
        await core.connectDb(id);
        setLink(id, { state: 'connected' });
      } catch (err) {
        const e = normalizeError(err);
        setLink(id, { state: 'failed', reason: e.detail || reasonOf(e.code) });
      }
    },
    [core, setLink],
  );

  const [deleting, setDeleting] = useState<DbConnectionView | null>(null);
  const [failure, setFailure] = useState('');

  const approve = useCallback(
    async (id: string) => {
      try {
        await core.approveDbStartupSQL(id);
        setFailure('');
      } catch (err) {
        const e = normalizeError(err);
        setFailure(e.detail || reasonOf(e.code));
      }
    },
    [core],
  );

  const remove = useCallback(
    async (c: DbConnectionView) => {
      setDeleting(null);
      try {
        await core.deleteDbConnection(c.id, true);
        setFailure('');
        setLink(c.id, null);
      } catch (err) {
        const e = normalizeError(err);
        setFailure(e.detail || reasonOf(e.code));
      }
    },
    [core, setLink],
  );

  useEffect(
    () =>
      core.onEvent('db:link', (data) => {
        const ev = data as DbLinkEvent | null;
        if (ev && typeof ev.connectionId === 'string') setLink(ev.connectionId, ev.connected ? { state: 'connected' } : null);
      }),
    [core, setLink],
  );

  const reload = useCallback(async () => {
    try {
      setLoad({ state: 'ready', list: (await core.listDbConnections()) as DbConnectionList });
    } catch (err) {
      const e = normalizeError(err);
      if (e instanceof CoreError && e.code === 'not_implemented') store.setState((s) => ({ available: { ...s.available, databases: false } }));
      setLoad({ state: 'failed', reason: e.detail || reasonOf(e.code) });
    }
  }, [core, store]);

  useEffect(() => {
    void reload();
    return core.onEvent('db:connections', (data) => {
      const list = data as DbConnectionList | null;
      if (list && Array.isArray(list.connections)) setLoad({ state: 'ready', list });
    });
  }, [core, reload]);

  const list = load.state === 'ready' ? load.list : null;
  return (
    <Page
      title={t('Databases')}
      subtitle={t('Your saved database connections.')}
      actions={<Button variant="ghost" icon={<RefreshCw size={16} aria-hidden />} onClick={() => void reload()}>{t('Refresh')}</Button>}
    >
      {load.state === 'failed' ? (
        <p className="kp-note" role="alert">
          {t('Keplo could not list the database connections ({reason}).', { reason: load.reason })}
        </p>
      ) : null}
      {failure ? (
        <p className="kp-note" role="alert" data-kp-db-failure>
          {failure}
        </p>
      ) : null}
      {list && list.connections.length === 0 ? (
        <EmptyState icon={<Database size={22} />} title={t('No database connections yet')}>
          {t('Saved connections to your database servers show here.')}
        </EmptyState>
      ) : null}
      {list && list.connections.length > 0 ? (
        <Section title={i18n.plural('{count} connection', '{count} connections', list.connections.length)}>
          {!list.keychain ? <p className="kp-note">{t('This computer has no keychain: passwords are kept only until Keplo quits.')}</p> : null}
          <ul className="kp-list kp-card">
            {list.connections.map((c) => (
              <ConnectionRow
                key={c.id}
                c={c}
                link={links[c.id]}
                onConnect={() => void connect(c.id)}
                onApprove={() => void approve(c.id)}
                onDelete={() => setDeleting(c)}
              />
            ))}
          </ul>
        </Section>
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        name="db-delete"
        title={t('Delete {name}?', { name: deleting?.name ?? '' })}
        confirm={t('Delete')}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      >
        <p>{t('Its saved password and SSH secret are removed. Its consoles stay, no longer bound to a connection.')}</p>
      </ConfirmDialog>
    </Page>
  );
}
