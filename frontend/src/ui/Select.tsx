// A labelled select on the primitives' select: a button that opens a list
// box, moved through with the arrow keys and typed letters.
import * as RS from '@radix-ui/react-select';
import { Check, ChevronDown } from 'lucide-react';
import { useId } from 'react';

export interface SelectItem {
  value: string;
  label: string;
}

export interface SelectProps {
  label: string;
  value: string;
  items: SelectItem[];
  onChange(value: string): void;
  placeholder?: string;
  disabled?: boolean;
  hint?: string;
  // Hides the visible label (the select still carries it as its name).
  hideLabel?: boolean;
}

// The primitive refuses an empty value: "" travels as this stand-in.
const EMPTY = '\u0000';

export function Select({ label, value, items, onChange, placeholder, disabled, hint, hideLabel }: SelectProps) {
  const id = useId();
  return (
    <div className="kp-field">
      <span id={`${id}-label`} className={hideLabel ? 'kp-visually-hidden' : 'kp-field-label'}>
        {label}
      </span>
      <RS.Root value={value === '' ? EMPTY : value} onValueChange={(v) => onChange(v === EMPTY ? '' : v)} disabled={disabled || items.length === 0}>
        <RS.Trigger className="kp-select-trigger" aria-labelledby={`${id}-label`} data-kp-select={label}>
          <RS.Value placeholder={placeholder} />
          <RS.Icon asChild>
            <ChevronDown size={14} aria-hidden />
          </RS.Icon>
        </RS.Trigger>
        <RS.Portal>
          <RS.Content className="kp-popup" position="popper" sideOffset={4}>
            <RS.Viewport>
              {items.map((it) => (
                <RS.Item key={it.value} value={it.value === '' ? EMPTY : it.value} className="kp-popup-item">
                  <RS.ItemText>{it.label}</RS.ItemText>
                  <RS.ItemIndicator className="kp-popup-item-check">
                    <Check size={14} aria-hidden />
                  </RS.ItemIndicator>
                </RS.Item>
              ))}
            </RS.Viewport>
          </RS.Content>
        </RS.Portal>
      </RS.Root>
      {hint ? <span className="kp-field-hint">{hint}</span> : null}
    </div>
  );
}
