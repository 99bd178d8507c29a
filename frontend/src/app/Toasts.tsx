// The two newest toasts, on the primitives' toast (F8 moves the focus to
// them); an equal toast shows its count. A toast goes after its time (an
// error's is longer) or when dismissed; while the pointer or the focus rests
// on it, its time stands still. The time is kept here, per toast: the
// primitive's own timer stays paused for every later toast once the focus
// was inside its list when the last toast went.
import { useEffect, useRef, useState } from 'react';
import * as RToast from '@radix-ui/react-toast';
import { CircleAlert, CircleCheck, Info, X } from 'lucide-react';
import { useStore } from 'zustand';
import { i18n, t } from '../i18n/i18n';
import { Button, IconButton } from '../ui';
import { TOAST_MS, type Toast } from '../store/toasts';
import { useServices } from './services';

const ICONS = { error: CircleAlert, success: CircleCheck, info: Info };

export function Toasts() {
  const { store } = useServices();
  const toasts = useStore(store, (s) => s.toasts);
  return (
    <RToast.Provider duration={Infinity} label={t('Notice')}>
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} dismiss={() => store.getState().dismissToast(toast.id)} />
      ))}
      <RToast.Viewport className="kp-toast-viewport" label={t('Notices ({hotkey})')} data-kp-toasts />
    </RToast.Provider>
  );
}

// The time a toast has left runs while neither the pointer nor the focus is
// on it.
function useToastTime(ms: number, held: boolean, dismiss: () => void) {
  const left = useRef(ms);
  const done = useRef(dismiss);
  done.current = dismiss;
  useEffect(() => {
    if (held) return;
    const started = Date.now();
    const timer = window.setTimeout(() => done.current(), left.current);
    return () => {
      window.clearTimeout(timer);
      left.current = Math.max(0, left.current - (Date.now() - started));
    };
  }, [held]);
}

function ToastItem({ toast, dismiss }: { toast: Toast; dismiss: () => void }) {
  const [pointer, setPointer] = useState(false);
  const [focus, setFocus] = useState(false);
  useToastTime(TOAST_MS[toast.tone], pointer || focus, dismiss);
  const Icon = ICONS[toast.tone];
  return (
    <RToast.Root
      className="kp-toast"
      data-tone={toast.tone}
      type={toast.tone === 'error' ? 'foreground' : 'background'}
      open
      onOpenChange={(open) => {
        if (!open) dismiss();
      }}
      onPointerEnter={() => setPointer(true)}
      onPointerLeave={() => setPointer(false)}
      onFocus={() => setFocus(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocus(false);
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
}
