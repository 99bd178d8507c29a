// The usage panel and the agents' login environment against the real back
// end: `keplo devserver` over a temporary HOME whose login shell is a small
// script. The panel shows the hub's report of the chosen window; the
// settings' button reads the shell again and says whether it could.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { startDevserver, type Devserver } from './devserverProc';

let home: string;
let devserver: Devserver;
let browser: Browser;

// The login shell: fails while $HOME/shell-fails exists, else runs the
// hub's command with CODEX_HOME set.
const SHELL = `#!/bin/sh
[ -e "$HOME/shell-fails" ] && exit 3
CODEX_HOME="$HOME/.codex-profile"; export CODEX_HOME
exec /bin/sh "$@"
`;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-usage-'));
  const shell = join(home, 'login-shell');
  writeFileSync(shell, SHELL);
  chmodSync(shell, 0o755);
  devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, SHELL: shell, KEPLO_HOME: join(home, 'data') }, home, { inheritEnv: false });
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

async function open(page: Page) {
  await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
  await page.goto(devserver.address.href);
  await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
}

describe('usage and the login environment', () => {
  it('opens the usage panel and switches its window', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await open(page);
    await page.locator('button[data-kp-action="usage"]').click();
    const dialog = page.locator('[data-kp-dialog="usage"]');
    await dialog.getByText('No usage in this window.').waitFor({ timeout: 15_000 });
    await dialog.locator('[data-kp-select="Window"]').click();
    await page.getByRole('option', { name: 'Last 7 days' }).click();
    await dialog.getByText('No usage in this window.').waitFor();
    await expect.poll(() => dialog.getByRole('alert').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);

  it('reads the login shell again from the agents settings', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await open(page);
    await page.locator('button[data-kp-view="settings"]').click();
    await page.getByRole('tab', { name: 'Agents' }).click();
    const read = page.locator('button[data-kp-action="refresh-agent-env"]');
    const status = page.locator('[data-kp-shell-env] [role="status"]');
    await read.click();
    await expect.poll(() => status.textContent(), { timeout: 20_000 }).toBe('The shell environment was read again.');

    writeFileSync(join(home, 'shell-fails'), '');
    await read.click();
    await expect
      .poll(() => status.textContent(), { timeout: 20_000 })
      .toBe('The login shell could not be read; the agents keep the earlier environment.');
    rmSync(join(home, 'shell-fails'));
    await context.close();
  }, 90_000);
});
