// The update card: what the last check found for the chosen client, with the
// action it calls for and Check now.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { ArrowLeftRight, Download, RefreshCw, type LucideIcon } from "lucide-react";

import { commands, invokeCommand } from "../../api/commands";
import type { PatchReport, PatchStatus } from "../../api/schemas";
import { Badge, Button, Card, type ButtonVariant } from "../../components";
import type { MessageKey } from "../../i18n/dictionaries";
import { cacheUpdates } from "../../data/cacheUpdates";
import { parseOffsetDateTime, useFormatDateTime } from "../../helpers/dates";
import { useConflictsQuery, useInstallationQuery, usePatchReportQuery, useSelectedClient } from "../../data/queries";
import { useLocalizedText, useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import { patchMessageValues, patchView, type PatchAction } from "./patchView";

const actions: Record<
  PatchAction,
  { variant: ButtonVariant; icon: LucideIcon; label: MessageKey; toast: MessageKey | null }
> = {
  check: { variant: "secondary", icon: RefreshCw, label: "patch.check", toast: null },
  migrate: { variant: "primary", icon: ArrowLeftRight, label: "patch.migrate", toast: "patch.migratedToast" },
  update: { variant: "premium", icon: Download, label: "patch.update", toast: "patch.updatedToast" },
};

function runAction(action: PatchAction, clientPath: string | null): Promise<PatchReport> {
  switch (action) {
    case "check":
      return invokeCommand(commands.checkNow);
    case "migrate":
      return invokeCommand({ ...commands.migrateModpack, args: { clientPath } });
    case "update":
      return invokeCommand({ ...commands.updateModpack, args: { clientPath } });
  }
}

export function PatchActionButton({ action, clientPath }: { action: PatchAction; clientPath: string | null }) {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  const look = actions[action];
  const mutation = useMutation({
    mutationFn: () => runAction(action, clientPath),
    onSuccess: async (report) => {
      if (action === "check") await cacheUpdates.checkDone(queryClient, report);
      else await cacheUpdates.patchActionDone(queryClient, clientPath, report);
      if (look.toast) toasts.success(t(look.toast));
    },
    onError: showError,
  });
  const Icon = look.icon;
  return (
    <Button variant={look.variant} isPending={mutation.isPending} onClick={() => mutation.mutate()}>
      {mutation.isPending ? null : <Icon aria-hidden="true" />}
      {t(look.label)}
    </Button>
  );
}

const idle: PatchStatus = { kind: "idle" };

export function PatchCard() {
  const t = useText();
  const localized = useLocalizedText();
  const formatDate = useFormatDateTime();
  const { clientPath } = useSelectedClient();
  const report = usePatchReportQuery();
  const installation = useInstallationQuery(clientPath);

  // A report that is loading or failed reads as no check yet.
  const loaded = report.status === "success" ? report.data : null;
  const status = loaded?.status ?? idle;
  const installed = installation.status === "success" ? installation.data : undefined;
  const view = patchView(status, installed?.needsMigration ?? false);
  // The release is current, but not every recorded file is there: the folder check says which.
  const missing = useConflictsQuery(clientPath, installed?.installed ?? false).data?.missing.length ?? 0;
  const incomplete = status.kind === "up_to_date" && !(installed?.needsMigration ?? false) && missing > 0;
  const values = patchMessageValues(status, installed?.modpackVersion ?? null, (code) =>
    t(`errors.${code}` as MessageKey),
  );
  const checkedAt = parseOffsetDateTime(loaded?.checkedAt);
  const notes =
    (status.kind === "update_available" || status.kind === "update_ready") && status.notes !== null
      ? localized(status.notes)
      : null;

  return (
    <Card
      title={t("patch.title")}
      tone={view.cardTone}
      actions={
        <>
          {view.action ? <PatchActionButton key={view.action} action={view.action} clientPath={clientPath} /> : null}
          <PatchActionButton action="check" clientPath={clientPath} />
        </>
      }
    >
      <div className="patch" aria-live="polite" data-kind={status.kind}>
        <Badge tone={incomplete ? "warning" : view.badgeTone}>
          {t(incomplete ? "patch.incomplete" : `patch.status.${status.kind}`, values)}
        </Badge>
        <p className="patch__hint">{t(incomplete ? "patch.incompleteHint" : `patch.hint.${status.kind}`, values)}</p>
        {notes !== null ? (
          <div className="patch__notes">
            <h3 className="patch__notes-title">{t("patch.notes")}</h3>
            <p className="patch__notes-text">{notes}</p>
          </div>
        ) : null}
        <p className="patch__checked">
          {checkedAt ? t("patch.checkedAt", { date: formatDate(checkedAt) }) : t("patch.neverChecked")}
        </p>
      </div>
    </Card>
  );
}
