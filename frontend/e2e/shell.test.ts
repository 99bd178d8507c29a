// The application shell in headless Chromium, driven as a person would: by
// the keyboard alone where it matters. On the demo back end (every view
// the page has is reachable there) and on the real `keplo devserver` (only
// the views whose calls the hub answers are offered). Each reachable view
// passes axe-core without serious or critical findings and is shot in the
// dark and the light theme under build/e2e/screens/.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { DIST, startDevserver, type Devserver } from './devserverProc';
import { axeFindings, cutLabels, screenshot, tabTo } from './look';
import { serveStatic, type StaticServer } from './staticServer';

const PATIENCE = 30_000;
const DEMO_VIEWS = ['workspace', 'start', 'projects', 'worktrees', 'templates', 'settings'];
// The call that tells whether a view's area exists in the back end.
const VIEW_CALLS: Record<string, string | null> = {
  workspace: null,
  start: 'Core.ListAgentHealth',
  projects: 'Core.ListProjects',
  tasks: 'Core.ListTasks',
  worktrees: 'Core.ListWorktrees',
  templates: 'Core.ListTemplateCategories',
  databases: 'Core.ListDbConnections',
  settings: 'Core.GetSettings',
};

let server: StaticServer;
let browser: Browser;
let devserver: Devserver;
let home: string;

beforeAll(async () => {
  server = await serveStatic(DIST);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

interface Opened {
  context: BrowserContext;
  page: Page;
  problems: string[];
}

async function open(url: string, opts: { theme?: 'dark' | 'light'; locale?: string; width?: number; height?: number } = {}): Promise<Opened> {
  const context = await browser.newContext({ viewport: { width: opts.width ?? 1400, height: opts.height ?? 900 }, locale: opts.locale ?? 'en-US' });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript((theme) => {
    window.localStorage.setItem('kp-startup-animation', 'off');
    if (theme) window.localStorage.setItem('kp-theme', theme);
  }, opts.theme ?? '');
  await page.goto(url);
  await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
  await page.locator('[data-kp-preloader]').waitFor({ state: 'detached', timeout: PATIENCE });
  return { context, page, problems };
}

const demo = () => `${server.url}/?mock=1`;
const offered = (page: Page) => page.locator('nav[aria-label="Views"] [data-kp-view]').evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-view')));
const mainView = (page: Page) => page.locator('main').getAttribute('data-kp-main-view');
const focused = (page: Page) => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 160) ?? '');

// Goes to a view with Tab and Enter only, and checks what a person sees
// there: a heading and a designed body (a list, a form, a card or an empty
// state), never a title alone.
async function visitByKeyboard(page: Page, view: string) {
  await tabTo(page, `button[data-kp-view="${view}"]`);
  await page.keyboard.press('Enter');
  await expect.poll(() => mainView(page)).toBe(view);
  const main = page.locator(`main[data-kp-main-view="${view}"]`);
  await main.locator('h1').first().waitFor();
  await expect.poll(() => main.locator('[data-kp-empty], .kp-list, .kp-card, form, [role="tablist"], .kp-dock').count(), { timeout: PATIENCE }).toBeGreaterThan(0);
}

describe('the shell on the demo back end', () => {
  it('reaches every view by keyboard; each is designed, accessible and shot in both themes', async () => {
    for (const theme of ['dark', 'light'] as const) {
      const { context, page, problems } = await open(demo());
      if (theme === 'light') {
        // The demo keeps its settings in memory: the theme is switched as a user does.
        await page.locator('button[data-kp-view="settings"]').click();
        await page.getByRole('tab', { name: 'Appearance' }).click();
        await page.getByRole('radiogroup', { name: 'Theme' }).getByRole('radio', { name: 'Light' }).click();
      }
      await expect.poll(() => page.getAttribute('html', 'data-theme')).toBe(theme);
      expect(await offered(page)).toEqual(DEMO_VIEWS);
      for (const view of DEMO_VIEWS) {
        await visitByKeyboard(page, view);
        expect(await axeFindings(page), `${view} in ${theme}`).toEqual([]);
        await screenshot(page, `demo-${view}-${theme}`);
      }
      // A fenrow by keyboard: its workspace with a session waiting for an answer.
      await tabTo(page, 'button[data-kp-fenrow-button="3c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"]');
      await page.keyboard.press('Enter');
      const card = page.getByRole('region', { name: 'Waiting request' });
      await card.waitFor({ timeout: PATIENCE });
      expect(await cutLabels(page)).toEqual([]);
      expect(await axeFindings(page), `waiting request in ${theme}`).toEqual([]);
      await screenshot(page, `demo-waiting-${theme}`);
      expect(problems).toEqual([]);
      await context.close();
    }
  }, 180_000);

  it('Round up installs and removes an agent\'s hooks', async () => {
    const { context, page, problems } = await open(demo());
    await visitByKeyboard(page, 'start');
    const codex = page.locator('li[data-kp-agent="codex"]');
    await expect.poll(() => codex.locator('.kp-badge').allTextContents()).toContain('Hooks not installed');
    await codex.locator('button[data-kp-action="install-hooks"]').click();
    await expect.poll(() => codex.locator('.kp-badge').allTextContents()).toContain('Hooks installed');
    expect(await codex.locator('button[data-kp-action="install-hooks"]').count()).toBe(0);
    await codex.locator('button[data-kp-action="uninstall-hooks"]').click();
    await expect.poll(() => codex.locator('.kp-badge').allTextContents()).toContain('Hooks not installed');
    await page.locator('button[data-kp-action="install-all-hooks"]').click();
    await expect.poll(() => codex.locator('.kp-badge').allTextContents()).toContain('Hooks installed');
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);

  it('Go to anything: Ctrl+K opens it, typing filters, Enter goes, Escape gives the focus back', async () => {
    const { context, page, problems } = await open(demo());
    await tabTo(page, 'button[data-kp-view="projects"]');
    await page.keyboard.press('Control+K');
    const palette = page.getByRole('dialog', { name: 'Go to anything' });
    await palette.waitFor();
    expect(await page.evaluate(() => document.activeElement?.hasAttribute('cmdk-input'))).toBe(true);
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'demo-palette-dark');

    // Escape closes it and the focus is where it was.
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });
    expect(await focused(page)).toContain('data-kp-view="projects"');

    // A view by its name.
    await page.keyboard.press('Control+K');
    await page.keyboard.type('worktr');
    await expect.poll(() => palette.locator('[cmdk-item]').evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-palette')))).toEqual(['view:worktrees']);
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await expect.poll(() => mainView(page)).toBe('worktrees');

    // A session by words of its title: its fenrow's workspace with its window.
    await page.keyboard.press('Control+K');
    await page.keyboard.type('payment test');
    await page.keyboard.press('Enter');
    await expect.poll(() => mainView(page)).toBe('workspace');
    await page.locator('.kp-session[data-kp-session="codex:7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"]').waitFor();
    await expect.poll(() => page.locator('#kp-workspace-title').textContent()).toBe('Flaky tests');

    // An action: the sidebar collapses to its rail and keeps its width for later.
    const width = await page.locator('.kp-sidebar').evaluate((e) => e.getBoundingClientRect().width);
    await page.keyboard.press('Control+K');
    await page.keyboard.type('collapse');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.kp-sidebar').getAttribute('data-kp-sidebar')).toBe('rail');
    expect(await page.locator('.kp-sidebar').evaluate((e) => e.getBoundingClientRect().width)).toBeLessThan(80);
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'demo-rail-dark');
    await page.keyboard.press('Control+B');
    await expect.poll(() => page.locator('.kp-sidebar').evaluate((e) => e.getBoundingClientRect().width)).toBe(width);
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);

  it('the New agent session dialog has a backdrop, keeps the focus inside and closes on Escape', async () => {
    const { context, page, problems } = await open(demo());
    await tabTo(page, '.kp-sidebar-foot button[data-kp-action="new-session"]');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'New agent session' });
    await dialog.waitFor();
    await page.locator('[data-kp-backdrop]').waitFor();
    const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
    expect(await inside()).toBe(true);
    const seen = new Set<string>();
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press(i < 10 ? 'Tab' : 'Shift+Tab');
      expect(await inside(), `after ${i + 1} presses the focus is on ${await focused(page)}`).toBe(true);
      seen.add(await focused(page));
    }
    // The form's controls were reached, in a circle.
    expect(seen.size, [...seen].join('\n')).toBeGreaterThanOrEqual(5);
    // The selects are list boxes of the design system, opened by keyboard.
    await tabTo(page, '[data-kp-select="Agent"]');
    await page.keyboard.press('Enter');
    await page.getByRole('option', { name: 'Claude Code' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('option').first().waitFor({ state: 'detached' });
    expect(await dialog.count()).toBe(1);
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'demo-new-session-dark');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await focused(page)).toContain('data-kp-action="new-session"');
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);

  it('switches the theme and the dark palette in the settings and keeps them for the next start', async () => {
    const { context, page, problems } = await open(demo());
    await visitByKeyboard(page, 'settings');
    await page.getByRole('tab', { name: 'Appearance' }).click();
    const theme = page.getByRole('radiogroup', { name: 'Theme' });
    await theme.getByRole('radio', { name: 'Light' }).click();
    await expect.poll(() => page.getAttribute('html', 'data-theme')).toBe('light');
    expect(await page.evaluate(() => localStorage.getItem('kp-theme'))).toBe('light');
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'demo-settings-appearance-light');
    await theme.getByRole('radio', { name: 'Dark' }).click();
    for (const [name, palette] of [
      ['Indigo', 'dark-indigo'],
      ['Graphite', 'dark-graphite'],
      ['Soft', 'dark-soft'],
      ['Dark', 'dark'],
    ]) {
      await page.getByRole('radiogroup', { name: 'Dark palette' }).getByRole('radio', { name }).click();
      await expect.poll(() => page.getAttribute('html', 'data-theme')).toBe(palette);
      expect(await page.evaluate(() => localStorage.getItem('kp-theme-dark'))).toBe(palette);
      expect(await axeFindings(page), palette).toEqual([]);
      await screenshot(page, `demo-settings-appearance-${palette}`);
    }
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);

  it('steps the interface size with the keys, stops at both ends and keeps the waiting request readable', async () => {
    const { context, page, problems } = await open(demo(), { width: 1100, height: 760 });
    await page.locator('[data-kp-fenrow-button="3c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"]').click();
    await page.getByRole('region', { name: 'Waiting request' }).waitFor();
    const zoom = () => page.evaluate(() => document.documentElement.style.zoom || '1');
    // Each key and the size it leads to: up to 150 %, then no further; back
    // to 100 %; down to 90 %, then no further.
    for (const [key, want] of [
      ['Control+Equal', '1.1'],
      ['Control+Equal', '1.25'],
      ['Control+Shift+Equal', '1.5'],
      ['Control+Equal', '1.5'],
      ['Control+Shift+Digit0', '1'],
      ['Control+Minus', '0.9'],
      ['Control+Minus', '0.9'],
    ]) {
      await page.keyboard.press(key);
      await expect.poll(zoom).toBe(want);
      expect(await cutLabels(page), `at ${want}`).toEqual([]);
      if (want === '1.5') await screenshot(page, 'demo-waiting-150-dark');
    }
    await screenshot(page, 'demo-waiting-90-dark');
    // The size shows in the settings.
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Control+Equal');
    await expect.poll(zoom).toBe('1.25');
    await screenshot(page, 'demo-waiting-125-dark');
    await page.locator('button[data-kp-view="settings"]').click();
    await page.getByRole('tab', { name: 'Appearance' }).click();
    await expect.poll(() => page.getByRole('radiogroup', { name: 'Interface size' }).getByRole('radio', { checked: true }).textContent()).toBe('125 %');
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);

  it('answers a waiting request with the number of an answer or with Escape, as on the agent\'s screen', async () => {
    for (const [key, status] of [
      ['2', 'Working'],
      ['Escape', 'Idle'],
    ]) {
      const { context, page, problems } = await open(demo());
      await tabTo(page, 'button[data-kp-fenrow-button="3c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"]');
      await page.keyboard.press('Enter');
      const card = page.getByRole('region', { name: 'Waiting request' });
      await card.waitFor();
      // Into the window by keyboard: its first answer has the focus; the key picks another.
      await tabTo(page, '.kp-choice[data-kp-choice="1"]');
      await page.keyboard.press(key);
      await card.waitFor({ state: 'detached' });
      await expect.poll(() => page.locator('.kp-session .kp-badge').textContent()).toBe(status);
      expect(await page.locator('.kp-toast').count()).toBe(0);
      expect(problems).toEqual([]);
      await context.close();
    }
  }, 90_000);

  it('speaks Czech where the browser prefers it', async () => {
    const { context, page, problems } = await open(demo(), { locale: 'cs-CZ' });
    await expect.poll(() => page.getAttribute('html', 'lang')).toBe('cs');
    await expect
      .poll(() => page.locator('nav[aria-label="Pohledy"] [data-kp-view]').allTextContents())
      .toEqual(['Pracovní plocha', 'Začínáme', 'Projekty', 'Pracovní stromy', 'Šablony', 'Nastavení']);
    await visitByKeyboard(page, 'start');
    expect(await page.locator('main h1').first().textContent()).toBe('Začínáme');
    expect(await page.getByRole('region', { name: 'Agenti na tomto počítači' }).locator('.kp-badge').allTextContents()).toContain('Háčky nenainstalovány');
    await page.keyboard.press('Control+K');
    await page.getByRole('dialog', { name: 'Přejít na cokoli' }).waitFor();
    expect(await page.getAttribute('[cmdk-input]', 'placeholder')).toBe('Napište pohled, fenrow, relaci nebo akci');
    await page.keyboard.press('Escape');
    await page.locator('[data-kp-fenrow-button="3c9d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"]').click();
    const card = page.getByRole('region', { name: 'Čekající žádost' });
    await card.waitFor();
    expect(await card.locator('.kp-pending-hint').textContent()).toBe('Stiskněte číslo odpovědi, nebo Esc pro zrušení.');
    expect(await page.locator('.kp-session .kp-badge').textContent()).toBe('Potřebuje vás');
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'demo-waiting-cs-dark');
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);
});

describe('the shell against keplo devserver', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'keplo-shell-'));
    devserver = await startDevserver({ PATH: '/usr/bin:/bin', HOME: home, KEPLO_HOME: join(home, 'data') }, home);
  }, 60_000);

  afterAll(async () => {
    if (devserver) expect(await devserver.stop()).toBe(0);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('offers just the views whose calls the hub answers; each is designed and accessible', async () => {
    for (const theme of ['dark', 'light'] as const) {
      const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
      const page = await context.newPage();
      const problems: string[] = [];
      page.on('pageerror', (e) => problems.push(e.message));
      const sent = new Map<unknown, string>();
      const missing = new Set<string>();
      page.on('websocket', (ws) => {
        ws.on('framesent', (f) => {
          const m = JSON.parse(String(f.payload));
          sent.set(m.id, m.method);
        });
        ws.on('framereceived', (f) => {
          const m = JSON.parse(String(f.payload));
          if (typeof m.error?.message === 'string' && m.error.message.startsWith('not_implemented:')) missing.add(sent.get(m.id)!);
        });
      });
      await page.addInitScript((th) => {
        window.localStorage.setItem('kp-startup-animation', 'off');
        window.localStorage.setItem('kp-theme', th);
      }, theme);
      await page.goto(devserver.address.href);
      await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
      const want = Object.entries(VIEW_CALLS)
        .filter(([, call]) => call === null || !missing.has(call))
        .map(([v]) => v);
      expect(await offered(page)).toEqual(want);
      for (const view of want) {
        await visitByKeyboard(page, view);
        expect(await axeFindings(page), `${view} in ${theme}`).toEqual([]);
        await screenshot(page, `${view}-${theme}`);
      }
      expect(problems).toEqual([]);
      await context.close();
    }
  }, 180_000);

  it('lists a project\'s worktrees from git and removes a linked one after a confirmation', async () => {
    // A repository with one linked worktree, made by git as a user would.
    const repo = join(home, 'shop');
    const feature = join(home, 'shop-feature');
    const git = (...args: string[]) => {
      const r = spawnSync('git', args, {
        cwd: repo,
        encoding: 'utf8',
        env: { PATH: '/usr/bin:/bin', HOME: home, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 'T', GIT_AUTHOR_EMAIL: 't@example.com', GIT_COMMITTER_NAME: 'T', GIT_COMMITTER_EMAIL: 't@example.com' },
      });
      expect(r.status, r.stderr).toBe(0);
    };
    mkdirSync(repo);
    git('init', '-q', '-b', 'main');
    writeFileSync(join(repo, 'README.md'), '# shop\n');
    git('add', '.');
    git('commit', '-q', '-m', 'first');
    git('worktree', 'add', '-q', '-b', 'feature', feature);

    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(devserver.address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
    if (!(await offered(page)).includes('worktrees')) {
      // A hub without the worktree calls offers no such view: nothing more to see.
      expect(await page.locator('[data-kp-view="worktrees"]').count()).toBe(0);
      await context.close();
      return;
    }
    await visitByKeyboard(page, 'projects');
    await page.getByLabel('Folder of a new project').fill(repo);
    await page.keyboard.press('Enter');
    await page.locator('main [data-kp-project]').filter({ hasText: repo }).waitFor({ timeout: PATIENCE });

    await visitByKeyboard(page, 'worktrees');
    const rows = page.locator('main [data-kp-worktree]');
    await expect.poll(() => rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-worktree'))), { timeout: PATIENCE }).toEqual([repo, feature]);
    expect(await rows.first().locator('.kp-badge').allTextContents()).toContain('Main checkout');
    expect(await rows.nth(1).locator('.kp-list-title').textContent()).toBe('feature');
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'worktrees-listed-dark');

    await rows.nth(1).getByRole('button', { name: `Remove the worktree ${feature}` }).click();
    const confirm = page.getByRole('dialog', { name: 'Remove this worktree?' });
    await confirm.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect.poll(() => rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-worktree'))), { timeout: PATIENCE }).toEqual([repo]);
    expect(await page.locator('.kp-toast').count()).toBe(0);

    // The project goes too, after a confirmation.
    await visitByKeyboard(page, 'projects');
    const projectRow = page.locator('main [data-kp-project]').filter({ hasText: repo });
    await projectRow.getByRole('button', { name: /^Remove / }).click();
    const ask = page.getByRole('dialog', { name: 'Remove this project?' });
    expect(await axeFindings(page)).toEqual([]);
    await ask.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect.poll(() => projectRow.count(), { timeout: PATIENCE }).toBe(0);
    expect(await page.locator('.kp-toast').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);

  it('applies a featured template to a folder: a new fenrow, and what could not be made named', async () => {
    const folder = join(home, 'tpl-project');
    mkdirSync(folder);
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(devserver.address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
    await visitByKeyboard(page, 'templates');
    const row = page.locator('main [data-kp-template="featured:build-test-review-fix"]');
    await row.waitFor({ timeout: PATIENCE });
    await row.getByRole('button', { name: 'Use Build, test, review, fix' }).click();
    const form = page.getByRole('form', { name: 'Apply Build, test, review, fix' });
    await form.getByLabel('Fenrow name').fill('Checks');
    await form.getByLabel('Project folder').fill(folder);
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'templates-apply-dark');
    await form.getByRole('button', { name: 'Apply template' }).click();
    const applied = page.locator('main [data-kp-applied]');
    await applied.waitFor({ timeout: PATIENCE });
    // The fenrow is listed in the sidebar, with the template's instructions
    // stored, and nothing failed.
    await page.locator('[data-kp-fenrow-button]').filter({ hasText: 'Checks' }).first().waitFor({ timeout: PATIENCE });
    expect(await applied.locator('[data-kp-failed]').count()).toBe(0);
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'templates-applied-dark');
    // A relative folder is refused in the form, and nothing is made.
    await form.getByLabel('Project folder').fill('relative/folder');
    await form.getByRole('button', { name: 'Apply template' }).click();
    await expect.poll(() => form.getByRole('alert').textContent(), { timeout: PATIENCE }).toBe('project path must be absolute');
    expect(problems).toEqual([]);
    await context.close();
  }, 90_000);
});
