// "Quit Keplo?": lists what quitting would lose, as the hub's request names
// it (sessions in tiles, unsaved editors, open database transactions), else
// the working sessions the page knows; "Quit anyway" confirms the quit with
// the back end, cancelling only closes the dialog.
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import type { QuitRequest } from '../generated/api';
import { t } from '../i18n/i18n';
import { ConfirmDialog } from '../ui';
import { useServices } from './services';

// The request's entries as lines; null when the hub sent none.
function requestLines(data: unknown): string[] | null {
  const r = data as Partial<QuitRequest> | undefined;
  if (!r || typeof r !== 'object') return null;
  return [
    ...(r.sessions ?? []).map((s) => s.title || s.id),
    ...(r.editors ?? []).map((e) => e.path),
    ...(r.dbConsoles ?? []).map((c) => c.title || c.consoleId),
  ];
}

export function QuitDialog() {
  const { store } = useServices();
  const open = useStore(store, (s) => s.dialog?.kind === 'quit');
  const asked = useStore(store, useShallow((s) => (s.dialog?.kind === 'quit' ? requestLines(s.dialog.data) : null)));
  const running = useStore(
    store,
    useShallow((s) =>
      Object.values(s.sessions)
        .filter((v) => (v.badge as { kind?: string } | undefined)?.kind === 'running')
        .map((v) => (typeof v.title === 'string' && v.title) || v.id),
    ),
  );
  const working = asked ?? running;
  return (
    <ConfirmDialog
      open={open}
      name="quit"
      title={t('Quit Keplo?')}
      description={working.length > 0 ? (asked ? t('Quitting now would lose:') : t('These sessions are still working:')) : undefined}
      confirm={t('Quit anyway')}
      onConfirm={() => store.getState().confirmQuit()}
      onCancel={() => store.getState().closeDialog()}
    >
      {working.length > 0 ? (
        <ul className="kp-quit-list">
          {working.map((w) => (
            <li key={w}>{w}</li>
          ))}
        </ul>
      ) : null}
    </ConfirmDialog>
  );
}
