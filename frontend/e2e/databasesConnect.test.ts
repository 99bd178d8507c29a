// The Databases view against the real back end (`keplo devserver` over a
// temporary HOME): a saved SQLite connection connects and shows it; a saved
// PostgreSQL connection whose server does not answer shows the hub's
// sentence in its row; deleting one asks first. The rows are written into the data folder's store
// with the sqlite3 tool, as an earlier version of Keplo would have saved
// them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { startDevserver, type Devserver } from './devserverProc';

let home: string;
let devserver: Devserver;
let browser: Browser;
let closedPort = 0;

beforeAll(async () => {
  // A port nobody listens on: bound once, then released.
  const probe: Server = createServer();
  await new Promise<void>((ok) => probe.listen(0, '127.0.0.1', ok));
  const addr = probe.address();
  closedPort = typeof addr === 'object' && addr ? addr.port : 1;
  await new Promise<void>((ok) => probe.close(() => ok()));

  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-databases-'));
  devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') }, home);
  writeFileSync(join(home, 'shop.db'), ''); // an empty file is an empty SQLite database
  const lite = JSON.stringify({ file: join(home, 'shop.db'), credentialSource: 'stored' });
  const pg = JSON.stringify({ host: '127.0.0.1', port: closedPort, database: 'orders', user: 'app', credentialSource: 'stored' });
  const sql =
    'INSERT INTO db_connections (id, name, engine, config_json, created_at, updated_at) VALUES ' +
    `('lite', 'Shop', 'sqlite', '${lite}', 0, 0), ('pg', 'Orders', 'postgres', '${pg}', 0, 0);`;
  execFileSync('sqlite3', [join(home, 'data', 'keplo.db'), sql]);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('databases: connect', () => {
  it('connects a SQLite connection and shows why a server connection failed', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(devserver.address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('button[data-kp-view="databases"]').click();

    const shop = page.locator('[data-kp-db-connection="lite"]');
    await shop.getByText('Shop', { exact: true }).waitFor();
    await shop.getByRole('button', { name: 'Connect' }).click();
    await shop.locator('[data-kp-db-connected]').waitFor();

    const orders = page.locator('[data-kp-db-connection="pg"]');
    await orders.getByRole('button', { name: 'Connect' }).click();
    await orders.locator('[data-kp-db-link-error]').waitFor({ timeout: 30_000 });
    expect(await orders.locator('[data-kp-db-link-error]').textContent()).toBe(
      'No database server answered at that host and port.',
    );
    expect(await orders.locator('[data-kp-db-connected]').count()).toBe(0);

    // Deleting asks first, then the list event takes the row away.
    await page.getByRole('button', { name: 'Delete Shop' }).click();
    await page.locator('[data-kp-dialog="db-delete"]').getByRole('button', { name: 'Delete' }).click();
    await shop.waitFor({ state: 'detached' });
    expect(await orders.count()).toBe(1);
    expect(problems).toEqual([]);
    await context.close();
  }, 60_000);
});
