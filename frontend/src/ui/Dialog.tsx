// Dialogs on the primitives' dialog: a backdrop, the focus kept inside while
// open and given back on close, Escape and the close button close it.
import * as RD from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import type { ReactNode } from 'react';
import { t } from '../i18n/i18n';
import { Button, IconButton } from './Button';
import { useReturnFocus } from './returnFocus';

export interface DialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  description?: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
  className?: string;
  // Extra attributes for tests and styling of one dialog.
  name?: string;
}

export function Dialog({ open, onOpenChange, title, description, children, footer, className, name }: DialogProps) {
  const giveBack = useReturnFocus(open);
  return (
    <RD.Root open={open} onOpenChange={onOpenChange}>
      <RD.Portal>
        <RD.Overlay className="kp-overlay" data-kp-backdrop />
        <RD.Content className={`kp-dialog${className ? ` ${className}` : ''}`} data-kp-dialog={name} onCloseAutoFocus={giveBack} {...(description ? {} : { 'aria-describedby': undefined })}>
          <div className="kp-dialog-head">
            <div>
              <RD.Title className="kp-dialog-title">{title}</RD.Title>
              {description ? <RD.Description className="kp-dialog-desc">{description}</RD.Description> : null}
            </div>
            <RD.Close asChild>
              <IconButton label={t('Close')} icon={<X size={16} />} />
            </RD.Close>
          </div>
          <div className="kp-dialog-body">{children}</div>
          {footer ? <div className="kp-dialog-foot">{footer}</div> : null}
        </RD.Content>
      </RD.Portal>
    </RD.Root>
  );
}

export interface ConfirmDialogProps extends Omit<DialogProps, 'footer' | 'onOpenChange' | 'children'> {
  children?: ReactNode;
  // The label of the confirming (danger) button.
  confirm: string;
  onConfirm(): void;
  onCancel(): void;
}

// A question before an action that cannot be taken back: Cancel and a danger
// button; closing the dialog cancels.
export function ConfirmDialog({ confirm, onConfirm, onCancel, children, ...rest }: ConfirmDialogProps) {
  return (
    <Dialog
      {...rest}
      onOpenChange={(o) => (o ? null : onCancel())}
      footer={
        <>
          <Button onClick={onCancel}>{t('Cancel')}</Button>
          <Button variant="danger" onClick={onConfirm}>
            {confirm}
          </Button>
        </>
      }
    >
      {children}
    </Dialog>
  );
}
