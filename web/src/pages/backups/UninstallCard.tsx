import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { useState } from "react";

import { commands, invokeCommand } from "../../api/commands";
import type { SnapshotInfo, UninstallRequest } from "../../api/schemas";
import { Button, Card, Checkbox, ConfirmDialog } from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";

/**
 * Removes the mod pack from the selected client, optionally rolling back to the
 * newest snapshot first and deleting the mod's settings. Both choices start
 * unticked each time the card is shown. The client's snapshots go with the mod
 * pack, so the confirmation says how many, and whether other authors' mods that an
 * install removed are kept nowhere else. `snapshots` is null while not loaded.
 */
export function UninstallCard({
  clientPath,
  snapshots,
}: {
  clientPath: string | null;
  snapshots: SnapshotInfo[] | null;
}) {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  const [restoreSnapshot, setRestoreSnapshot] = useState(false);
  const [removeConfig, setRemoveConfig] = useState(false);

  const uninstall = useMutation({
    mutationFn: (request: UninstallRequest) =>
      invokeCommand({ ...commands.uninstallModpack, args: { request } }),
    onSuccess: async (report) => {
      await cacheUpdates.uninstalled(queryClient, report);
      toasts.success(t("uninstall.done"));
    },
    onError: showError,
  });

  const hasSnapshots = snapshots !== null && snapshots.length > 0;
  const holdsRemovedMods =
    snapshots?.some((snapshot) => snapshot.parts.some((part) => part.name === "removed" && part.existed)) ?? false;
  const confirmDescription = (
    <>
      {t("uninstall.description")}
      {hasSnapshots ? <> {t("uninstall.snapshotsGo", { count: snapshots.length })}</> : null}
      {holdsRemovedMods ? <> {t("uninstall.removedModsGo")}</> : null}
    </>
  );

  const onConfirm = () => {
    if (clientPath !== null) uninstall.mutate({ clientPath, restoreSnapshot, removeConfig });
  };

  return (
    <Card
      title={t("uninstall.title")}
      description={t("uninstall.description")}
      actions={
        <ConfirmDialog
          tone="danger"
          title={t("uninstall.confirmTitle")}
          description={confirmDescription}
          cancelLabel={t("common.cancel")}
          confirmLabel={t("uninstall.action")}
          isPending={uninstall.isPending}
          onConfirm={onConfirm}
          trigger={
            <Button variant="danger" disabled={clientPath === null} isPending={uninstall.isPending}>
              {uninstall.isPending ? null : <Trash2 aria-hidden="true" />}
              {t("uninstall.action")}
            </Button>
          }
        />
      }
    >
      <div className="uninstall-card__choices">
        {/* Without snapshots the rollback cannot be chosen, but a ticked box keeps its value. */}
        <Checkbox
          checked={restoreSnapshot}
          disabled={!hasSnapshots}
          label={t("uninstall.restore")}
          description={t("uninstall.restoreDescription")}
          onCheckedChange={setRestoreSnapshot}
        />
        <Checkbox
          checked={removeConfig}
          label={t("uninstall.removeConfig")}
          description={t("uninstall.removeConfigDescription")}
          onCheckedChange={setRemoveConfig}
        />
      </div>
    </Card>
  );
}
