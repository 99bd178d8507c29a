// One session's window: its label and status badge, the request it waits for
// as a card with its answers, the tile's terminal, and the message box that
// sends a prompt (Enter sends, Shift+Enter breaks the line), with the button
// that interrupts a working turn.
//
// The answers keep the agent's own keys: a number picks the answer of that
// number and Escape the agent's cancel, as on its screen, while the focus
// is in the window but not in the terminal (which takes the keys itself)
// or a text field. An answer that carries the user's words (telling the
// agent what to do instead, or next) first asks for them in the card.
import { lazy, Suspense, useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type FormEvent, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { CircleAlert, CircleCheck, CircleDot, CirclePause, Coffee, FileDiff, Hand, Loader, MessageCircleQuestion, Moon, SendHorizontal, Square, Sun, type LucideIcon } from 'lucide-react';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import type { PendingChoice, PendingRequest, SessionView } from '../generated/api';
import { Badge, Button, IconButton, TextArea, type Tone } from '../ui';
import { agentName, pendingText, sessionLabel, statusText } from './labels';
import { imageFiles, readBase64, withPaths } from './attachments';

const TerminalTile = lazy(() => import('../terminals/TerminalTile').then((m) => ({ default: m.TerminalTile })));

// Where the keys belong to the control itself.
const OWN_KEYS = '.xterm, .kp-terminal, textarea, input, [contenteditable]';

const BADGES: Record<string, { tone: Tone; icon: LucideIcon }> = {
  waiting: { tone: 'warning', icon: Hand },
  running: { tone: 'accent', icon: Loader },
  error: { tone: 'danger', icon: CircleAlert },
  done: { tone: 'success', icon: CircleCheck },
  closed: { tone: 'neutral', icon: CirclePause },
  idle: { tone: 'neutral', icon: CircleDot },
};

export function StatusBadge({ session }: { session: SessionView }) {
  const kind = session.status === 'closed' ? 'closed' : (session.badge?.kind ?? 'idle');
  const b = BADGES[kind] ?? BADGES.idle;
  const Icon = b.icon;
  return (
    <Badge tone={b.tone} icon={<Icon size={12} aria-hidden />} data-kp-badge={session.badge?.kind ?? 'idle'} data-kp-status={session.status}>
      {t(statusText(session))}
    </Badge>
  );
}

// Whether a choice sends the user's words with it.
export function wantsText(c: PendingChoice): boolean {
  return c.kind === 'feedback' || c.kind === 'feedback-approve';
}

// The key that answers a choice on the agent's screen: its number, or
// Escape for its cancel; hook choices are numbered in their order.
export function choiceKeys(choices: readonly PendingChoice[]): Map<string, string> {
  const keys = new Map<string, string>();
  const numbered = choices.some((c) => /^[1-9]$/.test(c.key));
  choices.forEach((c, i) => {
    if (c.key === 'esc') keys.set('Escape', c.key);
    else if (numbered ? /^[1-9]$/.test(c.key) : i < 9) keys.set(numbered ? c.key : String(i + 1), c.key);
  });
  // Without its own cancel, Escape is the first refusal.
  if (!keys.has('Escape')) {
    const reject = choices.find((c) => c.kind === 'reject');
    if (reject) keys.set('Escape', reject.key);
  }
  return keys;
}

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
  const [busy, setBusy] = useState(false);
  // The choice whose words the card asks for, by request.
  const [asking, setAsking] = useState<{ pending: string; choice: string } | null>(null);
  if (!v) return null;
  const live = v.status !== 'closed' && !!v.tileId;
  // A slept session keeps its place; a message or Wake resumes it.
  const asleep = v.status === 'closed' && !!v.sleptAt;
  const p = v.pending;
  const answer = async (choice: string, feedback?: string) => {
    if (!p || busy) return false;
    setBusy(true);
    const ok = await store.getState().answerPending(v.id, p.id, choice, feedback);
    setBusy(false);
    if (ok) setAsking(null);
    return ok;
  };
  // A choice that sends words asks for them first; the others answer at once.
  const pick = (choice: string) => {
    const c = p?.choices?.find((x) => x.key === choice);
    if (p && c && wantsText(c)) setAsking({ pending: p.id, choice });
    else void answer(choice);
  };
  const onKey = (e: KeyboardEvent) => {
    if (!p || !p.answerable || !p.choices?.length || e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.target instanceof Element && e.target.closest(OWN_KEYS)) return;
    const choice = choiceKeys(p.choices).get(e.key);
    if (!choice) return;
    e.preventDefault();
    e.stopPropagation();
    pick(choice);
  };
  const askingNow = asking && p && asking.pending === p.id ? asking.choice : null;
  const label = sessionLabel('', project, v);
  return (
    <div
      className="kp-window kp-session"
      data-kp-window={`session:${id}`}
      data-kp-window-title={label}
      data-kp-session={id}
      data-kp-focused={focused ? 'true' : undefined}
      role="group"
      aria-label={label}
      onKeyDown={onKey}
      onFocus={() => {
        if (!focused) store.getState().focus({ type: 'session', id });
      }}
    >
      <header className="kp-window-title">
        <span className="kp-session-title">{label}</span>
        <span className="kp-session-head-actions">
          <IconButton size="sm" label={t('Changes and comments')} data-kp-open-diff={id} onClick={() => store.getState().openWindow(`diff:${id}`)} icon={<FileDiff size={14} />} />
          <SleepControls session={v} live={live} asleep={asleep} />
          <StatusBadge session={v} />
        </span>
      </header>
      {asleep ? (
        <p className="kp-session-asleep" data-kp-asleep>
          {t('Asleep. A message or Wake brings it back.')}
        </p>
      ) : null}
      {v.badge?.kind === 'waiting' || p ? (
        <PendingCard
          session={v}
          busy={busy}
          asking={askingNow}
          onPick={pick}
          onSend={(c, text) => answer(c, text)}
          onCancel={() => setAsking(null)}
        />
      ) : null}
      {live ? (
        <Suspense fallback={null}>
          <TerminalTile id={v.tileId!} agent={v.agent} />
        </Suspense>
      ) : null}
      {live || asleep ? <PromptBox session={v} /> : null}
    </div>
  );
}

// Sleep by hand and the keep-awake switch of a running managed session, and
// Wake for a slept one.
function SleepControls({ session, live, asleep }: { session: SessionView; live: boolean; asleep: boolean }) {
  const { store } = useServices();
  const [busy, setBusy] = useState(false);
  const run = async (fn: () => Promise<boolean>) => {
    if (busy) return;
    setBusy(true);
    await fn();
    setBusy(false);
  };
  if (session.origin !== 'managed' || (!live && !asleep)) return null;
  const s = store.getState();
  return (
    <span className="kp-session-actions" role="group" aria-label={t('Sleep')}>
      {asleep ? (
        <Button size="sm" data-kp-wake icon={<Sun size={14} aria-hidden />} disabled={busy} onClick={() => void run(() => s.wakeSession(session.id))}>
          {t('Wake')}
        </Button>
      ) : (
        <IconButton
          size="sm"
          data-kp-sleep
          label={t('Put to sleep now')}
          icon={<Moon size={14} />}
          disabled={busy || session.keepAwake}
          onClick={() => void run(() => s.sleepSession(session.id))}
        />
      )}
      <IconButton
        size="sm"
        data-kp-keep-awake
        aria-pressed={session.keepAwake}
        label={session.keepAwake ? t('Kept awake: never put to sleep') : t('Keep awake')}
        icon={<Coffee size={14} />}
        disabled={busy}
        onClick={() => void run(() => s.setKeepAwake(session.id, !session.keepAwake))}
      />
    </span>
  );
}

interface PendingCardProps {
  session: SessionView;
  busy: boolean;
  // The choice whose words are being asked for, or null.
  asking: string | null;
  onPick(choice: string): void;
  onSend(choice: string, text: string): Promise<boolean>;
  onCancel(): void;
}

function PendingCard({ session, busy, asking, onPick, onSend, onCancel }: PendingCardProps) {
  const p: PendingRequest | null = session.pending;
  const command = p ? p.targetFull || p.target : '';
  const choices = p?.choices ?? [];
  const keys = choiceKeys(choices);
  const keyOf = (c: PendingChoice) => [...keys].find(([, k]) => k === c.key)?.[0];
  const Icon = p?.kind === 'question' ? MessageCircleQuestion : Hand;
  return (
    <section className="kp-pending" aria-label={t('Waiting request')} data-kp-pending={p?.id ?? ''} tabIndex={-1}>
      <div className="kp-pending-head">
        <Icon size={16} aria-hidden className="kp-pending-icon" />
        <p className="kp-pending-text">{pendingText(session)}</p>
      </div>
      {p?.toolName ? (
        <p className="kp-pending-tool">
          <span>{t('Tool')}: </span>
          <code>{p.toolName}</code>
        </p>
      ) : null}
      {command ? <pre className="kp-pending-command">{command}</pre> : null}
      {p?.blockedReason ? <p className="kp-pending-blocked">{p.blockedReason}</p> : null}
      {p && choices.length > 0 ? (
        <div className="kp-pending-choices" role="group" aria-label={t('Answers')}>
          {choices.map((c) => {
            const k = keyOf(c);
            return (
              <button
                key={c.key}
                type="button"
                className="kp-choice"
                data-kp-choice={c.key}
                data-kp-choice-kind={c.kind}
                data-kp-key={k === 'Escape' ? 'Esc' : k}
                aria-keyshortcuts={k}
                aria-pressed={wantsText(c) ? asking === c.key : undefined}
                disabled={busy || !p.answerable}
                onClick={() => onPick(c.key)}
              >
                {c.label}
              </button>
            );
          })}
        </div>
      ) : null}
      {p && asking ? (
        <AnswerWords
          key={asking}
          label={choices.find((c) => c.key === asking)?.label ?? ''}
          agent={agentName(session.agent)}
          busy={busy}
          onSend={(text) => onSend(asking, text)}
          onCancel={onCancel}
        />
      ) : null}
      {p && choices.length > 0 && p.answerable && !asking ? (
        <p className="kp-pending-hint">{t('Press the number of an answer, or Esc to cancel.')}</p>
      ) : null}
    </section>
  );
}

// The words an answer sends: Enter sends, Shift+Enter breaks the line,
// Escape goes back to the answers.
function AnswerWords({ label, agent, busy, onSend, onCancel }: { label: string; agent: string; busy: boolean; onSend(text: string): Promise<boolean>; onCancel(): void }) {
  const [text, setText] = useState('');
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const send = (e?: FormEvent) => {
    e?.preventDefault();
    if (!text.trim() || busy) return;
    void onSend(text.trim());
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    }
  };
  return (
    <form className="kp-pending-words" data-kp-answer-words onSubmit={send}>
      <TextArea
        ref={ref}
        label={label}
        hint={t('{agent} gets these words with the answer.', { agent })}
        placeholder={t('Tell {agent} what to do', { agent })}
        rows={2}
        value={text}
        disabled={busy}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
      />
      <div className="kp-pending-words-actions">
        <Button size="sm" type="button" onClick={onCancel}>
          {t('Back to the answers')}
        </Button>
        <Button size="sm" variant="primary" type="submit" disabled={busy || !text.trim()}>
          {t('Send the answer')}
        </Button>
      </div>
    </form>
  );
}

function PromptBox({ session }: { session: SessionView }) {
  const { store, drops } = useServices();
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [attaching, setAttaching] = useState(false);
  const formRef = useRef<HTMLFormElement>(null);
  const addPaths = (paths: string[]) => {
    if (paths.length > 0) setText((cur) => withPaths(cur, paths));
  };
  // Images go to the back end, which stores them and answers their paths.
  const attach = async (files: File[]) => {
    setAttaching(true);
    const paths: string[] = [];
    for (const f of files) {
      let data: string;
      try {
        data = await readBase64(f);
      } catch {
        continue;
      }
      const path = await store.getState().saveAttachment(session.id, f.name, f.type, data);
      if (path) paths.push(path);
    }
    setAttaching(false);
    addPaths(paths);
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const images = imageFiles(e.clipboardData);
    if (images.length > 0) {
      e.preventDefault();
      void attach(images);
      return;
    }
    // Files copied in a file manager come as their paths.
    if (e.clipboardData.getData('text/plain') === '') {
      e.preventDefault();
      void store.getState().clipboardFiles().then(addPaths);
    }
  };
  const onDrop = (e: DragEvent<HTMLFormElement>) => {
    const images = imageFiles(e.dataTransfer);
    if (images.length === 0) return;
    e.preventDefault();
    void attach(images);
  };
  // Files dropped onto the window from the desktop arrive as paths.
  useEffect(() => {
    const el = formRef.current;
    if (!el) return undefined;
    return drops.register(el, addPaths);
  }, [drops]);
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
  // The box grows with its lines up to six, then scrolls.
  const rows = Math.min(6, Math.max(1, text.split('\n').length));
  return (
    <form
      ref={formRef}
      className="kp-prompt"
      onSubmit={(e) => void send(e)}
      onDragOver={(e) => {
        if (imageFiles(e.dataTransfer).length > 0 || e.dataTransfer.types.includes('Files')) e.preventDefault();
      }}
      onDrop={onDrop}
    >
      <textarea
        className="kp-textarea kp-prompt-box"
        data-kp-message-box
        aria-label={label}
        aria-describedby={`kp-prompt-hint-${session.id}`}
        placeholder={label}
        rows={rows}
        value={text}
        disabled={sending}
        aria-busy={attaching}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
        onPaste={onPaste}
      />
      <span id={`kp-prompt-hint-${session.id}`} className="kp-visually-hidden">
        {t('Enter sends, Shift+Enter starts a new line. Pasted or dropped images and files are named by their path.')}
      </span>
      <IconButton type="submit" variant="primary" label={t('Send')} keys="enter" icon={<SendHorizontal size={16} />} disabled={sending || !text.trim()} />
      {session.status === 'working' ? (
        <IconButton
          type="button"
          className="kp-interrupt"
          label={t('Interrupt')}
          icon={<Square size={16} />}
          onClick={() => void store.getState().interrupt(session.id)}
        />
      ) : null}
    </form>
  );
}
