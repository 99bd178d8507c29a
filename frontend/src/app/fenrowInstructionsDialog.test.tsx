// The fenrow instructions dialog in jsdom over a scripted core: it loads the
// text, saves the edit, previews and sends to the fenrow's running sessions.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

// Unmounted before jsdom goes away, so no late React work runs without a window.
afterEach(() => cleanup());
import { createClient } from '../core/client';
import type { Transport } from '../core/transport';
import { createPageStore } from '../store/store';
import { TerminalBuffers } from '../terminals/buffers';
import { GpuPool } from '../terminals/gpuPool';
import { Drops } from '../drops/drops';
import { ServicesContext, type Services } from './services';
import { FenrowInstructionsDialog } from './FenrowInstructionsDialog';
import { TooltipProvider } from '../ui';

describe('fenrow instructions dialog', () => {
  it('saves the text, then previews and sends it to the running sessions', async () => {
    const calls: [string, unknown[]][] = [];
    const t: Transport = {
      kind: 'demo',
      call: async (m, args) => {
        calls.push([m, [...args]]);
        if (m === 'GetFenrowInstructions') return 'Be brief.\n';
        if (m === 'SetFenrowInstructions') return null;
        if (m === 'PlanFenrowInstructionsSend') {
          return {
            fenrowId: 'f',
            full: 'x',
            fullTokens: 40,
            instructionsTokens: 3,
            sessions: [{ sessionId: 'a', changes: 'c', changesTokens: 12, changed: 1, added: 0, removed: 2 }],
          };
        }
        if (m === 'SendFenrowInstructions') return [{ sessionId: 'a', result: 'queued', reason: '' }];
        throw new Error(`unexpected ${m}`);
      },
      on: () => () => {},
    };
    const core = createClient(t);
    const store = createPageStore({ core, log: () => {}, doc: null, storage: null, visible: () => true, hasFocus: () => true });
    const s: Services = { core, store, buffers: new TerminalBuffers(core), gpu: new GpuPool(), drops: new Drops(), demo: null };
    store.setState({
      fenrows: [{ id: 'f', name: 'Docs', color: 'neutral', position: 0, isDefault: false }],
      sessions: {
        a: { id: 'a', agent: 'claude', fenrowId: 'f', status: 'working', title: 'Login fix', badge: { kind: 'running' } },
        b: { id: 'b', agent: 'claude', fenrowId: 'f', status: 'closed', badge: { kind: 'done' } },
      },
      dialog: { kind: 'fenrow-instructions', data: { fenrowId: 'f' } },
    });
    render(
      <ServicesContext.Provider value={s}>
        <TooltipProvider>
          <FenrowInstructionsDialog />
        </TooltipProvider>
      </ServicesContext.Provider>,
    );
    const box = (await screen.findByDisplayValue('Be brief.', { normalizer: (x) => x.trim() })) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'Be very brief.\n' } });
    expect(screen.getByText(/Save the instructions first/)).toBeTruthy();
    await act(async () => fireEvent.click(document.querySelector('[data-kp-action="save-instructions"]')!));
    expect(calls.find((c) => c[0] === 'SetFenrowInstructions')?.[1]).toEqual(['f', 'Be very brief.\n']);
    await act(async () => fireEvent.click(document.querySelector('[data-kp-action="preview-instructions"]')!));
    expect(calls.find((c) => c[0] === 'PlanFenrowInstructionsSend')?.[1]).toEqual(['f', ['a']]);
    expect(screen.getByText('Login fix: changes only, about 12 tokens (1 changed, 0 added, 2 removed)')).toBeTruthy();
    await act(async () => fireEvent.click(document.querySelector('[data-kp-action="send-instructions"]')!));
    expect(calls.find((c) => c[0] === 'SendFenrowInstructions')?.[1]).toEqual(['f', ['a'], 'changes']);
    expect(screen.getByText('Login fix: sent when its turn ends')).toBeTruthy();
  });
});
