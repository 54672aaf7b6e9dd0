import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { useState } from "react";

import { commands, invokeCommand } from "../../api/commands";
import type { UninstallRequest } from "../../api/schemas";
import { Button, Card, Checkbox, ConfirmDialog } from "../../components";
import { cacheUpdates } from "../../shell/cacheUpdates";
import { useText } from "../../shell/text";
import { toasts, useErrorToast } from "../../shell/toasts";

/**
 * Removes the mod pack from the selected client, optionally rolling back to the
 * newest snapshot first and deleting the mod's settings. Both choices start
 * unticked each time the card is shown.
 */
export function UninstallCard({
  clientPath,
  hasSnapshots,
}: {
  clientPath: string | null;
  hasSnapshots: boolean;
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
          description={t("uninstall.description")}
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
