// "Quit Keplo?": lists the working sessions; "Quit anyway" confirms the quit
// with the back end, cancelling only closes the dialog.
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { t } from '../i18n/i18n';
import { Button, Dialog } from '../ui';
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
  return (
    <Dialog
      open={open}
      name="quit"
      onOpenChange={(o) => (o ? null : store.getState().closeDialog())}
      title={t('Quit Keplo?')}
      description={working.length > 0 ? t('These sessions are still working:') : undefined}
      footer={
        <>
          <Button onClick={() => store.getState().closeDialog()}>{t('Cancel')}</Button>
          <Button variant="danger" onClick={() => store.getState().confirmQuit()}>
            {t('Quit anyway')}
          </Button>
        </>
      }
    >
      {working.length > 0 ? (
        <ul className="kp-quit-list">
          {working.map((w) => (
            <li key={w}>{w}</li>
          ))}
        </ul>
      ) : null}
    </Dialog>
  );
}
