// Settings → Connectors against the real back end (`keplo devserver` over a
// temporary HOME) and a loopback stand-in of a GitHub Enterprise server: a
// refused draft shows its sentence, a wrong token the tracker's refusal,
// the right one is saved and listed, and Disconnect removes it.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { startDevserver, type Devserver } from './devserverProc';

let home: string;
let devserver: Devserver;
let browser: Browser;
let tracker: Server;
let trackerURL = '';
const seenAuth: string[] = [];

beforeAll(async () => {
  tracker = createServer((req, res) => {
    seenAuth.push(String(req.headers.authorization ?? ''));
    if (req.url === '/api/v3/user' && req.headers.authorization === 'Bearer good-token') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'X-OAuth-Scopes': 'repo' });
      res.end(JSON.stringify({ id: 7, login: 'octo', name: 'Octo Cat' }));
      return;
    }
    res.writeHead(401, { 'Content-Type': 'application/json' });
    res.end('{"message":"Bad credentials"}');
  });
  await new Promise<void>((resolve) => tracker.listen(0, '127.0.0.1', resolve));
  const addr = tracker.address();
  trackerURL = `http://127.0.0.1:${typeof addr === 'object' && addr ? addr.port : 0}`;
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-connectors-'));
  devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') }, home);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  await new Promise<void>((resolve) => (tracker ? tracker.close(() => resolve()) : resolve()));
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('settings: tracker connections', () => {
  it('tests, connects, lists and disconnects a GitHub Enterprise connection', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(devserver.address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('button[data-kp-view="settings"]').click();
    await page.getByRole('tab', { name: 'Connectors' }).click();
    const view = page.getByTestId('connectors-settings');
    await view.getByText('No trackers connected').waitFor();

    // A draft refused before any request: the sentence of the refusal.
    await view.getByRole('button', { name: 'Test' }).click();
    await expect.poll(() => view.getByRole('status').textContent()).toBe('Enter the token.');

    await view.locator('[data-kp-select="Tracker"]').click();
    await page.getByRole('option', { name: 'GitHub' }).click();
    await view.getByLabel('GitHub Enterprise address (empty for github.com)').fill(trackerURL);
    await view.getByLabel('Token').fill('wrong-token');
    await view.getByRole('button', { name: 'Test' }).click();
    await expect.poll(() => view.getByRole('status').textContent()).toBe('GitHub refused the token. Check that you copied all of it.');

    await view.getByLabel('Token').fill('good-token');
    await view.getByRole('button', { name: 'Connect', exact: true }).click();
    await expect.poll(() => view.getByRole('status').textContent()).toBe('Connected as Octo Cat.');
    const row = view.locator('li[data-connection]');
    await expect.poll(() => row.count()).toBe(1);
    await expect.poll(() => row.textContent()).toContain('127.0.0.1');
    expect(await row.textContent()).toContain('Connected as Octo Cat.');
    expect(seenAuth).toContain('Bearer good-token');

    await row.getByRole('button', { name: 'Disconnect' }).click();
    await view.getByText('No trackers connected').waitFor();
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);
});
