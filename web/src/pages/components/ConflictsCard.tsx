// The mods folder check of the selected client: other mods that get in the mod
// pack's way, packages of it that went missing or were replaced, and restoring
// those from the client's snapshots. Home shows it only when something is wrong.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { ArchiveRestore, RefreshCw, ShieldCheck, TriangleAlert } from "lucide-react";
import { useRef, useState, type RefObject } from "react";

import { commands, invokeCommand } from "../../api/commands";
import type { ConflictReport } from "../../api/schemas";
import { Button, Card, ConfirmDialog, QueryView } from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useCatalogQuery, useConflictsQuery, useInstallationQuery, useSelectedClient } from "../../data/queries";
import { focusInsteadOfGoneTrigger } from "../../helpers/focus";
import { usePageLocaleName, useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import { componentsLabel, conflictItems, hasMissing, restorableCount, type ConflictItem } from "./conflictItems";

function RestoreAction({
  clientPath,
  count,
  recheck,
}: {
  clientPath: string;
  count: number;
  /** The card's Check button, which takes focus when nothing is left to restore. */
  recheck: RefObject<HTMLButtonElement | null>;
}) {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  // Answered once the restore succeeded: what is still missing shows on the card, and the
  // question would ask about the files left with their count. A failure leaves it open.
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const restore = useMutation({
    mutationFn: () => invokeCommand({ ...commands.restoreMissing, args: { clientPath } }),
    onSuccess: async (report) => {
      await cacheUpdates.missingRestored(queryClient, clientPath, report);
      setOpen(false);
      toasts.success(t("conflicts.restored"));
    },
    onError: showError,
  });
  return (
    <ConfirmDialog
      title={t("conflicts.restoreTitle", { count })}
      description={t("conflicts.restoreDescription")}
      cancelLabel={t("common.cancel")}
      confirmLabel={t("conflicts.restoreConfirm")}
      isPending={restore.isPending}
      open={open}
      onOpenChange={setOpen}
      onConfirm={() => restore.mutate()}
      onCloseAutoFocus={focusInsteadOfGoneTrigger(trigger, () => recheck.current?.focus())}
      trigger={
        <Button ref={trigger} size="sm" disabled={count === 0} isPending={restore.isPending}>
          {restore.isPending ? null : <ArchiveRestore aria-hidden="true" />}
          {t("conflicts.restore", { count })}
        </Button>
      }
    />
  );
}

function ConflictList({ items }: { items: ConflictItem[] }) {
  const t = useText();
  if (items.length === 0) {
    return (
      <p className="conflicts__clean">
        <ShieldCheck aria-hidden="true" />
        {t("conflicts.clean")}
      </p>
    );
  }
  return (
    <ul className="conflicts__list">
      {items.map((item) => (
        <li key={item.key} className="conflicts__item">
          <TriangleAlert className="conflicts__icon" aria-hidden="true" />
          <div className="conflicts__text">
            <p className="conflicts__kind">
              {t(`conflicts.kind.${item.kind}`, { subject: item.subject, count: item.count })}
            </p>
            {item.components.length > 0 ? (
              <p>{t(componentsLabel(item.kind), { list: item.components.join(", ") })}</p>
            ) : null}
            {item.note ? <p className="conflicts__note">{item.note}</p> : null}
            {item.files.length > 0 ? <p className="conflicts__files">{item.files.join(", ")}</p> : null}
          </div>
        </li>
      ))}
    </ul>
  );
}

export function ConflictsCard({ hideWhenClean = false }: { hideWhenClean?: boolean }) {
  const t = useText();
  const queryClient = useQueryClient();
  const locale = usePageLocaleName();
  const { clientPath } = useSelectedClient();
  const installation = useInstallationQuery(clientPath);
  const installed = installation.status === "success" && installation.data.installed;
  const catalog = useCatalogQuery().data;
  const report = useConflictsQuery(clientPath, installed);
  const recheck = useRef<HTMLButtonElement>(null);

  if (clientPath === null || !installed) return null;
  const data: ConflictReport | undefined = report.data;
  // A client whose game moved to a new version has its packages in the previous
  // version's folder until the patch card's Move.
  const moving = installation.data?.needsMigration === true;
  const movingFrom = moving ? (installation.data?.manifestGameVersion ?? "") : null;
  const items = data ? conflictItems(data, catalog, locale, movingFrom) : [];
  // The quiet form waits for a report that shows something.
  if (hideWhenClean && items.length === 0) return null;

  const missing = data !== undefined && hasMissing(data, moving);
  const restorable = data ? restorableCount(data, moving) : 0;
  return (
    <Card
      title={t("conflicts.title")}
      description={t("conflicts.description")}
      tone={items.length > 0 ? "warning" : "default"}
      actions={
        <>
          {missing ? (
            <RestoreAction key={clientPath} clientPath={clientPath} count={restorable} recheck={recheck} />
          ) : null}
          <Button
            ref={recheck}
            variant="ghost"
            size="sm"
            isPending={report.isFetching}
            onClick={() => void cacheUpdates.folderRechecked(queryClient, clientPath)}
          >
            {report.isFetching ? null : <RefreshCw aria-hidden="true" />}
            {t("conflicts.recheck")}
          </Button>
        </>
      }
    >
      <QueryView
        query={report}
        loadingLabel={t("common.loading")}
        errorTitle={t("common.loadFailed")}
        retryLabel={t("common.retry")}
      >
        {() => <ConflictList items={items} />}
      </QueryView>
      {missing && restorable === 0 ? <p className="conflicts__no-snapshot">{t("conflicts.noSnapshot")}</p> : null}
    </Card>
  );
}
