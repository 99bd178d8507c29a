// Debian's Chromium, headless, as the browser tests against `keplo devserver`
// start it. No WebGL: terminal tiles take the ordinary renderer, whose rows
// are text the tests can read.
import { existsSync } from 'node:fs';
import { chromium, type Browser } from 'playwright-core';

export const CHROMIUM = process.env.KEPLO_CHROMIUM || '/usr/bin/chromium';

export async function launchChromium(): Promise<Browser> {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (scripts/setup installs Debian's chromium)`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-webgl', '--no-first-run', '--disable-background-networking', '--disable-sync'],
  });
}
