// The main road, as a user walks it, in headless Chromium against the real
// `keplo devserver`: a fresh data folder, a real git repository as the
// project, and the stand-in `claude` (fake_claude) on the PATH the server is
// given. The user adds the project and starts a Claude Code session from the
// page, types a prompt in the session's message box, watches the session
// work, answers its permission request and sees the turn end; the page is
// reloaded and the server restarted on the same data folder. Another session
// is interrupted from the page and then takes its next prompt.
//
// Every check reads what a person sees on the page. The stand-in holds its
// turn until the test creates a "go" file, so a passing state is never
// missed and no outcome depends on timing. On a failure the page's
// screenshot, console, calls and the server's log are saved under
// build/e2e/mainroad/.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { launchChromium } from '../../frontend/e2e/chromium';
import { axeFindings, cutLabels, screenshot } from '../../frontend/e2e/look';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const BUILD = join(ROOT, process.env.KEPLO_BUILD_DIR || 'build');
const DIST = join(ROOT, 'frontend/dist');
const KEPLO = process.env.KEPLO_BIN || join(BUILD, 'src/app/keplo');
const FAKE_CLAUDE = process.env.KEPLO_FAKE_CLAUDE || join(BUILD, 'tests/fakes/fake_claude');
const OUT = join(BUILD, 'e2e/mainroad');
const PATIENCE = 30_000; // an upper bound for a broken run, never a pace
// A viewport in which a window of three side by side gives the agent about
// 40 columns.
const NARROW = 1250;

let home: string;
let data: string;
let repo: string;
let browser: Browser;
let server: Server | null = null;

interface Server {
  proc: ChildProcess;
  address: URL;
  stderr: () => string;
}

// The git of the test: no user or system configuration.
function git(args: string[], cwd: string) {
  const r = spawnSync('git', args, {
    cwd,
    env: {
      PATH: '/usr/bin:/bin',
      HOME: home,
      GIT_CONFIG_GLOBAL: '/dev/null',
      GIT_CONFIG_NOSYSTEM: '1',
      GIT_AUTHOR_NAME: 'Test',
      GIT_AUTHOR_EMAIL: 'test@example.com',
      GIT_COMMITTER_NAME: 'Test',
      GIT_COMMITTER_EMAIL: 'test@example.com',
    },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
}

function serverEnv(): NodeJS.ProcessEnv {
  return {
    PATH: `${join(home, 'bin')}:/usr/bin:/bin`,
    HOME: home,
    KEPLO_HOME: data,
    FAKE_CLAUDE_SCENARIO: join(home, 'scenario.json'),
    FAKE_CLAUDE_LOG: join(home, 'claude-calls.jsonl'),
  };
}

async function startServer(): Promise<Server> {
  const proc = spawn(KEPLO, ['devserver', '--static', DIST, '--inherit-env'], {
    cwd: home,
    env: serverEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr!.on('data', (d) => (stderr += d));
  const line = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout! });
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`keplo devserver ended (${code}) before listening:\n${stderr}`)));
  });
  expect(line).toMatch(/^LISTENING http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}$/);
  return { proc, address: new URL(line.slice('LISTENING '.length)), stderr: () => stderr };
}

async function stopServer(s: Server): Promise<void> {
  if (s.proc.exitCode !== null) return;
  const exited = new Promise<number | null>((ok) => s.proc.once('exit', (code) => ok(code)));
  s.proc.kill('SIGINT');
  expect(await exited).toBe(0);
}

// The stand-in's turn after each prompt: the transcript's lines, a title, a
// Bash call that asks for permission (its hooks and its dialog on the
// screen), then the turn's end; a refusal ends the turn as an interrupt.
// Each turn first waits for the test's go file of its session and turn; an
// Esc from the terminal while it waits interrupts the turn (the prompt comes
// back into the program's box, no hook ends the turn).
function scenario(): unknown {
  const tool = (n: number) => ({ tool_name: 'Bash', tool_input: { command: 'ls -la' }, tool_use_id: `toolu_${n}` });
  const user = (content: unknown) => ({ line: { type: 'user', message: { role: 'user', content } }, stamp: true });
  const turn = (n: number) => [
    user('list the files'),
    { line: { type: 'ai-title', aiTitle: 'List the files' } },
    {
      line: {
        type: 'assistant',
        message: {
          role: 'assistant',
          model: 'claude-sonnet-4-5',
          content: [{ type: 'tool_use', id: `toolu_${n}`, name: 'Bash', input: { command: 'ls -la' } }],
        },
      },
      stamp: true,
    },
    { wait_file: join(home, `go-{session_id}-${n}`) },
    { hook: 'PreToolUse', payload: tool(n) },
    { hook: 'PermissionRequest', payload: tool(n) },
    { hook: 'Notification', payload: { message: 'Claude needs your permission to use Bash', notification_type: 'permission_prompt' } },
    {
      dialog: {
        tool: 'Bash command',
        command: 'ls -la',
        description: 'List the files',
        deny: [
          user([
            {
              type: 'tool_result',
              tool_use_id: `toolu_${n}`,
              is_error: true,
              content: "The user doesn't want to proceed with this tool use. The tool use was rejected.",
            },
          ]),
          user([{ type: 'text', text: '[Request interrupted by user for tool use]' }]),
        ],
      },
    },
    { hook: 'PostToolUse', payload: tool(n) },
    user([{ type: 'tool_result', tool_use_id: `toolu_${n}`, content: 'README.md' }]),
    {
      line: {
        type: 'assistant',
        message: { role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: 'One file.' }] },
      },
      stamp: true,
    },
    { hook: 'Stop', payload: { stop_hook_active: false } },
  ];
  return {
    interactive: {
      steps: [{ hook: 'SessionStart', payload: { source: 'startup' } }, { box: { interruptible: true, turns: [turn(1), turn(2)] } }],
    },
  };
}

beforeAll(async () => {
  for (const [what, path] of [
    ['the page (npm run build)', join(DIST, 'index.html')],
    ['keplo', KEPLO],
    ['fake_claude', FAKE_CLAUDE],
  ]) {
    if (!existsSync(path)) throw new Error(`build ${what} first: ${path} is missing`);
  }
  home = mkdtempSync(join(tmpdir(), 'keplo-mainroad-'));
  data = join(home, 'data');
  repo = join(home, 'shop');
  for (const d of [data, repo, join(home, 'bin')]) mkdirSync(d, { recursive: true });
  copyFileSync(FAKE_CLAUDE, join(home, 'bin/claude'));
  git(['init', '-q', '-b', 'main'], repo);
  writeFileSync(join(repo, 'README.md'), '# shop\n');
  git(['add', '.'], repo);
  git(['commit', '-q', '-m', 'first'], repo);
  writeFileSync(join(home, 'scenario.json'), JSON.stringify(scenario()));
  // The hook entries in the stand-in's settings, as a user installs them.
  const hooks = spawnSync(KEPLO, ['hooks', 'install', '--agent', 'claude', '--home', home], {
    env: serverEnv(),
    encoding: 'utf8',
  });
  expect(hooks.stderr).toBe('');
  expect(hooks.status).toBe(0);
  mkdirSync(OUT, { recursive: true });
  server = await startServer();
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (server) await stopServer(server);
  if (home) rmSync(home, { recursive: true, force: true });
});

interface Opened {
  context: BrowserContext;
  page: Page;
  problems: string[];
  // The page's calls as sent, and the hub's answers and events.
  sent: { id?: number; method?: string; params?: unknown[] }[];
  received: { id?: number; result?: unknown; error?: { code: number; message: string } }[];
}

// A page of its own, with its console kept and saved beside a screenshot
// when the test fails. Every answer of the server that is an error (a
// missing file, a refused request) counts as a problem.
async function openPage(name: string, width = 1400): Promise<Opened> {
  const context = await browser.newContext({ viewport: { width, height: 1000 } });
  const page = await context.newPage();
  const console: string[] = [];
  const problems: string[] = [];
  page.on('console', (m) => console.push(`[${m.type()}] ${m.text()}`));
  page.on('pageerror', (e) => {
    console.push(`[pageerror] ${e.message}`);
    problems.push(e.message);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  // The page's calls and the hub's answers and events, each cut short.
  const rpc: string[] = [];
  const sent: Opened['sent'] = [];
  const received: Opened['received'] = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      rpc.push(`> ${String(f.payload).slice(0, 2000)}`);
      sent.push(JSON.parse(String(f.payload)));
    });
    ws.on('framereceived', (f) => {
      rpc.push(`< ${String(f.payload).slice(0, 2000)}`);
      received.push(JSON.parse(String(f.payload)));
    });
  });
  onTestFailed(async () => {
    await page.screenshot({ path: join(OUT, `${name}.png`), fullPage: true }).catch(() => {});
    writeFileSync(join(OUT, `${name}.console.log`), console.join('\n') + '\n');
    writeFileSync(join(OUT, `${name}.server.log`), server?.stderr() ?? '');
    writeFileSync(join(OUT, `${name}.rpc.log`), rpc.join('\n') + '\n');
  });
  await page.addInitScript(() => window.localStorage.setItem('kp-startup-animation', 'off'));
  return { context, page, problems, sent, received };
}

// The calls of a method the hub refused.
function refused(o: Opened, method: string): string[] {
  const ids = new Set(o.sent.filter((f) => f.method === `Core.${method}`).map((f) => f.id));
  return o.received.filter((f) => ids.has(f.id) && f.error).map((f) => f.error!.message);
}

async function load(page: Page) {
  await page.goto(server!.address.href);
  await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
}

function sessionWindow(page: Page): Locator {
  return page.locator('.kp-session');
}

async function startSession(page: Page, addProject: boolean): Promise<{ window: Locator; id: () => Promise<string> }> {
  // On the workspace, its saved layout is drawn first: every window it has is shown.
  if ((await page.locator('[data-kp-main-view="workspace"]').count()) > 0) {
    await page.locator('.kp-dock[data-kp-restored="true"]').waitFor({ timeout: PATIENCE });
  }
  // The sessions' tabs: once the grid has three groups, a window opens as a
  // tab, and only the shown tab's window is drawn.
  const tabs = () => page.locator('.kp-dock [data-kp-tab^="session:"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-kp-tab')!));
  const before = await tabs();
  await page.getByRole('button', { name: 'New agent session' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'New agent session' });
  if (addProject) {
    await dialog.getByLabel('Folder of a new project').fill(repo);
    await dialog.getByRole('button', { name: 'Add project' }).click();
  }
  await expect.poll(() => dialog.getByLabel('Project', { exact: true }).textContent()).toBe('shop');
  await expect.poll(() => dialog.getByLabel('Agent', { exact: true }).textContent()).toBe('Claude Code');
  await dialog.getByRole('button', { name: 'Start' }).click();
  await dialog.waitFor({ state: 'detached' });
  await expect.poll(async () => (await tabs()).length, { timeout: PATIENCE }).toBe(before.length + 1);
  // The session the user started is the one shown.
  const key = (await tabs()).find((k) => !before.includes(k))!;
  const window = sessionWindow(page).and(page.locator(`[data-kp-session="${key.slice('session:'.length)}"]`));
  await window.waitFor({ timeout: PATIENCE });
  return { window, id: async () => (await window.getAttribute('data-kp-session'))!.replace(/^claude:/, '') };
}

function screenText(window: Locator) {
  return () => window.locator('.xterm-rows').textContent();
}

function status(window: Locator) {
  return () => window.locator('.kp-badge').textContent();
}

// Terminals opened until the workspace's grid has three windows side by
// side, after which it opens new windows as tabs.
async function threeGroups(page: Page) {
  await page.locator('.kp-dock[data-kp-restored="true"]').waitFor({ timeout: PATIENCE });
  const groups = page.locator('.kp-dock .dv-groupview');
  while ((await groups.count()) < 3) {
    const n = await page.locator('.kp-dock [data-kp-tab]').count();
    await page.locator('button[data-kp-action="new-terminal"]').click();
    await expect.poll(() => page.locator('.kp-dock [data-kp-tab]').count(), { timeout: PATIENCE }).toBe(n + 1);
  }
}

// A session's first turn up to its permission request: the prompt typed in
// the message box, the session working, then the request with its one line,
// tool and command.
async function promptUntilAsked(page: Page, addProject: boolean): Promise<{ window: Locator; request: Locator }> {
  const { window, id } = await startSession(page, addProject);
  // The stand-in's own screen, drawn through the pty into xterm.js.
  await expect.poll(screenText(window), { timeout: PATIENCE }).toContain('Welcome to Claude Code');
  await expect.poll(() => window.locator('.kp-session-title').textContent()).toMatch(/^Claude Code · shop/);

  const box = window.getByLabel('Message to Claude Code');
  await box.fill('list the files');
  await box.press('Enter');
  await expect.poll(screenText(window), { timeout: PATIENCE }).toContain('> list the files');
  await expect.poll(status(window), { timeout: PATIENCE }).toBe('Working');
  await expect.poll(() => box.inputValue()).toBe('');

  writeFileSync(join(home, `go-${await id()}-1`), '');
  await expect.poll(status(window), { timeout: PATIENCE }).toBe('Needs you');
  await expect.poll(screenText(window), { timeout: PATIENCE }).toContain('Do you want to proceed?');
  const request = window.getByRole('region', { name: 'Waiting request' });
  await expect.poll(() => request.locator('.kp-pending-text').textContent(), { timeout: PATIENCE }).toBe('Wants to run: ls -la');
  await expect.poll(() => request.locator('.kp-pending-tool').textContent()).toBe('Tool: Bash');
  await expect.poll(() => request.locator('.kp-pending-command').textContent()).toBe('ls -la');
  return { window, request };
}

// The workspace with the waiting request as a person sees it: no answer
// cut, no serious or critical accessibility finding; shot for the record.
async function lookAtRequest(page: Page, name: string) {
  expect(await cutLabels(page)).toEqual([]);
  expect(await axeFindings(page)).toEqual([]);
  await screenshot(page, name);
}

describe('the main road', () => {
  it('starts a session from the page, answers its request, and shows the turn end after reload and restart', async () => {
    const opened = await openPage('allow');
    const { context, page, problems } = opened;
    await load(page);
    // The main view with the default fenrow, and no error.
    await expect.poll(() => page.locator('nav[aria-label="Fenrows"] li').first().getAttribute('aria-current')).toBe('true');
    expect(await page.locator('.kp-toast').count()).toBe(0);

    const { window, request } = await promptUntilAsked(page, true);
    const allow = request.locator('button[data-kp-choice="1"]');
    await expect.poll(() => allow.textContent(), { timeout: PATIENCE }).toBe('Yes');
    await lookAtRequest(page, 'workspace-waiting-dark');
    await allow.click();
    // The turn ends; the user is looking at the session, so it reads as seen.
    await expect.poll(() => window.locator('.kp-badge').getAttribute('data-kp-status'), { timeout: PATIENCE }).toBe('complete');
    await expect.poll(status(window), { timeout: PATIENCE }).toBe('Idle');
    await expect.poll(() => request.count()).toBe(0);
    const sessionId = await window.getAttribute('data-kp-session');

    // A reload shows the same fenrow, session and status.
    await page.reload();
    await page.locator('.kp-shell[data-kp-ready="true"]').waitFor({ timeout: PATIENCE });
    await page.getByRole('button', { name: 'Workspace' }).click();
    const again = page.locator(`.kp-session[data-kp-session="${sessionId}"]`);
    await expect.poll(status(again), { timeout: PATIENCE }).toBe('Idle');
    await expect.poll(screenText(again), { timeout: PATIENCE }).toContain('> list the files');
    expect(problems).toEqual([]);
    expect(await page.locator('.kp-toast').count()).toBe(0);
    // The page's own log lines reach the application log.
    expect(refused(opened, 'LogClient')).toEqual([]);
    expect(opened.sent.some((f) => f.method === 'Core.LogClient')).toBe(true);
    await expect
      .poll(() => readFileSync(join(data, 'logs/keplo.log'), 'utf8'), { timeout: PATIENCE })
      .toMatch(/ui: info core: StartSession ok \d+ms/);

    // The server stops under the open page: the page says so and how to
    // come back, keeps trying, and tries at once when asked.
    await stopServer(server!);
    const lost = page.getByRole('alert').filter({ hasText: 'The connection to the Keplo back end is lost.' });
    await lost.waitFor({ timeout: PATIENCE });
    expect(await lost.textContent()).toContain('every run has a new address and token');
    await lost.getByRole('button', { name: 'Try again now' }).click();
    await expect.poll(() => lost.getAttribute('data-kp-attempts'), { timeout: PATIENCE }).not.toBe('0');
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'connection-lost-dark');
    await context.close();

    // The server restarts on the same data folder: the session is still listed.
    server = await startServer();
    const second = await openPage('restart');
    await load(second.page);
    await second.page.getByRole('button', { name: 'Workspace' }).click();
    const listed = second.page.locator(`.kp-session[data-kp-session="${sessionId}"]`);
    await listed.waitFor({ timeout: PATIENCE });
    // Discovery has read the session's transcript by now: the listed title
    // is the agent's own, from the first prompt.
    await expect.poll(() => listed.locator('.kp-session-title').textContent(), { timeout: PATIENCE }).toBe('List the files');
    await expect.poll(status(listed), { timeout: PATIENCE }).toMatch(/^(Idle|Ended)$/);
    expect(second.problems).toEqual([]);
    await second.context.close();
  }, 120_000);

  it('refuses the request from the page', async () => {
    const { context, page, problems } = await openPage('deny');
    await page.addInitScript(() => localStorage.setItem('kp-theme', 'light'));
    await load(page);
    await page.getByRole('button', { name: 'Workspace' }).click();
    const { window, request } = await promptUntilAsked(page, false);
    const deny = request.locator('button[data-kp-choice="3"]');
    await expect.poll(() => deny.textContent(), { timeout: PATIENCE }).toMatch(/^No/);
    await lookAtRequest(page, 'workspace-waiting-light');
    await deny.click();
    await expect.poll(() => request.count(), { timeout: PATIENCE }).toBe(0);
    // The refused call interrupts the turn: the session stops, idle.
    await expect.poll(status(window), { timeout: PATIENCE }).toBe('Idle');
    await expect.poll(screenText(window)).toContain('? for shortcuts');
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);

  it('interrupts a working turn from the page, then sends the next prompt', async () => {
    const { context, page, problems } = await openPage('interrupt');
    await load(page);
    await page.getByRole('button', { name: 'Workspace' }).click();
    const { window } = await startSession(page, false);
    await expect.poll(screenText(window), { timeout: PATIENCE }).toContain('Welcome to Claude Code');
    const box = window.getByLabel('Message to Claude Code');
    await box.fill('list the files');
    await box.press('Enter');
    await expect.poll(status(window), { timeout: PATIENCE }).toBe('Working');
    // The program has moved the prompt out of its box: the box is empty.
    await expect.poll(screenText(window), { timeout: PATIENCE }).toContain('> list the files');

    // The turn holds; the user stops it from the page.
    await window.getByRole('button', { name: 'Interrupt' }).click();
    await expect.poll(status(window), { timeout: PATIENCE }).toBe('Idle');
    await expect.poll(() => window.getByRole('button', { name: 'Interrupt' }).count()).toBe(0);

    // The next prompt is taken and confirmed: no failure is shown, the box empties.
    await box.fill('and the tests');
    await box.press('Enter');
    await expect.poll(status(window), { timeout: PATIENCE }).toBe('Working');
    await expect.poll(() => box.inputValue()).toBe('');
    await expect.poll(screenText(window), { timeout: PATIENCE }).toContain('> and the tests');
    expect(await page.locator('.kp-toast').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);

  it('takes the answer typed on the program screen', async () => {
    const { context, page, problems } = await openPage('screen');
    await load(page);
    await page.getByRole('button', { name: 'Workspace' }).click();
    const { window, request } = await promptUntilAsked(page, false);
    await window.locator('.xterm-screen').click();
    await page.keyboard.press('1');
    await expect.poll(() => request.count(), { timeout: PATIENCE }).toBe(0);
    await expect.poll(() => window.locator('.kp-badge').getAttribute('data-kp-status'), { timeout: PATIENCE }).toBe('complete');
    await expect.poll(status(window), { timeout: PATIENCE }).toBe('Idle');
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);

  it('reads the answers whole in a narrow window and sends the words an answer asks for', async () => {
    const opened = await openPage('narrow', NARROW);
    const { context, page, problems } = opened;
    await load(page);
    await page.getByRole('button', { name: 'Workspace' }).click();
    await threeGroups(page);
    const { window, request } = await promptUntilAsked(page, false);
    // The agent drew its dialog on a screen about 40 columns wide, where
    // the terminal wrapped its longer lines.
    const size = opened.sent.filter((f) => f.method === 'Core.ResizeTerminal').at(-1)?.params as [string, number, number];
    expect(size[1]).toBeGreaterThanOrEqual(35);
    expect(size[1]).toBeLessThanOrEqual(45);
    await expect.poll(() => request.locator('.kp-choice').allTextContents(), { timeout: PATIENCE }).toEqual([
      'Yes',
      `Yes, and don't ask again for ls commands in ${repo}`,
      'No, and tell Claude what to do differently (esc)',
      'Yes, and tell Claude what to do next',
      'Cancel',
    ]);
    expect(await cutLabels(page)).toEqual([]);

    // The answer with words asks for them in the card, then sends them.
    await request.getByRole('button', { name: 'Yes, and tell Claude what to do next' }).click();
    const words = request.getByRole('textbox', { name: 'Yes, and tell Claude what to do next' });
    await expect.poll(() => words.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'workspace-answer-words-dark');
    await words.fill('then count the lines');
    await words.press('Enter');
    await expect.poll(() => request.count(), { timeout: PATIENCE }).toBe(0);
    await expect.poll(status(window), { timeout: PATIENCE }).toBe('Turn ended');
    const answers = readFileSync(join(home, 'claude-calls.jsonl'), 'utf8')
      .split('\n')
      .filter((l) => l.includes('"mode":"dialog"'))
      .map((l) => JSON.parse(l) as { choice: number; feedback: string });
    expect(answers.at(-1)).toMatchObject({ choice: 1, feedback: 'then count the lines' });
    expect(await page.locator('.kp-toast').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);

  it('opens a session found outside Keplo behind the session the user works in', async () => {
    const { context, page, problems } = await openPage('outside');
    await load(page);
    await page.getByRole('button', { name: 'Workspace' }).click();
    // The user's session in front of a grid that opens new windows as tabs.
    await threeGroups(page);
    const { window } = await startSession(page, false);
    await expect.poll(screenText(window), { timeout: PATIENCE }).toContain('Welcome to Claude Code');
    const mine = await window.getAttribute('data-kp-session');

    // Claude Code started in a terminal of the system, not by Keplo.
    const outsideId = '0b7c1d2e-3f40-4a5b-8c6d-7e8f9a0b1c2d';
    const scenarioFile = join(home, 'outside.json');
    writeFileSync(
      scenarioFile,
      JSON.stringify({
        interactive: {
          session_id: outsideId,
          steps: [
            { hook: 'SessionStart', payload: { source: 'startup' } },
            { hook: 'UserPromptSubmit', payload: { prompt: 'tidy the readme' } },
            { wait_file: join(home, 'outside-go') },
            { exit: 0 },
          ],
        },
      }),
    );
    const outside = spawn(join(home, 'bin/claude'), [], {
      cwd: repo,
      env: { ...serverEnv(), FAKE_CLAUDE_SCENARIO: scenarioFile },
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    try {
      const found = page.locator(`.kp-dock [data-kp-tab="session:claude:${outsideId}"]`);
      await found.waitFor({ timeout: PATIENCE });
      // The user's session is still the one shown, and has the focus of the grid.
      expect(await page.locator(`.kp-session[data-kp-session="${mine}"]`).isVisible()).toBe(true);
      expect(await page.locator(`.kp-session[data-kp-session="claude:${outsideId}"]`).isVisible()).toBe(false);
      expect(await page.locator('.dv-groupview.dv-active-group .dv-active-tab [data-kp-tab]').getAttribute('data-kp-tab')).toBe(`session:${mine}`);
      // Asked for, it comes forward.
      await found.click();
      await page.locator(`.kp-session[data-kp-session="claude:${outsideId}"]`).waitFor({ timeout: PATIENCE });
    } finally {
      writeFileSync(join(home, 'outside-go'), '');
      outside.stdin!.end();
      await new Promise((ok) => (outside.exitCode !== null ? ok(null) : outside.once('exit', ok)));
    }
    expect(problems).toEqual([]);
    await context.close();
  }, 120_000);
});
