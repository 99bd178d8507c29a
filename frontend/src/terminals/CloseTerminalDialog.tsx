// "Close the terminal?": asked before closing a terminal window ends a program
// the user started in it. Closing ends the terminal; cancelling keeps it.
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { Button, Dialog } from '../ui';

export function CloseTerminalDialog() {
  const { store } = useServices();
  const id = useStore(store, (s) => (s.dialog?.kind === 'close-terminal' ? ((s.dialog.data as { id?: string } | undefined)?.id ?? null) : null));
  const term = useStore(store, (s) => (id ? s.terminals[id] : undefined));
  const command = typeof term?.command === 'string' ? term.command.trim() : '';
  return (
    <Dialog
      open={id !== null}
      name="close-terminal"
      onOpenChange={(o) => (o ? null : store.getState().closeDialog())}
      title={t('Close the terminal?')}
      description={
        command
          ? t('This program still runs in it; closing the terminal ends it:')
          : t('Keplo cannot tell whether a program is running in it. Closing the terminal ends whatever runs there.')
      }
      footer={
        <>
          <Button onClick={() => store.getState().closeDialog()}>{t('Cancel')}</Button>
          <Button variant="danger" onClick={() => id && void store.getState().closeTerminal(id)}>
            {t('Close the terminal')}
          </Button>
        </>
      }
    >
      {command ? <pre className="kp-close-command">{command}</pre> : null}
    </Dialog>
  );
}
