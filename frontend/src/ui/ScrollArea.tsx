// A scroll area on the primitives' scroll area: thin bars that follow the theme.
import * as RSA from '@radix-ui/react-scroll-area';
import type { ReactNode } from 'react';

export function ScrollArea({ children, className, label }: { children: ReactNode; className?: string; label?: string }) {
  return (
    <RSA.Root className={`kp-scroll${className ? ` ${className}` : ''}`} type="hover">
      <RSA.Viewport className="kp-scroll-viewport" aria-label={label} tabIndex={label ? 0 : undefined} role={label ? 'region' : undefined}>
        {children}
      </RSA.Viewport>
      <RSA.Scrollbar className="kp-scroll-bar" orientation="vertical">
        <RSA.Thumb className="kp-scroll-thumb" />
      </RSA.Scrollbar>
    </RSA.Root>
  );
}
