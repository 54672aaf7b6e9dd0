import { Trash2 } from "lucide-react";
import type { ReactNode } from "react";

import { useText } from "../helpers/text";
import { Button } from "./Button";
import { ConfirmDialog } from "./ConfirmDialog";

/** The delete icon button of a list row: onConfirm runs once the danger confirmation is accepted. */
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
  return (
    <ConfirmDialog
      tone="danger"
      title={title}
      description={description}
      cancelLabel={t("common.cancel")}
      confirmLabel={t("common.delete")}
      isPending={isPending}
      onConfirm={onConfirm}
      trigger={
        <Button variant="ghost" size="icon" aria-label={t("common.delete")} title={t("common.delete")} disabled={disabled}>
          <Trash2 aria-hidden="true" />
        </Button>
      }
    />
  );
}
