// Tooltips on the primitives' tooltip: shown on hover and on keyboard focus,
// with an optional key binding.
import * as RT from '@radix-ui/react-tooltip';
import type { ReactNode } from 'react';
import { Kbd } from './Kbd';

export const TooltipProvider = RT.Provider;

export function Tooltip({ text, keys, side = 'bottom', children }: { text: string; keys?: string; side?: 'top' | 'right' | 'bottom' | 'left'; children: ReactNode }) {
  return (
    <RT.Root>
      <RT.Trigger asChild>{children}</RT.Trigger>
      <RT.Portal>
        <RT.Content className="kp-tooltip" side={side} sideOffset={6} collisionPadding={8}>
          {text}
          {keys ? <Kbd keys={keys} /> : null}
        </RT.Content>
      </RT.Portal>
    </RT.Root>
  );
}
