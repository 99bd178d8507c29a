// The usage panel in jsdom over a scripted core: it asks for the chosen
// window's report, shows each agent's box with its labelled limits and
// accounts, and follows the stored report of today.
import { act, cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createClient } from '../core/client';
import type { Transport } from '../core/transport';
import { createPageStore } from '../store/store';
import { TerminalBuffers } from '../terminals/buffers';
import { GpuPool } from '../terminals/gpuPool';
import { Drops } from '../drops/drops';
import { ServicesContext, type Services } from './services';
import { UsageDialog, type UsageReport } from './UsageDialog';
import { TooltipProvider } from '../ui';

afterEach(() => cleanup());

const tokens = (input: number) => ({ input, output: 0, cacheRead: 0, cacheWrite: 0 });
const limit = (window: string, label: string, pct: number, account = '', accountName = 'Default') => ({
  window,
  label,
  usedPercent: pct,
  resetsAt: null,
  observedAt: '2024-05-01T11:00:00.000Z',
  usedUsd: null,
  limitUsd: null,
  account,
  accountName,
});

function report(input: number): UsageReport {
  return {
    window: 'today',
    computedAt: '2024-05-01T12:00:00.000Z',
    providers: [
      {
        agent: 'claude',
        provider: 'Ririzazud',
        mode: 'subscription',
        plan: 'Max',
        limits: [limit('5h', '5-hour session', 40), limit('5h', '5-hour session', 70, '/h/.claude-work', 'Work')],
        tokens: tokens(input),
        costUsd: null,
        costExact: false,
        estimated: false,
        sessions: 2,
        hint: '',
        accounts: [
          { account: '', accountName: 'Default', plan: 'Max', limits: [limit('5h', '5-hour session', 40)], tokens: tokens(1), costUsd: null, sessions: 1 },
          { account: '/h/.claude-work', accountName: 'Work', plan: 'Pro', limits: [limit('5h', '5-hour session', 70, '/h/.claude-work', 'Work')], tokens: tokens(input - 1), costUsd: null, sessions: 1 },
        ],
      },
      {
        agent: 'codex',
        provider: 'OpenAI',
        mode: 'api',
        plan: '',
        limits: [],
        tokens: tokens(0),
        costUsd: null,
        costExact: false,
        estimated: false,
        sessions: 1,
        hint: 'no_data',
        accounts: [],
      },
    ],
    fenrows: [{ fenrowId: 'f1', name: 'Docs', tokens: tokens(input), costUsd: 1.5, sessions: 2 }],
  };
}

describe('usage dialog', () => {
  it('shows the report of the chosen window and follows the stored report', async () => {
    const calls: unknown[][] = [];
    const t: Transport = {
      kind: 'demo',
      call: async (m, args) => {
        calls.push([m, ...args]);
        if (m === 'GetUsageReport') return report(10);
        return null;
      },
      on: () => () => {},
    };
    const core = createClient(t);
    const store = createPageStore({ core, log: () => {}, doc: null, storage: null, visible: () => true, hasFocus: () => true });
    const s: Services = { core, store, buffers: new TerminalBuffers(core), gpu: new GpuPool(), drops: new Drops(), demo: null };
    store.setState({ dialog: { kind: 'usage' } });
    render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <UsageDialog />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    const claude = await screen.findByRole('region', { name: 'Ririzazud' });
    expect(calls.filter((c) => c[0] === 'GetUsageReport')).toEqual([['GetUsageReport', 'today']]);
    // With account boxes, the limits show under each account.
    const work = claude.querySelector('[data-kp-usage-account="Work"]') as HTMLElement;
    expect(within(work).getByText('Pro')).toBeTruthy();
    expect(within(work).getByText('70 %')).toBeTruthy();
    expect(within(work).getByText('5-hour session')).toBeTruthy();
    const codex = screen.getByRole('region', { name: 'OpenAI' });
    expect(within(codex).getByText('API key')).toBeTruthy();
    expect(within(codex).getByText('No usage recorded in this window.')).toBeTruthy();
    expect(screen.getByText('Docs')).toBeTruthy();

    // Today's report as the store keeps it from the back end's events.
    act(() => {
      store.setState((st) => ({ usageReports: { ...st.usageReports, today: report(5000) } }));
    });
    expect(within(screen.getByRole('region', { name: 'Ririzazud' })).getByText(/5,000 tokens in 2 sessions/)).toBeTruthy();
  });
});
