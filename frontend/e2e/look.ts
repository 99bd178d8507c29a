// What the browser tests check about how the page looks: an accessibility
// check with axe-core (only serious and critical findings fail), and
// screenshots written under the build folder for CI to keep (never
// compared pixel by pixel).
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const SCREENS = join(ROOT, process.env.KEPLO_BUILD_DIR || 'build', 'e2e', 'screens');

export interface Finding {
  id: string;
  impact: string;
  help: string;
  targets: string[];
}

// The serious and critical findings of axe-core on the page as it is now
// (an empty list passes). The engine runs through the browser's debugging
// channel, which the page's content-security policy does not govern.
export async function axeFindings(page: Page): Promise<Finding[]> {
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: unknown, opts: unknown): Promise<{ violations: { id: string; impact: string | null; help: string; nodes: { target: unknown[] }[] }[] }> } }).axe;
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact ?? '', help: v.help, targets: v.nodes.slice(0, 5).map((n) => String(n.target.join(' '))) }));
  });
  return found.filter((f) => f.impact === 'serious' || f.impact === 'critical');
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(SCREENS, { recursive: true });
  const path = join(SCREENS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// Moves the focus with Tab (Shift+Tab backwards) until the focused element
// matches the selector; fails after `limit` presses.
export async function tabTo(page: Page, selector: string, limit = 60, back = false): Promise<void> {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${selector}; the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200))}`);
}

// Answer labels wrap inside their buttons: none is cut or runs out of its card.
export async function cutLabels(page: Page): Promise<string[]> {
  return page.locator('.kp-choice').evaluateAll((els) =>
    els
      .filter((e) => {
        const card = e.closest('.kp-pending')!.getBoundingClientRect();
        const r = e.getBoundingClientRect();
        return e.scrollWidth > e.clientWidth + 1 || r.right > card.right + 1 || r.left < card.left - 1;
      })
      .map((e) => e.textContent ?? ''),
  );
}
