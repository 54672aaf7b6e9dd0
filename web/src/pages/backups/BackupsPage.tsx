import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Archive, Camera } from "lucide-react";

import { commands, invokeCommand } from "../../api/commands";
import type { SnapshotInfo } from "../../api/schemas";
import { Button, Card, EmptyState, NoClientChoice, PageHeader, QueryView } from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useFormatDateTime } from "../../helpers/dates";
import { useInstallationQuery, useSelectedClient, useSnapshotsQuery } from "../../data/queries";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import { useFormatSize } from "../sizes";
import { SnapshotActions } from "./SnapshotActions";
import { snapshotMetaLine, snapshotRowTexts } from "./snapshotRows";
import { UninstallCard } from "./UninstallCard";
import "./backups.css";

function SnapshotList({ clientPath, snapshots }: { clientPath: string; snapshots: SnapshotInfo[] }) {
  const t = useText();
  const formatDate = useFormatDateTime();
  const sizeText = useFormatSize();
  if (snapshots.length === 0) {
    return <EmptyState title={t("backups.empty")} hint={t("backups.emptyHint")} icon={<Archive />} />;
  }
  return (
    <ul className="row-list">
      {snapshots.map((snapshot) => {
        const texts = snapshotRowTexts(snapshot, { t, formatDate, sizeText });
        return (
          <li key={snapshot.id} className="row-list__row snapshot-row">
            <div className="snapshot-row__text">
              <p className="snapshot-row__date">{texts.date}</p>
              <p className="snapshot-row__meta">{snapshotMetaLine(texts)}</p>
            </div>
            <SnapshotActions clientPath={clientPath} id={snapshot.id} date={texts.date} />
          </li>
        );
      })}
    </ul>
  );
}

export function BackupsPage() {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  const { clientPath } = useSelectedClient();
  const snapshots = useSnapshotsQuery(clientPath);
  const installation = useInstallationQuery(clientPath);

  const create = useMutation({
    mutationFn: (path: string) => invokeCommand({ ...commands.createSnapshot, args: { clientPath: path } }),
    onSuccess: (list, path) => {
      cacheUpdates.snapshotsChanged(queryClient, path, list);
      toasts.success(t("backups.created"));
    },
    onError: showError,
  });

  return (
    <>
      <PageHeader
        title={t("backups.title")}
        description={t("backups.description")}
        actions={
          <Button
            disabled={clientPath === null}
            isPending={create.isPending}
            onClick={() => {
              if (clientPath !== null) create.mutate(clientPath);
            }}
          >
            {create.isPending ? null : <Camera aria-hidden="true" />}
            {t("backups.create")}
          </Button>
        }
      />
      <Card title={t("backups.title")}>
        <QueryView
          query={snapshots}
          loadingLabel={t("common.loading")}
          errorTitle={t("common.loadFailed")}
          retryLabel={t("common.retry")}
          idle={<NoClientChoice />}
        >
          {(list) =>
            clientPath === null ? null : <SnapshotList clientPath={clientPath} snapshots={list} />
          }
        </QueryView>
      </Card>
      {clientPath !== null && installation.data?.installed ? (
        <UninstallCard
          key={clientPath}
          clientPath={clientPath}
          snapshots={snapshots.status === "success" ? snapshots.data : null}
        />
      ) : null}
    </>
  );
}
