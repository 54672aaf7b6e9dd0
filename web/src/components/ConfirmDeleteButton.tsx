import { Trash2 } from "lucide-react";
import { useRef, type ReactNode } from "react";

import { focusAfterRow, focusInsteadOfGoneTrigger } from "../helpers/focus";
import { useText } from "../helpers/text";
import { Button } from "./Button";
import { ConfirmDialog } from "./ConfirmDialog";

/**
 * The delete icon button of a list row: onConfirm runs once the danger confirmation is
 * accepted. The row gone, focus goes to the next row.
 */
export function ConfirmDeleteButton({
  title,
  description,
  isPending,
  disabled,
  onConfirm,
}: {
  title: ReactNode;
  description: ReactNode;
  isPending: boolean;
  disabled: boolean;
  onConfirm: () => void;
}) {
  const t = useText();
  const trigger = useRef<HTMLButtonElement>(null);
  const afterRow = useRef<() => void>(() => undefined);
  return (
    <ConfirmDialog
      tone="danger"
      title={title}
      description={description}
      cancelLabel={t("common.cancel")}
      confirmLabel={t("common.delete")}
      isPending={isPending}
      onConfirm={() => {
        afterRow.current = focusAfterRow(trigger.current);
        onConfirm();
      }}
      onCloseAutoFocus={focusInsteadOfGoneTrigger(trigger, () => afterRow.current())}
      trigger={
        <Button
          ref={trigger}
          variant="ghost"
          size="icon"
          aria-label={t("common.delete")}
          title={t("common.delete")}
          disabled={disabled}
        >
          <Trash2 aria-hidden="true" />
        </Button>
      }
    />
  );
}
