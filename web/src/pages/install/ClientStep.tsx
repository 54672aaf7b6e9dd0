import { RefreshCw } from "lucide-react";

import { Badge, Button, Card, ClientPicker } from "../../components";
import { planHasRelease, useClientsQuery } from "../../data/queries";
import { useText } from "../../helpers/text";
import { useInstallWizard } from "./wizard";

/** The client picker and the facts of the plan's client, with the badges that tell why Next is disabled. */
export function ClientStep() {
  const t = useText();
  const { plan, planQuery } = useInstallWizard();
  const list = useClientsQuery().data;
  if (plan === null) return null;
  const { client, source, release, releaseError } = plan;
  // A release that exists but failed, for example its signature check, says so.
  const sourceText =
    source === "unavailable" && releaseError !== null
      ? t(`errors.${releaseError}`)
      : t(`install.source.${source}`, { version: release?.version ?? "" });
  return (
    <Card title={t("install.steps.client")} description={t("install.description")}>
      <div className="install-client">
        {list ? <ClientPicker list={list} /> : null}
        <dl className="install-facts">
          <dt className="visually-hidden">{t("client.select")}</dt>
          <dd>{t("client.version", { version: client.version })}</dd>
          <dt className="visually-hidden">{t("client.modsDir")}</dt>
          <dd className="install-facts__path">{client.modsDir}</dd>
        </dl>
        {client.problem !== null ? (
          <div className="install-client__problem">
            <Badge tone="danger">{t(`client.problem.${client.problem}`)}</Badge>
            <p className="install-warning">{t("install.clientUnsupported")}</p>
          </div>
        ) : null}
        <div className="install-client__source">
          <Badge tone={source === "release" ? "neutral" : "danger"}>
            {sourceText}
          </Badge>
          {/* Without the release Next stays disabled: the release is asked for again here. */}
          {planHasRelease(plan) ? null : (
            <Button
              variant="secondary"
              size="sm"
              isPending={planQuery.isFetching}
              onClick={() => void planQuery.refetch()}
            >
              {planQuery.isFetching ? null : <RefreshCw aria-hidden="true" />}
              {t("common.retry")}
            </Button>
          )}
        </div>
      </div>
    </Card>
  );
}
