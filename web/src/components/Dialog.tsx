import * as DialogPrimitive from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ReactNode } from "react";

import { useText } from "../helpers/text";

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  children,
  footer,
  dismissible = true,
  onOpenAutoFocus,
  onCloseAutoFocus,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  /** False for a question that must be answered: no close button is drawn. */
  dismissible?: boolean;
  /** Where focus goes on opening; without it the first control, the close button, takes it. */
  onOpenAutoFocus?: (event: Event) => void;
  /** Where focus goes on closing; without it the trigger takes it, or nothing without one. */
  onCloseAutoFocus?: (event: Event) => void;
}) {
  const t = useText();
  const describedBy = description ? {} : { "aria-describedby": undefined };
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="dialog__overlay" />
        <DialogPrimitive.Content
          className="dialog__panel"
          onOpenAutoFocus={onOpenAutoFocus}
          onCloseAutoFocus={onCloseAutoFocus}
          {...describedBy}
        >
          {dismissible ? (
            <DialogPrimitive.Close asChild>
              <button type="button" className="dialog__close" aria-label={t("common.close")}>
                <X size={16} aria-hidden="true" />
              </button>
            </DialogPrimitive.Close>
          ) : null}
          <header className="dialog__header">
            <DialogPrimitive.Title className="dialog__title">{title}</DialogPrimitive.Title>
            {description ? (
              <DialogPrimitive.Description className="dialog__description">
                {description}
              </DialogPrimitive.Description>
            ) : null}
          </header>
          {children ? <div className="dialog__body">{children}</div> : null}
          {footer ? <footer className="dialog__footer">{footer}</footer> : null}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
