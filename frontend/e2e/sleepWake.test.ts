// Sleep and wake from the session window, against the real `keplo
// devserver` with the stand-in `claude` (fake_claude) on its PATH: a session
// whose turn has ended is put to sleep with the window's moon button (its
// agent ends and the window says it is asleep), then Wake resumes it in a
// new terminal; Keep awake refuses a sleep until it is switched off.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Browser, type Locator, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { KEPLO, startDevserver, type Devserver } from './devserverProc';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const FAKE_CLAUDE = process.env.KEPLO_FAKE_CLAUDE || join(ROOT, process.env.KEPLO_BUILD_DIR || 'build', 'tests/fakes/fake_claude');
const PATIENCE = 30_000; // an upper bound for a broken run, never a pace

let home: string;
let repo: string;
let devserver: Devserver;
let browser: Browser;

function env(): NodeJS.ProcessEnv {
  return {
    PATH: `${join(home, 'bin')}:/usr/bin:/bin`,
    HOME: home,
    KEPLO_HOME: join(home, 'data'),
    FAKE_CLAUDE_SCENARIO: join(home, 'scenario.json'),
    FAKE_CLAUDE_LOG: join(home, 'claude-calls.jsonl'),
  };
}

function git(args: string[]) {
  const r = spawnSync('git', args, {
    cwd: repo,
    env: { PATH: '/usr/bin:/bin', HOME: home, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 'T', GIT_AUTHOR_EMAIL: 't@example.com', GIT_COMMITTER_NAME: 'T', GIT_COMMITTER_EMAIL: 't@example.com' },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
}

beforeAll(async () => {
  if (!existsSync(FAKE_CLAUDE)) throw new Error(`build fake_claude first: ${FAKE_CLAUDE} is missing`);
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-sleep-'));
  repo = join(home, 'shop');
  for (const d of [repo, join(home, 'bin'), join(home, 'data')]) mkdirSync(d, { recursive: true });
  copyFileSync(FAKE_CLAUDE, join(home, 'bin/claude'));
  git(['init', '-q', '-b', 'main']);
  writeFileSync(join(repo, 'README.md'), '# shop\n');
  git(['add', '.']);
  git(['commit', '-q', '-m', 'first']);
  // Each run of the stand-in: its start, one turn that ends reporting no
  // scheduled jobs, then it waits for its input to end.
  writeFileSync(
    join(home, 'scenario.json'),
    JSON.stringify({
      interactive: {
        steps: [
          { hook: 'SessionStart', payload: { source: 'startup' } },
          { hook: 'UserPromptSubmit', payload: { prompt: 'tidy the docs' } },
          { hook: 'Stop', payload: { session_crons: [] } },
          { screen: 'ready for more\r\n' },
          { wait_file: join(home, 'never') },
        ],
      },
    }),
  );
  const hooks = spawnSync(KEPLO, ['hooks', 'install', '--agent', 'claude', '--home', home], { env: env(), encoding: 'utf8' });
  expect(hooks.status).toBe(0);
  devserver = await startDevserver(env(), home);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

async function startSession(page: Page): Promise<Locator> {
  await page.goto(devserver.address.href);
  await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
  // On the workspace, its saved layout is drawn first.
  if ((await page.locator('[data-kp-main-view="workspace"]').count()) > 0) {
    await page.locator('.kp-dock[data-kp-restored="true"]').waitFor({ timeout: PATIENCE });
  }
  await page.getByRole('button', { name: 'New agent session' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'New agent session' });
  await dialog.getByLabel('Folder of a new project').fill(repo);
  await dialog.getByRole('button', { name: 'Add project' }).click();
  await expect.poll(() => dialog.getByLabel('Project', { exact: true }).textContent()).toBe('shop');
  await dialog.getByRole('button', { name: 'Start' }).click();
  await dialog.waitFor({ state: 'detached' });
  const window = page.locator('.kp-session').first();
  await window.waitFor({ timeout: PATIENCE });
  return window;
}

describe('the session window: sleep, keep awake and wake', () => {
  it('puts a finished session to sleep and wakes it', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    const page = await context.newPage();
    await page.addInitScript(() => globalThis.localStorage.setItem('kp-startup-animation', 'off'));
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const session = await startSession(page);
    await expect.poll(() => session.locator('.xterm-rows').textContent(), { timeout: PATIENCE }).toContain('ready for more');
    await expect.poll(() => session.locator('.kp-badge').getAttribute('data-kp-status'), { timeout: PATIENCE }).toBe('complete');

    // Kept awake, the moon button is off; switched back, it works.
    const keep = session.locator('[data-kp-keep-awake]');
    await keep.click();
    await expect.poll(() => keep.getAttribute('aria-pressed')).toBe('true');
    await expect.poll(() => session.locator('[data-kp-sleep]').isDisabled()).toBe(true);
    await keep.click();
    await expect.poll(() => keep.getAttribute('aria-pressed')).toBe('false');

    await session.locator('[data-kp-sleep]').click();
    await session.locator('[data-kp-asleep]').waitFor({ timeout: PATIENCE });
    await expect.poll(() => session.locator('.kp-badge').getAttribute('data-kp-status')).toBe('closed');
    await expect.poll(() => session.locator('.xterm-rows').count()).toBe(0);

    await session.locator('[data-kp-wake]').click();
    await session.locator('[data-kp-asleep]').waitFor({ state: 'detached', timeout: PATIENCE });
    await expect.poll(() => session.locator('.xterm-rows').textContent(), { timeout: PATIENCE }).toContain('ready for more');
    const calls = readFileSync(join(home, 'claude-calls.jsonl'), 'utf8');
    expect(calls).toContain('--resume');
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe('the session window: attachments', () => {
  it('stores a pasted image and names it in the message by its path', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    const page = await context.newPage();
    await page.addInitScript(() => globalThis.localStorage.setItem('kp-startup-animation', 'off'));
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const session = await startSession(page);
    const box = session.locator('textarea[data-kp-message-box]');
    await box.waitFor({ timeout: PATIENCE });
    await box.fill('Look at this');
    await box.evaluate((el) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2])], 'shot.png', { type: 'image/png' }));
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => box.inputValue(), { timeout: PATIENCE }).toMatch(/^Look at this\n\/.+\/attachments\/claude_[0-9a-f-]+\/\d{8}T\d{6}Z-[0-9a-f]{8}\.png$/);
    const path = (await box.inputValue()).split('\n')[1];
    expect(path.startsWith(join(home, 'data'))).toBe(true);
    expect(readFileSync(path).length).toBe(10);
    expect(problems).toEqual([]);
    await context.close();
  });
});
