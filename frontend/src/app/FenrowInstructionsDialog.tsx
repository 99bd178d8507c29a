// A fenrow's instructions: the text every new session of the fenrow receives
// at launch, edited and saved here, and the send of the saved text to the
// sessions that already run (the whole text, or only the changed sections),
// with a preview of what each session would get.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import type { InstructionsSend, InstructionsSendPlan } from '../generated/api';
import { t } from '../i18n/i18n';
import { Button, Dialog, Select, TextArea } from '../ui';
import { useServices } from './services';

// The most bytes the back end stores.
export const MAX_INSTRUCTION_BYTES = 65536;

export function byteLength(text: string): number {
  return new TextEncoder().encode(text).length;
}

// The fenrow's sessions that may receive a send: every member not closed.
export function runningMembers(sessions: Record<string, { fenrowId?: unknown; status?: unknown; archived?: unknown }>, fenrowId: string): string[] {
  return Object.entries(sessions)
    .filter(([, v]) => v.fenrowId === fenrowId && v.status !== 'closed' && v.archived !== true)
    .map(([id]) => id)
    .sort();
}

export function FenrowInstructionsDialog() {
  const { store } = useServices();
  const fenrowId = useStore(store, (s) => (s.dialog?.kind === 'fenrow-instructions' ? ((s.dialog.data as { fenrowId?: string } | undefined)?.fenrowId ?? '') : null));
  const name = useStore(store, (s) => s.fenrows.find((f) => f.id === fenrowId)?.name ?? '');
  const open = fenrowId !== null;
  return (
    <Dialog
      open={open}
      name="fenrow-instructions"
      className="kp-dialog-wide"
      onOpenChange={(o) => (o ? null : store.getState().closeDialog())}
      title={t('Instructions of {name}', { name })}
      description={t('Every new session of this fenrow gets these instructions when it starts. Sessions that already run get them only when you send them.')}
    >
      {fenrowId ? <InstructionsForm key={fenrowId} fenrowId={fenrowId} /> : null}
    </Dialog>
  );
}

function InstructionsForm({ fenrowId }: { fenrowId: string }) {
  const { store, core } = useServices();
  const [text, setText] = useState('');
  const [saved, setSaved] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState('changes');
  const [plan, setPlan] = useState<InstructionsSendPlan | null>(null);
  const [results, setResults] = useState<InstructionsSend[] | null>(null);
  const members = useStore(store, (s) => runningMembers(s.sessions as never, fenrowId).join('\n'));
  const ids = members ? members.split('\n') : [];
  const titles = useStore(store, (s) => s.sessions);

  useEffect(() => {
    let live = true;
    core.getFenrowInstructions(fenrowId).then(
      (v) => {
        if (!live) return;
        setText(v);
        setSaved(v);
      },
      (err) => store.getState().failed('read the fenrow instructions', err),
    );
    return () => {
      live = false;
    };
  }, [core, store, fenrowId]);

  const bytes = byteLength(text);
  const tooLong = bytes > MAX_INSTRUCTION_BYTES;
  const dirty = saved !== null && text !== saved;

  const save = async () => {
    if (busy || tooLong) return;
    setBusy(true);
    try {
      await core.setFenrowInstructions(fenrowId, text);
      setSaved(text);
      setPlan(null);
      setResults(null);
    } catch (err) {
      store.getState().failed('save the fenrow instructions', err);
    }
    setBusy(false);
  };
  const preview = async () => {
    setBusy(true);
    try {
      setPlan(await core.planFenrowInstructionsSend(fenrowId, ids));
    } catch (err) {
      store.getState().failed('preview the send', err);
    }
    setBusy(false);
  };
  const send = async () => {
    setBusy(true);
    try {
      setResults((await core.sendFenrowInstructions(fenrowId, ids, mode)) ?? []);
    } catch (err) {
      store.getState().failed('send the fenrow instructions', err);
    }
    setBusy(false);
  };
  const title = (id: string) => {
    const v = titles[id] as { title?: string | null } | undefined;
    return v?.title || id;
  };

  return (
    <div className="kp-form" data-kp-instructions>
      <TextArea
        label={t('Instructions')}
        hint={t('{bytes} of {max} bytes', { bytes, max: MAX_INSTRUCTION_BYTES })}
        rows={12}
        value={text}
        disabled={saved === null}
        aria-invalid={tooLong}
        data-kp-instructions-text
        onChange={(e) => setText(e.currentTarget.value)}
      />
      <div className="kp-row">
        <Button variant="primary" data-kp-action="save-instructions" disabled={busy || !dirty || tooLong} onClick={() => void save()}>
          {text.trim() === '' && saved ? t('Remove the instructions') : t('Save')}
        </Button>
      </div>
      <section aria-label={t('Send to running sessions')} className="kp-form" data-kp-instructions-send>
        <h3 className="kp-section-title">{t('Send to running sessions')}</h3>
        {ids.length === 0 ? (
          <p className="kp-muted">{t('No session of this fenrow runs now.')}</p>
        ) : (
          <>
            <Select
              label={t('What to send')}
              value={mode}
              items={[
                { value: 'changes', label: t('Only the changed sections, where that is shorter') },
                { value: 'full', label: t('The whole text') },
              ]}
              onChange={setMode}
            />
            <div className="kp-row">
              <Button data-kp-action="preview-instructions" disabled={busy || dirty} onClick={() => void preview()}>
                {t('Preview')}
              </Button>
              <Button variant="primary" data-kp-action="send-instructions" disabled={busy || dirty} onClick={() => void send()}>
                {t('Send to {count} sessions', { count: ids.length })}
              </Button>
            </div>
            {dirty ? <p className="kp-muted">{t('Save the instructions first: a send types the saved text.')}</p> : null}
          </>
        )}
        {plan ? (
          <ul className="kp-plain-list" data-kp-instructions-plan>
            <li>{t('The whole text: about {tokens} tokens', { tokens: plan.fullTokens })}</li>
            {(plan.sessions ?? []).map((p) => (
              <li key={p.sessionId} data-kp-plan-session={p.sessionId}>
                {p.changes
                  ? t('{title}: changes only, about {tokens} tokens ({changed} changed, {added} added, {removed} removed)', {
                      title: title(p.sessionId),
                      tokens: p.changesTokens,
                      changed: p.changed,
                      added: p.added,
                      removed: p.removed,
                    })
                  : t('{title}: the whole text', { title: title(p.sessionId) })}
              </li>
            ))}
          </ul>
        ) : null}
        {results ? (
          <ul className="kp-plain-list" data-kp-instructions-results>
            {results.map((r) => (
              <li key={r.sessionId} data-kp-send-result={r.result}>
                {r.result === 'sent'
                  ? t('{title}: sent', { title: title(r.sessionId) })
                  : r.result === 'queued'
                    ? t('{title}: sent when its turn ends', { title: title(r.sessionId) })
                    : t('{title}: not sent ({reason})', { title: title(r.sessionId), reason: r.reason })}
              </li>
            ))}
          </ul>
        ) : null}
      </section>
    </div>
  );
}
