// A choice of one among a few, shown side by side, on the primitives' radio group.
import * as RR from '@radix-ui/react-radio-group';
import type { ReactNode } from 'react';

export interface Choice {
  value: string;
  label: string;
  preview?: ReactNode;
}

export function RadioCards({ label, value, choices, onChange }: { label: string; value: string; choices: Choice[]; onChange(v: string): void }) {
  return (
    <div className="kp-field">
      <span className="kp-field-label">{label}</span>
      <RR.Root className="kp-radio-cards" value={value} onValueChange={onChange} aria-label={label} orientation="horizontal">
        {choices.map((c) => (
          <RR.Item key={c.value} value={c.value} className="kp-radio-card" data-kp-choice-value={c.value}>
            {c.preview}
            <span>{c.label}</span>
          </RR.Item>
        ))}
      </RR.Root>
    </div>
  );
}
