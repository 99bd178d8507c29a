// `keplo devserver` as the browser tests start it: on a fresh data folder,
// serving the built page; the address it prints carries the run's token.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const DIST = join(ROOT, 'frontend/dist');
export const KEPLO = process.env.KEPLO_BIN || join(ROOT, process.env.KEPLO_BUILD_DIR || 'build', 'src/app/keplo');

export interface Devserver {
  address: URL;
  stderr(): string;
  stop(): Promise<number | null>;
}

// inheritEnv false: the hub reads the agents' environment from the login
// shell ($SHELL) instead of taking the given environment as it is.
export async function startDevserver(env: NodeJS.ProcessEnv, cwd?: string, opts: { inheritEnv?: boolean } = {}): Promise<Devserver> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`build the page first: ${DIST}/index.html is missing`);
  if (!existsSync(KEPLO)) throw new Error(`build keplo first: ${KEPLO} is missing (or set KEPLO_BIN)`);
  const args = ['devserver', '--static', DIST, ...(opts.inheritEnv === false ? [] : ['--inherit-env'])];
  const proc: ChildProcess = spawn(KEPLO, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr!.on('data', (d) => (stderr += d));
  const line = await new Promise<string>((resolve, reject) => {
    createInterface({ input: proc.stdout! }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`keplo devserver ended (${code}) before listening:\n${stderr}`)));
  });
  if (!/^LISTENING http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}$/.test(line)) throw new Error(`unexpected first line: ${line}`);
  return {
    address: new URL(line.slice('LISTENING '.length)),
    stderr: () => stderr,
    stop: async () => {
      if (proc.exitCode !== null) return proc.exitCode;
      const exited = new Promise<number | null>((ok) => proc.once('exit', (code) => ok(code)));
      proc.kill('SIGINT');
      return exited;
    },
  };
}
