// Buttons: a text button in four variants, and an icon button whose name is
// its label, shown as a tooltip with the key binding when there is one.
import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from 'react';
import { Tooltip } from './Tooltip';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: 'sm' | 'md';
  icon?: ReactNode;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'secondary', size = 'md', icon, className, children, type = 'button', ...rest },
  ref,
) {
  return (
    <button ref={ref} type={type} className={`kp-btn${className ? ` ${className}` : ''}`} data-variant={variant} data-size={size} {...rest}>
      {icon}
      {children}
    </button>
  );
});

export interface IconButtonProps extends Omit<ButtonProps, 'icon' | 'children'> {
  label: string;
  icon: ReactNode;
  // The key binding shown in the tooltip ("Ctrl+B").
  keys?: string;
  side?: 'top' | 'right' | 'bottom' | 'left';
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, icon, keys, side, variant = 'ghost', className, ...rest },
  ref,
) {
  return (
    <Tooltip text={label} keys={keys} side={side}>
      <Button ref={ref} variant={variant} aria-label={label} className={`kp-icon-btn${className ? ` ${className}` : ''}`} {...rest}>
        {icon}
      </Button>
    </Tooltip>
  );
});
