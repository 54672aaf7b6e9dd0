import { Card, ClientPicker, PageHeader, QueryView } from "../../components";
import { useClientsQuery, useSelectedClient, useSettingsQuery } from "../../data/queries";
import { useText } from "../../helpers/text";
import { CacheCleaner } from "./CacheCleaner";
import { SettingsForm } from "./SettingsForm";
import "./settings.css";

export function SettingsPage() {
  const t = useText();
  const settings = useSettingsQuery();
  const clients = useClientsQuery();
  const { clientPath } = useSelectedClient();
  const loading = {
    loadingLabel: t("common.loading"),
    errorTitle: t("common.loadFailed"),
    retryLabel: t("common.retry"),
  };
  return (
    <>
      <PageHeader title={t("settings.title")} />
      <QueryView query={settings} {...loading}>
        {(data) => <SettingsForm settings={data} />}
      </QueryView>
      <Card title={t("settings.clientTitle")}>
        <QueryView query={clients} {...loading}>
          {(list) => <ClientPicker list={list} />}
        </QueryView>
      </Card>
      <Card title={t("settings.cache.title")}>
        {/* A new client starts with no scan and no unticked targets. */}
        <CacheCleaner key={clientPath ?? ""} clientPath={clientPath} />
      </Card>
    </>
  );
}
