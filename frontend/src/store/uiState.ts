// UI state writes: a value is set in the page at once and saved with
// SetUIState 300 ms after the last change of the same scope and key (an
// empty text deletes it); scopes ending in a colon stay in the page. All
// waiting saves go out when the page is hidden for good.
import { CoreError } from '../core/errors';
import type { Timers } from '../terminals/buffers';

export const SAVE_DEBOUNCE_MS = 300;

export function isLocalScope(scope: string): boolean {
  return scope.endsWith(':');
}

// A stored value parsed; undefined when missing or not JSON.
export function readValue<T = unknown>(text: string | undefined): T | undefined {
  if (text === undefined || text === '') return undefined;
  try {
    return JSON.parse(text) as T;
  } catch {
    return undefined;
  }
}

export class UIStateSaver {
  private readonly waiting = new Map<string, { scope: string; key: string; value: string; timer: unknown }>();

  constructor(
    private readonly save: (scope: string, key: string, value: string) => Promise<unknown>,
    private readonly onFailure: () => void,
    private readonly timers: Timers = {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
  ) {}

  schedule(scope: string, key: string, value: string): void {
    if (isLocalScope(scope)) return;
    const id = JSON.stringify([scope, key]);
    const old = this.waiting.get(id);
    if (old) this.timers.clearTimeout(old.timer);
    const timer = this.timers.setTimeout(() => this.send(id), SAVE_DEBOUNCE_MS);
    this.waiting.set(id, { scope, key, value, timer });
  }

  // Sends every waiting save now.
  flush(): void {
    for (const [id, w] of [...this.waiting]) {
      this.timers.clearTimeout(w.timer);
      this.send(id);
    }
  }

  get pending(): number {
    return this.waiting.size;
  }

  private send(id: string): void {
    const w = this.waiting.get(id);
    if (!w) return;
    this.waiting.delete(id);
    this.save(w.scope, w.key, w.value).catch((err) => {
      if (err instanceof CoreError && err.code === 'not_implemented') return;
      this.onFailure();
    });
  }
}
