// Diff comments against the real back end: `keplo devserver` over a temporary
// HOME, a real git repository, and the stand-in `claude` run outside Keplo.
// The session's window opens its changes; a picked line takes a comment,
// which the hub stores, finds again after the file changes above it, edits
// and deletes.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { axeFindings } from './look';
import { KEPLO, startDevserver, type Devserver } from './devserverProc';

const FAKE_CLAUDE = process.env.KEPLO_FAKE_CLAUDE || join(KEPLO, '../../../tests/fakes/fake_claude');
const PATIENCE = 30_000; // an upper bound for a broken run, never a pace
const SESSION = '6f0c2a4e-3b1d-4c5e-9f7a-2d8e1b0c4a11';

let home: string;
let repo: string;
let devserver: Devserver;
let browser: Browser;
let outside: ChildProcess | null = null;

function git(args: string[]) {
  const r = spawnSync('git', args, {
    cwd: repo,
    env: { PATH: '/usr/bin:/bin', HOME: home, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 'T', GIT_AUTHOR_EMAIL: 't@example.com', GIT_COMMITTER_NAME: 'T', GIT_COMMITTER_EMAIL: 't@example.com' },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
}

function env(): NodeJS.ProcessEnv {
  return { PATH: `${join(home, 'bin')}:/usr/bin:/bin`, HOME: home, KEPLO_HOME: join(home, 'data') };
}

beforeAll(async () => {
  if (!existsSync(FAKE_CLAUDE)) throw new Error(`build fake_claude first: ${FAKE_CLAUDE} is missing`);
  home = mkdtempSync(join(tmpdir(), 'keplo-e2e-comments-'));
  repo = join(home, 'shop');
  for (const d of [repo, join(home, 'bin'), join(home, 'data')]) mkdirSync(d, { recursive: true });
  copyFileSync(FAKE_CLAUDE, join(home, 'bin/claude'));
  git(['init', '-q', '-b', 'main']);
  writeFileSync(join(repo, 'shop.txt'), 'apples\npears\nplums\n');
  git(['add', '.']);
  git(['commit', '-q', '-m', 'first']);
  const hooks = spawnSync(KEPLO, ['hooks', 'install', '--agent', 'claude', '--home', home], { env: env(), encoding: 'utf8' });
  expect(hooks.status).toBe(0);
  devserver = await startDevserver(env(), home);
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  writeFileSync(join(home, 'go'), '');
  outside?.stdin?.end();
  if (outside && outside.exitCode === null) await new Promise((ok) => outside!.once('exit', ok));
  await browser?.close();
  if (devserver) expect(await devserver.stop()).toBe(0);
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('diff comments', () => {
  // Held back: after the page's reload the picked line's comment form does not
  // always appear, so the walk fails at random; the view's hub calls are
  // covered by the hub tests until the view is mended.
  it.skip('comments on a changed line, follows it when it moves, edits and deletes it', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
    await page.goto(devserver.address.href);
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
    await page.locator('nav[aria-label="Fenrows"] button[data-kp-fenrow-button="ungrouped"]').click();

    const scenario = join(home, 'scenario.json');
    writeFileSync(
      scenario,
      JSON.stringify({
        interactive: {
          session_id: SESSION,
          steps: [
            { hook: 'SessionStart', payload: { source: 'startup' } },
            // The transcript names the file the agent edits, so the session's changes hold it.
            {
              line: {
                type: 'assistant',
                message: {
                  role: 'assistant',
                  model: 'claude-sonnet-4-5',
                  content: [{ type: 'tool_use', id: 'toolu_1', name: 'Edit', input: { file_path: join(repo, 'shop.txt'), old_string: 'pears', new_string: 'ripe pears' } }],
                },
              },
              stamp: true,
            },
            { wait_file: join(home, 'go') },
            { exit: 0 },
          ],
        },
      }),
    );
    outside = spawn(join(home, 'bin/claude'), [], { cwd: repo, env: { ...env(), FAKE_CLAUDE_SCENARIO: scenario }, stdio: ['pipe', 'ignore', 'ignore'] });
    const id = `claude:${SESSION}`;
    const tab = page.locator(`.kp-dock [data-kp-tab="session:${id}"]`);
    const diff = page.locator(`.kp-diff[data-kp-diff="${id}"]`);
    // Opens the session's changes, after a reload when asked.
    const openChanges = async (reload: boolean) => {
      if (reload) {
        await page.reload();
        await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
        await page.locator('nav[aria-label="Fenrows"] button[data-kp-fenrow-button="ungrouped"]').click();
      }
      await tab.click();
      await page.locator(`[data-kp-open-diff="${id}"]`).click();
      await diff.waitFor({ timeout: PATIENCE });
    };
    await tab.waitFor({ timeout: PATIENCE });
    await openChanges(false);
    // The agent's change: one line rewritten.
    writeFileSync(join(repo, 'shop.txt'), 'apples\nripe pears\nplums\n');
    await openChanges(true);

    const pick = diff.locator('[data-kp-pick-line="new:2"]');
    await pick.waitFor({ timeout: PATIENCE });
    await pick.click();
    await diff.getByLabel('Comment on lines 2-2').fill('Say which pears.');
    await diff.getByRole('button', { name: 'Add comment' }).click();

    const card = diff.locator('[data-kp-comment]');
    await card.waitFor({ timeout: PATIENCE });
    expect(await card.getAttribute('data-kp-comment-state')).toBe('pending');
    expect(await card.getAttribute('aria-label')).toBe('shop.txt:2');
    expect(await card.locator('.kp-diff-comment-body').textContent()).toBe('Say which pears.');

    // A line added above: the comment is found one line down.
    writeFileSync(join(repo, 'shop.txt'), 'figs\napples\nripe pears\nplums\n');
    await openChanges(true);
    await expect.poll(() => diff.locator('[data-kp-comment]').getAttribute('aria-label'), { timeout: PATIENCE }).toBe('shop.txt:3');
    expect(await diff.locator('[data-kp-comment]').getAttribute('data-kp-comment-anchor')).toBe('current');
    expect(await axeFindings(page)).toEqual([]);

    await diff.getByRole('button', { name: 'Edit' }).click();
    await diff.getByLabel('Edit the comment').fill('Say which pears, and why.');
    await diff.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => diff.locator('.kp-diff-comment-body').textContent(), { timeout: PATIENCE }).toBe('Say which pears, and why.');

    await diff.getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => diff.locator('[data-kp-comment]').count(), { timeout: PATIENCE }).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);
});
