import { Archive } from "lucide-react";

import { Button, Card, PageHeader, VelkaroLogo } from "../../components";
import { makerSite, modPage } from "../../helpers/constants";
import { ExternalLink } from "../../helpers/links";
import { useAppInfoQuery } from "../../data/queries";
import { useText } from "../../helpers/text";
import { AppUpdateBlock } from "./AppUpdateBlock";
import { useCollectLogs } from "./collectLogs";
import "./about.css";

function BrandCard() {
  const t = useText();
  const info = useAppInfoQuery().data;
  return (
    <Card
      tone="accent"
      title={
        <span className="brand-card__heading">
          <VelkaroLogo size={40} className="brand-card__logo" />
          {t("common.appName")}
        </span>
      }
    >
      <div className="brand-card__body">
        {info ? <p className="brand-card__version">{t("about.version", { version: info.version })}</p> : null}
        <p className="brand-card__links">
          <ExternalLink href={makerSite}>{t("about.site")}</ExternalLink>
          <ExternalLink href={modPage}>{t("about.modPage")}</ExternalLink>
        </p>
      </div>
    </Card>
  );
}

function LogsCard() {
  const t = useText();
  const collect = useCollectLogs();
  return (
    <Card
      title={t("about.logsTitle")}
      description={t("about.logsDescription")}
      actions={
        <Button variant="secondary" isPending={collect.isPending} onClick={() => collect.mutate()}>
          {collect.isPending ? null : <Archive aria-hidden="true" />}
          {t("about.logsCollect")}
        </Button>
      }
    />
  );
}

function DataFoldersCard() {
  const t = useText();
  const info = useAppInfoQuery().data;
  if (!info) return null;
  return (
    <Card title={t("about.pathsTitle")}>
      <dl className="data-folders">
        <dt>{t("about.stateRoot")}</dt>
        <dd className="data-folders__path">{info.stateRoot}</dd>
        <dt>{t("about.roamingRoot")}</dt>
        <dd className="data-folders__path">{info.roamingRoot}</dd>
      </dl>
    </Card>
  );
}

export function AboutPage() {
  const t = useText();
  return (
    <>
      <PageHeader title={t("about.title")} />
      <BrandCard />
      <Card title={t("about.updateTitle")}>
        <AppUpdateBlock />
      </Card>
      <LogsCard />
      <DataFoldersCard />
      <Card tone="warning" title={t("about.unsignedTitle")} description={t("about.unsignedDescription")} />
      <p className="about-legal">{t("common.legal")}</p>
    </>
  );
}
