// A small label with a tone.
import type { ReactNode } from 'react';

export type Tone = 'neutral' | 'accent' | 'warning' | 'danger' | 'success' | 'info';

export function Badge({ tone = 'neutral', icon, children, className, ...rest }: { tone?: Tone; icon?: ReactNode; children: ReactNode; className?: string } & Record<`data-${string}`, string | undefined>) {
  return (
    <span className={`kp-badge${className ? ` ${className}` : ''}`} data-tone={tone} {...rest}>
      {icon}
      {children}
    </span>
  );
}
