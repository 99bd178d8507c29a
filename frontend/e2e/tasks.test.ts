// The task board against the real back end: `keplo devserver` over a
// temporary HOME with one project folder. A task is written, refused while
// its title is blank, edited, given an image and has it dropped again, moved
// below a second task, survives a reload and is deleted.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { startDevserver, type Devserver } from './devserverProc';

let home: string;
let devserver: Devserver;
let browser: Browser;

// The smallest PNG: one transparent pixel.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-tasks-'));
  mkdirSync(join(home, 'shop'));
  devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') }, home);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

async function open(page: Page, view: string) {
  await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
  await page.locator(`button[data-kp-view="${view}"]`).click();
}

async function writeTask(page: Page, title: string, shown = title) {
  await page.getByRole('button', { name: 'New task' }).first().click();
  const dialog = page.locator('[data-kp-dialog="task"]');
  await dialog.getByLabel('Title').fill(title);
  await dialog.getByRole('button', { name: 'Add the task' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator(`[data-kp-task="${shown}"]`).waitFor();
}

describe('the task board', () => {
  it('writes, edits, illustrates, moves and deletes tasks', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(devserver.address.href);

    await open(page, 'projects');
    await page.getByLabel('Folder of a new project').fill(join(home, 'shop'));
    await page.getByRole('button', { name: 'Add project' }).click();
    await page.getByText('shop', { exact: true }).first().waitFor();

    await open(page, 'tasks');
    await page.getByText('No tasks yet').waitFor();

    // A blank title is refused with the hub's reason; the dialog stays.
    await page.getByRole('button', { name: 'New task' }).first().click();
    const dialog = page.locator('[data-kp-dialog="task"]');
    await dialog.getByLabel('Title').fill('   ');
    await dialog.getByRole('button', { name: 'Add the task' }).click();
    await dialog.getByRole('alert').getByText('a task needs a title').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    await writeTask(page, 'Fix   the checkout', 'Fix the checkout');
    const first = page.locator('[data-kp-task="Fix the checkout"]');
    await first.locator('[data-kp-task-status="ready"]').waitFor();

    // Edit: a new title, then an image attached and dropped again.
    await first.getByRole('button', { name: 'Edit Fix the checkout' }).click();
    await dialog.getByLabel('Title').fill('Fix the cart');
    await dialog.locator('[data-kp-task-image-input]').setInputFiles({ name: 'cart.png', mimeType: 'image/png', buffer: PNG });
    await dialog.locator('[data-kp-task-image="cart.png"]').waitFor();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const cart = page.locator('[data-kp-task="Fix the cart"]');
    await cart.getByText('1 image').waitFor();
    await cart.getByRole('button', { name: 'Edit Fix the cart' }).click();
    await dialog.getByRole('button', { name: 'Remove the image cart.png' }).click();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => cart.textContent()).not.toContain('image');

    // A second task goes last; moving the first down swaps them.
    await writeTask(page, 'Write the release notes');
    const titles = () => page.locator('[data-kp-task]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-kp-task')));
    expect(await titles()).toEqual(['Fix the cart', 'Write the release notes']);
    await cart.getByRole('button', { name: 'Move Fix the cart down' }).click();
    await expect.poll(titles).toEqual(['Write the release notes', 'Fix the cart']);

    // The board is the hub's: a reload shows the same order.
    await page.reload();
    await open(page, 'tasks');
    await expect.poll(titles, { timeout: 15_000 }).toEqual(['Write the release notes', 'Fix the cart']);

    await page.locator('[data-kp-task="Fix the cart"]').getByRole('button', { name: 'Delete Fix the cart' }).click();
    await page.locator('[data-kp-dialog="delete-task"]').getByRole('button', { name: 'Delete' }).click();
    await expect.poll(titles).toEqual(['Write the release notes']);
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);
});
