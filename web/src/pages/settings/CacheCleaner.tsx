import { useMutation, useQueryClient } from "@tanstack/react-query";
import { HardDrive, Search, Trash2 } from "lucide-react";
import { useState } from "react";

import { commands, invokeCommand } from "../../api/commands";
import type { CacheClearResult, CacheScan } from "../../api/schemas";
import { Badge, Button, Checkbox, ConfirmDialog, EmptyState } from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useCachePlanQuery } from "../../data/queries";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import { useFormatSize } from "../sizes";
import { chosenSize, chosenTargets, withTicked } from "./cacheSelection";

/** Finds the game's cache folders of the selected client and empties the chosen ones. */
export function CacheCleaner({ clientPath }: { clientPath: string | null }) {
  const t = useText();
  const sizeText = useFormatSize();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  const plan = useCachePlanQuery(clientPath);
  const [unticked, setUnticked] = useState<ReadonlySet<string>>(() => new Set());
  const [confirming, setConfirming] = useState(false);

  const scan: CacheScan | undefined = plan.data;
  const chosen = scan ? chosenTargets(scan.targets, unticked) : [];
  const size = sizeText(chosenSize(chosen));

  const onScan = async () => {
    setUnticked(new Set());
    const result = await plan.refetch();
    if (result.isError) showError(result.error);
  };

  const clear = useMutation({
    mutationFn: (args: { clientPath: string; ids: string[] }) =>
      invokeCommand({ ...commands.clearCache, args }),
    onSuccess: async (result: CacheClearResult, args) => {
      setConfirming(false);
      const freed = sizeText(result.freedBytes);
      if (result.failed.length > 0) {
        toasts.warning(t("settings.cache.partly", { size: freed, count: result.failed.length }));
      } else {
        toasts.success(t("settings.cache.cleared", { size: freed }));
      }
      await cacheUpdates.cacheCleared(queryClient, args.clientPath).catch(showError);
    },
    onError: showError,
  });

  const onClear = () => {
    if (clientPath === null) return;
    clear.mutate({ clientPath, ids: chosen.map((target) => target.id) });
  };

  return (
    <div className="cache-cleaner">
      <p className="cache-cleaner__hint">{t("settings.cache.hint")}</p>
      <div className="cache-cleaner__actions">
        <Button
          variant="secondary"
          disabled={clientPath === null}
          isPending={plan.isFetching}
          onClick={() => void onScan()}
        >
          {plan.isFetching ? null : <Search aria-hidden="true" />}
          {t("settings.cache.scan")}
        </Button>
        {scan && scan.targets.length > 0 ? (
          <ConfirmDialog
            tone="danger"
            open={confirming}
            onOpenChange={setConfirming}
            title={t("settings.cache.confirmTitle", { count: chosen.length, size })}
            description={t("settings.cache.confirmDescription")}
            cancelLabel={t("common.cancel")}
            confirmLabel={t("settings.cache.confirm")}
            isPending={clear.isPending}
            onConfirm={onClear}
            trigger={
              <Button disabled={clientPath === null || chosen.length === 0} isPending={clear.isPending}>
                {clear.isPending ? null : <Trash2 aria-hidden="true" />}
                {t("settings.cache.clear", { size })}
              </Button>
            }
          />
        ) : null}
      </div>
      {scan ? (
        scan.targets.length > 0 ? (
          <ul className="row-list">
            {scan.targets.map((target) => (
              <li key={target.id} className="cache-cleaner__target">
                <Checkbox
                  checked={!unticked.has(target.id)}
                  label={target.name}
                  description={target.path}
                  onCheckedChange={(ticked) => setUnticked((now) => withTicked(now, target.id, ticked))}
                />
                <span className="cache-cleaner__facts">
                  <Badge>{t(`settings.cache.location.${target.location}`)}</Badge>
                  <span className="cache-cleaner__size">{sizeText(target.sizeBytes)}</span>
                </span>
              </li>
            ))}
          </ul>
        ) : (
          <EmptyState title={t("settings.cache.empty")} icon={<HardDrive />} />
        )
      ) : null}
    </div>
  );
}
