import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Gauge, Lock, Play, Shield } from "lucide-react";
import { useId } from "react";

import { commands, invokeCommand } from "../../api/commands";
import type { Installation } from "../../api/schemas";
import { Badge, Switch } from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { ExternalLink } from "../../helpers/links";
import { queryKeys, useCatalogQuery } from "../../data/queries";
import { usePageLocaleName, useText } from "../../helpers/text";
import { toasts, useLibraryErrorToast } from "../../helpers/toasts";
import { componentTitle, perfTones, stateTones, type ComponentRow } from "./componentRows";
import { switchedIds, switchToast } from "./switchToast";

/** Switches one component in the client; the answer is the new installation. */
function useComponentSwitch(row: ComponentRow) {
  const t = useText();
  const queryClient = useQueryClient();
  const locale = usePageLocaleName();
  const catalog = useCatalogQuery().data;
  // Switching on may fetch a missing library.
  const showError = useLibraryErrorToast("components.libraryUnreachable");
  return useMutation({
    mutationFn: ({ path, enabled }: { path: string; enabled: boolean }) =>
      invokeCommand({
        ...commands.setComponentEnabled,
        args: { clientPath: path, componentId: row.id, enabled },
      }),
    onSuccess: (installation, { path, enabled }) => {
      // The view before this answer: what changed since is what the switch moved.
      const before = queryClient.getQueryData<Installation>(queryKeys.installation(path));
      cacheUpdates.componentSwitched(queryClient, path, installation);
      const titles = switchedIds(before, installation, row.id, enabled).map((id) =>
        id === row.id ? row.title : componentTitle(catalog, id, locale),
      );
      const toast = switchToast(titles, enabled, row.libraries);
      toasts.success(t(toast.key, toast.values));
    },
    onError: showError,
  });
}

export function ComponentCard({
  row,
  clientPath,
  installed,
}: {
  row: ComponentRow;
  clientPath: string | null;
  /** Whether the selected client's installation says installed. */
  installed: boolean;
}) {
  const t = useText();
  const titleId = useId();
  const toggle = useComponentSwitch(row);
  const enabled = row.state === "enabled";
  // A package waiting to be moved is on, but out of the switch's reach until Move brings it.
  const awaitingMove = row.state === "awaitingMove";
  // While the command runs the switch shows where the user put it; afterwards the installation decides.
  const checked = toggle.isPending && toggle.variables ? toggle.variables.enabled : enabled || awaitingMove;
  return (
    <article
      className={`component-card${enabled ? " component-card--enabled" : ""}`}
      aria-labelledby={titleId}
      data-component={row.id}
    >
      <div className="component-card__preview">
        <div className="component-card__frame">
          {row.previewSrc ? <img src={row.previewSrc} alt="" loading="lazy" /> : null}
        </div>
      </div>
      <div className="component-card__body">
        <header className="component-card__header">
          <h3 id={titleId} className="component-card__title">
            {row.title}
          </h3>
          <Badge tone={stateTones[row.state]}>{t(`components.state.${row.state}`)}</Badge>
          {row.required ? (
            <Badge tone="accent" icon={<Lock />}>
              {t("components.required")}
            </Badge>
          ) : null}
          {row.perf ? (
            <Badge tone={perfTones[row.perf]} icon={<Gauge />}>
              {t(`components.perf.${row.perf}`)}
            </Badge>
          ) : null}
        </header>
        {row.description ? <p className="component-card__description">{row.description}</p> : null}
        {row.fairPlay ? (
          <p className="component-card__fair-play">
            <Shield aria-hidden="true" />
            <span>
              <strong>{t("components.fairPlay")}</strong>: {row.fairPlay}
            </span>
          </p>
        ) : null}
        <ComponentFooter row={row} />
      </div>
      <div className="component-card__switch">
        <Switch
          hideLabel
          label={row.title}
          checked={checked}
          disabled={!installed || row.required || awaitingMove || clientPath === null}
          isPending={toggle.isPending}
          onCheckedChange={(next) => {
            if (clientPath !== null) toggle.mutate({ path: clientPath, enabled: next });
          }}
        />
      </div>
    </article>
  );
}

function ComponentFooter({ row }: { row: ComponentRow }) {
  const t = useText();
  const parts = [
    row.dependencies.length > 0 ? (
      <span key="dependencies">{t("components.dependencies", { list: row.dependencies.join(", ") })}</span>
    ) : null,
    row.libraries.length > 0 ? (
      <span key="libraries">{t("components.libraries", { list: row.libraries.join(", ") })}</span>
    ) : null,
    row.video ? (
      <ExternalLink key="video" href={row.video} className="component-card__video">
        <Play aria-hidden="true" />
        {t("components.video")}
      </ExternalLink>
    ) : null,
    row.audioSrc ? (
      <audio
        key="audio"
        className="component-card__audio"
        controls
        preload="none"
        src={row.audioSrc}
        aria-label={t("components.listen", { title: row.title })}
      />
    ) : null,
  ].filter((part) => part !== null);
  if (parts.length === 0) return null;
  return <footer className="component-card__footer">{parts}</footer>;
}
