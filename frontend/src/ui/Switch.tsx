// An on/off switch with its label and an optional line of explanation; the
// whole row toggles it.
import { useId } from 'react';

export function Switch({
  label,
  description,
  checked,
  disabled,
  onChange,
  name,
}: {
  label: string;
  description?: string;
  checked: boolean;
  disabled?: boolean;
  onChange(on: boolean): void;
  name?: string;
}) {
  const id = useId();
  return (
    <div className="kp-switch-row" data-kp-switch={name}>
      <div className="kp-switch-text">
        <label htmlFor={id} className="kp-switch-label">
          {label}
        </label>
        {description ? (
          <span className="kp-switch-description" id={`${id}-d`}>
            {description}
          </span>
        ) : null}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        className="kp-switch"
        aria-checked={checked}
        aria-describedby={description ? `${id}-d` : undefined}
        data-state={checked ? 'checked' : 'unchecked'}
        disabled={disabled}
        onClick={() => onChange(!checked)}
      >
        <span className="kp-switch-thumb" aria-hidden />
      </button>
    </div>
  );
}
