// Labelled text fields: one line or several.
import { forwardRef, useId, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from 'react';

interface Labelled {
  label: string;
  hint?: string;
  hideLabel?: boolean;
}

// The label, the control (given its id and the hint's id) and the hint.
function Field({ label, hint, hideLabel, control }: Labelled & { control(id: string, describedBy: string | undefined): ReactNode }) {
  const id = useId();
  return (
    <div className="kp-field">
      <label htmlFor={id} className={hideLabel ? 'kp-visually-hidden' : 'kp-field-label'}>
        {label}
      </label>
      {control(id, hint ? `${id}-hint` : undefined)}
      {hint ? (
        <span id={`${id}-hint`} className="kp-field-hint">
          {hint}
        </span>
      ) : null}
    </div>
  );
}

export const TextField = forwardRef<HTMLInputElement, Labelled & InputHTMLAttributes<HTMLInputElement>>(function TextField(
  { label, hint, hideLabel, className, ...rest },
  ref,
) {
  return (
    <Field
      label={label}
      hint={hint}
      hideLabel={hideLabel}
      control={(id, describedBy) => <input ref={ref} id={id} type="text" className={`kp-input${className ? ` ${className}` : ''}`} aria-describedby={describedBy} {...rest} />}
    />
  );
});

export const TextArea = forwardRef<HTMLTextAreaElement, Labelled & TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { label, hint, hideLabel, className, ...rest },
  ref,
) {
  return (
    <Field
      label={label}
      hint={hint}
      hideLabel={hideLabel}
      control={(id, describedBy) => <textarea ref={ref} id={id} className={`kp-textarea${className ? ` ${className}` : ''}`} aria-describedby={describedBy} {...rest} />}
    />
  );
});
