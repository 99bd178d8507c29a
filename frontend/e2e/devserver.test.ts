// The built page in headless Chromium against the real back end: `keplo
// devserver` serves the page and the hub over its token-guarded WebSocket.
// The page opens the printed address (which leaves the token cookie), talks
// JSON-RPC over /rpc with that cookie, and shows what the hub answers for its
// fenrow list.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { type Browser, type WebSocket as PwSocket } from 'playwright-core';
import { launchChromium } from './chromium';
import { axeFindings, screenshot } from './look';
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
    // bash: its terminals report the command that runs in them.
    env: { PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data'), SHELL: '/bin/bash' },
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

  it('closes a terminal window by ending its terminal, asking first while a program runs in it', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const sent: (RpcFrame & { params?: unknown[] })[] = [];
    const received: (RpcFrame & { params?: { name: string; data: Record<string, unknown> } })[] = [];
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => sent.push(JSON.parse(String(f.payload))));
      ws.on('framereceived', (f) => received.push(JSON.parse(String(f.payload))));
    });
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    const open = async () => {
      await page.goto(address.href);
      await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
      await page.locator('button[data-kp-view="workspace"]').click();
      await page.locator('.kp-dock[data-kp-restored="true"]').waitFor({ timeout: 30_000 });
    };
    // The terminals' tabs (a window shows only while its tab is the shown one).
    const keys = () => page.locator('.kp-dock [data-kp-tab^="terminal:"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-tab')!));
    // A new terminal whose shell has shown its prompt.
    const openOne = async (): Promise<string> => {
      const before = await keys();
      await page.locator('button[data-kp-action="new-terminal"]').click();
      await expect.poll(async () => (await keys()).length, { timeout: 30_000 }).toBe(before.length + 1);
      const key = (await keys()).find((k) => !before.includes(k))!;
      await expect.poll(() => page.locator(`[data-kp-window="${key}"]`).getAttribute('data-kp-busy'), { timeout: 30_000 }).toBe('false');
      return key;
    };
    const exited = (id: string) => () =>
      received.find((f) => f.method === 'event' && f.params?.name === 'terminal:exit' && f.params.data.id === id)?.params?.data;
    const closeButton = (key: string) => page.locator(`[data-kp-group-actions="${key}"] [data-kp-tab-action="close"]`);
    await open();

    // An idle shell: × ends it without a question.
    const idle = await openOne();
    await page.locator(`[data-kp-tab="${idle}"]`).click();
    await closeButton(idle).click();
    await expect.poll(exited(idle.slice(9)), { timeout: 30_000 }).toMatchObject({ closedByUser: true });
    expect(await page.getByRole('dialog').count()).toBe(0);
    await expect.poll(keys).not.toContain(idle);
    expect(sent.filter((f) => f.method === 'Core.CloseTile').map((f) => f.params)).toEqual([[idle.slice(9)]]);

    // A program runs: the page asks first and names it; Cancel keeps it.
    const busy = await openOne();
    const tile = page.locator(`[data-kp-window="${busy}"] .kp-terminal`);
    await tile.click();
    await page.keyboard.type('sleep 600');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator(`[data-kp-window="${busy}"]`).getAttribute('data-kp-busy'), { timeout: 30_000 }).toBe('true');
    const ask = page.getByRole('dialog', { name: 'Close the terminal?' });
    await page.locator(`[data-kp-tab="${busy}"]`).click();
    await closeButton(busy).click();
    await ask.waitFor();
    expect(await ask.locator('.kp-close-command').textContent()).toBe('sleep 600');
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'terminal-close-dark');
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    expect(await keys()).toContain(busy);
    expect(exited(busy.slice(9))()).toBeUndefined();
    await closeButton(busy).click();
    await ask.getByRole('button', { name: 'Close the terminal' }).click();
    await expect.poll(exited(busy.slice(9)), { timeout: 30_000 }).toMatchObject({ closedByUser: true });
    await expect.poll(keys).not.toContain(busy);

    // After a reload neither comes back.
    await open();
    await expect.poll(() => sent.some((f) => f.method === 'Core.ListTerminals')).toBe(true);
    expect(await keys()).not.toContain(idle);
    expect(await keys()).not.toContain(busy);
    expect(await page.locator('.kp-toast').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);

  it('opens the workspace from its fenrow and keeps each group\'s shown tab in view', async () => {
    // Narrow enough that a group's tab strip is narrower than a tab with a
    // full name.
    const context = await browser.newContext({ viewport: { width: 700, height: 800 } });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    // From another view, the fenrow in the sidebar opens its workspace.
    await page.locator('button[data-kp-view="projects"]').click();
    await expect.poll(() => page.locator('main').getAttribute('data-kp-main-view')).toBe('projects');
    await page.locator('nav[aria-label="Fenrows"] button[data-kp-fenrow-button]').first().click();
    await expect.poll(() => page.locator('main').getAttribute('data-kp-main-view')).toBe('workspace');
    await page.locator('.kp-dock[data-kp-restored="true"]').waitFor({ timeout: 30_000 });

    // Each group: its shown tab lies wholly inside its tab strip and names
    // the window the group shows.
    const groups = () =>
      page.locator('.kp-dock .dv-groupview').evaluateAll((els) =>
        els.map((g) => {
          const strip = g.querySelector('.dv-tabs-container')!.getBoundingClientRect();
          const tab = g.querySelector('.dv-tabs-container .dv-active-tab');
          const r = tab?.getBoundingClientRect();
          const shown = [...g.querySelectorAll('.dv-content-container [data-kp-window]')].filter((e) => (e as HTMLElement).offsetParent !== null);
          return {
            tab: tab?.querySelector('[data-kp-tab]')?.getAttribute('data-kp-tab') ?? null,
            inside: !!r && r.width > 0 && r.left >= strip.left - 1 && r.right <= strip.right + 1,
            shows: shown.map((e) => e.getAttribute('data-kp-window')),
            tabs: g.querySelectorAll('.dv-tabs-container .dv-tab').length,
          };
        }),
      );
    // Polls until no group is amiss; a failure names the groups that are.
    const check = async () => {
      await expect
        .poll(async () => JSON.stringify((await groups()).filter((g) => !(g.inside && g.shows.length === 1 && g.shows[0] === g.tab))), { timeout: 30_000 })
        .toBe('[]');
    };
    let opened = 0;
    for (; opened < 8; opened++) {
      const n = await page.locator('.kp-dock [data-kp-window^="terminal:"]').count();
      await page.locator('button[data-kp-action="new-terminal"]').click();
      await expect.poll(() => page.locator('.kp-dock [data-kp-tab^="terminal:"]').count(), { timeout: 30_000 }).toBeGreaterThan(n);
      await check();
    }
    // The tabs no longer fit: the strip scrolls, and whichever tab is
    // chosen, from the strip's start or its end, is the one in view.
    const crowded = (await groups()).reduce((a, b) => (b.tabs > a.tabs ? b : a));
    expect(crowded.tabs).toBeGreaterThan(3);
    const strip = page.locator('.kp-dock .dv-groupview').filter({ has: page.locator(`[data-kp-tab="${crowded.tab}"]`) });
    const all = await strip.locator('.dv-tabs-container [data-kp-tab]').evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-tab')!));
    expect(await strip.locator('.dv-tabs-container').evaluate((e) => e.scrollWidth > e.clientWidth)).toBe(true);
    for (const key of [all[0], all[all.length - 1]]) {
      // The grid shows a clicked tab a frame after the press.
      await strip.locator(`[data-kp-tab="${key}"]`).click();
      await expect.poll(async () => (await groups()).some((g) => g.tab === key)).toBe(true);
      await check();
    }
    expect(problems).toEqual([]);
    await context.close();
  }, 180_000);

  it('says why the hub refused a project folder, in a toast that goes when dismissed or after a while', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.clock.install();
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('button[data-kp-view="projects"]').click();
    const file = join(home, 'notes.txt');
    writeFileSync(file, 'not a folder\n');
    const toast = page.locator('.kp-toast');
    const cases: [string, string][] = [
      ['shop', 'Keplo could not add the project (the request was not valid: path must be absolute).'],
      ['~/shop', 'Keplo could not add the project (the request was not valid: path must be absolute).'],
      [file, `Keplo could not add the project (the request was not valid: ${file} is not a directory).`],
    ];
    for (const [i, [folder, text]] of cases.entries()) {
      await page.getByLabel('Folder of a new project').fill(folder);
      await page.keyboard.press('Enter');
      await expect.poll(() => toast.locator('.kp-toast-text').textContent(), { timeout: 30_000 }).toBe(text);
      if (i === 0) {
        // Dismissed by the user.
        await toast.getByRole('button', { name: 'Dismiss' }).click();
        // The pointer resting on a toast holds it: away with it.
        await page.mouse.move(1, 1);
      } else {
        // Left alone, it goes after its time (the page's clock is the test's).
        await page.clock.fastForward(60_000);
      }
      await expect.poll(() => toast.count(), { timeout: 30_000 }).toBe(0);
    }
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
  it('redraws a shown terminal from its scrollback after the link was lost with output missed', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    // Every socket of the page goes through the test, which can stop handing
    // the hub's messages to the page (as when the devserver lets a connection
    // that fell behind go) and then close the page's socket.
    let dropping = false;
    let missed = '';
    let pageSide: { close(): Promise<void> } | null = null;
    let openCall: unknown = null;
    let opened = '';
    await context.routeWebSocket(/\/rpc/, (ws) => {
      const server = ws.connectToServer();
      pageSide = ws;
      ws.onMessage((m) => {
        const f = JSON.parse(String(m)) as { id?: unknown; method?: string };
        if (f.method === 'Core.OpenTerminal') openCall = f.id;
        server.send(m);
      });
      server.onMessage((m) => {
        const f = JSON.parse(String(m)) as { id?: unknown; result?: { id?: string }; method?: string; params?: { name?: string; data?: unknown } };
        if (openCall !== null && f.id === openCall && f.result?.id) opened = f.result.id;
        if (!dropping) {
          ws.send(m);
          return;
        }
        const events = f.method === 'event' ? [f.params] : [];
        for (const e of events) {
          const list = e?.name === 'events:batch' && Array.isArray(e.data) ? e.data : [e];
          for (const x of list as { name?: string; data?: { dataB64?: string } }[]) {
            if (x?.name === 'terminal:data' && x.data?.dataB64) missed += Buffer.from(x.data.dataB64, 'base64').toString();
          }
        }
      });
    });
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: 30_000 });
    await page.locator('button[data-kp-view="workspace"]').click();
    await page.locator('button[data-kp-action="new-terminal"]').click();
    // Earlier tests left terminals in the workspace: this one is the new one.
    await expect.poll(() => opened, { timeout: 30_000 }).not.toBe('');
    await page.locator(`[data-kp-tab="terminal:${opened}"]`).click();
    const tile = page.locator(`[data-kp-window="terminal:${opened}"] .kp-terminal`);
    await tile.locator('.xterm-rows').waitFor({ timeout: 30_000 });
    await tile.click();
    await page.keyboard.type('echo kp-$((6*7))-before');
    await page.keyboard.press('Enter');
    await expect.poll(() => tile.locator('.xterm-rows').textContent(), { timeout: 30_000 }).toContain('kp-42-before');

    // The output of the next command never reaches the page.
    dropping = true;
    await page.keyboard.type('echo kp-$((6*7))-missed');
    await page.keyboard.press('Enter');
    await expect.poll(() => missed, { timeout: 30_000 }).toContain('kp-42-missed');
    expect(await tile.locator('.xterm-rows').textContent()).not.toContain('kp-42-missed');
    dropping = false;
    await pageSide!.close();
    // The page connects again and redraws the terminal from its scrollback.
    await expect.poll(() => tile.locator('.xterm-rows').textContent(), { timeout: 30_000 }).toContain('kp-42-missed');
    expect(await tile.locator('.xterm-rows').textContent()).toContain('kp-42-before');
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);
});
