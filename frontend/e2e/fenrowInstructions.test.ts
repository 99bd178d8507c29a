// A fenrow's instructions against the real back end: `keplo devserver` over a
// temporary HOME. The workspace bar opens the instructions dialog, a save
// writes the fenrow's instructions file exactly, the bar then shows that the
// fenrow has instructions, and a blank save removes the file.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { axeFindings } from './look';
import { startDevserver, type Devserver } from './devserverProc';

let home: string;
let devserver: Devserver;
let browser: Browser;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-instructions-'));
  devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') }, home);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('fenrow instructions', () => {
  it('saves the text into the fenrow folder and removes it again', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(devserver.address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('nav[aria-label="Fenrows"] button[data-kp-fenrow-button="ungrouped"]').click();
    const open = page.locator('[data-kp-action="fenrow-instructions"]');
    await expect.poll(() => open.getAttribute('data-kp-has-instructions')).toBe('false');
    await open.click();
    const dialog = page.locator('[data-kp-dialog="fenrow-instructions"]');
    await dialog.waitFor();
    const text = dialog.locator('[data-kp-instructions-text]');
    await expect.poll(() => text.isEnabled()).toBe(true);
    await text.fill('  Be brief.\n');
    await dialog.locator('[data-kp-action="save-instructions"]').click();
    const file = join(home, 'data', 'fenrows', 'ungrouped', 'instructions.md');
    await expect.poll(() => (existsSync(file) ? readFileSync(file, 'utf8') : '')).toBe('  Be brief.\n');
    await expect.poll(() => open.getAttribute('data-kp-has-instructions')).toBe('true');
    expect(await dialog.getByText('No session of this fenrow runs now.').count()).toBe(1);
    expect(await axeFindings(page)).toEqual([]);

    await text.fill(' \n');
    await dialog.locator('[data-kp-action="save-instructions"]').click();
    await expect.poll(() => existsSync(file)).toBe(false);
    await expect.poll(() => open.getAttribute('data-kp-has-instructions')).toBe('false');
    expect(problems).toEqual([]);
    await context.close();
  });
});
