import { Layers, PackagePlus, SlidersHorizontal } from "lucide-react";

import { Button, Card } from "../../components";
import { useFormatDateTime } from "../../helpers/dates";
import { useNavigation } from "../../chrome/navigation";
import { useInstallationQuery, useSelectedClient } from "../../data/queries";
import { useText } from "../../helpers/text";
import { modpackFacts } from "./patchView";

export function ModpackCard() {
  const t = useText();
  const formatDate = useFormatDateTime();
  const { navigate } = useNavigation();
  const { clientPath, client } = useSelectedClient();
  const installation = useInstallationQuery(clientPath);
  // Loading and failure both read as not installed.
  const facts = modpackFacts(installation.status === "success" ? installation.data : undefined);

  if (!facts.installed) {
    return (
      <Card
        title={t("home.installTitle")}
        tone="accent"
        actions={
          <Button
           
            disabled={client === null || client.problem !== null}
            onClick={() => navigate("install")}
          >
            <PackagePlus aria-hidden="true" />
            {t("home.installCta")}
          </Button>
        }
      >
        <p>
          {t("home.notInstalled")}. {t("home.notInstalledHint")}
        </p>
      </Card>
    );
  }
  return (
    <Card
      title={t("home.installTitle")}
      actions={
        <>
          <Button variant="ghost" onClick={() => navigate("install")}>
            <SlidersHorizontal aria-hidden="true" />
            {t("home.changeSelection")}
          </Button>
          <Button variant="secondary" onClick={() => navigate("components")}>
            <Layers aria-hidden="true" />
            {t("home.openComponents")}
          </Button>
        </>
      }
    >
      <ul className="modpack-facts">
        {facts.modpackVersion !== null ? <li>{t("home.modpackVersion", { version: facts.modpackVersion })}</li> : null}
        <li>{t("home.enabledCount", { enabled: facts.enabled, total: facts.total })}</li>
        {facts.movingFrom !== null ? (
          <li>{t("home.awaitingMove", { count: facts.awaitingMove, from: facts.movingFrom })}</li>
        ) : null}
        {facts.installedAt !== null ? <li>{t("home.installedAt", { date: formatDate(facts.installedAt) })}</li> : null}
      </ul>
    </Card>
  );
}
