// Tabs on the primitives' tabs: arrow keys move between them.
import * as RTabs from '@radix-ui/react-tabs';
import type { ReactNode } from 'react';

export interface TabDef {
  value: string;
  label: string;
  content: ReactNode;
}

export function Tabs({ label, value, onChange, tabs }: { label: string; value: string; onChange(v: string): void; tabs: TabDef[] }) {
  return (
    <RTabs.Root value={value} onValueChange={onChange} className="kp-tabs">
      <RTabs.List className="kp-tabs-list" aria-label={label}>
        {tabs.map((tab) => (
          <RTabs.Trigger key={tab.value} value={tab.value} className="kp-tabs-trigger" data-kp-tab-page={tab.value}>
            {tab.label}
          </RTabs.Trigger>
        ))}
      </RTabs.List>
      {tabs.map((tab) => (
        <RTabs.Content key={tab.value} value={tab.value} className="kp-tabs-content">
          {tab.content}
        </RTabs.Content>
      ))}
    </RTabs.Root>
  );
}
