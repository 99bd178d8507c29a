// A menu on the primitives' dropdown menu, opened by a trigger of the caller's.
import * as RM from '@radix-ui/react-dropdown-menu';
import type { ReactNode } from 'react';

export interface MenuItem {
  key: string;
  label: string;
  icon?: ReactNode;
  onSelect(): void;
}

export function Menu({ trigger, label, items }: { trigger: ReactNode; label?: string; items: MenuItem[] }) {
  return (
    <RM.Root>
      <RM.Trigger asChild>{trigger}</RM.Trigger>
      <RM.Portal>
        <RM.Content className="kp-popup" sideOffset={4} align="start" aria-label={label}>
          {label ? <RM.Label className="kp-popup-label">{label}</RM.Label> : null}
          {items.map((it) => (
            <RM.Item key={it.key} className="kp-popup-item" data-kp-menu-item={it.key} onSelect={it.onSelect}>
              {it.icon}
              {it.label}
            </RM.Item>
          ))}
        </RM.Content>
      </RM.Portal>
    </RM.Root>
  );
}
