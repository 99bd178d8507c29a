// The frame of a view in the main area: a heading with an optional line and
// actions, then the view's body in a scroll area.
import type { ReactNode } from 'react';
import { ScrollArea } from './ScrollArea';

export function Page({ title, subtitle, actions, children }: { title: string; subtitle?: ReactNode; actions?: ReactNode; children: ReactNode }) {
  return (
    <div className="kp-page">
      <header className="kp-page-head">
        <div>
          <h1 className="kp-page-title">{title}</h1>
          {subtitle ? <p className="kp-page-sub">{subtitle}</p> : null}
        </div>
        {actions ? <div className="kp-page-actions">{actions}</div> : null}
      </header>
      <ScrollArea className="kp-page-body">
        <div className="kp-page-inner">{children}</div>
      </ScrollArea>
    </div>
  );
}

export function Section({ title, children, actions }: { title: string; children: ReactNode; actions?: ReactNode }) {
  return (
    <section className="kp-section" aria-label={title}>
      <div className="kp-section-head">
        <h2 className="kp-section-title">{title}</h2>
        {actions}
      </div>
      {children}
    </section>
  );
}
