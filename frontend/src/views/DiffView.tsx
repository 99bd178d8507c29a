// A session's changes as a workspace window ("diff:<session>"): the diff of
// every repository file by file, where lines are picked (click, then
// Shift+click to extend) to comment on them, and the session's comments
// with their state and where their lines stand now. Kept current by
// "diff:update" and "diffcomments:update".
import { useCallback, useEffect, useState, type FormEvent, type MouseEvent } from 'react';
import { FileDiff, MessageSquarePlus } from 'lucide-react';
import { t } from '../i18n/i18n';
import './diff.css';
import { useServices } from '../app/services';
import type { Hunk, SessionDiff } from '../generated/api';
import { Badge, Button, EmptyState, IconButton, TextArea, type Tone } from '../ui';
import {
  commentActions,
  commentPlace,
  diffFiles,
  extendPick,
  filePath,
  lineSide,
  pickInput,
  type DiffCommentList,
  type DiffCommentView,
  type Pick,
} from './diffComments';

const STATE_TONES: Record<string, Tone> = {
  pending: 'accent',
  queued: 'info',
  sent: 'success',
  resolved: 'neutral',
  suggested: 'warning',
  dismissed: 'neutral',
};

const STATE_TEXT: Record<string, string> = {
  pending: 'Pending',
  queued: 'Queued',
  sent: 'Sent',
  resolved: 'Resolved',
  suggested: 'Suggested',
  dismissed: 'Dismissed',
};

function errText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function DiffView({ sessionId }: { sessionId: string }) {
  const { core } = useServices();
  const [diff, setDiff] = useState<SessionDiff | null>(null);
  const [list, setList] = useState<DiffCommentList | null>(null);
  const [error, setError] = useState('');
  const [pick, setPick] = useState<{ p: Pick; hunk: Hunk } | null>(null);
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);

  const loadComments = useCallback(() => {
    core.listDiffComments(sessionId).then(
      (l: unknown) => setList(l as DiffCommentList),
      (e: unknown) => setError(errText(e)),
    );
  }, [core, sessionId]);

  useEffect(() => {
    core.latestSessionDiff(sessionId, false).then(setDiff, (e: unknown) => setError(errText(e)));
    // The held diff may predate the latest edits: a fresh one follows as "diff:update".
    core.refreshSessionDiff(sessionId).catch(() => {});
    loadComments();
    const offDiff = core.onEvent('diff:update', (data: unknown) => {
      const d = data as SessionDiff | null;
      if (d?.sessionId !== sessionId) return;
      setDiff(d);
      loadComments();
    });
    const offComments = core.onEvent('diffcomments:update', (data: unknown) => {
      if ((data as { sessionId?: string } | null)?.sessionId === sessionId) loadComments();
    });
    return () => {
      offDiff();
      offComments();
    };
  }, [core, sessionId, loadComments]);

  const act = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await fn();
      loadComments();
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const onLine = (repo: string, path: string, hunk: Hunk, side: 'new' | 'old', no: number) => (e: MouseEvent) => {
    const next = { repo, path, side, start: no, end: no };
    setPick((cur) => (e.shiftKey && cur ? { p: extendPick(cur.p, next), hunk } : { p: next, hunk }));
  };

  const addComment = (e: FormEvent) => {
    e.preventDefault();
    if (!pick || !draft.trim()) return;
    const input = pickInput(sessionId, pick.hunk, pick.p, diff?.scope || null);
    if (!input) {
      setError(t('Pick lines of one hunk to comment on.'));
      return;
    }
    void act(async () => {
      await core.saveDiffComment({ ...input, body: draft });
      setPick(null);
      setDraft('');
    });
  };

  const files = diffFiles(diff);
  const comments = list?.comments ?? [];
  return (
    <div className="kp-diff" data-kp-diff={sessionId}>
      {error ? (
        <p className="kp-diff-error" role="alert">
          {error}
        </p>
      ) : null}
      <section className="kp-diff-comments" aria-label={t('Comments')}>
        <h3 className="kp-diff-heading">
          {t('Comments')}
          {list ? (
            <span className="kp-diff-counts" data-kp-comment-counts>
              {t('{pending} pending · {outdated} outdated · {queued} queued · {changed} changed · {suggested} suggested', {
                pending: list.pending,
                outdated: list.outdated,
                queued: list.queued,
                changed: list.changed,
                suggested: list.suggested,
              })}
            </span>
          ) : null}
        </h3>
        {comments.length === 0 ? <p className="kp-diff-hint">{t('Pick lines of the changes below to comment on them.')}</p> : null}
        {comments.map((c) => (
          <CommentCard key={c.id} c={c} busy={busy} act={act} />
        ))}
      </section>
      {diff && !diff.available ? <EmptyState icon={<FileDiff size={20} />} title={t('No changes to show')}>{diff.reason ?? ''}</EmptyState> : null}
      {files.map(({ repo, file }) => {
        const path = filePath(file);
        return (
          <section key={`${repo}\0${path}`} className="kp-diff-file" aria-label={path} data-kp-diff-file={path}>
            <h4 className="kp-diff-path">
              {path} <span className="kp-diff-stat">+{file.added} −{file.removed}</span>
            </h4>
            {(file.hunks ?? []).map((h, hi) => (
              <table key={hi} className="kp-diff-hunk">
                <tbody>
                  <tr>
                    <td colSpan={3} className="kp-diff-hunk-head">
                      {h.header || `@@ -${h.oldStart},${h.oldLines} +${h.newStart},${h.newLines} @@`}
                    </td>
                  </tr>
                  {(h.lines ?? []).map((l, li) => {
                    const s = lineSide(l);
                    const picked = !!s && pick?.p.repo === repo && pick.p.path === path && pick.p.side === s.side && s.no >= pick.p.start && s.no <= pick.p.end;
                    const showForm = picked && s!.no === pick!.p.end;
                    const commented = !!s && comments.some((c) => c.repo === repo && c.path === path && c.side === s.side && !!c.at && c.at.start <= s.no && s.no <= c.at.end);
                    return [
                      <tr key={li} className="kp-diff-line" data-kind={l.kind} data-picked={picked ? 'true' : undefined} data-commented={commented ? 'true' : undefined}>
                        <td className="kp-diff-no">{l.oldNo ?? ''}</td>
                        <td className="kp-diff-no">{l.newNo ?? ''}</td>
                        <td className="kp-diff-text">
                          {s ? (
                            <IconButton
                              size="sm"
                              className="kp-diff-pick"
                              label={t('Comment on line {no}', { no: s.no })}
                              data-kp-pick-line={`${s.side}:${s.no}`}
                              onClick={onLine(repo, path, h, s.side, s.no)}
                              icon={<MessageSquarePlus size={12} />}
                            />
                          ) : null}
                          <code>{l.text}</code>
                        </td>
                      </tr>,
                      showForm ? (
                        <tr key={`${li}-form`}>
                          <td colSpan={3}>
                            <form className="kp-diff-form" onSubmit={addComment}>
                              <TextArea
                                label={t('Comment on lines {start}-{end}', { start: pick!.p.start, end: pick!.p.end })}
                                value={draft}
                                autoFocus
                                onChange={(e) => setDraft(e.target.value)}
                              />
                              <div className="kp-diff-form-actions">
                                <Button size="sm" onClick={() => setPick(null)}>
                                  {t('Cancel')}
                                </Button>
                                <Button size="sm" variant="primary" type="submit" disabled={busy || !draft.trim()}>
                                  {t('Add comment')}
                                </Button>
                              </div>
                            </form>
                          </td>
                        </tr>
                      ) : null,
                    ];
                  })}
                </tbody>
              </table>
            ))}
          </section>
        );
      })}
    </div>
  );
}

function CommentCard({ c, busy, act }: { c: DiffCommentView; busy: boolean; act: (fn: () => Promise<unknown>) => Promise<void> }) {
  const { core } = useServices();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(c.body);
  const can = commentActions(c);
  const save = (e: FormEvent) => {
    e.preventDefault();
    void act(async () => {
      await core.saveDiffComment({ id: c.id, body: text });
      setEditing(false);
    });
  };
  return (
    <article className="kp-diff-comment" data-kp-comment={c.id} data-kp-comment-state={c.state} data-kp-comment-anchor={c.anchor} aria-label={commentPlace(c)}>
      <header className="kp-diff-comment-head">
        <span className="kp-diff-comment-place">
          {commentPlace(c)}
          {c.side === 'old' ? ` ${t('(removed)')}` : ''}
        </span>
        <Badge tone={STATE_TONES[c.state] ?? 'neutral'}>{t(STATE_TEXT[c.state] ?? c.state)}</Badge>
        {c.anchor !== 'current' ? <Badge tone="warning">{c.anchor === 'outdated' ? t('Outdated') : t('Changed')}</Badge> : null}
        {c.author === 'ai' ? <Badge tone="info">{c.severity ? t('AI · {severity}', { severity: c.severity }) : t('AI')}</Badge> : null}
      </header>
      {c.title ? <p className="kp-diff-comment-title">{c.title}</p> : null}
      {editing ? (
        <form className="kp-diff-form" onSubmit={save}>
          <TextArea label={t('Edit the comment')} value={text} autoFocus onChange={(e) => setText(e.target.value)} />
          <div className="kp-diff-form-actions">
            <Button size="sm" onClick={() => setEditing(false)}>
              {t('Cancel')}
            </Button>
            <Button size="sm" variant="primary" type="submit" disabled={busy || !text.trim()}>
              {t('Save')}
            </Button>
          </div>
        </form>
      ) : (
        <p className="kp-diff-comment-body">{c.body}</p>
      )}
      {!editing ? (
        <div className="kp-diff-comment-actions">
          {can.finding && c.state !== 'pending' ? (
            <Button size="sm" disabled={busy} onClick={() => void act(() => core.setDiffCommentState(c.id, 'pending'))}>
              {t('Accept')}
            </Button>
          ) : null}
          {can.finding && c.state !== 'dismissed' ? (
            <Button size="sm" disabled={busy} onClick={() => void act(() => core.setDiffCommentState(c.id, 'dismissed'))}>
              {t('Dismiss')}
            </Button>
          ) : null}
          {can.edit ? (
            <Button
              size="sm"
              disabled={busy}
              onClick={() => {
                setText(c.body);
                setEditing(true);
              }}
            >
              {t('Edit')}
            </Button>
          ) : null}
          {can.resolve ? (
            <Button size="sm" disabled={busy} onClick={() => void act(() => core.resolveDiffComment(c.id, true))}>
              {t('Resolve')}
            </Button>
          ) : null}
          {can.unresolve ? (
            <Button size="sm" disabled={busy} onClick={() => void act(() => core.resolveDiffComment(c.id, false))}>
              {t('Reopen')}
            </Button>
          ) : null}
          {can.remove ? (
            <Button size="sm" variant="danger" disabled={busy} onClick={() => void act(() => core.deleteDiffComment(c.id))}>
              {t('Delete')}
            </Button>
          ) : null}
        </div>
      ) : null}
    </article>
  );
}
