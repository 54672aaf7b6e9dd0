import { Gamepad2 } from "lucide-react";

import type { GameClient } from "../../api/schemas";
import { Badge, Card, ClientPicker, EmptyState, QueryView } from "../../components";
import { useClientsQuery, useSelectedClient } from "../../data/queries";
import { useText } from "../../helpers/text";

function ClientFacts({ client }: { client: GameClient }) {
  const t = useText();
  return (
    <>
      <dl className="client-facts">
        <dt>{t("client.select")}</dt>
        <dd>
          {t("client.version", { version: client.version })}{" "}
          <Badge>{t(`client.branch.${client.branch}`)}</Badge>
        </dd>
        <dt>{t("client.modsDir")}</dt>
        <dd className="client-facts__path">{client.modsDir}</dd>
      </dl>
      {client.problem !== null ? (
        <p className="client-facts__problem">
          <Badge tone="danger">{t(`client.problem.${client.problem}`)}</Badge>
        </p>
      ) : null}
    </>
  );
}

export function ClientCard() {
  const t = useText();
  const clients = useClientsQuery();
  const { client } = useSelectedClient();
  return (
    <Card title={t("client.title")}>
      <QueryView
        query={clients}
        loadingLabel={t("common.loading")}
        errorTitle={t("common.loadFailed")}
        retryLabel={t("common.retry")}
      >
        {(list) => (
          <div className="client-card">
            <ClientPicker list={list} />
            {client ? (
              <ClientFacts client={client} />
            ) : (
              <EmptyState title={t("client.none")} hint={t("client.noneHint")} icon={<Gamepad2 size={28} />} />
            )}
          </div>
        )}
      </QueryView>
    </Card>
  );
}
