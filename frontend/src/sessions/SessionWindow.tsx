// One session's window: its label and status, the request it waits for with
// its choices, the tile's terminal, and the message box that sends a prompt
// (with the button that interrupts a working turn).
import { lazy, Suspense, useState, type FormEvent, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import type { PendingRequest, SessionView } from '../generated/api';
import { agentName, pendingText, sessionLabel, statusText } from './labels';

const TerminalTile = lazy(() => import('../terminals/TerminalTile').then((m) => ({ default: m.TerminalTile })));

export function SessionWindow({ id }: { id: string }) {
  const { store } = useServices();
  const v = useStore(store, (s) => s.sessions[id] as unknown as SessionView | undefined);
  const project = useStore(
    store,
    useShallow((s) => {
      const p = s.projects.find((x) => x.id === v?.projectId);
      return (p?.displayName as string | undefined) ?? '';
    }),
  );
  const focused = useStore(store, (s) => s.focused?.type === 'session' && s.focused.id === id);
  if (!v) return null;
  const live = v.status !== 'closed' && !!v.tileId;
  return (
    <div
      className="kp-window kp-session"
      data-kp-window={`session:${id}`}
      data-kp-window-title={sessionLabel('', project, v)}
      data-kp-session={id}
      data-kp-focused={focused ? 'true' : undefined}
      aria-label={sessionLabel('', project, v)}
      onFocus={() => {
        if (!focused) store.getState().focus({ type: 'session', id });
      }}
    >
      <header className="kp-window-title">
        <span className="kp-session-title">{sessionLabel('', project, v)}</span>
        <span className="kp-badge" data-kp-badge={v.badge?.kind ?? 'idle'} data-kp-status={v.status}>
          {t(statusText(v))}
        </span>
      </header>
      {v.badge?.kind === 'waiting' || v.pending ? <PendingCard session={v} /> : null}
      {live ? (
        <Suspense fallback={null}>
          <TerminalTile id={v.tileId!} agent={v.agent} />
        </Suspense>
      ) : null}
      {live ? <PromptBox session={v} /> : null}
    </div>
  );
}

function PendingCard({ session }: { session: SessionView }) {
  const { store } = useServices();
  const [busy, setBusy] = useState(false);
  const p: PendingRequest | null = session.pending;
  const command = p ? p.targetFull || p.target : '';
  const answer = async (choice: string) => {
    if (!p) return;
    setBusy(true);
    await store.getState().answerPending(session.id, p.id, choice);
    setBusy(false);
  };
  return (
    <section className="kp-pending" aria-label={t('Waiting request')} data-kp-pending={p?.id ?? ''}>
      <p className="kp-pending-text">{pendingText(session)}</p>
      {p?.toolName ? (
        <p className="kp-pending-tool">
          <span>{t('Tool')}: </span>
          <code>{p.toolName}</code>
        </p>
      ) : null}
      {command ? <pre className="kp-pending-command">{command}</pre> : null}
      {p?.blockedReason ? <p className="kp-pending-blocked">{p.blockedReason}</p> : null}
      {p && p.choices && p.choices.length > 0 ? (
        <div className="kp-pending-choices">
          {p.choices.map((c) => (
            <button key={c.key} type="button" data-kp-choice={c.key} data-kp-choice-kind={c.kind} disabled={busy || !p.answerable} onClick={() => void answer(c.key)}>
              {c.label}
            </button>
          ))}
        </div>
      ) : null}
    </section>
  );
}

function PromptBox({ session }: { session: SessionView }) {
  const { store } = useServices();
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const send = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!text.trim() || sending) return;
    setSending(true);
    const ok = await store.getState().sendPrompt(session.id, text);
    setSending(false);
    // A failed send keeps the text for another try.
    if (ok) setText('');
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };
  const label = t('Message to {agent}', { agent: agentName(session.agent) });
  return (
    <form className="kp-prompt" onSubmit={(e) => void send(e)}>
      <textarea data-kp-message-box aria-label={label} placeholder={label} rows={2} value={text} disabled={sending} onChange={(e) => setText(e.target.value)} onKeyDown={onKey} />
      <button type="submit" disabled={sending || !text.trim()}>
        {t('Send')}
      </button>
      {session.status === 'working' ? (
        <button type="button" className="kp-interrupt" onClick={() => void store.getState().interrupt(session.id)}>
          {t('Interrupt')}
        </button>
      ) : null}
    </form>
  );
}
