import { FileInput, Gauge, Layers, Play, RotateCcw, Shield } from "lucide-react";

import { Badge, Button, Card, Checkbox, EmptyState, Field, Select } from "../../components";
import { ExternalLink } from "../../helpers/links";
import { useLocalizedText, useText } from "../../helpers/text";
import { perfTones } from "../components/componentRows";
import { useInstallWizard } from "./wizard";

function PresetToolbar() {
  const t = useText();
  const wizard = useInstallWizard();
  const known = wizard.presetOptions.some((option) => option.value === wizard.presetId);
  // A selection no preset yields shows an empty entry rather than a preset it is not.
  const options = known
    ? wizard.presetOptions
    : [{ value: wizard.presetId, label: "", disabled: true }, ...wizard.presetOptions];
  return (
    <div className="install-toolbar">
      <div className="install-toolbar__preset">
        <Field label={t("install.preset")}>
          {(control) => (
            <Select
              {...control}
              options={options}
              value={wizard.presetId}
              onChange={(event) => wizard.onPresetChange(event.target.value)}
            />
          )}
        </Field>
      </div>
      <Badge>
        {t("install.selectedCount", { count: wizard.selectedCount, total: wizard.totalCount })}
      </Badge>
    </div>
  );
}

function ComponentTree() {
  const t = useText();
  const { groups, onToggle, onFocus } = useInstallWizard();
  return (
    <>
      {groups.map((group) => (
        <fieldset key={group.id} className="install-group">
          <legend className="install-group__legend">{group.title}</legend>
          {group.components.map((component) => (
            <div
              key={component.id}
              className="install-group__row"
              data-component={component.id}
              onPointerEnter={() => onFocus(component.id)}
              onFocus={() => onFocus(component.id)}
            >
              <Checkbox
                label={component.title}
                description={component.required ? t("install.required") : undefined}
                disabled={component.required}
                checked={component.checked}
                onCheckedChange={(ticked) => onToggle(component.id, ticked)}
              />
            </div>
          ))}
        </fieldset>
      ))}
    </>
  );
}

function Libraries() {
  const t = useText();
  const localized = useLocalizedText();
  const { dependencies, needsRestart, onToggleDependency } = useInstallWizard();
  if (dependencies.length === 0) return null;
  return (
    <fieldset className="install-group install-libraries">
      <legend className="install-group__legend">{t("install.dependencies.title")}</legend>
      <p className="install-group__hint">{t("install.dependencies.description")}</p>
      {dependencies.map((row) => {
        const { dependency } = row;
        const title = localized(dependency.title);
        return (
          <div key={dependency.id} className="install-group__row" data-library={dependency.id}>
            <Checkbox
              label={
                <span className="install-library__label">
                  {title}
                  <Badge tone={row.locked ? "neutral" : "accent"}>
                    {t(`install.dependencies.state.${row.state}`)}
                  </Badge>
                </span>
              }
              description={
                row.state === "user"
                  ? t("install.dependencies.userCopy", { file: row.file ?? "" })
                  : localized(dependency.description)
              }
              disabled={row.locked}
              checked={row.ticked}
              onCheckedChange={(ticked) => onToggleDependency(dependency.id, ticked)}
            />
            <p className="install-library__facts">
              <span>{t("install.dependencies.version", { version: dependency.version })}</span>
              <span>
                {t("install.dependencies.licence")}{" "}
                <ExternalLink href={dependency.licence.url}>{dependency.licence.name}</ExternalLink>
              </span>
              <span>
                {t("install.dependencies.author")}{" "}
                <ExternalLink href={dependency.author.url}>{dependency.author.name}</ExternalLink>
              </span>
            </p>
          </div>
        );
      })}
      {needsRestart ? (
        <p className="install-note install-note--warning">
          <RotateCcw aria-hidden="true" />
          {t("install.dependencies.restart")}
        </p>
      ) : null}
    </fieldset>
  );
}

function PreviewPanel() {
  const t = useText();
  const { preview } = useInstallWizard();
  if (preview === null) return null;
  return (
    <aside className="install-preview" aria-label={preview.title}>
      <div className="install-preview__frame">{preview.image ? <img src={preview.image} alt="" /> : null}</div>
      <h3 className="install-preview__title">{preview.title}</h3>
      {preview.perf ? (
        <div>
          <Badge tone={perfTones[preview.perf]} icon={<Gauge />}>
            {t(`components.perf.${preview.perf}`)}
          </Badge>
        </div>
      ) : null}
      {preview.description ? <p className="install-preview__text">{preview.description}</p> : null}
      {preview.fairPlay ? (
        <p className="install-preview__fair-play">
          <Shield aria-hidden="true" />
          <span>{preview.fairPlay}</span>
        </p>
      ) : null}
      {preview.video ? (
        <ExternalLink href={preview.video} className="install-preview__video">
          <Play aria-hidden="true" />
          {t("components.video")}
        </ExternalLink>
      ) : null}
      {preview.audio ? (
        <audio
          controls
          preload="none"
          src={preview.audio}
          aria-label={t("components.listen", { title: preview.title })}
        />
      ) : null}
    </aside>
  );
}

/** The catalog's components by category with the preview beside them, and the libraries they bring. */
export function ComponentsStep() {
  const t = useText();
  const wizard = useInstallWizard();
  if (wizard.totalCount === 0) {
    return (
      <EmptyState
        title={wizard.isOffline ? t("install.source.offline") : t("install.noCatalog")}
        icon={<Layers />}
      />
    );
  }
  return (
    <Card
      title={t("install.steps.components")}
      actions={
        <Button variant="ghost" isPending={wizard.isLoadingProfile} onClick={wizard.onLoadProfile}>
          {wizard.isLoadingProfile ? null : <FileInput aria-hidden="true" />}
          {t("install.loadProfile")}
        </Button>
      }
    >
      <PresetToolbar />
      <div className="install-columns">
        <div className="install-tree">
          <ComponentTree />
          <Libraries />
        </div>
        <PreviewPanel />
      </div>
    </Card>
  );
}
