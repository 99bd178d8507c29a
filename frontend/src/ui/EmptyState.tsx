// What a view shows when it has nothing yet: what it is for and what to do next.
import type { ReactNode } from 'react';

export function EmptyState({ icon, title, children, actions }: { icon: ReactNode; title: string; children?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="kp-empty-state" data-kp-empty>
      <div className="kp-empty-icon" aria-hidden>
        {icon}
      </div>
      <h2 className="kp-empty-title">{title}</h2>
      {children ? <div className="kp-empty-text">{children}</div> : null}
      {actions ? <div className="kp-empty-actions">{actions}</div> : null}
    </div>
  );
}
