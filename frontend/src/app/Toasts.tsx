// The two newest toasts; an equal toast shows its count.
import { useStore } from 'zustand';
import { useServices } from './services';

export function Toasts() {
  const { store } = useServices();
  const toasts = useStore(store, (s) => s.toasts);
  if (toasts.length === 0) return null;
  return (
    <div className="kp-toasts">
      {toasts.map((t) => (
        <div key={t.id} className={`kp-toast kp-toast-${t.tone}`} role={t.tone === 'error' ? 'alert' : 'status'}>
          <span>{t.text}</span>
          {t.count > 1 ? <span className="kp-toast-count">{t.count}</span> : null}
          {t.action ? (
            <button type="button" onClick={t.action.run}>
              {t.action.label}
            </button>
          ) : null}
          <button type="button" aria-label="Dismiss" onClick={() => store.getState().dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
