// The fenrow settings page against the real back end: `keplo devserver` over
// a temporary HOME whose Claude Code configuration names two user-level MCP
// servers. Turning one off stores the fenrow's deny list; the page shows it
// again after a reload, and turning it back on clears it.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { startDevserver, type Devserver } from './devserverProc';

let home: string;
let devserver: Devserver;
let browser: Browser;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-fenrows-'));
  writeFileSync(
    join(home, '.claude.json'),
    JSON.stringify({ mcpServers: { github: { command: 'github-mcp' }, notes: { type: 'http', url: 'http://127.0.0.1:9/mcp' } } }),
  );
  devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') }, home);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

async function openFenrows(page: Page) {
  await page.goto(devserver.address.href);
  await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
  await page.locator('button[data-kp-view="settings"]').click();
  await page.getByRole('tab', { name: 'Fenrows' }).click();
}

describe('settings: a fenrow\u2019s MCP servers', () => {
  it('turns a server off for the fenrow and back on', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await openFenrows(page);
    const notes = page.getByRole('switch', { name: 'notes' });
    const github = page.getByRole('switch', { name: 'github' });
    await expect.poll(() => notes.getAttribute('aria-checked'), { timeout: 15_000 }).toBe('true');
    await expect.poll(() => github.getAttribute('aria-checked')).toBe('true');

    await notes.click();
    await expect.poll(() => notes.getAttribute('aria-checked')).toBe('false');
    await page.locator('[data-kp-mcp-server="notes"]').getByText('Off in this fenrow').waitFor();

    // A new page reads the stored list from the hub.
    await page.reload();
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('button[data-kp-view="settings"]').click();
    await page.getByRole('tab', { name: 'Fenrows' }).click();
    await expect.poll(() => notes.getAttribute('aria-checked'), { timeout: 15_000 }).toBe('false');
    expect(await github.getAttribute('aria-checked')).toBe('true');

    await notes.click();
    await expect.poll(() => notes.getAttribute('aria-checked')).toBe('true');
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);
});
