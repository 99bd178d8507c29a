// A popover on the primitives' popover: a small panel beside its trigger.
import * as RP from '@radix-ui/react-popover';
import type { ReactNode } from 'react';

export function Popover({ trigger, label, children, side = 'right' }: { trigger: ReactNode; label: string; children: ReactNode; side?: 'top' | 'right' | 'bottom' | 'left' }) {
  return (
    <RP.Root>
      <RP.Trigger asChild>{trigger}</RP.Trigger>
      <RP.Portal>
        <RP.Content className="kp-popover" side={side} sideOffset={8} collisionPadding={8} aria-label={label}>
          {children}
        </RP.Content>
      </RP.Portal>
    </RP.Root>
  );
}
