// The road between the page and the back end. Chosen once at start: the
// window shell's bridge, the development server's WebSocket, or the in-page
// demo back end. Transports deliver raw events by name; the client unpacks
// "events:batch" (events.ts).

export type EventHandler = (data: unknown) => void;

// The state of a road that can break (the development server's socket):
// "connecting" until it first opens, "open", or "lost" after it closed, while
// it tries again by itself (`attempts` failed tries so far, `trying` while one
// runs).
export interface LinkState {
  status: 'connecting' | 'open' | 'lost';
  attempts: number;
  trying: boolean;
}

export interface Link {
  state(): LinkState;
  // Called on every change with the state before it.
  onChange(handler: (now: LinkState, before: LinkState) => void): () => void;
  // Tries again now (nothing while a try runs or the road is open).
  retry(): void;
}

export interface Transport {
  readonly kind: 'window' | 'websocket' | 'demo';
  // Calls a back-end method by its own name ("ListFenrows") with positional
  // arguments. Resolves with the result; rejects with the back end's error.
  call(method: string, params: unknown[]): Promise<unknown>;
  // Subscribes to deliveries of one event name; returns the unsubscription.
  on(event: string, handler: EventHandler): () => void;
  // The road's state, for roads that can break.
  readonly link?: Link;
}
