// The focus goes back where it was when a dialog opened by a key or by the
// store (no trigger element of its own) closes.
import { useRef } from 'react';

export function useReturnFocus(open: boolean): (e: Event) => void {
  const prev = useRef<HTMLElement | null>(null);
  // Read while rendering the opening: the dialog has not taken the focus yet.
  if (open && prev.current === null && typeof document !== 'undefined' && document.activeElement instanceof HTMLElement) {
    prev.current = document.activeElement;
  }
  return (e: Event) => {
    const el = prev.current;
    prev.current = null;
    if (el && el.isConnected && el !== document.body) {
      e.preventDefault();
      el.focus();
    }
  };
}
