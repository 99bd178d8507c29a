// The settings page's agent switches against the real back end: `keplo
// devserver` over a temporary HOME. Each switch writes (or removes) Keplo's
// entry in Claude Code's own settings file, and the page shows what is
// installed as the hub reads it again.
import { mkdtempSync, readFileSync, realpathSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { KEPLO, startDevserver, type Devserver } from './devserverProc';

let home: string;
let devserver: Devserver;
let browser: Browser;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-agents-'));
  devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') }, home);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

function claudeSettings(): string {
  const file = join(home, '.claude', 'settings.json');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

async function openAgents(page: Page) {
  await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
  await page.goto(devserver.address.href);
  await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
  await page.locator('button[data-kp-view="settings"]').click();
  await page.getByRole('tab', { name: 'Agents' }).click();
}

describe('settings: agent switches', () => {
  it('installs and removes the relay and the approval hook in the real settings file', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await openAgents(page);
    const relay = page.getByRole('switch', { name: 'Claude Code status line' });
    const approvals = page.getByRole('switch', { name: 'Answer approvals in Keplo' });
    await expect.poll(() => relay.getAttribute('aria-checked')).toBe('false');

    await relay.click();
    await expect.poll(() => relay.getAttribute('aria-checked')).toBe('true');
    await expect.poll(claudeSettings).toContain('"statusLine"');
    // The entry calls the running executable itself.
    expect(claudeSettings()).toContain(realpathSync(KEPLO));

    await approvals.click();
    await expect.poll(() => approvals.getAttribute('aria-checked')).toBe('true');
    await expect.poll(claudeSettings).toContain('--await-decision');

    // A new page reads the installed state from the hub.
    await page.reload();
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('button[data-kp-view="settings"]').click();
    await page.getByRole('tab', { name: 'Agents' }).click();
    await expect.poll(() => relay.getAttribute('aria-checked')).toBe('true');
    await expect.poll(() => approvals.getAttribute('aria-checked')).toBe('true');

    await relay.click();
    await approvals.click();
    await expect.poll(() => approvals.getAttribute('aria-checked')).toBe('false');
    await expect.poll(() => relay.getAttribute('aria-checked')).toBe('false');
    await expect.poll(claudeSettings).not.toContain('--await-decision');
    expect(claudeSettings()).not.toContain('"statusLine"');
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);
});
