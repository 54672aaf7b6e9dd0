import { Badge, Card, Checkbox, EmptyState } from "../../components";
import { useText } from "../../helpers/text";
import { useInstallWizard } from "./wizard";

/** Other authors' mods in the client, each of which the user may tick for removal. */
export function OtherModsStep() {
  const t = useText();
  const { plan, removeOthers, onToggleOther } = useInstallWizard();
  if (plan === null) return null;
  const count = removeOthers.size;
  return (
    <Card
      title={t("install.steps.otherMods")}
      description={t("install.otherModsDescription")}
      actions={count > 0 ? <Badge tone="danger">{t("install.otherModsSelected", { count })}</Badge> : null}
    >
      {plan.otherMods.length === 0 ? (
        <EmptyState title={t("install.otherModsEmpty")} />
      ) : (
        <div className="install-other-mods">
          {plan.otherMods.map((mod) => (
            <div key={mod.path} className="install-group__row">
              <Checkbox
                label={
                  <span className="install-library__label">
                    {mod.name}
                    <Badge>{t(`install.location.${mod.location}`)}</Badge>
                  </span>
                }
                description={<span className="install-facts__path">{mod.path}</span>}
                checked={removeOthers.has(mod.path)}
                onCheckedChange={(ticked) => onToggleOther(mod.path, ticked)}
              />
            </div>
          ))}
        </div>
      )}
    </Card>
  );
}

/** What the install will do, and the snapshot choice. */
export function ReviewStep() {
  const t = useText();
  const wizard = useInstallWizard();
  const { plan } = wizard;
  if (plan === null) return null;
  const removing = wizard.removeOthers.size;
  return (
    <Card title={t("install.steps.review")}>
      <ul className="install-review">
        <li>{t("install.reviewClient", { version: plan.client.version })}</li>
        <li className="install-facts__path">{plan.client.modsDir}</li>
        <li>{t("install.reviewComponents", { count: wizard.selectedCount })}</li>
        {wizard.dependencyCount > 0 ? (
          <li>{t("install.reviewDependencies", { count: wizard.dependencyCount })}</li>
        ) : null}
        {wizard.needsRestart ? <li>{t("install.dependencies.restart")}</li> : null}
        {wizard.isReinstall ? (
          <li className="install-review__danger">{t("install.reviewReinstall", { count: wizard.parkedCount })}</li>
        ) : null}
        {removing > 0 ? (
          <li className="install-review__danger">{t("install.reviewRemove", { count: removing })}</li>
        ) : null}
        <li>{t(`install.source.${plan.source}`, { version: plan.release?.version ?? "" })}</li>
      </ul>
      <Checkbox
        label={t("install.snapshot")}
        description={wizard.isSnapshotForced ? t("install.snapshotForced") : undefined}
        checked={wizard.takeSnapshot}
        disabled={wizard.isSnapshotForced}
        onCheckedChange={wizard.onSnapshotChange}
      />
    </Card>
  );
}
