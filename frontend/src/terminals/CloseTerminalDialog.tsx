// "Close the terminal?": asked before closing a terminal window ends a program
// the user started in it. Closing ends the terminal; cancelling keeps it.
import { useStore } from 'zustand';
import { t } from '../i18n/i18n';
import { useServices } from '../app/services';
import { ConfirmDialog } from '../ui';

export function CloseTerminalDialog() {
  const { store } = useServices();
  const id = useStore(store, (s) => (s.dialog?.kind === 'close-terminal' ? ((s.dialog.data as { id?: string } | undefined)?.id ?? null) : null));
  const term = useStore(store, (s) => (id ? s.terminals[id] : undefined));
  const command = typeof term?.command === 'string' ? term.command.trim() : '';
  return (
    <ConfirmDialog
      open={id !== null}
      name="close-terminal"
      title={t('Close the terminal?')}
      description={
        command
          ? t('This program still runs in it; closing the terminal ends it:')
          : t('Keplo cannot tell whether a program is running in it. Closing the terminal ends whatever runs there.')
      }
      confirm={t('Close the terminal')}
      onConfirm={() => id && void store.getState().closeTerminal(id)}
      onCancel={() => store.getState().closeDialog()}
    >
      {command ? <pre className="kp-close-command">{command}</pre> : null}
    </ConfirmDialog>
  );
}
