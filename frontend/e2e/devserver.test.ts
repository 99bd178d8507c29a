// The built page in headless Chromium against the real back end: `keplo
// devserver` serves the page and the hub over its token-guarded WebSocket.
// The page opens the printed address (which leaves the token cookie), talks
// JSON-RPC over /rpc with that cookie, and shows what the hub answers for its
// fenrow list.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { type Browser, type WebSocket as PwSocket } from 'playwright-core';
import { launchChromium } from './chromium';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const DIST = fileURLToPath(new URL('../dist', import.meta.url));
const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const KEPLO = process.env.KEPLO_BIN || join(ROOT, process.env.KEPLO_BUILD_DIR || 'build', 'src/app/keplo');

let home: string;
let server: ChildProcess;
let address: URL;
let browser: Browser;
let stderr = '';

beforeAll(async () => {
  if (!existsSync(`${DIST}/index.html`)) throw new Error(`build the page first: ${DIST}/index.html is missing`);
  if (!existsSync(KEPLO)) throw new Error(`build keplo first: ${KEPLO} is missing (or set KEPLO_BIN)`);
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-'));
  server = spawn(KEPLO, ['devserver', '--static', DIST, '--inherit-env'], {
    env: { PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.stderr!.on('data', (d) => (stderr += d));
  const line = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: server.stdout! });
    lines.once('line', resolve);
    server.once('exit', (code) => reject(new Error(`keplo devserver ended (${code}) before listening:\n${stderr}`)));
  });
  expect(line).toMatch(/^LISTENING http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}$/);
  address = new URL(line.slice('LISTENING '.length));
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise<number | null>((ok) => server.once('exit', (code) => ok(code)));
    server.kill('SIGINT');
    expect(await exited).toBe(0);
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

interface RpcFrame {
  id?: unknown;
  method?: string;
  result?: unknown;
  error?: { code: number; message: string };
}

describe('keplo devserver', () => {
  it('serves the page, which loads its fenrow list from the hub over the WebSocket', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content.Security.Policy/i.test(m.text())) problems.push(m.text());
    });
    const sockets: PwSocket[] = [];
    const sent: RpcFrame[] = [];
    const received: RpcFrame[] = [];
    page.on('websocket', (ws) => {
      sockets.push(ws);
      ws.on('framesent', (f) => sent.push(JSON.parse(String(f.payload))));
      ws.on('framereceived', (f) => received.push(JSON.parse(String(f.payload))));
    });
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });

    // The token travelled as an HTTP-only, same-site cookie; the socket
    // carries no token in its address.
    const cookie = (await context.cookies()).find((c) => c.name === `kp_t_${address.port}`);
    expect(cookie).toMatchObject({ value: address.searchParams.get('t'), httpOnly: true, sameSite: 'Strict', path: '/' });
    expect(sockets.map((s) => s.url())).toEqual([`ws://${address.host}/rpc`]);

    // The fenrow list went to the hub and came back from it.
    const request = sent.find((f) => f.method === 'Core.ListFenrows');
    expect(request).toBeDefined();
    await expect.poll(() => received.find((f) => f.id === request!.id), { timeout: 10_000 }).toBeDefined();
    const reply = received.find((f) => f.id === request!.id)!;
    const rail = page.locator('nav[aria-label="Fenrows"] li');
    if (Array.isArray(reply.result)) {
      const names = (reply.result as { name: string }[]).map((f) => f.name);
      expect(names.length).toBeGreaterThan(0);
      await expect.poll(() => rail.allTextContents()).toEqual(names);
    } else {
      // The hub does not list fenrows yet: the page hides the area instead
      // of failing.
      expect(reply.error).toEqual({ code: -32000, message: 'not_implemented: ListFenrows is not implemented' });
      expect(await rail.count()).toBe(0);
    }
    expect(problems).toEqual([]);
    await context.close();
  }, 60_000);

  it('opens a terminal whose real shell answers typed input', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const sent: RpcFrame[] = [];
    page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(String(f.payload)))));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('[data-kp-main-view="workspace"], [data-kp-main-view="start"]').waitFor();
    await page.locator('button[data-kp-view="workspace"]').click();
    await page.locator('button[data-kp-action="new-terminal"]').click();

    const tile = page.locator('[data-kp-window^="terminal:"] .kp-terminal');
    await tile.locator('.xterm-rows').waitFor({ timeout: 30_000 });
    // The tile is reported as shown, sized, and fed by the hub's pty.
    await expect.poll(() => sent.some((f) => f.method === 'Core.SetWatchedTerminals')).toBe(true);
    await expect.poll(() => sent.some((f) => f.method === 'Core.ResizeTerminal')).toBe(true);
    await tile.click();
    await page.keyboard.type('echo kp-$((6*7))');
    await page.keyboard.press('Enter');
    await expect
      .poll(() => tile.locator('.xterm-rows').textContent(), { timeout: 30_000 })
      .toContain('kp-42');
    expect(sent.filter((f) => f.method === 'Core.WriteTerminal').length).toBeGreaterThan(0);
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);

  it('keeps the arrangement of the workspace windows across a reload', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const sent: (RpcFrame & { params?: unknown[] })[] = [];
    const received: RpcFrame[] = [];
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => sent.push(JSON.parse(String(f.payload))));
      ws.on('framereceived', (f) => received.push(JSON.parse(String(f.payload))));
    });
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    const open = async () => {
      sent.length = 0;
      received.length = 0;
      await page.goto(address.href);
      await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
      await page.locator('button[data-kp-view="workspace"]').click();
      // The fenrow's layout came back from the hub and is drawn.
      await expect.poll(() => {
        const asked = sent.find((f) => f.method === 'Core.GetLayout');
        return asked !== undefined && received.some((f) => f.id === asked.id);
      }).toBe(true);
      await page.locator('.kp-dock[data-kp-restored="true"]').waitFor({ timeout: 30_000 });
    };
    const windows = page.locator('.kp-dock [data-kp-window^="terminal:"]');
    // The terminal windows in the grid, left to right.
    const order = async () =>
      (await windows.evaluateAll((els) => els.map((e) => ({ key: e.getAttribute('data-kp-window')!, x: e.getBoundingClientRect().x }))))
        .sort((a, b) => a.x - b.x)
        .map((w) => w.key);
    const saved = () => sent.filter((f) => f.method === 'Core.SaveLayout').map((f) => f.params![1] as Record<string, any>);

    await open();
    const keys: string[] = [];
    for (let i = 0; i < 2; i++) {
      const before = await order();
      await page.locator('button[data-kp-action="new-terminal"]').click();
      await expect.poll(async () => (await order()).length, { timeout: 30_000 }).toBe(before.length + 1);
      keys.push((await order()).find((k) => !before.includes(k))!);
    }
    const arranged = await order();
    expect(arranged.slice(-2)).toEqual(keys); // new windows open to the right

    // One minimised, the other moved to the overflow strip: the layout is saved
    // with the grid's own document, and where each window sat.
    const [first, second] = keys;
    // A window's buttons sit in its group's header while it is the shown tab.
    await page.locator(`[data-kp-tab="${first}"]`).click();
    await page.locator(`[data-kp-group-actions="${first}"] [data-kp-tab-action="minimize"]`).click();
    await page.locator(`[data-kp-tab="${second}"]`).click();
    await page.locator(`[data-kp-group-actions="${second}"] [data-kp-tab-action="overflow"]`).click();
    await expect.poll(() => order()).toEqual(arranged.filter((k) => !keys.includes(k)));
    await expect
      .poll(() => saved().some((l) => l.minimized.join() === first && l.windowOverflow[second] === true), { timeout: 10_000 })
      .toBe(true);
    const doc = saved().at(-1)!.dock;
    expect(doc.grid.root.type).toMatch(/^(branch|leaf)$/);
    expect(Object.keys(doc.panels).sort()).toEqual(arranged.filter((k) => !keys.includes(k)).sort());
    expect(doc.places[first]).toMatchObject({ beside: second, side: 'left' });

    // After a reload the windows are where they were put; brought back, they
    // return to their places.
    await open();
    const strip = page.getByRole('navigation', { name: 'Minimised windows' });
    await expect.poll(() => strip.locator('button').evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-strip-window')))).toEqual([first]);
    await expect.poll(() => order()).toEqual(arranged.filter((k) => !keys.includes(k)));
    await page.locator('button[data-kp-action="overflow"]').click();
    await page.getByRole('navigation', { name: 'More windows' }).locator(`[data-kp-strip-window="${second}"]`).click();
    await strip.locator(`[data-kp-strip-window="${first}"]`).click();
    await expect.poll(() => order()).toEqual(arranged);
    await expect.poll(() => strip.count()).toBe(0);
    // The restored windows carry their own tabs (name and buttons).
    expect(await page.locator('[data-kp-tab]').evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-tab')).sort())).toEqual([...arranged].sort());
    await expect
      .poll(() => {
        const l = saved().at(-1);
        return l !== undefined && l.minimized.length === 0 && Object.keys(l.windowOverflow).length === 0 && l.dock.places === undefined;
      }, { timeout: 10_000 })
      .toBe(true);
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);

  it('refuses the socket to a page that lacks the token', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${address.origin}/`);
    const status = await page.evaluate(
      (url) =>
        new Promise<string>((resolve) => {
          const ws = new WebSocket(url);
          ws.onopen = () => resolve('open');
          ws.onerror = () => resolve('refused');
        }),
      `ws://${address.host}/rpc`,
    );
    expect(status).toBe('refused');
    await context.close();
  }, 60_000);

  it('opens the application log in the data folder', () => {
    expect(existsSync(join(home, 'data', 'logs', 'keplo.log'))).toBe(true);
  });
});
