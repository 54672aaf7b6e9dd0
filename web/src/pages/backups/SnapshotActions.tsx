import { useMutation, useQueryClient } from "@tanstack/react-query";
import { RotateCcw } from "lucide-react";
import { useState } from "react";

import { commands, invokeCommand } from "../../api/commands";
import { Button, ConfirmDeleteButton, ConfirmDialog } from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";

/** Roll back to a snapshot or delete it, each after its confirmation. */
export function SnapshotActions({ clientPath, id, date }: { clientPath: string; id: string; date: string }) {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  // The rollback's question is answered once it succeeded; a failure leaves it open to try again.
  const [restoreOpen, setRestoreOpen] = useState(false);

  const check = useMutation({
    mutationFn: () => invokeCommand(commands.checkNow),
    onSuccess: (report) => cacheUpdates.checkDone(queryClient, report),
    onError: showError,
  });
  const restore = useMutation({
    mutationFn: () => invokeCommand({ ...commands.restoreSnapshot, args: { clientPath, id } }),
    onSuccess: async (snapshots) => {
      await cacheUpdates.snapshotRestored(queryClient, clientPath, snapshots);
      setRestoreOpen(false);
      toasts.success(t("backups.restored"));
      // What is installed changed: the patch card's report is of the client before.
      check.mutate();
    },
    onError: showError,
  });
  const remove = useMutation({
    mutationFn: () => invokeCommand({ ...commands.deleteSnapshot, args: { clientPath, id } }),
    onSuccess: (snapshots) => {
      cacheUpdates.snapshotsChanged(queryClient, clientPath, snapshots);
      toasts.success(t("backups.deleted"));
    },
    onError: showError,
  });

  return (
    <div className="snapshot-actions">
      <ConfirmDialog
        title={t("backups.restoreTitle", { date })}
        description={t("backups.restoreDescription")}
        cancelLabel={t("common.cancel")}
        confirmLabel={t("backups.restore")}
        isPending={restore.isPending}
        open={restoreOpen}
        onOpenChange={setRestoreOpen}
        onConfirm={() => restore.mutate()}
        trigger={
          <Button variant="secondary" size="sm" isPending={restore.isPending}>
            {restore.isPending ? null : <RotateCcw aria-hidden="true" />}
            {t("backups.restore")}
          </Button>
        }
      />
      <ConfirmDeleteButton
        title={t("backups.deleteTitle", { date })}
        description={t("backups.deleteDescription")}
        isPending={remove.isPending}
        disabled={remove.isPending}
        onConfirm={() => remove.mutate()}
      />
    </div>
  );
}
