// Labelled text fields: one line or several.
import { forwardRef, useId, type InputHTMLAttributes, type TextareaHTMLAttributes } from 'react';

interface Labelled {
  label: string;
  hint?: string;
  hideLabel?: boolean;
}

export const TextField = forwardRef<HTMLInputElement, Labelled & InputHTMLAttributes<HTMLInputElement>>(function TextField(
  { label, hint, hideLabel, className, ...rest },
  ref,
) {
  const id = useId();
  return (
    <div className="kp-field">
      <label htmlFor={id} className={hideLabel ? 'kp-visually-hidden' : 'kp-field-label'}>
        {label}
      </label>
      <input ref={ref} id={id} type="text" className={`kp-input${className ? ` ${className}` : ''}`} aria-describedby={hint ? `${id}-hint` : undefined} {...rest} />
      {hint ? (
        <span id={`${id}-hint`} className="kp-field-hint">
          {hint}
        </span>
      ) : null}
    </div>
  );
});

export const TextArea = forwardRef<HTMLTextAreaElement, Labelled & TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { label, hint, hideLabel, className, ...rest },
  ref,
) {
  const id = useId();
  return (
    <div className="kp-field">
      <label htmlFor={id} className={hideLabel ? 'kp-visually-hidden' : 'kp-field-label'}>
        {label}
      </label>
      <textarea ref={ref} id={id} className={`kp-textarea${className ? ` ${className}` : ''}`} aria-describedby={hint ? `${id}-hint` : undefined} {...rest} />
      {hint ? (
        <span id={`${id}-hint`} className="kp-field-hint">
          {hint}
        </span>
      ) : null}
    </div>
  );
});
