// The built page in headless Chromium (Debian's /usr/bin/chromium), served by
// a static server: the pre-paint script runs under the CSP, the demo back end
// answers without a socket, the fenrows show and a fenrow:update arrives.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { serveStatic, type StaticServer } from './staticServer';

const DIST = fileURLToPath(new URL('../dist', import.meta.url));
const CHROMIUM = process.env.KEPLO_CHROMIUM || '/usr/bin/chromium';

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  if (!existsSync(`${DIST}/index.html`)) throw new Error(`build the page first: ${DIST}/index.html is missing`);
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (scripts/setup installs Debian's chromium)`);
  server = await serveStatic(DIST);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// A page that records CSP violations, page errors and the WebSockets it opens.
async function openPage(path: string, animation: 'on' | 'off') {
  const context = await browser.newContext();
  const page: Page = await context.newPage();
  const problems: string[] = [];
  const sockets: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content.Security.Policy/i.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('websocket', (ws) => sockets.push(ws.url()));
  if (animation === 'off') {
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
  }
  await page.goto(server.url + path);
  return { page, problems, sockets, close: () => context.close() };
}

describe('built page', () => {
  it('runs on the demo back end: pre-paint, fenrows, a live fenrow update', async () => {
    const { page, problems, sockets, close } = await openPage('/?mock=1&play=demo', 'off');
    expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
    const rail = page.locator('nav[aria-label="Fenrows"] li [data-kp-fenrow-name]');
    await rail.first().waitFor();
    // The demo's live update may already have landed on a loaded machine.
    const names = (await rail.allTextContents()).map((t) => t.replace(/ ✓$/, ''));
    expect(names).toEqual(['Ungrouped', 'Checkout rewrite', 'Flaky tests']);
    await page.locator('li', { hasText: 'Checkout rewrite ✓' }).waitFor({ timeout: 30_000 });
    await page.locator('[data-kp-preloader]').waitFor({ state: 'detached', timeout: 30_000 });
    expect(sockets).toEqual([]);
    expect(problems).toEqual([]);
    await close();
  }, 60_000);

  it('plays the start animation to its end', async () => {
    const { page, problems, close } = await openPage('/?mock=1&seed=empty', 'on');
    await page.locator('[data-kp-preloader="animated"]').waitFor();
    await page.locator('[data-kp-preloader]').waitFor({ state: 'detached', timeout: 30_000 });
    expect(await page.locator('nav[aria-label="Fenrows"] li').allTextContents()).toEqual(['Ungrouped']);
    expect(problems).toEqual([]);
    await close();
  }, 60_000);

  it('talks to /rpc on its own host without the demo', async () => {
    const { page, sockets, close } = await openPage('/', 'off');
    await page.waitForFunction(() => document.querySelector('.kp-shell') !== null);
    await expect.poll(() => sockets.length, { timeout: 30_000 }).toBeGreaterThan(0);
    expect(sockets[0]).toBe(`${server.url.replace('http', 'ws')}/rpc`);
    await close();
  }, 60_000);
});
