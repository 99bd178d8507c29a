// "Quit Keplo?": lists the working sessions; "Quit anyway" confirms the quit
// with the back end, cancelling only closes the dialog.
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { t } from '../i18n/i18n';
import { useServices } from './services';

export function QuitDialog() {
  const { store } = useServices();
  const open = useStore(store, (s) => s.dialog?.kind === 'quit');
  const working = useStore(
    store,
    useShallow((s) =>
      Object.values(s.sessions)
        .filter((v) => (v.badge as { kind?: string } | undefined)?.kind === 'running')
        .map((v) => (typeof v.title === 'string' && v.title) || v.id),
    ),
  );
  if (!open) return null;
  return (
    <div className="kp-dialog" role="dialog" aria-modal="true" aria-label={t('Quit Keplo?')}>
      <h2>{t('Quit Keplo?')}</h2>
      {working.length > 0 ? (
        <ul>
          {working.map((w) => (
            <li key={w}>{w}</li>
          ))}
        </ul>
      ) : null}
      <button type="button" onClick={() => store.getState().closeDialog()}>
        {t('Cancel')}
      </button>
      <button type="button" onClick={() => store.getState().confirmQuit()}>
        {t('Quit anyway')}
      </button>
    </div>
  );
}
