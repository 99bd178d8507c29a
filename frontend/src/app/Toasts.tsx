// The two newest toasts, on the primitives' toast (F8 moves the focus to
// them); an equal toast shows its count. A toast stays until dismissed.
import * as RToast from '@radix-ui/react-toast';
import { CircleAlert, CircleCheck, Info, X } from 'lucide-react';
import { useStore } from 'zustand';
import { i18n, t } from '../i18n/i18n';
import { Button, IconButton } from '../ui';
import { useServices } from './services';

const ICONS = { error: CircleAlert, success: CircleCheck, info: Info };

export function Toasts() {
  const { store } = useServices();
  const toasts = useStore(store, (s) => s.toasts);
  return (
    <RToast.Provider duration={Infinity} label={t('Notice')}>
      {toasts.map((toast) => {
        const Icon = ICONS[toast.tone];
        return (
          <RToast.Root
            key={toast.id}
            className="kp-toast"
            data-tone={toast.tone}
            type={toast.tone === 'error' ? 'foreground' : 'background'}
            open
            onOpenChange={(open) => {
              if (!open) store.getState().dismissToast(toast.id);
            }}
          >
            <Icon size={16} className="kp-toast-icon" aria-hidden />
            <RToast.Description className="kp-toast-text">{toast.text}</RToast.Description>
            {toast.count > 1 ? (
              <span className="kp-toast-count" aria-label={i18n.plural('{count} time', '{count} times', toast.count)}>
                {toast.count}
              </span>
            ) : null}
            {toast.action ? (
              <RToast.Action asChild altText={toast.action.label}>
                <Button size="sm" onClick={toast.action.run}>
                  {toast.action.label}
                </Button>
              </RToast.Action>
            ) : null}
            <RToast.Close asChild>
              <IconButton label={t('Dismiss')} size="sm" icon={<X size={14} />} />
            </RToast.Close>
          </RToast.Root>
        );
      })}
      <RToast.Viewport className="kp-toast-viewport" label={t('Notices ({hotkey})')} data-kp-toasts />
    </RToast.Provider>
  );
}
